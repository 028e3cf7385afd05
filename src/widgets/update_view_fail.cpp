#include "widgets/update_view_fail.h"

UpdateViewFail::UpdateViewFail(QWidget* parent) : QWidget(parent) {}
