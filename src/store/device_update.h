#pragma once

#include "common/device_claim.h"
#include "store/devices_notifiter.h"
#include "store/update_sequence.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

/// The whole update of one device, from the device as it was found to the device back in its
/// application with the new firmware: the check before anything is sent; for a device running
/// its application the jump to the bootloader and the wait for the bootloader device it becomes
/// (DeviceReturnWatch, up to the timing settings' bootloaderWait); the write address, the image
/// and the verification (runFirmwareUpdate); the reset and the wait, as long again, for the
/// application to come back and report its version.
///
/// Several can run at once, one per device; they share nothing but the registry and the watch.
/// Each holds an exclusive DeviceClaim on its device from before the first command until it
/// ends, so that no other process of ours talks to the device meanwhile; a device another of
/// our processes updates is left alone and the update ends as busy.
class DeviceUpdate : public QObject {
    Q_OBJECT
public:
    enum class Status {
        running,
        updated,
        failed,
        stopped,
        busy, ///< another of our programs updates the device: nothing was sent to it
    };
    /// Where the device was left when the update did not complete.
    enum class Left {
        asFound,      ///< not touched, or still running its application
        inBootloader, ///< waiting in its bootloader, whole blocks only written
        unknown,      ///< sent away and not seen since
        unplugged,    ///< the connection was lost during the write: the device is gone
    };

    explicit DeviceUpdate(DeviceHolder device, QObject* parent = nullptr);

    /// Runs the update to its end; the outcome is in the accessors below.
    QCoro::Task<> run();
    /// Asks the update to stop as soon as it safely can: a wait ends at once, a write once the
    /// block under way has been programmed (the device keeps whole blocks only), and a verified
    /// image is not restarted. The update then ends as stopped.
    void stop();
    /// True from the write address to the end of the verification.
    bool isWriting() const { return _writing; }

    /// The holder the update started with.
    const DeviceHolder& device() const { return _device; }
    /// The bootloader device written, once known (the device itself when found there).
    const DeviceHolder& bootloader() const { return _bootloader; }
    /// The device back in its application, once it is.
    const DeviceHolder& application() const { return _application; }

    Status status() const { return _status; }
    /// The step running, or the one that failed or was stopped.
    UpdateStep step() const { return _step; }
    /// Why it failed or stopped, one sentence; empty on success.
    const QString& reason() const { return _reason; }
    Left left() const { return _left; }
    /// Whether the bootloader device was paired with the device by serial number (false: by
    /// count, one of them has none). Meaningful once bootloader() is set by a jump.
    bool matchedBySerial() const { return _bySerial; }
    /// Whether the device had to be sent to its bootloader.
    bool jumped() const { return _jumped; }

signals:
    void stepStarted(UpdateStep step);
    /// The device to write is known: the bootloader device it came back as, or itself.
    void writing(const DeviceHolder& bootloader);
    /// The device is back in its application; its version is read next.
    void backInApplication(const DeviceHolder& application);
    void finished();
    /// Private: ends the wait under way (a device came back, the request failed, or a stop).
    void _waitOver();

private:
    void _begin(UpdateStep step);
    void _finish(Status status, const QString& reason, Left left);
    /// Takes the claim on the device, waiting while only short commands hold it; false (and the
    /// update ended) when another update holds it or a stop came first.
    QCoro::Task<bool> _claimDevice();
    /// Adds the node the device came back under to the claim; false (and the update ended)
    /// when another process holds it.
    bool _claimNode(const DeviceHolder& holder, Left left);
    QCoro::Task<DeviceHolder> _enterBootloader(DeviceHolder source);
    QCoro::Task<DeviceHolder> _restart(DeviceHolder bootloader);
    QCoro::Task<> _awaitVersion(DeviceHolder application);

    DeviceHolder _device;
    DeviceHolder _bootloader;
    DeviceHolder _application;
    Status _status = Status::running;
    UpdateStep _step = UpdateStep::check;
    QString _reason;
    Left _left = Left::asFound;
    bool _bySerial = false;
    bool _jumped = false;
    bool _writing = false;
    bool _stopRequested = false;
    std::unique_ptr<DeviceClaim> _claim;
};
