// Firmware write figures against the simulated DORV, each phase in a fresh process of its own so
// that its resident memory is its own:
//
//   zero    an image at zero latency through the holder's writeFirmware(): chunks per second,
//           processor time per command, resident memory before and after;
//   pairs   the same image at 1 ms per report each way, alternately through the program and
//           through a minimal loop over the hidapi functions that writes the same frames; the
//           ratio of the two totals per pair (min and median), processor time per command;
//   screen  the same image at 1 ms and at zero latency, started from the device list screen
//           (offscreen) through its update dialogs: total against the wire and against the
//           minimal loop, processor share, resident memory;
//   big     a large image at zero latency: resident memory before, at its peak during the
//           write and after, and the log's length;
//   console a large image at zero latency from the device list screen (offscreen) with its log
//           console: the longest time the user-interface thread did not turn its event loop,
//           and how long after the write its log took to be written out;
//   window  the update window's Start at 1 ms per report, alternately with the minimal loop
//           (pairs), the program, the simulated device and the X server on the same two cores:
//           ratio (min, median), processor share of the program. Runs on the X display in
//           DISPLAY, or on one of its own with --xvfb :N (an Xvfb it starts, pinned with the
//           program); offscreen when neither is there. Not among the default phases.
//
//   build/bench/bench_firmware_write [--image BYTES] [--pairs N] [--big BYTES]
//                                    [--phases zero,pairs,screen,big,console,window]
//                                    [--screen-latencies 1000,0] [--cores 0,1] [--xvfb :61]
//
// The program writes its log to standard error as it goes (run with 2>/dev/null); processor
// time counts that too, up to the moment the write's lines are all out. Update logs go to a
// temporary directory.
//
// Figures only: nothing here passes or fails on speed. The exit status is 1 when a write failed
// or the flash differs from the image.

#include "common/future_result.h"
#include "common/global.h"
#include "common/hid_io.h"
#include "device_list_screen.h"
#include "my_app.h"
#include "my_custom_dialog.h"
#include "navigator.h"
#include "store/config_notifiter.h"
#include "store/devices_notifiter.h"
#include "store/logs_notifiter.h"
#include "widgets/update_progress_dialog.h"
#include "widgets/windows_button.h"
#include "window_manager.h"

#include <hidapi.h>
#include <hidsim.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

#include <sched.h>
#include <sys/resource.h>

#if __has_include("store/log_writer.h")
#define DORV_LOG_WRITER 1 // the log is also written out, by a thread of its own
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Options {
    qsizetype image = qsizetype(1) << 20;
    qsizetype big = qsizetype(64) << 20;
    int pairs = 3;
    QStringList phases{"zero", "pairs", "screen", "big", "console"};
    /// Latencies of the screen phase, in microseconds.
    QList<int> screenLatencies{1000, 0};
    /// The window phase's processors (the program and its simulated device; the X server too
    /// when the benchmark starts it).
    QList<int> cores{0, 1};
    /// The window phase's own X display, started by the benchmark ("" for DISPLAY).
    QString xvfb;
};

/// Keeps this process (every thread made from now on) on `cores`.
void pinTo(const QList<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int core : cores) {
        CPU_SET(core, &set);
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        std::perror("sched_setaffinity");
    }
}

/// The processor time of the calling thread, in nanoseconds.
qint64 threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/// The longest time between two turns of the event loop, seen by a timer due every 2 ms: while
/// the user-interface thread is busy the timer waits. On a loaded machine the thread also waits
/// for a processor; the processor time it used between two turns tells its own part.
class StallProbe {
public:
    StallProbe() {
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const qint64 now = _clock.nsecsElapsed();
            const qint64 cpu = threadCpuNs();
            if (now - _last > _longest) {
                _longest = now - _last;
                _at = _last;
            }
            _longestBusy = std::max(_longestBusy, cpu - _lastCpu);
            _last = now;
            _lastCpu = cpu;
        });
    }
    void start() {
        _clock.start();
        _last = 0;
        _longest = 0;
        _lastCpu = threadCpuNs();
        _longestBusy = 0;
        _timer.start(2);
    }
    /// Milliseconds of processor time the thread used between two turns, at most.
    double longestBusy() const { return double(_longestBusy) / 1e6; }
    /// Milliseconds; the timer's own 2 ms included.
    double stop() {
        _timer.stop();
        return double(_longest) / 1e6;
    }
    /// When the longest began, in seconds after start().
    double at() const { return double(_at) / 1e9; }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = 0;
    qint64 _longest = 0;
    qint64 _at = 0;
    qint64 _lastCpu = 0;
    qint64 _longestBusy = 0;
};

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
long statusKb(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key)) {
            return line.mid(key.size()).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

double rssMb() {
    return double(statusKb("VmRSS")) / 1024.0;
}

/// Starts counting the peak resident memory afresh.
void resetPeakRss() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) {
        clear.write("5");
    }
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

/// Random bytes filled with zeros to whole blocks, as the configuration store holds an image.
QByteArray makeImage(qsizetype length, qsizetype block) {
    QByteArray image(length, '\0');
    QRandomGenerator generator(42);
    for (char& byte : image) {
        byte = static_cast<char>(generator.bounded(256));
    }
    image.append(QByteArray((block - image.size() % block) % block, '\0'));
    return image;
}

struct Shape {
    qint64 chunkSize = 62;
    qint64 blockSize = 5120;
    qint64 blocks = 0;
    qint64 chunks = 0;
    qint64 acknowledged() const { return chunks + blocks; } // chunks and program commands
};

Shape shapeOf(const QByteArray& image) {
    const ConfigNotifier* config = ConfigNotifier::instance();
    Shape shape;
    shape.chunkSize = config->sendPacketLength - 2;
    shape.blockSize = config->sRamSize;
    shape.blocks = image.size() / shape.blockSize;
    shape.chunks = shape.blocks * ((shape.blockSize + shape.chunkSize - 1) / shape.chunkSize);
    return shape;
}

bool flashEquals(int id, const QByteArray& image) {
    const std::vector<uint8_t> flash = hidsim::flash(id);
    return flash.size() == size_t(image.size()) &&
           std::equal(flash.begin(), flash.end(),
                      reinterpret_cast<const uint8_t*>(image.constData()));
}

int attachDevice(std::chrono::microseconds latency) {
    hidsim::reset();
    hidsim::DeviceConfig device;
    device.startInBootloader = true;
    device.latency = latency;
    device.recordReports = false; // the record would hold every report of the image
    return hidsim::attach(device);
}

struct Run {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;
    double writeOut = 0; ///< seconds after the write until its log had been written out
    double peakMb = 0;   ///< resident memory at its peak, up to the end of the write
    double stallMs = 0;  ///< the longest the event loop did not turn (when probed)
};

/// Waits until the log's lines are written out (standard error, files), where the program
/// writes them; their processor time belongs to the write.
double waitForLogWriter() {
    QElapsedTimer clock;
    clock.start();
#ifdef DORV_LOG_WRITER
    LogsNotifiter::instance()->flushWrites(3600 * 1000);
#endif
    return double(clock.nsecsElapsed()) / 1e9;
}

/// The minimal loop: the write address, then the frames the program sends for `image` (chunks
/// and program commands), each followed by a blocking read of its acknowledgement. Only the
/// image's frames are timed.
Run cLoop(std::chrono::microseconds latency, const QByteArray& image) {
    Run run;
    const int id = attachDevice(latency);
    hid_device* device = hid_open_path(hidsim::path(id).c_str());
    if (device == nullptr) {
        return run;
    }
    const Shape shape = shapeOf(image);
    const auto address = quint32(ConfigNotifier::instance()->firmwareWriteAddress);
    unsigned char report[65] = {};
    unsigned char buffer[1024];
    bool ok = true;
    const auto command = [&](unsigned char code, unsigned char length, const char* data,
                             bool lengthByte) {
        std::fill(std::begin(report), std::end(report), 0);
        report[1] = code;
        report[2] = lengthByte ? length : 0;
        std::copy(data, data + length, report + 3);
        if (hid_write(device, report, sizeof report) < 0) {
            ok = false;
            return;
        }
        int collected = 0;
        bool acknowledged = false;
        while (collected < 64) {
            const int count = hid_read_timeout(device, buffer, sizeof buffer, 5000);
            if (count <= 0) {
                ok = false;
                return;
            }
            if (collected == 0) {
                acknowledged = buffer[0] == 1;
            }
            collected += count;
        }
        ok = ok && acknowledged;
    };
    const char addressBytes[4] = {char(address >> 24), char(address >> 16), char(address >> 8),
                                  char(address)};
    command(0xC0, 4, addressBytes, false);

    const double cpuBefore = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    for (qint64 block = 0; block < shape.blocks && ok; ++block) {
        const qint64 start = block * shape.blockSize;
        for (qint64 offset = 0; offset < shape.blockSize && ok; offset += shape.chunkSize) {
            const qint64 length = std::min(shape.chunkSize, shape.blockSize - offset);
            command(0xC1, static_cast<unsigned char>(length), image.constData() + start + offset,
                    true);
        }
        if (ok) {
            command(0xC2, 0, nullptr, true);
        }
    }
    run.seconds = double(clock.nsecsElapsed()) / 1e9;
    run.cpu = cpuSeconds() - cpuBefore;
    hid_close(device);
    run.ok = ok && flashEquals(id, image);
    return run;
}

QCoro::Task<std::shared_ptr<HidEntry>> listedEntry(QByteArray path) {
    const QList<HidEntry> entries = co_await resultFromEventLoop(hidEnumerate());
    for (const HidEntry& entry : entries) {
        if (entry.path == path) {
            co_return std::make_shared<HidEntry>(entry);
        }
    }
    co_return std::shared_ptr<HidEntry>();
}

/// The image through a holder's writeFirmware(), the device opened (and the address sent)
/// beforehand so that only the transfer is timed.
Run programWrite(std::chrono::microseconds latency, const QByteArray& image) {
    Run run;
    LogsNotifiter::instance()->clearLogs();
    const int id = attachDevice(latency);
    const std::shared_ptr<HidEntry> entry =
        QCoro::waitFor(listedEntry(QByteArray::fromStdString(hidsim::path(id))));
    if (!entry) {
        std::fprintf(stderr, "simulated DORV not listed\n");
        return run;
    }
    DeviceHolder holder = DevicesModelNotifiter::create(DeviceModel(entry));
    if (!QCoro::waitFor(holder->setLocaladdress())) {
        return run;
    }
    ConfigNotifier::instance()->firmwareData = image;
    const double cpuBefore = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    const bool written = QCoro::waitFor(holder->writeFirmware());
    run.seconds = double(clock.nsecsElapsed()) / 1e9;
    run.writeOut = waitForLogWriter();
    run.cpu = cpuSeconds() - cpuBefore;
    run.peakMb = double(statusKb("VmHWM")) / 1024.0; // before the check copies the flash
    run.ok = written && flashEquals(id, image);
    return run;
}

void printShape(const Shape& shape, const QByteArray& image) {
    std::printf("  image              %lld bytes: %lld blocks, %lld chunks, %lld acknowledged "
                "commands\n",
                static_cast<long long>(image.size()), static_cast<long long>(shape.blocks),
                static_cast<long long>(shape.chunks), static_cast<long long>(shape.acknowledged()));
}

bool waitForBuiltInImage() {
    ConfigNotifier* config = ConfigNotifier::instance();
    QElapsedTimer wait;
    wait.start();
    while (config->firmwareVersion == QStringLiteral("9.9") && wait.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return config->firmwareVersion != QStringLiteral("9.9");
}

int phaseZero(const Options& options) {
    DevicesNotifier::setAutomaticPolling(false);
    waitForBuiltInImage();
    const QByteArray image =
        makeImage(options.image, qsizetype(ConfigNotifier::instance()->sRamSize));
    const Shape shape = shapeOf(image);
    std::printf("zero latency, through the holder\n");
    printShape(shape, image);
    const double before = rssMb();
    const Run floor = cLoop(0us, image);
    const Run run = programWrite(0us, image);
    std::printf("  result             %s\n",
                run.ok && floor.ok ? "written, flash equal" : "FAILED");
    std::printf("  chunks per second  %.0f (minimal loop %.0f)\n",
                double(shape.chunks) / run.seconds, double(shape.chunks) / floor.seconds);
    std::printf("  total              %.3f s (minimal loop %.3f s)\n", run.seconds, floor.seconds);
    std::printf("  CPU per command    %.2f us (minimal loop %.2f us)\n",
                run.cpu * 1e6 / double(shape.acknowledged()),
                floor.cpu * 1e6 / double(shape.acknowledged()));
    std::printf("  log written out    %.3f s after the write\n", run.writeOut);
    std::printf("  log entries        %lld\n",
                static_cast<long long>(LogsNotifiter::instance()->logs().size()));
    std::printf("  RSS                %.1f MB before, %.1f MB after\n", before, rssMb());
    return run.ok && floor.ok ? 0 : 1;
}

int phasePairs(const Options& options) {
    DevicesNotifier::setAutomaticPolling(false);
    waitForBuiltInImage();
    const QByteArray image =
        makeImage(options.image, qsizetype(ConfigNotifier::instance()->sRamSize));
    const Shape shape = shapeOf(image);
    const double wire = 2e-3 * double(shape.acknowledged());
    std::printf("1 ms per report each way: program and minimal loop alternately\n");
    printShape(shape, image);
    std::printf("  wire time          %.3f s (2 ms per acknowledged command)\n", wire);
    const double before = rssMb();
    bool ok = true;
    std::vector<double> ratios;
    std::vector<double> programCpu;
    std::vector<double> floorCpu;
    std::vector<double> share;
    for (int pair = 0; pair < options.pairs; ++pair) {
        const Run floor = cLoop(1000us, image);
        const Run run = programWrite(1000us, image);
        ok = ok && floor.ok && run.ok;
        ratios.push_back(run.seconds / floor.seconds);
        programCpu.push_back(run.cpu * 1e6 / double(shape.acknowledged()));
        floorCpu.push_back(floor.cpu * 1e6 / double(shape.acknowledged()));
        const double wall = run.seconds + run.writeOut;
        share.push_back(100.0 * (run.cpu - floor.cpu * run.seconds / floor.seconds) / wall);
        std::printf("  pair %d             minimal loop %.3f s, program %.3f s (%s): ratio %.4f, "
                    "program/wire %.4f; CPU %.2f %% of a core (loop %.2f %%)\n",
                    pair + 1, floor.seconds, run.seconds,
                    run.ok && floor.ok ? "flash equal" : "FAILED", ratios.back(),
                    run.seconds / wire, 100.0 * run.cpu / run.seconds,
                    100.0 * floor.cpu / floor.seconds);
    }
    std::printf("  program / loop     min %.4f, median %.4f (%d pairs)\n",
                *std::min_element(ratios.begin(), ratios.end()), median(ratios), options.pairs);
    std::printf("  CPU per command    %.2f us median (minimal loop %.2f us)\n", median(programCpu),
                median(floorCpu));
    std::printf("  CPU of the program %.2f %% of a core, median (process minus the loop's share)\n",
                median(share));
    std::printf("  RSS                %.1f MB before, %.1f MB after\n", before, rssMb());
    return ok ? 0 : 1;
}

/// A window with the device list screen under the global navigator, as the program shows it.
class ScreenWindow {
public:
    ScreenWindow() {
        _window.resize(1200, 800);
        auto* layout = new QVBoxLayout(&_window);
        layout->setContentsMargins(0, 0, 0, 0);
        _navigator = new Navigator(
            [](const QString&) {
                ResolvedRoute route;
                route.page = new DeviceListScreen;
                return route;
            },
            &_window);
        layout->addWidget(_navigator);
        globalNavigatorKey().setNavigator(_navigator);
        WindowManager::instance()->attach(&_window);
        _navigator->pushNamed(QStringLiteral("/device_list"));
        _window.show();
    }
    ~ScreenWindow() {
        WindowManager::instance()->attach(nullptr);
        globalNavigatorKey().setNavigator(nullptr);
    }
    ScreenWindow(const ScreenWindow&) = delete;
    ScreenWindow& operator=(const ScreenWindow&) = delete;

    QString topDialog() const {
        QWidget* top = _navigator->topDialog();
        return top ? top->objectName() : QString();
    }
    Navigator* navigator() const { return _navigator; }

private:
    QWidget _window;
    Navigator* _navigator = nullptr;
};

/// Runs the event loop until `done()` holds, looking whenever `sender` emits `signal` (and every
/// 50 ms besides), at most `timeoutMs`. It neither spins nor wakes often, so the processor time
/// measured meanwhile is the program's.
template<typename Sender, typename Signal>
bool waitUntil(const std::function<bool()>& done, int timeoutMs, Sender* sender, Signal signal) {
    if (done()) {
        return true;
    }
    QEventLoop loop;
    const auto check = [&] {
        if (done()) {
            loop.quit();
        }
    };
    QObject::connect(sender, signal, &loop, check);
    QTimer slowly;
    QObject::connect(&slowly, &QTimer::timeout, &loop, check);
    slowly.start(50);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

/// The update dialogs of the device list on a device in its bootloader: from the progress
/// dialog to the completion dialog.
Run screenUpdate(ScreenWindow& screen, std::chrono::microseconds latency, const QByteArray& image,
                 StallProbe* probe = nullptr) {
    Run run;
    LogsNotifiter::instance()->clearLogs();
    const int id = attachDevice(latency);
    // the holder of the device before has a dead handle: wait for the registry's new one
    DevicesNotifier::instance()->clearDevices();
    DeviceHolder holder;
    waitUntil(
        [&] {
            for (const DeviceHolder& listed : DevicesNotifier::instance()->devices()) {
                if (listed->deviceModel.id == QString::fromStdString(hidsim::path(id))) {
                    holder = listed;
                }
            }
            return holder != nullptr;
        },
        10000, DevicesNotifier::instance(), &DevicesNotifier::changed);
    if (!holder) {
        std::fprintf(stderr, "the device list did not list the simulated DORV\n");
        return run;
    }
    ConfigNotifier::instance()->firmwareData = image;
    {
        QEventLoop settle; // the table and the console settle
        QTimer::singleShot(200, &settle, &QEventLoop::quit);
        settle.exec();
    }
    const double cpuBefore = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    if (probe) {
        probe->start();
    }
    showUpdateProgressDialog(holder);
    const bool ended = waitUntil(
        [&] {
            const QString top = screen.topDialog();
            return top == QLatin1String("updateCompletedDialog") ||
                   top == QLatin1String("updateFailedDialog");
        },
        3600 * 1000, screen.navigator(), &Navigator::stackChanged);
    run.seconds = double(clock.nsecsElapsed()) / 1e9;
    if (probe) {
        run.stallMs = probe->stop();
    }
    run.writeOut = waitForLogWriter();
    run.cpu = cpuSeconds() - cpuBefore;
    run.ok = ended && screen.topDialog() == QLatin1String("updateCompletedDialog") &&
             flashEquals(id, image);
    Global::pop();
    return run;
}

/// The newest update log's size against the image's.
void printUpdateLogSize(const QByteArray& image) {
    const QFileInfoList logs = QDir(LogsNotifiter::updateLogDirectory())
                                   .entryInfoList({QStringLiteral("update-*.log")}, QDir::Files,
                                                  QDir::Name | QDir::Reversed);
    if (logs.isEmpty()) {
        std::printf("  update log         none\n");
        return;
    }
    std::printf("  update log         %lld bytes, %.2f %% of the image\n",
                static_cast<long long>(logs.first().size()),
                100.0 * double(logs.first().size()) / double(image.size()));
}

int phaseConsole(const Options& options) {
    waitForBuiltInImage();
    const auto block = qsizetype(ConfigNotifier::instance()->sRamSize);
    const QByteArray image =
        makeImage(std::min(options.big, qsizetype(64) << 20) / block * block, block);
    const Shape shape = shapeOf(image);
    std::printf("large image at zero latency from the device list screen (offscreen), its log "
                "console showing\n");
    printShape(shape, image);
    ScreenWindow screen;
    StallProbe probe;
    const Run run = screenUpdate(screen, 0us, image, &probe);
    std::printf("  result             %s in %.1f s\n", run.ok ? "completed, flash equal" : "FAILED",
                run.seconds);
    std::printf("  log entries        %lld taken in\n",
                static_cast<long long>(LogsNotifiter::instance()->logs().size()));
    std::printf("  longest stall      %.1f ms between two turns of the event loop (a 2 ms timer "
                "looking), %.2f s after the start; at most %.1f ms of processor time of the "
                "thread between two turns\n",
                run.stallMs, probe.at(), probe.longestBusy());
    std::printf("  log written out    %.2f s after the write\n", run.writeOut);
    printUpdateLogSize(image);
    return run.ok ? 0 : 1;
}

/// The update window from its first page to its completion page, as the program shows it.
class UpdateWindow {
public:
    UpdateWindow() {
        WindowManager::instance()->attach(&_window);
        _navigator = MyApp::buildRoot(&_window);
        _window.resize(600, 260);
        _window.show();
    }
    ~UpdateWindow() {
        WindowManager::instance()->attach(nullptr);
        globalNavigatorKey().setNavigator(nullptr);
    }
    UpdateWindow(const UpdateWindow&) = delete;
    UpdateWindow& operator=(const UpdateWindow&) = delete;

    Navigator* navigator() const { return _navigator; }
    MyCustomDialog* home() const { return qobject_cast<MyCustomDialog*>(_navigator->topPage()); }
    WindowsButton* start() const {
        for (WindowsButton* button : _window.findChildren<WindowsButton*>()) {
            if (button->label() == QLatin1String("Start") && button->isVisible()) {
                return button;
            }
        }
        return nullptr;
    }

private:
    QWidget _window;
    Navigator* _navigator = nullptr;
};

/// Start in a fresh update window on a device in its bootloader, to the completion page.
Run windowUpdate(std::chrono::microseconds latency, const QByteArray& image) {
    Run run;
    LogsNotifiter::instance()->clearLogs();
    const int id = attachDevice(latency);
    DevicesNotifier::instance()->clearDevices();
    UpdateWindow window;
    const QString path = QString::fromStdString(hidsim::path(id));
    const bool ready = waitUntil(
        [&] {
            const MyCustomDialog* home = window.home();
            return home && home->startTarget() && home->startTarget()->deviceModel.id == path &&
                   window.start();
        },
        10000, window.navigator(), &Navigator::stackChanged);
    if (!ready) {
        std::fprintf(stderr, "the update window did not offer the simulated DORV\n");
        return run;
    }
    ConfigNotifier::instance()->firmwareData = image;
    {
        QEventLoop settle;
        QTimer::singleShot(200, &settle, &QEventLoop::quit);
        settle.exec();
    }
    const double cpuBefore = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    window.start()->tap();
    const bool ended = waitUntil(
        [&] {
            const QStringList stack = window.navigator()->stackNames();
            return stack.contains(QStringLiteral("/completed")) ||
                   stack.contains(QStringLiteral("/updatefail"));
        },
        3600 * 1000, window.navigator(), &Navigator::stackChanged);
    run.seconds = double(clock.nsecsElapsed()) / 1e9;
    run.writeOut = waitForLogWriter();
    run.cpu = cpuSeconds() - cpuBefore;
    run.ok = ended && window.navigator()->stackNames().contains(QStringLiteral("/completed")) &&
             flashEquals(id, image);
    return run;
}

int phaseWindow(const Options& options) {
    pinTo(options.cores);
    waitForBuiltInImage();
    const QByteArray image =
        makeImage(options.image, qsizetype(ConfigNotifier::instance()->sRamSize));
    const Shape shape = shapeOf(image);
    const QString cores = [&] {
        QStringList list;
        for (const int core : options.cores) {
            list.append(QString::number(core));
        }
        return list.join(QLatin1Char(','));
    }();
    std::printf("the update window's Start at 1 ms per report, alternately with the minimal loop, "
                "on cores %s (%s)\n",
                qPrintable(cores), qPrintable(QGuiApplication::platformName()));
    printShape(shape, image);
    bool ok = true;
    std::vector<double> ratios;
    std::vector<double> share;
    for (int pair = 0; pair < options.pairs; ++pair) {
        const Run floor = cLoop(1000us, image);
        const Run run = windowUpdate(1000us, image);
        ok = ok && floor.ok && run.ok;
        ratios.push_back(run.seconds / floor.seconds);
        // the simulated device runs in this process: its share is the loop's processor time
        share.push_back(100.0 * (run.cpu - floor.cpu * run.seconds / floor.seconds) /
                        (run.seconds + run.writeOut));
        std::printf("  pair %d             minimal loop %.3f s, window %.3f s (%s): ratio %.4f; "
                    "CPU of the program %.2f %% of a core\n",
                    pair + 1, floor.seconds, run.seconds,
                    run.ok && floor.ok ? "flash equal" : "FAILED", ratios.back(), share.back());
        std::fflush(stdout);
    }
    std::printf("  window / loop      min %.4f, median %.4f (%d pairs)\n",
                *std::min_element(ratios.begin(), ratios.end()), median(ratios), options.pairs);
    std::printf("  CPU of the program min %.2f %%, median %.2f %% of a core (process minus the "
                "loop's share)\n",
                *std::min_element(share.begin(), share.end()), median(share));
    return ok ? 0 : 1;
}

int phaseScreen(const Options& options) {
    waitForBuiltInImage();
    const QByteArray image =
        makeImage(options.image, qsizetype(ConfigNotifier::instance()->sRamSize));
    const Shape shape = shapeOf(image);
    std::printf("update from the device list screen (offscreen), write address to verification\n");
    printShape(shape, image);
    const double before = rssMb();
    ScreenWindow screen;
    bool ok = true;
    for (const int microseconds : options.screenLatencies) {
        const std::chrono::microseconds latency(microseconds);
        const Run floor = cLoop(latency, image);
        const Run run = screenUpdate(screen, latency, image);
        ok = ok && run.ok && floor.ok;
        const qint64 commands = shape.acknowledged() + 2; // address and verification
        std::printf("  latency %4lld us    %s: total %.3f s, minimal loop %.3f s, ratio %.4f",
                    static_cast<long long>(latency.count()),
                    run.ok && floor.ok ? "completed, flash equal" : "FAILED", run.seconds,
                    floor.seconds, run.seconds / floor.seconds);
        if (latency.count() > 0) {
            std::printf(", total / wire %.4f",
                        run.seconds / (2e-6 * double(latency.count()) * double(commands)));
        } else {
            std::printf(", %.0f chunks per second", double(shape.chunks) / run.seconds);
        }
        std::printf("; CPU %.1f %% of a core, %.2f us per command\n",
                    100.0 * run.cpu / (run.seconds + run.writeOut),
                    run.cpu * 1e6 / double(commands));
        std::printf("  RSS after          %.1f MB (log entries %lld)\n", rssMb(),
                    static_cast<long long>(LogsNotifiter::instance()->logs().size()));
        printUpdateLogSize(image);
    }
    std::printf("  RSS before         %.1f MB (before the screen was made)\n", before);
    return ok ? 0 : 1;
}

int phaseBig(const Options& options) {
    DevicesNotifier::setAutomaticPolling(false);
    waitForBuiltInImage();
    const double before = rssMb();
    // whole blocks, at most the largest image the program writes (64 MiB)
    const auto block = qsizetype(ConfigNotifier::instance()->sRamSize);
    const QByteArray image =
        makeImage(std::min(options.big, qsizetype(64) << 20) / block * block, block);
    const Shape shape = shapeOf(image);
    std::printf("large image at zero latency, through the holder\n");
    printShape(shape, image);
    resetPeakRss();
    const double withImage = rssMb();
    const Run run = programWrite(0us, image);
    std::printf("  result             %s in %.1f s, %.0f chunks per second; log written out "
                "%.1f s later\n",
                run.ok ? "written, flash equal" : "FAILED", run.seconds,
                double(shape.chunks) / run.seconds, run.writeOut);
    std::printf("  log entries        %lld\n",
                static_cast<long long>(LogsNotifiter::instance()->logs().size()));
    std::printf("  RSS                %.1f MB before the image, %.1f MB with the image, peak %.1f "
                "MB during, %.1f MB after\n",
                before, withImage, run.peakMb, rssMb());
    std::printf("  (the simulated device keeps its flash in this process: %.1f MB of it)\n",
                double(image.size()) / 1048576.0);
    return run.ok ? 0 : 1;
}

Options parse(const QStringList& arguments) {
    Options options;
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        const QString& name = arguments.at(i);
        const QString& value = arguments.at(i + 1);
        if (name == QLatin1String("--image")) {
            options.image = value.toLongLong();
        } else if (name == QLatin1String("--big")) {
            options.big = value.toLongLong();
        } else if (name == QLatin1String("--screen-latencies")) {
            options.screenLatencies.clear();
            for (const QString& latency : value.split(QLatin1Char(','))) {
                options.screenLatencies.append(latency.toInt());
            }
        } else if (name == QLatin1String("--cores")) {
            options.cores.clear();
            for (const QString& core : value.split(QLatin1Char(','))) {
                options.cores.append(core.toInt());
            }
        } else if (name == QLatin1String("--xvfb")) {
            options.xvfb = value;
        } else if (name == QLatin1String("--pairs")) {
            options.pairs = std::max(1, value.toInt());
        } else if (name == QLatin1String("--phases") || name == QLatin1String("--phase")) {
            options.phases = value.split(QLatin1Char(','));
        }
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    const Options options = parse(arguments);
    const bool child = arguments.contains(QStringLiteral("--phase"));

    if (!child) {
        // each phase in a process of its own; update logs go to a directory of the run's own
        QCoreApplication app(argc, argv);
        QTemporaryDir state;
        qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
        // the window phase's own display, on the same cores as the program
        QProcess xvfb;
        if (!options.xvfb.isEmpty() && options.phases.contains(QStringLiteral("window"))) {
            QStringList cores;
            for (const int core : options.cores) {
                cores.append(QString::number(core));
            }
            xvfb.start(QStringLiteral("taskset"),
                       {QStringLiteral("-c"), cores.join(QLatin1Char(',')), QStringLiteral("Xvfb"),
                        options.xvfb, QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp")});
            if (!xvfb.waitForStarted()) {
                std::fprintf(stderr, "Xvfb did not start\n");
                return 2;
            }
            qputenv("DISPLAY", options.xvfb.toLocal8Bit());
            QThread::sleep(1); // until it takes connections
        }
        int status = 0;
        for (const QString& phase : options.phases) {
            QProcess process;
            process.setProcessChannelMode(QProcess::ForwardedChannels);
            QStringList childArguments = arguments.mid(1);
            const qsizetype at = childArguments.indexOf(QStringLiteral("--phases"));
            if (at >= 0) {
                childArguments.remove(at, 2);
            }
            childArguments << QStringLiteral("--phase") << phase;
            process.start(QCoreApplication::applicationFilePath(), childArguments);
            process.waitForFinished(-1);
            status = std::max(status, process.exitCode());
            std::printf("\n");
            std::fflush(stdout);
        }
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            xvfb.waitForFinished(5000);
        }
        return status;
    }

    const QString phase = options.phases.value(0);
    if (phase == QLatin1String("screen") || phase == QLatin1String("console")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        return phase == QLatin1String("screen") ? phaseScreen(options) : phaseConsole(options);
    }
    if (phase == QLatin1String("window")) {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        QApplication app(argc, argv);
        return phaseWindow(options);
    }
    QCoreApplication app(argc, argv);
    if (phase == QLatin1String("zero")) {
        return phaseZero(options);
    }
    if (phase == QLatin1String("pairs")) {
        return phasePairs(options);
    }
    if (phase == QLatin1String("big")) {
        return phaseBig(options);
    }
    std::fprintf(stderr, "unknown phase %s\n", qPrintable(phase));
    return 2;
}
