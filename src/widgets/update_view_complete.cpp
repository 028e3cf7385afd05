/*
 * Builds the page that ends a successful update: a left-aligned completion message set at the
 * bottom of the body and, when a running version is stored, a line naming it. Its "Ok" button and
 * the window's close action both call appExit(0). The version lives in one static that
 * setRunningVersion() writes and _body() reads, so it must be set before construction to appear.
 */
#include "widgets/update_view_complete.h"

#include "common/app_exit.h"
#include "widgets/update_view_common.h"
#include "widgets/windows_button.h"

#include <QVBoxLayout>

namespace {
void exitProgram() {
    appExit(0);
}

QString& runningVersionSlot() {
    static QString version;
    return version;
}
} // namespace

void UpdateViewComplete::setRunningVersion(const QString& version) {
    runningVersionSlot() = version;
}

QString UpdateViewComplete::runningVersion() {
    return runningVersionSlot();
}

// For "2.1" this gives "Your DORV now runs version 2.1."
QString UpdateViewComplete::runningVersionText(const QString& version) {
    return QStringLiteral("Your DORV now runs version ") + version + QLatin1Char('.');
}

UpdateViewComplete::UpdateViewComplete(QWidget* parent)
    : CustomWindow(_body(), getFooter(), &exitProgram, parent) {}

QWidget* UpdateViewComplete::_body() {
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(16, 12, 16, 8);
    // The stretch takes the free height above, pushing both labels down to the bottom edge.
    layout->addStretch(1);
    layout->addWidget(plainLabel(QStringLiteral(
                          "The update of your version of the DORV\nfirmware is now completed.")),
                      0, Qt::AlignLeft | Qt::AlignBottom);
    if (const QString version = runningVersion(); !version.isEmpty()) {
        // the version comes from the device: plain text
        QLabel* running = plainLabel(runningVersionText(version));
        running->setObjectName(QStringLiteral("runningVersion"));
        layout->addWidget(running, 0, Qt::AlignLeft | Qt::AlignBottom);
    }
    return body;
}

QWidget* UpdateViewComplete::getFooter() {
    return footerRow(new WindowsButton(QStringLiteral("Ok"), &exitProgram), Qt::AlignRight);
}
