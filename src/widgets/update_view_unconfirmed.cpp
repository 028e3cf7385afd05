/*
 * Builds the page for an update whose image was written and verified but whose result is
 * unconfirmed. The update sequence stores an Outcome with setOutcome() before the page is
 * constructed; _body() reads it once, and messageFor() and adviceFor() turn it into two wrapped
 * sentences beside a warning icon. Changing the outcome afterwards does not rebuild a page that
 * already exists. "Close" and the close action both call appExit(1).
 */
#include "widgets/update_view_unconfirmed.h"

#include "common/app_exit.h"
#include "widgets/update_view_common.h"
#include "widgets/windows_button.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

UpdateViewUnconfirmed::Outcome& outcomeSlot() {
    static UpdateViewUnconfirmed::Outcome outcome;
    return outcome;
}

void exitProgram() {
    appExit(1);
}

} // namespace

void UpdateViewUnconfirmed::setOutcome(const Outcome& outcome) {
    outcomeSlot() = outcome;
}

UpdateViewUnconfirmed::Outcome UpdateViewUnconfirmed::outcome() {
    return outcomeSlot();
}

QString UpdateViewUnconfirmed::messageFor(const Outcome& outcome) {
    // cameBack is checked first, so a DORV that never returned gets this message even when
    // reported or expected hold text.
    if (!outcome.cameBack) {
        return QStringLiteral("The firmware was written and verified, but the DORV did not come "
                              "back after its restart.");
    }
    if (outcome.reported.isEmpty()) {
        return QStringLiteral("The firmware was written and verified, but after its restart the "
                              "DORV did not tell its version.");
    }
    // For reported "1.2" and expected "1.3" this reads "...reports version 1.2, not 1.3."; arg
    // fills %1 and %2 in that order.
    return QStringLiteral("The firmware was written and verified, but the DORV now reports "
                          "version %1, not %2.")
        .arg(outcome.reported, outcome.expected);
}

QString UpdateViewUnconfirmed::adviceFor(const Outcome& outcome) {
    if (!outcome.cameBack) {
        return QStringLiteral("Unplug the DORV and plug it in again. If it does not start, start "
                              "it in update mode (SHIFT and REC) and run the update again.");
    }
    // Every outcome with cameBack set gets this advice, whether or not a version was reported.
    return QStringLiteral("Unplug the DORV and plug it in again, then check its version. If it "
                          "is not the new one, run the update again.");
}

UpdateViewUnconfirmed::UpdateViewUnconfirmed(QWidget* parent)
    : CustomWindow(_body(), getFooter(), &exitProgram, parent) {}

QWidget* UpdateViewUnconfirmed::_body() {
    const Outcome shown = outcome();
    auto* body = new QWidget;
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(8);
    // AlignTop keeps the icon beside the first line of the message when the text wraps onto
    // several lines.
    row->addWidget(new WarningIcon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    // versions come from the device and the image: plain text, wrapped
    QLabel* message = plainLabel(messageFor(shown));
    message->setObjectName(QStringLiteral("unconfirmedMessage"));
    message->setWordWrap(true);
    QLabel* advice = plainLabel(adviceFor(shown));
    advice->setObjectName(QStringLiteral("unconfirmedAdvice"));
    advice->setWordWrap(true);
    column->addWidget(message);
    column->addWidget(advice);
    column->addStretch(1);
    row->addLayout(column, 1);
    return body;
}

QWidget* UpdateViewUnconfirmed::getFooter() {
    return footerRow(new WindowsButton(QStringLiteral("Close"), &exitProgram), Qt::AlignHCenter);
}

void UpdateViewUnconfirmed::showEvent(QShowEvent* event) {
    CustomWindow::showEvent(event);
    if (!_windowRequested) {
        _windowRequested = true;
        requestPageWindow(QSize(550, 200));
    }
}
