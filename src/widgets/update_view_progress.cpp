#include "widgets/update_view_progress.h"

UpdateViewProgress::UpdateViewProgress(QWidget* parent) : QWidget(parent) {}
