/*
 * Builds the page shown when no DORV is connected: a warning icon with its message, and a centred
 * "Ok" button that, like the window's close action, pushes the home route.
 */
#include "widgets/update_view_nodevice.h"

#include "navigator.h" // global.h keeps a QPointer<Navigator>, which needs the whole type

#include "common/global.h"
#include "widgets/update_view_common.h"
#include "widgets/windows_button.h"

#include <QHBoxLayout>

namespace {
void pushHome() {
    Global::push(RouteEnum::home);
}
} // namespace

UpdateViewNodevice::UpdateViewNodevice(QWidget* parent)
    : CustomWindow(_body(), getFooter(), &pushHome, parent) {}

QWidget* UpdateViewNodevice::_body() {
    return warningMessage(QStringLiteral("Your DORV is not connected"));
}

QWidget* UpdateViewNodevice::getFooter() {
    return footerRow(new WindowsButton(QStringLiteral("Ok"), &pushHome), Qt::AlignHCenter);
}

void UpdateViewNodevice::showEvent(QShowEvent* event) {
    CustomWindow::showEvent(event);
    // Only the first show asks for the frameless 400 × 180 window; later shows leave it as it is.
    if (!_windowRequested) {
        _windowRequested = true;
        requestPageWindow(QSize(400, 180));
    }
}
