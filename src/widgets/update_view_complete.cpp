#include "widgets/update_view_complete.h"

UpdateViewComplete::UpdateViewComplete(QWidget* parent) : QWidget(parent) {}
