#include "widgets/update_view_nodevice.h"

UpdateViewNodevice::UpdateViewNodevice(QWidget* parent) : QWidget(parent) {}
