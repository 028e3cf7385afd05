#pragma once

#include <QWidget>

// Placeholder until the page is built.
class DeviceListScreen : public QWidget {
    Q_OBJECT
public:
    explicit DeviceListScreen(QWidget* parent = nullptr);
};
