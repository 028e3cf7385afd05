#include "common/hid_io.h"

#include "common/int_extensions.h"
#include "common/timing.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

#include <hidapi.h>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

/// hidapi's process-wide calls (enumerate, free, exit, open, close) are not safe to run from two
/// threads at once, so they all go through this one lock.
std::mutex& globalHidMutex() {
    static std::mutex mutex;
    return mutex;
}

/// Set by the first successful open, never cleared: hid_exit would tear down the state that an
/// open handle still relies on.
std::atomic<bool>& everOpened() {
    static std::atomic<bool> flag{false};
    return flag;
}

/// The workers of enumerations and opens (each open device has a thread of its own). Kept apart
/// from the global pool so that unrelated work cannot delay them, and never destroyed, so that
/// jobs still running at process exit find it alive.
QThreadPool* hidPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(std::max(16, QThread::idealThreadCount() * 2));
        p->setExpiryTimeout(30000);
        return p;
    }();
    return pool;
}

/// Input reports are read into a buffer of this size.
constexpr int readBufferSize = 1024;

/// A read that can be cancelled waits in slices of this length, so that a cancellation takes
/// effect within one slice.
constexpr int cancelPollMs = 20;

/// At most this many waiting reports are read away before a write; a device that keeps sending
/// faster than that is not waited out.
constexpr int maxDroppedReports = 256;

/// The thread that runs one device's jobs. It owns itself: it ends (closing the device) once
/// the handle's shared state has gone and every job queued before that has run.
struct DeviceWorker {
    explicit DeviceWorker(hid_device* device)
        : dev(device) {}

    hid_device* const dev;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;

    static void run(std::unique_ptr<DeviceWorker> worker) {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(worker->mutex);
                worker->wake.wait(lock, [&] { return worker->stopping || !worker->jobs.empty(); });
                if (worker->jobs.empty()) {
                    break; // stopping, and nothing left to do
                }
                job = std::move(worker->jobs.front());
                worker->jobs.pop_front();
            }
            job();
        }
        std::lock_guard global(globalHidMutex());
        hid_close(worker->dev);
    }
};

/// Receives the events that resume coroutines waiting for a device job; one per thread that has
/// awaited one. Qt deletes it while it tears the thread down (see openResumeGate()), never the
/// thread's own storage at its exit: by then the thread's Qt data may be gone, and a QObject
/// destroyed that late can corrupt the heap. Its gate closes first, so a job that ends later (the
/// program quitting while a read is still under way) finds the gate closed instead of a destroyed
/// object; resumptions posted but not yet delivered are dropped with it.
class ResumeContext : public QObject {
public:
    ResumeContext()
        : gate(std::make_shared<hid_detail::ResumeGate>(this)) {}
    ~ResumeContext() override { gate->close(); }
    ResumeContext(const ResumeContext&) = delete;
    ResumeContext& operator=(const ResumeContext&) = delete;

    const std::shared_ptr<hid_detail::ResumeGate> gate;
};

/// A new context for the calling thread, and its gate. It goes with the thread's QThread
/// finishing (on that thread, while its event data still exist), or, on the application's
/// thread, which never finishes, with the application object.
std::shared_ptr<hid_detail::ResumeGate> openResumeGate() {
    auto* context = new ResumeContext;
    QThread* const thread = QThread::currentThread();
    QCoreApplication* const app = QCoreApplication::instance();
    if (app && app->thread() == thread) {
        context->setParent(app);
    } else if (thread && !thread->isFinished()) {
        QObject::connect(
            thread, &QThread::finished, context, [context] { delete context; },
            Qt::DirectConnection);
    } else {
        // no owner to go with (a thread without an application): it stays for the process's
        // life, reachable from here
        static std::mutex keptMutex;
        static auto* kept = new std::vector<ResumeContext*>;
        std::lock_guard lock(keptMutex);
        kept->push_back(context);
    }
    return context->gate;
}

/// True when the node at `path` exists but this user may not open it for reading and writing.
bool accessDeniedTo(const QByteArray& path) {
#ifdef Q_OS_UNIX
    return ::access(path.constData(), R_OK | W_OK) != 0 && errno == EACCES;
#else
    Q_UNUSED(path);
    return false;
#endif
}

/// The identity of the device listed under `path` by a fresh enumeration, if it is listed.
/// The caller holds the global hidapi lock.
std::optional<HidIdentity> listedIdentity(const QByteArray& path) {
    std::optional<HidIdentity> found;
    hid_device_info* list = hid_enumerate(0, 0);
    for (const hid_device_info* info = list; info; info = info->next) {
        if (info->path && path == info->path) {
            found = HidIdentity{info->vendor_id, info->product_id,
                                hidWideToQString(info->product_string)};
            break;
        }
    }
    hid_free_enumeration(list);
    return found;
}

/// The identity the opened device gives of itself, when hidapi can tell.
std::optional<HidIdentity> openedIdentity(hid_device* dev) {
#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 13, 0)
    if (const hid_device_info* info = hid_get_device_info(dev)) {
        return HidIdentity{info->vendor_id, info->product_id,
                           hidWideToQString(info->product_string)};
    }
#else
    Q_UNUSED(dev);
#endif
    return std::nullopt;
}

QString describe(const HidIdentity& identity) {
    return QStringLiteral("%1:%2 \"%3\"")
        .arg(toHexString(identity.vendorId), toHexString(identity.productId), identity.product);
}

} // namespace

/// The open device as its owners see it: the handle and every job being awaited share it. When
/// the last of them lets go, the worker is told to finish what is queued and close the device.
/// Nothing here waits for the device, so the release may happen on the user-interface thread.
struct HidHandle::State {
    explicit State(DeviceWorker* deviceWorker)
        : worker(deviceWorker) {}
    ~State() {
        std::lock_guard lock(worker->mutex);
        worker->stopping = true;
        worker->wake.notify_one();
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    DeviceWorker* const worker; ///< alive for as long as this state is
};

void hid_detail::submit(HidHandle::State& state, std::function<void()> job) {
    std::lock_guard lock(state.worker->mutex);
    state.worker->jobs.push_back(std::move(job));
    state.worker->wake.notify_one();
}

namespace {

/// Keeps a coroutine that can never go on, instead of destroying it: destroying it would run its
/// destructors on whatever thread let go of it, and they belong to the thread that awaited.
void park(std::coroutine_handle<> waiting) {
    static std::mutex parkedMutex;
    static auto* parked = new std::vector<std::coroutine_handle<>>;
    std::lock_guard parkedLock(parkedMutex);
    parked->push_back(waiting);
    hid_detail::parkedCount().fetch_add(1);
}

/// The event that resumes a coroutine on its thread. Qt drops an event that was posted but not
/// delivered when its receiver goes (the thread finishing, or the program quitting with a device
/// job still under way); the coroutine is then parked, not lost.
class Resumption {
public:
    explicit Resumption(std::coroutine_handle<> waiting)
        : _waiting(std::make_shared<Waiting>(waiting)) {}
    void operator()() const {
        const std::coroutine_handle<> waiting = std::exchange(_waiting->handle, {});
        if (waiting) {
            waiting.resume();
        }
    }

private:
    struct Waiting {
        explicit Waiting(std::coroutine_handle<> waiting)
            : handle(waiting) {}
        ~Waiting() {
            if (handle) {
                park(handle);
            }
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        std::coroutine_handle<> handle;
    };
    std::shared_ptr<Waiting> _waiting; // shared by the copies Qt may make of the event's functor
};

} // namespace

std::atomic<int>& hid_detail::parkedCount() {
    static std::atomic<int> count{0};
    return count;
}

void hid_detail::ResumeGate::resumeLater(std::coroutine_handle<> waiting) {
    // held while posting: the context cannot be destroyed in the middle of it
    std::lock_guard lock(_mutex);
    if (_context) {
        QMetaObject::invokeMethod(_context, Resumption(waiting), Qt::QueuedConnection);
        return;
    }
    // its thread has ended, so the coroutine can never go on
    park(waiting);
}

void hid_detail::ResumeGate::post(std::function<void()> work) {
    std::lock_guard lock(_mutex);
    if (_context) {
        QMetaObject::invokeMethod(_context, std::move(work), Qt::QueuedConnection);
    }
}

void hid_detail::ResumeGate::close() {
    std::lock_guard lock(_mutex);
    _context = nullptr;
}

bool hid_detail::ResumeGate::isClosed() {
    std::lock_guard lock(_mutex);
    return _context == nullptr;
}

std::shared_ptr<hid_detail::ResumeGate> hid_detail::resumeGate() {
    // only a reference to the gate lives in the thread's storage: letting go of it at thread
    // exit destroys no QObject. A closed gate (the application object has gone) is replaced.
    thread_local std::shared_ptr<ResumeGate> gate;
    if (!gate || gate->isClosed()) {
        gate = openResumeGate();
    }
    return gate;
}

QString hidWideToQString(const wchar_t* text) {
    if (!text) {
        return {};
    }
    // whole code points: a character beyond 16 bits becomes a surrogate pair, not its low half
    return QString::fromWCharArray(text);
}

HidHandle::HidHandle(std::shared_ptr<State> state)
    : _state(std::move(state)) {}

HidHandle::~HidHandle() = default;

void* hid_detail::deviceOf(const HidHandle::State& state) {
    return state.worker->dev;
}

HidWriteResult HidDeviceAccess::write(const QByteArray& report) {
    auto* const dev = static_cast<hid_device*>(_device);
    HidWriteResult result;
    // whatever is waiting now came before this report and cannot be its answer
    unsigned char buffer[readBufferSize];
    for (int i = 0; i < maxDroppedReports; ++i) {
        const int count = hid_read_timeout(dev, buffer, readBufferSize, 0);
        if (count <= 0) {
            break; // nothing more, or a failure that the write will meet as well
        }
        result.dropped.append(QByteArray(reinterpret_cast<const char*>(buffer), count));
    }
    const int length = static_cast<int>(report.size());
    const int written = hid_write(dev, reinterpret_cast<const unsigned char*>(report.constData()),
                                  static_cast<size_t>(length));
    if (written == -1) {
        result.error = QStringLiteral("Failed to write %1 bytes. Error: %2")
                           .arg(length)
                           .arg(hidWideToQString(hid_error(dev)));
        return result;
    }
    result.ok = true;
    return result;
}

HidReadResult HidDeviceAccess::read(int n, int timeoutMs, const HidCancelFlag& cancel,
                                    const std::function<int()>& tick) {
    auto* const dev = static_cast<hid_device*>(_device);
    HidReadResult result;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    unsigned char buffer[readBufferSize];
    while (result.data.size() < n) {
        if (cancel && cancel->load()) {
            result.status = HidReadResult::Status::Cancelled;
            result.data.clear();
            return result;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.status = HidReadResult::Status::Timeout; // data: what came, if anything
            return result;
        }
        // Waiting inside hidapi for the data (rather than sleeping between polls) wakes the
        // moment a report arrives and burns no processor time meanwhile. A read that may be
        // cancelled, or that has to look up now and then, waits in slices.
        qint64 wait = cancel ? std::min<qint64>(left.count(), cancelPollMs) : left.count();
        if (tick) {
            if (const int slice = tick(); slice >= 0) {
                wait = std::min<qint64>(wait, std::max(slice, 1));
            }
        }
        const int count = hid_read_timeout(dev, buffer, readBufferSize, static_cast<int>(wait));
        if (count < 0) {
            result.status = HidReadResult::Status::Error;
            result.error = QStringLiteral("Failed to receive input report. Error: ") +
                           hidWideToQString(hid_error(dev));
            return result; // data: what came before the failure, if anything
        }
        const qsizetype take = std::min<qsizetype>(count, n - result.data.size());
        result.data.append(reinterpret_cast<const char*>(buffer), take);
    }
    result.status = HidReadResult::Status::Ok;
    return result;
}

HidJob<HidWriteResult> HidHandle::write(QByteArray report) {
    return run<HidWriteResult>(
        [report = std::move(report)](HidDeviceAccess& device) { return device.write(report); });
}

HidJob<HidReadResult> HidHandle::read(int n, int timeoutMs, HidCancelFlag cancel) {
    return run<HidReadResult>([n, timeoutMs, cancel = std::move(cancel)](HidDeviceAccess& device) {
        return device.read(n, timeoutMs, cancel);
    });
}

QFuture<QList<HidEntry>> hidEnumerate() {
    return QtConcurrent::run(hidPool(), []() {
        QList<HidEntry> entries;
        std::lock_guard global(globalHidMutex());
        hid_device_info* list = hid_enumerate(0, 0);
        for (const hid_device_info* info = list; info; info = info->next) {
            HidEntry entry;
            entry.path = info->path ? QByteArray(info->path) : QByteArray();
            entry.vendor_id = info->vendor_id;
            entry.product_id = info->product_id;
            entry.serial_number = hidWideToQString(info->serial_number);
            entry.release_number = info->release_number;
            entry.manufacturer_string = hidWideToQString(info->manufacturer_string);
            entry.product_string = hidWideToQString(info->product_string);
            entry.usage_page = info->usage_page;
            entry.usage = info->usage;
            entry.interface_number = info->interface_number;
            entries.append(std::move(entry));
        }
        hid_free_enumeration(list);
        if (!everOpened().load()) {
            hid_exit();
        }
        return entries;
    });
}

QFuture<HidOpenResult> hidOpen(QByteArray path, std::optional<HidIdentity> expected) {
    const auto window = timingSettings().openRetryWindow;
    const auto step = timingSettings().openRetryStep;
    return QtConcurrent::run(hidPool(), [path = std::move(path), expected = std::move(expected),
                                         window, step]() {
        HidOpenResult result;
        const auto deadline = Clock::now() + window;
        for (;;) {
            {
                std::lock_guard global(globalHidMutex());
                errno = 0;
                hid_device* dev = hid_open_path(path.constData());
                const int openErrno = errno;
                std::optional<HidIdentity> opened;
                if (dev && expected) {
                    opened = openedIdentity(dev);
                }
                if (!dev) {
                    result.error = QStringLiteral("Failed to open hid device. Error: ") +
                                   hidWideToQString(hid_error(nullptr));
                    // decided by the system's answer, not by the words of the message
                    result.accessDenied = openErrno == EACCES || accessDeniedTo(path);
                    // Waiting only makes sense for the device we were made for: one that has
                    // gone, or another one now at this path, is not ours to open.
                    if (expected && listedIdentity(path) != expected) {
                        return result;
                    }
                } else if (opened && opened != expected) {
                    hid_close(dev);
                    result.error =
                        QStringLiteral("Failed to open hid device. Error: %1 is now %2, not %3")
                            .arg(QString::fromLocal8Bit(path), describe(*opened),
                                 describe(*expected));
                    return result;
                } else if (hid_set_nonblocking(dev, 1) == -1) {
                    result.error = QStringLiteral("Failed to set non blocking mode. Error: ") +
                                   hidWideToQString(hid_error(dev));
                    hid_close(dev);
                } else {
                    everOpened().store(true);
                    auto worker = std::make_unique<DeviceWorker>(dev);
                    DeviceWorker* const running = worker.get();
                    std::thread(&DeviceWorker::run, std::move(worker)).detach();
                    result.handle.reset(new HidHandle(std::make_shared<HidHandle::State>(running)));
                    result.error.clear();
                    result.accessDenied = false;
                    return result;
                }
            }
            // A device node that has just appeared may not be accessible yet: try again for a
            // short while before giving up with the last error.
            if (Clock::now() + step > deadline) {
                return result;
            }
            std::this_thread::sleep_for(step);
        }
    });
}

bool hidAnyEntryEverOpened() {
    return everOpened().load();
}
