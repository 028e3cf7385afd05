#pragma once

#include "store/bootloader_return.h"
#include "store/devices_notifiter.h"

#include <QList>
#include <QObject>

#include <functional>
#include <memory>

/// Follows the device registry for devices that were sent away (to their bootloader, or reset
/// back into their application) and tells each waiter which holder its device came back as.
///
/// Many waits can run at once, as when a whole bench of devices jumps together: the devices that
/// come back are shared out by assignBootloaderReturns() (serial numbers that agree first), and a
/// holder once given to a waiter is never given to another. The registry's announcements are
/// gathered and matched on the next turn of the event loop, so a waiter never runs inside a
/// registry cycle.
class DeviceReturnWatch : public QObject {
    Q_OBJECT
public:
    /// Called with the holder the device came back as, and whether the serial numbers of the two
    /// agree (false: it was paired by count only, one of them has no serial number). Returns
    /// whether it takes the holder; a waiter that no longer wants one returns false, and the
    /// holder stays free for the others. Either way the wait is over.
    using Handler = std::function<bool(const DeviceHolder& back, bool bySerial)>;

    /// The process-wide watch; made on first use (it makes the registry if need be).
    static DeviceReturnWatch* instance();

    /// Starts waiting for `source` to come back, in its bootloader when `inBootloader`, else in
    /// its application. `present`: every device listed when the request went out; none of them
    /// is taken for the device, except `source` itself, which may come back under its own path.
    /// Returns the wait's number, for forget().
    quint64 expect(const DeviceModel& source, const QList<DeviceModel>& present, bool inBootloader,
                   Handler onReturn);
    /// Ends a wait without an answer; nothing happens for a number that is no longer waiting.
    void forget(quint64 wait);
    /// The number of waits still running.
    qsizetype waiting() const { return _waits.size(); }

private:
    DeviceReturnWatch();
    void _scheduleCheck();
    void _check();
    bool _given(const DeviceHolder& holder) const;

    struct Wait {
        quint64 number = 0;
        BootloaderReturnMatcher matcher;
        Handler onReturn;
    };
    QList<Wait> _waits;
    /// Holders already handed out; weak, so that they do not keep a device's handle open.
    QList<std::weak_ptr<DevicesModelNotifiter>> _handedOut;
    quint64 _lastNumber = 0;
    bool _checkQueued = false;
};

/// The records of every device the registry lists now.
QList<DeviceModel> listedDeviceModels();
