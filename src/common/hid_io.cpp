#include "common/hid_io.h"

#include "common/timing.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <hidapi.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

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

/// The workers of the HID layer. Kept apart from the global pool so that a slow read cannot be
/// starved by (or starve) unrelated work, and never destroyed, so that jobs still running at
/// process exit find it alive. A job blocked on a handle's lock holds a thread, hence the
/// generous size.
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

} // namespace

/// The open device. Every job of a handle captures this state, so a job in flight keeps the
/// device open even when the last HidHandle has gone; hid_close runs when the last of them lets
/// go.
struct HidHandle::State {
    explicit State(hid_device* device)
        : dev(device) {}
    ~State() {
        std::lock_guard global(globalHidMutex());
        hid_close(dev);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    hid_device* const dev;
    /// Held for the whole of a job: one device is never used by two threads at once.
    std::mutex mutex;
};

QString hidWideToQString(const wchar_t* text) {
    QString result;
    if (!text) {
        return result;
    }
    for (const wchar_t* p = text; *p; ++p) {
        // one character per wide character, whatever its size
        result.append(QChar(static_cast<char16_t>(static_cast<quint32>(*p))));
    }
    return result;
}

HidHandle::HidHandle(std::shared_ptr<State> state)
    : _state(std::move(state)) {}

HidHandle::~HidHandle() {
    // The last reference may be this one; hid_close can wait for the global lock held by an
    // enumeration, so the release happens on a worker, never on the user-interface thread.
    if (_state) {
        hidPool()->start([state = std::move(_state)]() mutable { state.reset(); });
    }
}

QFuture<HidWriteResult> HidHandle::write(QByteArray report) {
    return QtConcurrent::run(hidPool(), [state = _state, report = std::move(report)]() {
        std::lock_guard lock(state->mutex);
        HidWriteResult result;
        const int length = static_cast<int>(report.size());
        const int written =
            hid_write(state->dev, reinterpret_cast<const unsigned char*>(report.constData()),
                      static_cast<size_t>(length));
        if (written == -1) {
            result.error = QStringLiteral("Failed to write %1 bytes. Error: %2")
                               .arg(length)
                               .arg(hidWideToQString(hid_error(state->dev)));
            return result;
        }
        result.ok = true;
        return result;
    });
}

QFuture<HidReadResult> HidHandle::read(int n, int timeoutMs) {
    return QtConcurrent::run(hidPool(), [state = _state, n, timeoutMs]() {
        std::lock_guard lock(state->mutex);
        HidReadResult result;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        unsigned char buffer[readBufferSize];
        while (result.data.size() < n) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                result.status = HidReadResult::Status::Timeout;
                result.data.clear();
                return result;
            }
            // Waiting inside hidapi for the data (rather than sleeping between polls) wakes the
            // moment a report arrives and burns no processor time meanwhile.
            const int count = hid_read_timeout(state->dev, buffer, readBufferSize,
                                               static_cast<int>(left.count()));
            if (count < 0) {
                result.status = HidReadResult::Status::Error;
                result.error = QStringLiteral("Failed to receive input report. Error: ") +
                               hidWideToQString(hid_error(state->dev));
                result.data.clear();
                return result;
            }
            const qsizetype take = std::min<qsizetype>(count, n - result.data.size());
            result.data.append(reinterpret_cast<const char*>(buffer), take);
        }
        result.status = HidReadResult::Status::Ok;
        return result;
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

QFuture<HidOpenResult> hidOpen(QByteArray path) {
    const auto window = timingSettings().openRetryWindow;
    const auto step = timingSettings().openRetryStep;
    return QtConcurrent::run(hidPool(), [path = std::move(path), window, step]() {
        HidOpenResult result;
        const auto deadline = Clock::now() + window;
        for (;;) {
            {
                std::lock_guard global(globalHidMutex());
                hid_device* dev = hid_open_path(path.constData());
                if (!dev) {
                    result.error = QStringLiteral("Failed to open hid device. Error: ") +
                                   hidWideToQString(hid_error(nullptr));
                } else if (hid_set_nonblocking(dev, 1) == -1) {
                    result.error = QStringLiteral("Failed to set non blocking mode. Error: ") +
                                   hidWideToQString(hid_error(dev));
                    hid_close(dev);
                } else {
                    everOpened().store(true);
                    result.handle.reset(new HidHandle(std::make_shared<HidHandle::State>(dev)));
                    result.error.clear();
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
