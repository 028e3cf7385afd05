#include "widgets/update_view_fail.h"

#include "common/app_exit.h"
#include "common/update_failure.h"
#include "widgets/elided_label.h"
#include "widgets/update_view_common.h"
#include "widgets/windows_button.h"

#include <QVBoxLayout>

namespace {
// Status 1: whoever started the updater can tell a failed update from a good one.
void exitProgram() {
    appExit(1);
}

constexpr int reasonPixelSize = 12;
} // namespace

UpdateViewFail::UpdateViewFail(QWidget* parent)
    : CustomWindow(_body(), getFooter(), &exitProgram, parent) {
    _showReason();
}

QWidget* UpdateViewFail::_body() {
    // the message centred as it always is, and under it, centred too, why
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 8, 16, 8);
    column->setSpacing(6);
    column->addStretch(1);
    QWidget* message = warningMessage(
        QStringLiteral("The update of your version of the DORV firmware has failed."));
    message->layout()->setContentsMargins(0, 0, 0, 0);
    column->addWidget(message);
    // one short line, shortened when the page is too narrow for it
    auto* reason = new ElidedLabel(Qt::ElideRight);
    reason->setObjectName(QStringLiteral("failureReason"));
    QFont small = reason->font();
    small.setPixelSize(reasonPixelSize);
    reason->setFont(small);
    QPalette grey = reason->palette();
    grey.setColor(QPalette::WindowText, reasonColor());
    reason->setPalette(grey);
    column->addWidget(reason, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return body;
}

QLabel* UpdateViewFail::reasonLabel() const {
    return body() ? body()->findChild<QLabel*>(QStringLiteral("failureReason")) : nullptr;
}

void UpdateViewFail::_showReason() {
    auto* reason = qobject_cast<ElidedLabel*>(reasonLabel());
    if (!reason) {
        return;
    }
    const QString text = updateFailureReason();
    reason->setFullText(text);
    reason->setVisible(!text.isEmpty()); // no line at all when the reason is not known
}

QWidget* UpdateViewFail::getFooter() {
    return footerRow(new WindowsButton(QStringLiteral("Close"), &exitProgram), Qt::AlignHCenter);
}

void UpdateViewFail::showEvent(QShowEvent* event) {
    // the reason as it stands when the page comes into view
    _showReason();
    CustomWindow::showEvent(event);
    if (!_windowRequested) {
        _windowRequested = true;
        requestPageWindow(QSize(550, 180));
    }
}
