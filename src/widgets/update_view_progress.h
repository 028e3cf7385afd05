#pragma once

#include <QWidget>

// Placeholder until the page is built.
class UpdateViewProgress : public QWidget {
    Q_OBJECT
public:
    explicit UpdateViewProgress(QWidget* parent = nullptr);
};
