// Writes a 1 MiB image into the simulated DORV through the real protocol and HID layer, once
// with no latency and once with 1 ms per report in each direction (a full-speed USB frame), and
// prints the throughput, the ratio of the total time to the time the wire itself needs, and the
// process's processor time per chunk.
//
//   build/bench/bench_firmware_write [image bytes]
//
// Goal at 1 ms: total time within 1.02 of the wire time, processor use below 5 % of one core.

#include "common/hid_io.h"
#include "store/config_notifiter.h"
#include "store/devices_notifiter.h"
#include "store/logs_notifiter.h"

#include <hidapi.h>
#include <hidsim.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <qcoro/qcorotask.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

QCoro::Task<std::shared_ptr<HidEntry>> findEntry(QByteArray path) {
    const QList<HidEntry> entries = co_await resultFromEventLoop(hidEnumerate());
    for (const HidEntry& entry : entries) {
        if (entry.path == path) {
            co_return std::make_shared<HidEntry>(entry);
        }
    }
    co_return std::shared_ptr<HidEntry>();
}

struct Floor {
    double microsecondsPerCommand = 0;
    double cpuMicrosecondsPerCommand = 0;
};

/// The simulated device on its own: write a command and wait for its acknowledgement in a plain
/// loop on one thread, with no protocol, log or event loop. What the program adds is measured
/// against this.
Floor simulatorAlone(const std::string& path, int commands) {
    Floor floor;
    hid_device* device = hid_open_path(path.c_str());
    if (device == nullptr) {
        return floor;
    }
    unsigned char report[65] = {0x00, 0xC3}; // verify: acknowledged, changes nothing
    unsigned char buffer[1024];
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < commands; ++i) {
        hid_write(device, report, sizeof report);
        int collected = 0;
        while (collected < 64) {
            const int count = hid_read_timeout(device, buffer, sizeof buffer, 100);
            if (count < 0) {
                hid_close(device);
                return floor;
            }
            collected += count;
        }
    }
    floor.microsecondsPerCommand =
        static_cast<double>(clock.nsecsElapsed()) / 1e3 / static_cast<double>(commands);
    floor.cpuMicrosecondsPerCommand =
        (processCpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(commands);
    hid_close(device);
    return floor;
}

bool runOnce(std::chrono::microseconds latency, const QByteArray& image) {
    hidsim::reset();
    LogsNotifiter::instance()->clearLogs();
    hidsim::DeviceConfig device;
    device.startInBootloader = true;
    device.latency = latency;
    const int id = hidsim::attach(device);

    const Floor floor = simulatorAlone(device.bootloaderPath, 2000);

    std::shared_ptr<HidEntry> entry =
        QCoro::waitFor(findEntry(QByteArray::fromStdString(device.bootloaderPath)));
    if (!entry) {
        std::fprintf(stderr, "simulated DORV not listed\n");
        return false;
    }
    DeviceHolder holder = DevicesModelNotifiter::create(DeviceModel(entry));
    // open the device first, so that only the transfer is measured
    QCoro::waitFor(holder->setLocaladdress());

    ConfigNotifier* config = ConfigNotifier::instance();
    config->firmwareData = image;
    const qint64 chunkSize = config->sendPacketLength - 2;
    const qint64 blockSize = config->sRamSize;
    const qint64 blocks = (image.size() + blockSize - 1) / blockSize;
    const qint64 chunks = blocks * ((blockSize + chunkSize - 1) / chunkSize);
    const qint64 acknowledged = chunks + blocks; // every chunk and every program command

    const double cpuBefore = processCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    const bool ok = QCoro::waitFor(holder->writeFirmware());
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const double cpu = processCpuSeconds() - cpuBefore;

    const std::vector<uint8_t> flash = hidsim::flash(id);
    const bool flashMatches =
        flash.size() == static_cast<size_t>(image.size()) &&
        std::equal(flash.begin(), flash.end(), reinterpret_cast<const uint8_t*>(image.constData()));

    std::printf("latency %lld us per report each way\n", static_cast<long long>(latency.count()));
    std::printf("  result            %s, flash %s\n", ok ? "written" : "FAILED",
                flashMatches ? "equal to the image" : "DIFFERENT");
    std::printf("  image             %lld bytes, %lld blocks, %lld chunks, %lld program commands\n",
                static_cast<long long>(image.size()), static_cast<long long>(blocks),
                static_cast<long long>(chunks), static_cast<long long>(blocks));
    std::printf("  total time        %.3f s\n", seconds);
    std::printf("  chunks per second %.1f\n", static_cast<double>(chunks) / seconds);
    if (latency.count() > 0) {
        const double wire = 2.0 * static_cast<double>(latency.count()) / 1e6;
        std::printf("  ratio to wire     %.4f (2 x latency per acknowledged command, %lld "
                    "commands)\n",
                    seconds / (wire * static_cast<double>(acknowledged)),
                    static_cast<long long>(acknowledged));
        std::printf("  ratio to wire     %.4f (2 x latency per acknowledged chunk only)\n",
                    seconds / (wire * static_cast<double>(chunks)));
    }
    std::printf("  CPU time          %.3f s, %.1f us per chunk, %.2f %% of one core\n", cpu,
                cpu / static_cast<double>(chunks) * 1e6, 100.0 * cpu / seconds);
    const double perCommand = seconds * 1e6 / static_cast<double>(acknowledged);
    std::printf("  simulator alone   %.1f us and %.1f us CPU per command (plain hidapi loop)\n",
                floor.microsecondsPerCommand, floor.cpuMicrosecondsPerCommand);
    std::printf("  program adds      %.1f us per command, ratio %.4f to the simulator alone\n",
                perCommand - floor.microsecondsPerCommand,
                perCommand / floor.microsecondsPerCommand);
    std::fflush(stdout);
    return ok && flashMatches;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    DevicesNotifier::setAutomaticPolling(false);

    qsizetype length = qsizetype(1) << 20;
    if (argc > 1) {
        length = std::stoll(argv[1]);
    }

    // let the built-in image load first, so that it cannot replace the benchmark's image
    ConfigNotifier* config = ConfigNotifier::instance();
    QElapsedTimer wait;
    wait.start();
    while (config->firmwareVersion == QStringLiteral("9.9") && wait.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }

    // the image as the configuration store would hold it: zero-filled to whole blocks
    QByteArray image(length, '\0');
    QRandomGenerator generator(42);
    for (char& byte : image) {
        byte = static_cast<char>(generator.bounded(256));
    }
    const qsizetype block = static_cast<qsizetype>(config->sRamSize);
    image.append(QByteArray((block - image.size() % block) % block, '\0'));

    bool ok = runOnce(std::chrono::microseconds(0), image);
    ok = runOnce(std::chrono::microseconds(1000), image) && ok;
    return ok ? 0 : 1;
}
