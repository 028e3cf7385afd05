#pragma once

#include <QWidget>

// Placeholder until the page is built.
class ConfigSettingWidget : public QWidget {
    Q_OBJECT
public:
    explicit ConfigSettingWidget(QWidget* parent = nullptr);
};
