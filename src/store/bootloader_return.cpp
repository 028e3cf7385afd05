/*
 * Decides which newly listed device a device sent to its bootloader, or reset, came back as. A
 * matcher keeps the source's serial number and the vid, pid and id of each device listed when the
 * request went out. `matches` rejects candidates in the wrong mode or already listed, and accepts
 * agreeing or missing serials. `assignBootloaderReturns` pairs matchers with candidates greedily,
 * in list order.
 */
#include "store/bootloader_return.h"

QString serialNumberOf(const DeviceModel& model) {
    return model.device ? model.device->serial_number : QString();
}

BootloaderReturnMatcher::BootloaderReturnMatcher(const DeviceModel& source,
                                                 const QList<DeviceModel>& present,
                                                 bool backInBootloader)
    : _serial(serialNumberOf(source))
    , _backInBootloader(backInBootloader) {
    // identities only: keeping the records would keep their entries, and open handles, alive
    for (const DeviceModel& model : present) {
        _present.append({model.vid, model.pid, model.id});
    }
}

bool BootloaderReturnMatcher::matches(const DeviceModel& candidate) const {
    if (candidate.isEl != _backInBootloader) {
        return false;
    }
    for (const Listed& listed : _present) {
        if (listed.vid == candidate.vid && listed.pid == candidate.pid &&
            listed.id == candidate.id) {
            return false; // it was there before the request went out
        }
    }
    const QString serial = serialNumberOf(candidate);
    // An empty serial on either side counts as agreement: source "A" matches a candidate without a
    // serial, but not one reporting "B".
    return _serial.isEmpty() || serial.isEmpty() || serial == _serial;
}

QList<qsizetype> assignBootloaderReturns(const QList<BootloaderReturnMatcher>& matchers,
                                         const QList<DeviceModel>& candidates) {
    QList<qsizetype> assigned(matchers.size(), -1);
    QList<bool> taken(candidates.size(), false);
    const auto pass = [&](bool bySerial) {
        for (qsizetype m = 0; m < matchers.size(); ++m) {
            // With bySerial true this skips matchers without a serial; with it false, those with
            // one.
            if (assigned[m] >= 0 || matchers[m].serialNumber().isEmpty() != !bySerial) {
                continue;
            }
            for (qsizetype c = 0; c < candidates.size(); ++c) {
                // `matches` alone would also accept a candidate without a serial, so the serial
                // pass demands equality here.
                if (taken[c] || !matchers[m].matches(candidates[c]) ||
                    (bySerial && serialNumberOf(candidates[c]) != matchers[m].serialNumber())) {
                    continue;
                }
                assigned[m] = c;
                taken[c] = true;
                break;
            }
        }
    };
    // Example: S1 has serial "A", S2 has none; c0 has no serial, c1 has "A". This pass gives S1
    // c1, the next gives S2 c0.
    pass(true);  // serial numbers that agree
    pass(false); // sources without one
    // sources whose serial the bootloader does not report: any new device without a serial
    for (qsizetype m = 0; m < matchers.size(); ++m) {
        if (assigned[m] >= 0) {
            continue;
        }
        for (qsizetype c = 0; c < candidates.size(); ++c) {
            if (!taken[c] && matchers[m].matches(candidates[c])) {
                assigned[m] = c;
                taken[c] = true;
                break;
            }
        }
    }
    return assigned;
}
