/*
 * Builds the page for a DORV whose firmware is up to date: a centred message and a centred "Ok"
 * button that, like the window's close action, pushes the home route.
 */
#include "widgets/update_view_noupdate.h"

#include "navigator.h" // global.h keeps a QPointer<Navigator>, which needs the whole type

#include "common/global.h"
#include "widgets/update_view_common.h"
#include "widgets/windows_button.h"

namespace {
void pushHome() {
    Global::push(RouteEnum::home);
}
} // namespace

UpdateViewNoupdate::UpdateViewNoupdate(QWidget* parent)
    : CustomWindow(_body(), getFooter(), &pushHome, parent) {}

QWidget* UpdateViewNoupdate::_body() {
    return centredMessage(QStringLiteral("Your DORV firmware is up to date."));
}

QWidget* UpdateViewNoupdate::getFooter() {
    return footerRow(new WindowsButton(QStringLiteral("Ok"), &pushHome), Qt::AlignHCenter);
}

void UpdateViewNoupdate::showEvent(QShowEvent* event) {
    CustomWindow::showEvent(event);
    // Only the first show asks for the frameless 350 × 150 window; later shows leave it as it is.
    if (!_windowRequested) {
        _windowRequested = true;
        requestPageWindow(QSize(350, 150));
    }
}
