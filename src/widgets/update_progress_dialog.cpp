// The device list's update dialogs. The confirmation dialog declared beside them in
// update_progress_dialog.h lives in windows_confirm_dialog.cpp.

#include "widgets/update_progress_dialog.h"

#include "widgets/accessibility.h"

#include "common/global.h"
#include "common/hid_communication_protocol.h"
#include "common/timing.h"
#include "navigator.h"
#include "store/config_notifiter.h"
#include "store/logs_notifiter.h"
#include "store/update_sequence.h"
#include "widgets/card.h"
#include "widgets/text_button.h"
#include "widgets/update_view_progress.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QtMath>

#include <algorithm>

namespace {

constexpr int dialogMinWidth = 280;
constexpr int dialogMaxWidth = 500;
constexpr int shadowMargin = 10;
constexpr int contentPadding = 24;
// the information dialog's indents, about three and four spaces of its text
constexpr int infoIndent = 10;
constexpr int versionIndent = 14;

/// The toolkit's standard alert: an optional title, the content, and a row of text buttons at
/// the bottom right, on a white rounded card.
class AlertDialog : public Card {
public:
    AlertDialog(const QString& objectName, const QString& title, QWidget* content)
        : Card(Qt::white, nullptr, shadowMargin, 12, 4) {
        setObjectName(objectName);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(contentPadding, 24, contentPadding, 8);
        column->setSpacing(0);
        if (!title.isEmpty()) {
            auto* titleLabel = new QLabel(title, this);
            titleLabel->setObjectName(QStringLiteral("dialogTitle"));
            titleLabel->setTextFormat(Qt::PlainText);
            QFont font = titleLabel->font();
            font.setPixelSize(20);
            font.setWeight(QFont::Medium);
            titleLabel->setFont(font);
            column->addWidget(titleLabel);
            column->addSpacing(16);
        }
        content->setParent(this);
        // the dialog's padding is the content's margin; a view that brings its own would sit
        // indented twice
        if (QLayout* own = content->layout()) {
            own->setContentsMargins(0, 0, 0, 0);
        }
        column->addWidget(content);
        column->addSpacing(16);
        _actions = new QHBoxLayout;
        _actions->setSpacing(8);
        _actions->addStretch();
        column->addLayout(_actions);
    }

    QPushButton* addAction(const QString& caption, const QString& objectName) {
        auto* button = new QPushButton(caption, this);
        button->setObjectName(objectName);
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setMinimumSize(64, 36);
        QPalette palette = button->palette();
        palette.setColor(QPalette::ButtonText, QColor(0xFF2196F3));
        button->setPalette(palette);
        styleTextButton(button);
        _actions->addWidget(button);
        // the last action ("Start", "Ok") is where the keyboard starts
        setFocusProxy(button);
        return button;
    }

    QSize sizeHint() const override {
        // the card itself between the two limits, plus the band its shadow is drawn in; wrapping
        // texts ask for their whole line, so that they wrap only at the widest dialog
        int card = Card::sizeHint().width() - 2 * shadowMargin;
        for (const QLabel* label : findChildren<QLabel*>()) {
            if (label->wordWrap()) {
                // rounded up: a label given the rounded-down width wraps its last word
                const int line =
                    qCeil(QFontMetricsF(label->font()).horizontalAdvance(label->text()));
                card = std::max(card, line + 2 * contentPadding);
            }
        }
        const int width = std::clamp(card, dialogMinWidth, dialogMaxWidth) + 2 * shadowMargin;
        return {width, hasHeightForWidth() ? heightForWidth(width) : Card::sizeHint().height()};
    }

private:
    QHBoxLayout* _actions = nullptr;
};

QLabel* plainLabel(const QString& objectName, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText); // versions come from the device and the image
    label->setWordWrap(true);
    return label;
}

void setTextColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

/// Closes `dialog` if it is still open.
void closeDialog(const QPointer<QWidget>& dialog) {
    if (Navigator* navigator = globalNavigatorKey().currentState(); navigator && dialog) {
        navigator->closeDialog(dialog);
    }
}

AlertDialog* messageDialog(const QString& objectName, const QString& message) {
    auto* text = plainLabel(QStringLiteral("dialogMessage"), nullptr);
    text->setText(message);
    auto* dialog = new AlertDialog(objectName, QStringLiteral("Updater Program"), text);
    markAsAlert(dialog); // a result to acknowledge
    return dialog;
}

QCoro::Task<> runUpdateSequence(DeviceHolder holder) {
    // checks first: an image that cannot be written fails here, before the device is touched
    const UpdateOutcome outcome = co_await runFirmwareUpdate(holder);
    LogsNotifiter::instance()->finishUpdateLog();
    Global::pop(); // the progress dialog
    if (outcome.ok) {
        showUpdateCompletedDialog(holder);
    } else {
        showUpdateFailedDialog();
    }
}

} // namespace

void showDeviceInfoDialog(const DeviceHolder& holder) {
    Navigator* navigator = globalNavigatorKey().currentState();
    if (!navigator || !holder) {
        return;
    }
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    QLabel* heading = plainLabel(QStringLiteral("infoHeading"), content);
    heading->setText(QStringLiteral("Updates the version of your DORV firmware."));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    // Indents are margins, not leading spaces: a wrapped line starts under the first one, and a
    // screen reader reads the text without them.
    QLabel* instructions = plainLabel(QStringLiteral("infoInstructions"), content);
    instructions->setText(
        QStringLiteral("Start your DORV in update mode by connecting the PC or mac with a USB "
                       "cable and pressing the SHIFT button and REC button."));
    instructions->setIndent(0);
    instructions->setContentsMargins(infoIndent, 0, 0, 0);
    setTextColor(instructions, Qt::black);
    QLabel* current = plainLabel(QStringLiteral("infoCurrentVersion"), content);
    QLabel* update = plainLabel(QStringLiteral("infoUpdateVersion"), content);
    for (QLabel* label : {current, update}) {
        setTextColor(label, QColor(0xFF9E9E9E));
        label->setContentsMargins(versionIndent, 0, 0, 0);
    }
    for (QLabel* label : {heading, instructions, current, update}) {
        column->addWidget(label);
    }

    auto* dialog = new AlertDialog(QStringLiteral("deviceInfoDialog"), QString(), content);
    // Both versions are shown whole, also what follows a ":".
    auto refresh = [current, update, holder] {
        current->setText(QStringLiteral("Current Version: Ver. ") + holder->deviceModel.version);
        update->setText(QStringLiteral("Update Version: Ver. ") +
                        ConfigNotifier::instance()->firmwareVersion);
    };
    refresh();
    QObject::connect(holder.get(), &DevicesModelNotifiter::changed, dialog, refresh);
    QObject::connect(ConfigNotifier::instance(), &ConfigNotifier::changed, dialog, refresh);

    const QPointer<QWidget> self(dialog);
    QObject::connect(dialog->addAction(QStringLiteral("Close"), QStringLiteral("closeButton")),
                     &QPushButton::clicked, dialog, [self] { closeDialog(self); });
    QObject::connect(dialog->addAction(QStringLiteral("Start"), QStringLiteral("startButton")),
                     &QPushButton::clicked, dialog, [self, holder] {
                         const DeviceHolder device = holder; // closing ends this lambda's owner
                         closeDialog(self);
                         showUpdateProgressDialog(device);
                     });
    navigator->showDialog(dialog, true);
}

void showUpdateProgressDialog(const DeviceHolder& holder) {
    Navigator* navigator = globalNavigatorKey().currentState();
    if (!navigator || !holder) {
        return;
    }
    auto* dialog = new AlertDialog(QStringLiteral("updateProgressDialog"),
                                   QStringLiteral("Updater Program"), new ProgressView(holder));
    navigator->showDialog(dialog, false);
    // This attempt's log goes to a file of its own as well, up to its result dialog. Nothing is
    // logged between "update" and "Start", so the file begins here.
    LogsNotifiter::instance()->startUpdateLog(holder->protocol->tap);
    // started now, not awaited: it closes the dialog itself when it ends
    runUpdateSequence(holder);
}

void showUpdateCompletedDialog(const DeviceHolder& holder) {
    Navigator* navigator = globalNavigatorKey().currentState();
    if (!navigator || !holder) {
        return;
    }
    AlertDialog* dialog = messageDialog(
        QStringLiteral("updateCompletedDialog"),
        QStringLiteral("The update of your version of the DORV firmware is now completed."));
    const QPointer<QWidget> self(dialog);
    QObject::connect(dialog->addAction(QStringLiteral("Ok"), QStringLiteral("okButton")),
                     &QPushButton::clicked, dialog, [self, holder] {
                         const DeviceHolder device = holder; // closing ends this lambda's owner
                         closeDialog(self);
                         // Only "Ok" reboots; a click outside leaves the device in its
                         // bootloader. Nothing waits for the reboot's outcome.
                         QTimer::singleShot(timingSettings().rebootDelay,
                                            QCoreApplication::instance(),
                                            [device] { device->resetDevice(); });
                     });
    navigator->showDialog(dialog, true);
}

void showUpdateFailedDialog() {
    Navigator* navigator = globalNavigatorKey().currentState();
    if (!navigator) {
        return;
    }
    AlertDialog* dialog = messageDialog(
        QStringLiteral("updateFailedDialog"),
        QStringLiteral("The update of your version of the DORV firmware has failed."));
    const QPointer<QWidget> self(dialog);
    QObject::connect(dialog->addAction(QStringLiteral("Ok"), QStringLiteral("okButton")),
                     &QPushButton::clicked, dialog, [self] { closeDialog(self); });
    navigator->showDialog(dialog, true);
}
