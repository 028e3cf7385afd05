#include "device_list_screen.h"

DeviceListScreen::DeviceListScreen(QWidget* parent) : QWidget(parent) {}
