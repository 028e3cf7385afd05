#include "widgets/update_view_noupdate.h"

UpdateViewNoupdate::UpdateViewNoupdate(QWidget* parent) : QWidget(parent) {}
