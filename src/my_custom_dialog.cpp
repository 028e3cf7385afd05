#include "my_custom_dialog.h"

#include "common/app_exit.h"
#include "common/bootloader_wait_timer.h"
#include "common/global.h"
#include "common/hid_communication_protocol.h"
#include "common/update_failure.h"
#include "navigator.h"
#include "store/config_notifiter.h"
#include "store/device_return_watch.h"
#include "store/logs_notifiter.h"
#include "store/update_sequence.h"
#include "widgets/update_view_common.h"
#include "widgets/windows_button.h"

#include <QLabel>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

/// Ends the attempt on the failure page, which tells `reason`.
void failAttempt(const QString& reason) {
    LogsNotifiter::instance()->finishUpdateLog();
    setUpdateFailureReason(reason);
    Global::pop();
    Global::push(RouteEnum::updateFail);
}

/// The return the current bootloader wait is after, once the request has gone out; 0 before.
quint64& returnWait() {
    static quint64 number = 0;
    return number;
}

void forgetReturnWait() {
    DeviceReturnWatch::instance()->forget(std::exchange(returnWait(), 0));
}

// The coroutines below take the holder by value: the copy in the coroutine frame keeps it alive
// until they end, whether or not the registry or any page still holds it.

QCoro::Task<> rebootDevice(DeviceHolder holder) {
    co_await holder->resetDevice();
}

QCoro::Task<> runUpdateSequence(DeviceHolder holder) {
    setUpdatingHolder(holder);
    const UpdateOutcome outcome = co_await runFirmwareUpdate(holder);
    if (updatingHolder() == holder) {
        setUpdatingHolder(nullptr);
    }
    if (!outcome.ok) {
        failAttempt(outcome.reason);
        co_return;
    }
    // the completion page does not wait for the reboot
    rebootDevice(holder);
    LogsNotifiter::instance()->finishUpdateLog();
    Global::pop();
    Global::push(RouteEnum::completed);
}

QCoro::Task<> enterBootloader(DeviceHolder holder, std::function<void(bool)> requestWritten) {
    co_await holder->setBootLoader(std::move(requestWritten));
}

void startAction(const DeviceHolder& holder) {
    // this attempt's log goes to a file of its own as well, up to its result page
    LogsNotifiter::instance()->startUpdateLog(holder->protocol->tap);
    Global::push(RouteEnum::progress);
    setUpdateFailureReason({});
    // a device is not touched when the image could not be written to it anyway
    if (const QString failure = checkBeforeUpdate(holder); !failure.isEmpty()) {
        cancelBootloaderWait();
        failAttempt(failure);
        return;
    }
    if (holder->deviceModel.isEl) {
        cancelBootloaderWait();
        MyCustomDialog::startUpdate(holder);
        return;
    }
    // cancelled when the device shows up in its bootloader
    forgetReturnWait();
    startBootloaderWait([] {
        forgetReturnWait();
        failAttempt(UpdateFailureText::notBackInUpdateMode());
    });
    const quint64 wait = bootloaderWaitNumber();
    const DeviceModel source = holder->deviceModel;
    enterBootloader(holder, [wait, source](bool written) {
        if (wait != bootloaderWaitNumber() || !isBootloaderWaitPending()) {
            return; // given up meanwhile (the progress page was closed, or Start pressed again)
        }
        if (!written) {
            cancelBootloaderWait();
            failAttempt(UpdateFailureText::requestNotWritten());
            return;
        }
        // From now on the device to write is one that was not listed at this moment. It starts
        // the sequence once per wait: the timer is no longer pending afterwards. A bootloader
        // device that was there before is not written.
        returnWait() = DeviceReturnWatch::instance()->expect(
            source, listedDeviceModels(), true, [wait](const DeviceHolder& back, bool) {
                if (wait != bootloaderWaitNumber() || !isBootloaderWaitPending()) {
                    return false;
                }
                returnWait() = 0;
                cancelBootloaderWait();
                MyCustomDialog::startUpdate(back);
                return true;
            });
    });
}

} // namespace

MyCustomDialog::MyCustomDialog(QWidget* parent)
    : CustomWindow(new QWidget, nullptr, {}, parent) {
    // the registry first, then the configuration store: the order in which they come to life
    auto* registry = DevicesNotifier::instance();
    auto* config = ConfigNotifier::instance();
    connect(registry, &DevicesNotifier::changed, this, &MyCustomDialog::_scheduleBuild);
    connect(config, &ConfigNotifier::changed, this, &MyCustomDialog::_scheduleBuild);
    _build();

    // Only the top page's shortcuts are enabled: during a page transition the covered update
    // window is still visible, and two enabled shortcuts with the same keys would cancel out.
    const QList<std::pair<QString, QString>> routes = {
        {QStringLiteral("Ctrl+Shift+D"), QStringLiteral("/device_list")},
        {QStringLiteral("Ctrl+Shift+C"), QStringLiteral("/firmware_update")},
    };
    for (const auto& [keys, route] : routes) {
        auto* shortcut = new QShortcut(QKeySequence(keys), this);
        shortcut->setContext(Qt::WindowShortcut);
        shortcut->setEnabled(false);
        connect(shortcut, &QShortcut::activated, this, [this, name = route] { _openRoute(name); });
        _shortcuts.append(shortcut);
    }
}

QString MyCustomDialog::_extractBeforeColon(const QString& text) {
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    return colon < 0 ? text : text.left(colon);
}

QWidget* MyCustomDialog::mainView(const QString& version) {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(16, 12, 16, 8);
    layout->setSpacing(10);

    layout->addWidget(titleLabel(QStringLiteral("Updates the version of your DORV firmware.")));

    auto* instructions = plainLabel(
        QStringLiteral("Start your DORV in update mode by connecting the PC or mac with a USB "
                       "cable and pressing the SHIFT button and REC button."));
    instructions->setWordWrap(true);
    instructions->setStyleSheet(QStringLiteral("color: black;"));
    instructions->setContentsMargins(12, 0, 0, 0);
    layout->addWidget(instructions);

    auto* current = plainLabel(QStringLiteral("Current Version: ") + _extractBeforeColon(version));
    current->setObjectName(QStringLiteral("currentVersion"));
    auto* update = plainLabel(QStringLiteral("Update Version:  ") +
                              _extractBeforeColon(ConfigNotifier::instance()->firmwareVersion));
    update->setObjectName(QStringLiteral("updateVersion"));
    auto* versions = new QVBoxLayout;
    versions->setContentsMargins(24, 0, 0, 0);
    versions->setSpacing(2);
    versions->addWidget(current);
    versions->addWidget(update);
    layout->addLayout(versions);
    layout->addStretch(1);
    return view;
}

QWidget* MyCustomDialog::footerView(const QList<ButtonsArray>& buttons) {
    auto* footer = new QWidget;
    auto* layout = new RightFlowLayout(footer, 8);
    layout->setContentsMargins(12, 8, 12, 12);
    for (const ButtonsArray& entry : buttons) {
        layout->addWidget(new WindowsButton(entry.label, entry.actionFun));
    }
    return footer;
}

void MyCustomDialog::startUpdate(DeviceHolder holder) {
    runUpdateSequence(std::move(holder));
}

void MyCustomDialog::showEvent(QShowEvent* event) {
    CustomWindow::showEvent(event);
    if (!_windowRequested) {
        _windowRequested = true;
        requestPageWindow(QSize(600, 260));
        if (Navigator* navigator = globalNavigatorKey().currentState()) {
            connect(navigator, &Navigator::stackChanged, this, &MyCustomDialog::_updateShortcuts);
        }
    }
    _updateShortcuts();
}

void MyCustomDialog::hideEvent(QHideEvent* event) {
    CustomWindow::hideEvent(event);
    _updateShortcuts();
}

void MyCustomDialog::_scheduleBuild() {
    if (_buildQueued) {
        return;
    }
    // announcements are gathered and built once, on the next turn of the event loop; this also
    // keeps a build from replacing a button while its own tap is running
    _buildQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _buildQueued = false;
            _build();
        },
        Qt::QueuedConnection);
}

void MyCustomDialog::_build() {
    const auto devices = DevicesNotifier::instance()->devices();
    if (!devices.isEmpty()) {
        const DeviceHolder& holder = devices.first();
        _observeHolder(holder);
        _version = holder->deviceModel.version;
        _showBody();
        _showFooter(holder);
        return;
    }

    _observeHolder(nullptr);
    // while the wait runs the last device's version stays on screen
    if (!isBootloaderWaitPending()) {
        _version = QStringLiteral("0.0:0");
    }
    _showBody();
    _showFooter(nullptr);
}

void MyCustomDialog::_observeHolder(const DeviceHolder& holder) {
    if (holder && _observed == holder.get()) {
        return;
    }
    disconnect(_observedConnection);
    _observedConnection = {};
    _observed = holder.get();
    if (holder) {
        _observedConnection = connect(holder.get(), &DevicesModelNotifiter::changed, this,
                                      &MyCustomDialog::_scheduleBuild);
    }
}

void MyCustomDialog::_showBody() {
    const QString firmwareVersion = ConfigNotifier::instance()->firmwareVersion;
    if (_currentVersionLabel && _version == _shownVersion &&
        firmwareVersion == _shownFirmwareVersion) {
        return;
    }
    _shownVersion = _version;
    _shownFirmwareVersion = firmwareVersion;
    QWidget* view = mainView(_version);
    _currentVersionLabel = view->findChild<QLabel*>(QStringLiteral("currentVersion"));
    _updateVersionLabel = view->findChild<QLabel*>(QStringLiteral("updateVersion"));
    setBody(view);
}

void MyCustomDialog::_showFooter(const DeviceHolder& holder) {
    if (_footerShown && _footerHolder == holder.get()) {
        return;
    }
    _footerShown = true;
    _footerHolder = holder.get();
    const ButtonsArray close{QStringLiteral("Close"), [] { appExit(0); }};
    if (holder) {
        setFooter(
            footerView({close, {QStringLiteral("Start"), [holder] { startAction(holder); }}}));
    } else {
        setFooter(footerView(
            {close, {QStringLiteral("Start"), [] { Global::push(RouteEnum::noDevice); }}}));
    }
}

bool MyCustomDialog::_isTopOfStack() const {
    // a dialog over the window, or a page over it, has the keyboard, not this window
    const Navigator* navigator = globalNavigatorKey().currentState();
    return navigator && isVisible() && navigator->topPage() == this && !navigator->topDialog();
}

void MyCustomDialog::_updateShortcuts() {
    const bool enabled = _isTopOfStack();
    for (QShortcut* shortcut : std::as_const(_shortcuts)) {
        shortcut->setEnabled(enabled);
    }
}

void MyCustomDialog::_openRoute(const QString& name) {
    // The maintenance screen takes this window's place, as their app-bar buttons take each
    // other's: "Go to Home" then brings a fresh update window, and going back and forth leaves
    // one update window, not one more each time.
    if (_isTopOfStack()) {
        globalNavigatorKey().currentState()->pushReplacementNamed(name);
    }
}
