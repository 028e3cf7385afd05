// Runs many whole updates back to back in one process against one simulated DORV, through
// DeviceUpdate as both programs do: the claim on the device, bootloader request, the device back
// under its bootloader name, write address, image, verify, reset, the device back in its
// application and its version read. Prints the failures, and the process's
// open file descriptors and resident memory at the start, after the first update and at the end,
// so that a leak of handles, threads or memory shows as a trend.
//
//   build/bench/bench_soak [updates]     (default 200)
//
// The log is cleared after every update, as the "Clear Logs" button would: it keeps every entry
// by design, and its growth would hide a leak. Its size per update is printed.

#include "common/timing.h"
#include "store/config_notifiter.h"
#include "store/device_update.h"
#include "store/devices_notifiter.h"
#include "store/logs_notifiter.h"
#include "support/run_until.h"

#include <hidsim.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

using namespace std::chrono_literals;

namespace {

struct Resources {
    long descriptors = -1;
    QStringList targets; ///< what each open descriptor leads to
    QStringList threads; ///< the name of each thread
    long rssKb = -1;
    int simulatedHandles = 0;
};

Resources resources() {
    Resources r;
    r.simulatedHandles = hidsim::openHandles();
#ifdef __linux__
    const QDir fds(QStringLiteral("/proc/self/fd"));
    const QStringList entries = fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    r.descriptors = long(entries.size());
    for (const QString& entry : entries) {
        r.targets.append(QFile::symLinkTarget(fds.filePath(entry)));
    }
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::NoDotAndDotDot | QDir::Dirs)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly)) {
            r.threads.append(QString::fromUtf8(comm.readAll()).trimmed());
        }
    }
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) {
                r.rssKb = line.mid(6).trimmed().split(' ').first().toLong();
            }
        }
    }
#endif
    return r;
}

using testsupport::runUntil;

/// One update of the DORV that the registry lists in its application, through DeviceUpdate as
/// both programs run it; empty text on success.
QString updateOnce(int device, const QByteArray& image) {
    DevicesNotifier* registry = DevicesNotifier::instance();
    DeviceHolder application;
    if (!runUntil(
            [&] {
                const auto devices = registry->devices();
                if (devices.size() == 1 && !devices.first()->deviceModel.isEl &&
                    !devices.first()->deviceModel.version.isEmpty()) {
                    application = devices.first();
                }
                return bool(application);
            },
            5000)) {
        return QStringLiteral("no device in its application");
    }
    QString failure;
    {
        DeviceUpdate update(application);
        application.reset();
        QCoro::waitFor(update.run());
        if (update.status() != DeviceUpdate::Status::updated) {
            failure = update.reason();
        }
    }
    if (!failure.isEmpty()) {
        return failure;
    }
    const std::vector<uint8_t> flash = hidsim::flash(device);
    if (flash.size() != size_t(image.size()) ||
        !std::equal(flash.begin(), flash.end(), reinterpret_cast<const uint8_t*>(image.data()))) {
        return QStringLiteral("flash differs from the image");
    }
    return {};
}

void print(const char* when, const Resources& r) {
    std::printf("  %-22s %4ld open descriptors, %7.1f MiB resident, %d simulated handles open, "
                "threads: %s\n",
                when, r.descriptors, double(r.rssKb) / 1024.0, r.simulatedHandles,
                qPrintable(r.threads.join(QLatin1Char(' '))));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // the log's copy on standard error would be millions of lines here (QT_LOGGING_RULES in the
    // environment still decides over this)
    QLoggingCategory::setFilterRules(QStringLiteral("dorv.log=false"));
    const int updates = argc > 1 ? std::stoi(argv[1]) : 200;
    // the claims' lock files stay out of the machine's own lock directory
    const QTemporaryDir locks;
    qputenv("DORV_LOCK_DIR", locks.path().toLocal8Bit());

    TimingSettings timing;
    timing.devicePollInterval = 20ms;
    timing.readRetryPause = 10ms;
    setTimingSettings(timing);
    ConfigNotifier* config = ConfigNotifier::instance();
    config->receiveTimeout = 1000;
    if (!runUntil([config] { return config->firmwareVersion != QStringLiteral("9.9"); }, 10000)) {
        std::fprintf(stderr, "built-in image not loaded\n");
        return 1;
    }
    const QByteArray image = config->firmwareData;

    hidsim::DeviceConfig dorv;
    dorv.bootloaderDelay = 20ms;
    dorv.resetDelay = 20ms;
    dorv.recordReports = false; // the simulator's own record of every report would grow
    const int device = hidsim::attach(dorv);
    DevicesNotifier::instance(); // starts polling

    std::printf("%d updates of a %lld-byte image, one after another\n", updates,
                static_cast<long long>(image.size()));
    const Resources start = resources();
    Resources afterFirst;
    Resources afterFew;
    constexpr int few = 5; // caches and pools have reached their size by then
    int failures = 0;
    qsizetype logEntries = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < updates; ++i) {
        const QString failure = updateOnce(device, image);
        if (!failure.isEmpty()) {
            ++failures;
            std::printf("  update %d failed: %s\n", i + 1, qPrintable(failure));
        }
        logEntries = LogsNotifiter::instance()->logs().size();
        LogsNotifiter::instance()->clearLogs();
        if (i == 0) {
            afterFirst = resources();
        }
        if (i == few - 1) {
            afterFew = resources();
        }
    }
    // the last holder's handle and threads are let go like every earlier one's
    runUntil([] { return false; }, 200);
    const Resources end = resources();

    std::printf("  failures               %d of %d\n", failures, updates);
    std::printf("  time                   %.1f s, %.2f s per update\n",
                double(clock.elapsed()) / 1000.0, double(clock.elapsed()) / 1000.0 / updates);
    std::printf("  log entries per update %lld (cleared after each)\n",
                static_cast<long long>(logEntries));
    print("at the start", start);
    print("after the first update", afterFirst);
    print("after the fifth update", afterFew);
    print("at the end", end);
    std::printf("  change after the first  %+ld descriptors, %+.1f MiB resident\n",
                end.descriptors - afterFirst.descriptors,
                double(end.rssKb - afterFirst.rssKb) / 1024.0);
    std::printf("  change after the fifth  %+ld descriptors, %+.1f MiB resident\n",
                end.descriptors - afterFew.descriptors,
                double(end.rssKb - afterFew.rssKb) / 1024.0);
    // what a descriptor that stayed open leads to tells who keeps it
    QStringList added = end.targets;
    for (const QString& target : std::as_const(afterFirst.targets)) {
        added.removeOne(target);
    }
    for (const QString& target : std::as_const(added)) {
        std::printf("  opened since the first  %s\n", qPrintable(target));
    }
    return failures == 0 ? 0 : 1;
}
