#include "widgets/update_view_fail.h"

#include "common/app_exit.h"
#include "widgets/update_view_common.h"
#include "widgets/windows_button.h"

namespace {
void exitProgram() {
    appExit(0);
}
} // namespace

UpdateViewFail::UpdateViewFail(QWidget* parent)
    : CustomWindow(_body(), getFooter(), &exitProgram, parent) {}

QWidget* UpdateViewFail::_body() {
    return warningMessage(
        QStringLiteral("The update of your version of the DORV firmware has failed."));
}

QWidget* UpdateViewFail::getFooter() {
    return footerRow(new WindowsButton(QStringLiteral("Close"), &exitProgram), Qt::AlignHCenter);
}

void UpdateViewFail::showEvent(QShowEvent* event) {
    CustomWindow::showEvent(event);
    if (!_windowRequested) {
        _windowRequested = true;
        requestPageWindow(QSize(550, 180));
    }
}
