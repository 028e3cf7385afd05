#pragma once

#include <QWidget>

// Placeholder until the page is built.
class UpdateViewNodevice : public QWidget {
    Q_OBJECT
public:
    explicit UpdateViewNodevice(QWidget* parent = nullptr);
};
