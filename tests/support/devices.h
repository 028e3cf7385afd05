#pragma once

// Fixtures for tests that talk to the simulated DORV through the HID layer, the protocol and the
// device registry. Header-only; include after hidsim.h is reachable (every test links it).

#include "common/hid_io.h"
#include "common/timing.h"
#include "store/config_notifiter.h"
#include "store/devices_notifiter.h"
#include "store/logs_notifiter.h"

#include <hidsim.h>

#include <QList>
#include <QString>
#include <QTest>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <string>

namespace testsupport {

using namespace std::chrono_literals;

/// The product's waits shortened so that a test suite takes seconds: a device is polled every
/// 20 ms, a read time-out pause lasts 10 ms, the bootloader wait 3 s, an open is retried for
/// 500 ms.
inline TimingSettings fastTiming() {
    TimingSettings timing;
    timing.devicePollInterval = 20ms;
    timing.readRetryPause = 10ms;
    timing.bootloaderWait = 3000ms;
    timing.rebootDelay = 20ms;
    timing.openRetryWindow = 500ms;
    timing.openRetryStep = 10ms;
    return timing;
}

/// Puts the configuration's device and protocol settings back to the product's defaults, with
/// the given read time-out (tests keep it short; the device answers within microseconds).
inline void resetProtocolConfig(qint64 receiveTimeoutMs = 1000) {
    ConfigNotifier* config = ConfigNotifier::instance();
    config->vendorId = {0x2B73};
    config->productId = {0x005C, 0x005D, 0x005E, 0x005F};
    config->usagePages = {0xFFC0};
    config->isFilter = true;
    config->sendPacketLength = 64;
    config->receivePacketLength = 64;
    config->sRamSize = 5120;
    config->firmwareWriteAddress = 0x0800;
    config->receiveTimeout = receiveTimeoutMs;
}

/// Waits until the store has processed the built-in image, so that a test's own firmwareData is
/// not replaced by that load later. Call once from initTestCase().
inline bool waitForBuiltInImage() {
    ConfigNotifier* config = ConfigNotifier::instance();
    return QTest::qWaitFor([config] { return config->firmwareVersion != QStringLiteral("9.9"); },
                           10000);
}

/// A DORV in its application mode at `path`, or in its bootloader when `inBootloader`.
inline hidsim::DeviceConfig dorv(const std::string& path = "/dev/hidraw-sim0",
                                 bool inBootloader = false) {
    hidsim::DeviceConfig config;
    config.applicationPath = path;
    config.bootloaderPath = path + "-bl";
    config.startInBootloader = inBootloader;
    return config;
}

/// One enumeration, awaited: the entry listed under `path` with `usagePage`, or null.
inline std::shared_ptr<HidEntry> enumerateEntry(const std::string& path, int usagePage = 0xFFC0) {
    const QList<HidEntry> entries = QCoro::waitFor(
        []() -> QCoro::Task<QList<HidEntry>> { co_return co_await hidEnumerate(); }());
    for (const HidEntry& entry : entries) {
        if (entry.path == QByteArray::fromStdString(path) && entry.usage_page == usagePage) {
            return std::make_shared<HidEntry>(entry);
        }
    }
    return nullptr;
}

/// A holder for the device listed under `path`, made as the registry makes one (its version step
/// starts at once), without the registry. Null when the path is not listed.
inline DeviceHolder makeHolder(const std::string& path, int usagePage = 0xFFC0) {
    std::shared_ptr<HidEntry> entry = enumerateEntry(path, usagePage);
    if (!entry) {
        return nullptr;
    }
    return DevicesModelNotifiter::create(DeviceModel(std::move(entry)));
}

/// Waits until every operation started on the holder so far has ended (its version step too).
inline void waitIdle(const DeviceHolder& holder) {
    QCoro::waitFor([](DevicesModelNotifiter* h) -> QCoro::Task<> {
        auto guard = co_await h->operationLock().lock();
    }(holder.get()));
}

/// The messages of the log entries with this tag, oldest first.
inline QStringList logMessages(const QString& tap) {
    QStringList messages;
    for (const LogsModel& entry : LogsNotifiter::instance()->logs()) {
        if (entry.tap == tap) {
            messages.append(entry.log);
        }
    }
    return messages;
}

/// Every log entry as "tag|message", oldest first.
inline QStringList logLines() {
    QStringList lines;
    for (const LogsModel& entry : LogsNotifiter::instance()->logs()) {
        lines.append(entry.tap + QLatin1Char('|') + entry.log);
    }
    return lines;
}

/// The tag of the default DORV (usage 1): 0x2B73:0x005C:0xFFC0:0x0001.
inline QString dorvTap() {
    return QStringLiteral("0x2B73:0x005C:0xFFC0:0x0001");
}
inline QString dorvSendTap() {
    return dorvTap() + QStringLiteral("[send]");
}

} // namespace testsupport
