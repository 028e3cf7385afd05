/*
 * Keeps the registry of HID devices that pass the configured filter, one shared holder per device,
 * and runs each device's commands. A poll cycle enumerates devices away from the event loop, adds
 * holders for new entries, drops those whose path is gone, refreshes each holder's "updated
 * elsewhere" mark, then re-arms a single-shot timer. Each holder serialises its commands with its
 * operation lock and takes a shared DeviceClaim for each one. A jump or a reset removes the holder
 * from the registry once it has been sent. Versions read from devices are remembered by path for
 * bootloader devices listed later under the same path.
 */
#include "store/devices_notifiter.h"

#include "common/cancel_token.h"
#include "common/hid_communication_protocol.h"
#include "common/timing.h"
#include "store/config_notifiter.h"
#include "store/logs_notifiter.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <qcoro/qcorofuture.h>

namespace {

// Process-wide switch, on by default; read by instance() and at the end of each cycle to decide
// whether polling goes on.
bool& automaticPolling() {
    static bool enabled = true;
    return enabled;
}

// Lets setAutomaticPolling() reach the timer without calling instance(), which would create the
// registry and start a cycle.
bool& registryCreated() {
    static bool created = false;
    return created;
}

const QString devicesTap = QStringLiteral("Devices");

} // namespace

// ---------------------------------------------------------------------------------------------
// DeviceModel

DeviceModel::DeviceModel(std::shared_ptr<HidEntry> entry) {
    // A null entry leaves every field at its default, device included.
    if (!entry) {
        return;
    }
    vid = entry->vendor_id;
    pid = entry->product_id;
    usagePage = entry->usage_page;
    usage = entry->usage;
    name = entry->product_string;
    id = QString::fromLatin1(entry->path); // byte for byte
    // Case-insensitive, so a product string such as "Foo Bootloader" marks the entry as a
    // bootloader device.
    isEl = name.toLower().contains(QStringLiteral("bootloader"));
    device = std::move(entry);
}

// Identity is vendor, product and path only; name, version and progress are ignored, so a holder
// still matches a fresh enumeration entry after its version is read.
bool DeviceModel::operator==(const DeviceModel& other) const {
    return vid == other.vid && pid == other.pid && id == other.id;
}

// ---------------------------------------------------------------------------------------------
// DevicesModelNotifiter

QHash<QString, QString>& oldVersion() {
    // The last version read for each device path, kept for the whole process and never cleared.
    static QHash<QString, QString> table;
    return table;
}

DevicesModelNotifiter::DevicesModelNotifiter(DeviceModel model)
    : deviceModel(std::move(model))
    , protocol(std::make_unique<HidCommunicationProtocol>(this)) {}

DevicesModelNotifiter::~DevicesModelNotifiter() = default;

DeviceHolder DevicesModelNotifiter::create(DeviceModel model) {
    // Deleted through the event loop: the last owner may let go inside one of the holder's own
    // change announcements.
    DeviceHolder holder(new DevicesModelNotifiter(std::move(model)),
                        [](DevicesModelNotifiter* object) { object->deleteLater(); });
    // Bootloader devices are not queried; they show the version remembered for their path.
    if (holder->deviceModel.isEl) {
        holder->updateVersionOld();
    } else {
        holder->updateVersion(); // runs on by itself; its first steps happen before this returns
    }
    return holder;
}

void DevicesModelNotifiter::udateProgress(double value) {
    deviceModel.progress = value;
    emit changed();
}

void DevicesModelNotifiter::setUpdatedElsewhere(const QString& holder) {
    // Announces only a real change, so the refresh in every poll cycle stays quiet while nothing
    // changes.
    if (_updatedElsewhere != holder) {
        _updatedElsewhere = holder;
        emit changed();
    }
}

bool DevicesModelNotifiter::_claimForCommand(std::unique_ptr<DeviceClaim>* claim) {
    // A holder without a device entry runs its command with no claim at all.
    if (!deviceModel.device) {
        return true;
    }
    DeviceClaim::Refusal refusal;
    *claim = DeviceClaim::take(*deviceModel.device, DeviceClaim::Kind::shared, &refusal);
    if (*claim) {
        setUpdatedElsewhere({});
        return true;
    }
    // On refusal the holder shows who has the device and the busy text is logged; the caller then
    // skips its command.
    setUpdatedElsewhere(refusal.holder);
    LogsNotifiter::instance()->addLog(devicesTap, DeviceClaim::busyText(refusal.holder));
    return false;
}

void DevicesModelNotifiter::_stopVersionQuery() {
    if (_versionQuery) {
        _versionQuery->cancel();
    }
}

QCoro::Task<> DevicesModelNotifiter::updateVersion() {
    const std::weak_ptr<DevicesModelNotifiter> weak = weak_from_this();
    auto token = std::make_shared<CancelToken>();
    // Published so that _stopVersionQuery() can cancel this query; a later query replaces it.
    _versionQuery = token;
    std::unique_ptr<DeviceClaim> claim;
    if (deviceModel.device) {
        // While another of our programs updates the device the query waits: it is asked again
        // now and then until the device is free, the query is cut short, or the holder is gone.
        for (;;) {
            DeviceClaim::Refusal refusal;
            claim = DeviceClaim::take(*deviceModel.device, DeviceClaim::Kind::shared, &refusal);
            if (claim) {
                break;
            }
            setUpdatedElsewhere(refusal.holder);
            QTimer pause;
            pause.setSingleShot(true);
            // A quarter of the poll interval, but at least 50 ms: a 1000 ms interval gives 250 ms,
            // a 100 ms interval gives 50 ms.
            pause.start(
                std::max(std::chrono::milliseconds(50), timingSettings().devicePollInterval / 4));
            co_await pause;
            const DeviceHolder alive = weak.lock(); // `this` is valid only while it is
            if (!alive || token->isCancelled()) {
                co_return;
            }
        }
        setUpdatedElsewhere({});
    }
    // Keeps the holder alive across the awaits below; a holder already released ends the query
    // here.
    const DeviceHolder self = weak.lock();
    if (!self) {
        co_return;
    }
    const auto guard = co_await _operationLock.lock();
    const QString version = co_await protocol->getDeviceVersion(token);
    // Cleared only when no newer query has replaced it, so a cancel can still reach that newer
    // query.
    if (_versionQuery == token) {
        _versionQuery.reset();
    }
    if (token->isCancelled()) {
        co_return; // no answer was read: nothing to show or remember
    }
    deviceModel.version = version;
    oldVersion().insert(deviceModel.id, version);
    emit changed();
}

void DevicesModelNotifiter::updateVersionOld() {
    // Nothing to wait for, so it cannot interleave with another operation.
    deviceModel.version = oldVersion().value(deviceModel.id, QStringLiteral("0.0:0"));
    emit changed();
}

QCoro::Task<> DevicesModelNotifiter::setBootLoader(std::function<void(bool)> requestWritten) {
    // Keeps the holder alive through removeDevice() below, which may drop the registry's last
    // reference.
    const DeviceHolder self = shared_from_this();
    _stopVersionQuery();
    {
        // Scoped so that the lock and the claim are released before the holder leaves the
        // registry.
        const auto guard = co_await _operationLock.lock();
        std::unique_ptr<DeviceClaim> claim;
        if (!_claimForCommand(&claim)) {
            if (requestWritten) {
                // The caller learns at once that nothing was sent.
                requestWritten(false);
            }
            co_return; // not sent: the device stays where it is
        }
        co_await protocol->setBootloaderMode(std::move(requestWritten));
    }
    // Reached once the jump command has run, whatever it reported; the device is expected back as
    // a new holder.
    DevicesNotifier::instance()->removeDevice(self);
}

QCoro::Task<bool> DevicesModelNotifiter::setLocaladdress() {
    const DeviceHolder self = shared_from_this();
    _stopVersionQuery();
    const auto guard = co_await _operationLock.lock();
    std::unique_ptr<DeviceClaim> claim;
    if (!_claimForCommand(&claim)) {
        co_return false;
    }
    // The claim and the lock stay held for the whole command and are released when the coroutine
    // returns.
    const bool result = co_await protocol->sendRstCommand();
    co_return result;
}

QCoro::Task<bool> DevicesModelNotifiter::writeFirmware() {
    const DeviceHolder self = shared_from_this();
    _stopVersionQuery();
    const auto guard = co_await _operationLock.lock();
    std::unique_ptr<DeviceClaim> claim;
    if (!_claimForCommand(&claim)) {
        co_return false;
    }
    const bool result = co_await protocol->writeFirmware();
    co_return result;
}

QCoro::Task<bool> DevicesModelNotifiter::verifyFirmware() {
    const DeviceHolder self = shared_from_this();
    _stopVersionQuery();
    const auto guard = co_await _operationLock.lock();
    std::unique_ptr<DeviceClaim> claim;
    if (!_claimForCommand(&claim)) {
        co_return false;
    }
    const bool result = co_await protocol->verifyFirmware();
    co_return result;
}

QCoro::Task<> DevicesModelNotifiter::resetDevice() {
    const DeviceHolder self = shared_from_this();
    _stopVersionQuery();
    {
        const auto guard = co_await _operationLock.lock();
        std::unique_ptr<DeviceClaim> claim;
        if (!_claimForCommand(&claim)) {
            co_return; // not sent: the device stays where it is
        }
        co_await protocol->rebootDevice();
    }
    DevicesNotifier::instance()->removeDevice(self);
}

// ---------------------------------------------------------------------------------------------
// DevicesNotifier

void DevicesNotifier::setAutomaticPolling(bool enabled) {
    automaticPolling() = enabled;
    // Only a stop happens here; enabling again starts no cycle by itself.
    if (!enabled && registryCreated()) {
        instance()->_pollTimer.stop();
    }
}

DevicesNotifier* DevicesNotifier::instance() {
    static DevicesNotifier* registry = [] {
        auto* created = new DevicesNotifier;
        registryCreated() = true;
        if (automaticPolling()) {
            created->getHidDevices(); // the first cycle runs on by itself and re-arms the next
        }
        return created;
    }();
    return registry;
}

DevicesNotifier::DevicesNotifier() {
    // Single-shot, so the next cycle is armed only when the previous one ends and a slow
    // enumeration never overlaps another.
    _pollTimer.setSingleShot(true);
    connect(&_pollTimer, &QTimer::timeout, this, [this] { getHidDevices(); });
}

void DevicesNotifier::clearDevices() {
    deviceList.clear();
    emit changed();
}

void DevicesNotifier::removeDevice(const DeviceHolder& holder) {
    // Announces the change even when the holder was not listed.
    deviceList.removeAll(holder);
    emit changed();
}

QCoro::Task<> DevicesNotifier::getHidDevices() {
    // The enumeration runs away from the event loop; this is the cycle's only wait.
    const QList<HidEntry> entries = co_await resultFromEventLoop(hidEnumerate());

    // From here on the cycle runs to its end without waiting, so the list cannot change under it.
    const ConfigNotifier* config = ConfigNotifier::instance();
    QList<DeviceModel> candidates;
    for (const HidEntry& entry : entries) {
        // With the filter on, an entry must match all three lists; the defaults pass vendor
        // 0x2B73, product 0x005C and usage page 0xFFC0. With the filter off, every entry is taken.
        if (config->isFilter && !(config->vendorId.contains(entry.vendor_id) &&
                                  config->productId.contains(entry.product_id) &&
                                  config->usagePages.contains(entry.usage_page))) {
            continue;
        }
        candidates.append(DeviceModel(std::make_shared<HidEntry>(entry)));
    }

    bool changedInCycle = false;
    for (const DeviceModel& candidate : std::as_const(candidates)) {
        const bool known =
            std::any_of(deviceList.cbegin(), deviceList.cend(), [&](const DeviceHolder& holder) {
                return holder->deviceModel == candidate;
            });
        if (known) {
            continue;
        }
        // Made before its announcement: the first entries of its version query come first.
        DeviceHolder holder = DevicesModelNotifiter::create(candidate);
        deviceList.append(holder);
        LogsNotifiter::instance()->addLog(devicesTap,
                                          QStringLiteral("Found device: ") + candidate.name);
        changedInCycle = true;
    }

    // Walks a copy because removeOne() changes deviceList.
    const QList<DeviceHolder> current = deviceList;
    for (const DeviceHolder& holder : current) {
        const bool present =
            std::any_of(candidates.cbegin(), candidates.cend(), [&](const DeviceModel& candidate) {
                // Presence is judged by path alone.
                return candidate.id == holder->deviceModel.id;
            });
        if (present) {
            continue;
        }
        deviceList.removeOne(holder);
        LogsNotifiter::instance()->addLog(devicesTap, QStringLiteral("Lost device: ") +
                                                          holder->deviceModel.name);
        changedInCycle = true;
    }

    // another program of ours may have started or ended an update of a listed device
    for (const DeviceHolder& holder : std::as_const(deviceList)) {
        if (holder->deviceModel.device) {
            holder->setUpdatedElsewhere(DeviceClaim::updatedElsewhere(*holder->deviceModel.device));
        }
    }

    if (changedInCycle) {
        // changed is announced only when the list itself changed; polled follows every cycle.
        emit changed();
    }
    emit polled();

    if (automaticPolling()) {
        // The interval counts from the end of the cycle.
        _pollTimer.start(timingSettings().devicePollInterval);
    }
}
