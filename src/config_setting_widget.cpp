#include "config_setting_widget.h"

ConfigSettingWidget::ConfigSettingWidget(QWidget* parent) : QWidget(parent) {}
