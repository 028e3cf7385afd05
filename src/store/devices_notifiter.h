#pragma once

#include "common/async_mutex.h"
#include "common/device_claim.h"
#include "common/hid_io.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

class CancelToken;
class HidCommunicationProtocol;

/// The description of one listed device. Only `version` and `progress` change after creation.
class DeviceModel {
public:
    /// A record without an entry: zeros, empty texts, progress 0.0, not in the bootloader.
    DeviceModel() = default;
    explicit DeviceModel(std::shared_ptr<HidEntry> entry);

    qint64 vid = 0;
    qint64 pid = 0;
    qint64 usagePage = 0;
    qint64 usage = 0;
    QString name;
    QString version;
    double progress = 0.0;
    QString id;
    bool isEl = false;
    std::shared_ptr<HidEntry> device;

    /// Equal by vid, pid and id only.
    bool operator==(const DeviceModel& other) const;
};

class DevicesModelNotifiter;
using DeviceHolder = std::shared_ptr<DevicesModelNotifiter>;

/// The observable holder of one device: its record and its protocol object. Holders are shared;
/// one that has left the registry stays fully usable.
///
/// Callers: take an operation's result into a local before testing it
/// (`const bool ok = co_await holder->writeFirmware(); if (ok) ...`). g++ 12 miscompiles a
/// co_await written inside an if or while condition when the task suspends.
class DevicesModelNotifiter : public QObject,
                              public std::enable_shared_from_this<DevicesModelNotifiter> {
    Q_OBJECT
public:
    /// Makes a holder and starts its version step (updateVersionOld() for a bootloader device,
    /// else updateVersion()) without waiting for it.
    static DeviceHolder create(DeviceModel model);
    ~DevicesModelNotifiter() override;

    DeviceModel deviceModel;
    std::unique_ptr<HidCommunicationProtocol> protocol;

    /// Sets the record's progress and announces a change.
    void udateProgress(double value);
    /// Announces a change without changing a value.
    void notifyChanged() { emit changed(); }

    /// Reads the version over HID, remembers it in oldVersion() under the record's id, announces.
    /// It runs in the background: any operation started on the holder meanwhile cuts it short,
    /// and then the version stays as it was and nothing is remembered.
    QCoro::Task<> updateVersion();
    /// Takes the remembered version for the record's id, or "0.0:0"; announces. No HID traffic.
    void updateVersionOld();

    /// Sends the device to its bootloader (result ignored), then leaves the registry.
    /// `requestWritten`, when given, learns as soon as the request has been written (true) or
    /// could not be (false), long before the operation ends.
    QCoro::Task<> setBootLoader(std::function<void(bool)> requestWritten = {});
    /// Sends the firmware write address; true when acknowledged.
    QCoro::Task<bool> setLocaladdress();
    /// Writes the image block by block, moving progress from 0.0 to 1.0; true on success.
    QCoro::Task<bool> writeFirmware();
    /// Asks the device to verify the image; true when acknowledged.
    QCoro::Task<bool> verifyFirmware();
    /// Reboots the device (result ignored), then leaves the registry.
    QCoro::Task<> resetDevice();

    /// Asks a write under way (or about to start) to stop once the block it is sending has been
    /// programmed: the device is then left in its bootloader with whole blocks only, and
    /// writeFirmware gives false. Never cleared: a holder asked to stop writes nothing more. The
    /// flag may be read from the thread that runs the write.
    void requestWriteStop() { _writeStop->store(true); }
    bool isWriteStopRequested() const { return _writeStop->load(); }
    const HidCancelFlag& writeStopFlag() const { return _writeStop; }

    /// Operations on one device run one after another, in the order they were started, so
    /// that two of them can never take each other's replies.
    AsyncMutex& operationLock() { return _operationLock; }
    /// Cuts a version query under way short, as any operation a user starts does.
    void stopVersionQuery() { _stopVersionQuery(); }

    /// "<program> (process <pid>)" while another of our processes updates this device, else
    /// empty. Kept by the registry's polling and by the holder's own operations, which leave
    /// such a device alone: the version query waits until the device is free, the others fail
    /// without sending anything.
    const QString& updatedElsewhere() const { return _updatedElsewhere; }
    /// Sets updatedElsewhere() and announces a change when it differs.
    void setUpdatedElsewhere(const QString& holder);

signals:
    void changed();

private:
    explicit DevicesModelNotifiter(DeviceModel model);
    /// Called by every operation a user starts: a version query still under way gives way.
    void _stopVersionQuery();
    /// A short claim for a command: true with `claim` set (or left null for a record without a
    /// device) when the command may go out; false when another process updates the device.
    bool _claimForCommand(std::unique_ptr<DeviceClaim>* claim);

    AsyncMutex _operationLock;
    /// Set while the version step runs.
    std::shared_ptr<CancelToken> _versionQuery;
    HidCancelFlag _writeStop = std::make_shared<std::atomic<bool>>(false);
    QString _updatedElsewhere;
};

/// Versions read per device id, shared by all holders, for the life of the process.
QHash<QString, QString>& oldVersion();

/// The device registry: polls the HID devices once a second and keeps one holder per device
/// that passes the configuration's filter, in the order they were found.
class DevicesNotifier : public QObject {
    Q_OBJECT
public:
    /// The process-wide registry; the first call starts polling.
    static DevicesNotifier* instance();

    /// A copy of deviceList.
    QList<DeviceHolder> devices() const { return deviceList; }
    /// Empties the list and announces; the next cycle finds every device again.
    void clearDevices();
    /// Removes the holder (by identity) and announces, also when it was not in the list.
    void removeDevice(const DeviceHolder& holder);

    /// One polling cycle; re-arms the one-shot timer at its end.
    QCoro::Task<> getHidDevices();

    /// Test seam: with false (before the first instance()) the registry does not poll by itself:
    /// no first cycle, no re-arming, and a pending poll is cancelled; tests then run
    /// getHidDevices() by hand. The program never calls it.
    static void setAutomaticPolling(bool enabled);

    QList<DeviceHolder> deviceList;

signals:
    void changed();
    /// Emitted at the end of every polling cycle, after its changed() if it had one: whoever
    /// waits for the devices attached now knows when they have all been seen.
    void polled();

private:
    DevicesNotifier();
    /// One-shot; started at the end of each cycle, so cycles never overlap.
    QTimer _pollTimer;
};
