#include "my_custom_dialog.h"

#include "common/app_exit.h"
#include "common/bin_version_reader.h"
#include "common/bootloader_wait_timer.h"
#include "common/device_claim.h"
#include "common/global.h"
#include "common/hid_communication_protocol.h"
#include "common/signal_relay.h"
#include "common/update_failure.h"
#include "navigator.h"
#include "store/config_notifiter.h"
#include "store/device_update.h"
#include "store/logs_notifiter.h"
#include "store/update_sequence.h"
#include "widgets/update_view_common.h"
#include "widgets/update_view_complete.h"
#include "widgets/update_view_progress.h"
#include "widgets/update_view_unconfirmed.h"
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

/// The window's update while it runs: one at a time.
struct WindowRun {
    std::unique_ptr<DeviceUpdate> update;
    /// The progress page was closed while the update waited for the bootloader: the attempt ends
    /// without a page of its own, as the wait it was.
    bool abandoned = false;
    /// The signal that asked the program to end while the update ran; 0: none.
    int endSignal = 0;
};

std::shared_ptr<WindowRun>& currentRun() {
    static std::shared_ptr<WindowRun> run;
    return run;
}

/// The part of a version text the window's pages show; the whole text where that part alone
/// would not tell two versions apart.
std::pair<QString, QString> shownVersions(const QString& reported, const QString& expected) {
    const QString left = MyCustomDialog::_extractBeforeColon(reported);
    const QString right = MyCustomDialog::_extractBeforeColon(expected);
    if (left == right) {
        return {reported, expected};
    }
    return {left, right};
}

/// Whether the DORV back in its application runs the image just written. Only an image with a
/// version header says which version that is; the build number counts where both give one.
bool runsTheImage(const QString& reported) {
    const ConfigNotifier* config = ConfigNotifier::instance();
    if (!BinVersionReader::hasHeaderMarker(config->firmwareData)) {
        return true;
    }
    const QString expected = config->firmwareVersion.trimmed();
    const QString version = reported.trimmed();
    if (!version.contains(QLatin1Char(':'))) {
        return version == MyCustomDialog::_extractBeforeColon(expected);
    }
    return version == expected;
}

/// Ends a verified write on the completion page, or on the page that says the result could not
/// be confirmed.
void endVerifiedUpdate(const DeviceUpdate& update) {
    LogsNotifiter::instance()->finishUpdateLog();
    const QString tap = update.bootloader()->protocol->tap;
    const QString expected = ConfigNotifier::instance()->firmwareVersion;
    if (update.status() == DeviceUpdate::Status::updated) {
        const QString reported = update.application()->deviceModel.version;
        if (runsTheImage(reported)) {
            LogsNotifiter::instance()->addLog(
                tap, QStringLiteral("Update completed; the device now runs version ") + reported +
                         QLatin1Char('.'));
            UpdateViewComplete::setRunningVersion(MyCustomDialog::_extractBeforeColon(reported));
            Global::pop();
            Global::push(RouteEnum::completed);
            return;
        }
        // "0.0" is what a version query gives when the device does not answer
        const bool answered = reported != QLatin1String("0.0") && !reported.isEmpty();
        const auto [shownReported, shownExpected] = shownVersions(reported, expected);
        UpdateViewUnconfirmed::setOutcome(
            {true, answered ? shownReported : QString(), shownExpected});
        LogsNotifiter::instance()->addLog(
            tap, QStringLiteral("The image was written and verified, but after the restart the "
                                "device reports version %1, the image carries %2.")
                     .arg(reported, expected));
    } else {
        UpdateViewUnconfirmed::setOutcome(
            {false, {}, MyCustomDialog::_extractBeforeColon(expected)});
        LogsNotifiter::instance()->addLog(
            tap, QStringLiteral("The image was written and verified, but the restart was not "
                                "confirmed: ") +
                     update.reason());
    }
    Global::pop();
    Global::push(RouteEnum::unconfirmed);
}

// The coroutine below takes the holder by value: the copy in the coroutine frame keeps it alive
// until it ends, whether or not the registry or any page still holds it.

/// The whole update of `holder` through DeviceUpdate, as dorv-flash runs it, ending on the
/// window's result pages.
QCoro::Task<> runWindowUpdate(DeviceHolder holder) {
    auto run = std::make_shared<WindowRun>();
    run->update = std::make_unique<DeviceUpdate>(holder);
    currentRun() = run;
    DeviceUpdate* update = run->update.get();
    UpdateViewProgress::setPhaseText({});
    UpdateViewComplete::setRunningVersion({});
    QObject::connect(update, &DeviceUpdate::writing, update, [](const DeviceHolder& bootloader) {
        // the device is back in its bootloader (or was there): the wait is over, and the
        // progress page follows the device being written
        cancelBootloaderWait();
        setUpdatingHolder(bootloader);
        UpdateViewProgress::rebuildAll();
    });
    QObject::connect(update, &DeviceUpdate::stepStarted, update, [](UpdateStep step) {
        if (step == UpdateStep::restart) {
            UpdateViewProgress::setPhaseText(QStringLiteral("Restarting the DORV…"));
        }
    });

    QCoro::Task<> running = update->run();
    co_await running;

    if (currentRun() == run) {
        currentRun().reset();
    }
    if (update->bootloader() && updatingHolder() == update->bootloader()) {
        setUpdatingHolder(nullptr);
    }
    if (run->abandoned) {
        co_return; // the page it would have ended was closed
    }
    UpdateViewProgress::setPhaseText({});
    cancelBootloaderWait();
    const bool verified =
        update->status() == DeviceUpdate::Status::updated || update->step() == UpdateStep::restart;
    if (verified) {
        endVerifiedUpdate(*update);
    } else if (run->endSignal != 0) {
        failAttempt(QStringLiteral("The update was stopped: the program was asked to end (%1).")
                        .arg(SignalRelay::nameOf(run->endSignal)));
    } else {
        failAttempt(update->reason());
    }
    if (run->endSignal != 0) {
        appExit(1);
    }
}

/// Whether another program of ours updates the device: then "Start" is refused with the
/// sentence on screen (the window shows it while the holder says so) and in the log.
bool refusedAsBusy(const DeviceHolder& holder) {
    // asked afresh: what the registry's last poll saw may have ended since
    const QString busy = holder->deviceModel.device
                             ? DeviceClaim::updatedElsewhere(*holder->deviceModel.device)
                             : holder->updatedElsewhere();
    holder->setUpdatedElsewhere(busy);
    if (busy.isEmpty()) {
        return false;
    }
    LogsNotifiter::instance()->addLog(holder->protocol->tap, DeviceClaim::busyText(busy));
    return true;
}

void startAction(const DeviceHolder& holder) {
    if (refusedAsBusy(holder)) {
        return;
    }
    // a wait still running for an earlier attempt gives way to this one
    MyCustomDialog::abandonBootloaderWait();
    // this attempt's log goes to a file of its own as well, up to its result page
    LogsNotifiter::instance()->startUpdateLog(holder->protocol->tap);
    Global::push(RouteEnum::progress);
    setUpdateFailureReason({});
    if (holder->deviceModel.isEl) {
        cancelBootloaderWait();
    } else {
        // The update's own wait decides; the slot shows that a wait runs (the covered window
        // keeps the last version meanwhile, the progress page's close ends it).
        startBootloaderWait({});
    }
    // a device is not touched when the image could not be written to it anyway: that check
    // ends the update before it returns, on the failure page
    MyCustomDialog::startUpdate(holder);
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
    runWindowUpdate(std::move(holder));
}

void MyCustomDialog::endOnSignal(int number) {
    const std::shared_ptr<WindowRun> run = currentRun();
    if (!run || run->update->status() != DeviceUpdate::Status::running) {
        appExit(0);
        return;
    }
    if (run->endSignal != 0) {
        return; // already stopping
    }
    run->endSignal = number;
    LogsNotifiter::instance()->addLog(
        run->update->device()->protocol->tap,
        QStringLiteral("%1 received: the update stops at its next safe point (a write after the "
                       "block under way), then the program ends.")
            .arg(SignalRelay::nameOf(number)));
    run->update->stop();
}

void MyCustomDialog::abandonBootloaderWait() {
    const std::shared_ptr<WindowRun> run = currentRun();
    if (!run || run->update->status() != DeviceUpdate::Status::running ||
        run->update->step() != UpdateStep::bootloader) {
        return;
    }
    run->abandoned = true;
    LogsNotifiter::instance()->addLog(run->update->device()->protocol->tap,
                                      QStringLiteral("The wait for the device in update mode was "
                                                     "given up."));
    run->update->stop();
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
        _busy = holder->updatedElsewhere();
        _showBody();
        _showFooter(holder);
        return;
    }

    _observeHolder(nullptr);
    _busy.clear();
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
        firmwareVersion == _shownFirmwareVersion && _busy == _shownBusy) {
        return;
    }
    _shownVersion = _version;
    _shownFirmwareVersion = firmwareVersion;
    _shownBusy = _busy;
    QWidget* view = mainView(_version);
    _currentVersionLabel = view->findChild<QLabel*>(QStringLiteral("currentVersion"));
    _updateVersionLabel = view->findChild<QLabel*>(QStringLiteral("updateVersion"));
    _busyLabel = nullptr;
    if (!_busy.isEmpty()) {
        // below the versions, in place of the stretch's first part
        _busyLabel = plainLabel(DeviceClaim::busyText(_busy));
        _busyLabel->setObjectName(QStringLiteral("busyNotice"));
        _busyLabel->setWordWrap(true);
        _busyLabel->setContentsMargins(12, 0, 0, 0);
        auto* layout = static_cast<QVBoxLayout*>(view->layout());
        layout->insertWidget(layout->count() - 1, _busyLabel);
    }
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
