#pragma once

#include "store/devices_notifiter.h"

#include <QList>
#include <QString>

/// Tells which bootloader device a device that was sent to its bootloader came back as.
///
/// After the jump a device drops off the bus and returns under its bootloader name, as a new
/// holder and usually under another path. The one it became is a bootloader device that was not
/// listed when the request went out, and, where both give one, it has the same serial number.
/// A bootloader device that was already listed is never taken for it.
///
/// The same holds the other way round after a reset: the bootloader drops off the bus and the
/// device returns running its application (`backInBootloader` false).
class BootloaderReturnMatcher {
public:
    BootloaderReturnMatcher() = default;
    /// `source`: the device sent to its bootloader (or reset); `present`: every device listed
    /// when the request was written. `backInBootloader`: the mode the device comes back in.
    BootloaderReturnMatcher(const DeviceModel& source, const QList<DeviceModel>& present,
                            bool backInBootloader = true);

    /// True when `candidate` can be the device `source` came back as.
    bool matches(const DeviceModel& candidate) const;
    /// The serial number of the source; empty when it has none.
    const QString& serialNumber() const { return _serial; }

private:
    struct Listed {
        qint64 vid;
        qint64 pid;
        QString id;
    };
    QString _serial;
    QList<Listed> _present;
    bool _backInBootloader = true;
};

/// The serial number of the device behind a record; empty without an entry or a serial.
QString serialNumberOf(const DeviceModel& model);

/// For several devices sent to their bootloaders at once: the index into `candidates` that each
/// matcher takes, or -1. A candidate goes to one matcher at most; equal serial numbers are paired
/// first, then the matchers without one take what is left in list order.
QList<qsizetype> assignBootloaderReturns(const QList<BootloaderReturnMatcher>& matchers,
                                         const QList<DeviceModel>& candidates);
