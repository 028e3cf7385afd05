#pragma once

#include "common/future_result.h"
#include <QByteArray>

#include <QFuture>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

/// The blocking hidapi calls, run as jobs on worker threads and handed back as futures that the
/// protocol awaits on the user-interface thread. Workers take plain values in and hand plain
/// values back; they never touch a store, a holder or a widget.

class HidHandle;

/// One entry of a hidapi enumeration: a copy of hid_device_info, made afresh by every
/// enumeration, and later the device's open handle.
struct HidEntry {
    QByteArray path; ///< the narrow path, byte for byte
    quint16 vendor_id = 0;
    quint16 product_id = 0;
    QString serial_number;
    quint16 release_number = 0;
    QString manufacturer_string;
    QString product_string;
    quint16 usage_page = 0;
    quint16 usage = 0;
    qint32 interface_number = 0;
    /// Set once the protocol has opened the entry. Shared by every record made from this entry;
    /// the handle is closed when the last of them lets go.
    std::shared_ptr<HidHandle> handle;
};

/// Who a listed device is, as far as an open checks it: the device found at a path must still be
/// the one the enumeration listed there, not another that took the path over since.
struct HidIdentity {
    quint16 vendorId = 0;
    quint16 productId = 0;
    QString product;

    static HidIdentity of(const HidEntry& entry) {
        return {entry.vendor_id, entry.product_id, entry.product_string};
    }
    bool operator==(const HidIdentity& other) const = default;
};

/// Outcome of a report write.
struct HidWriteResult {
    bool ok = false;
    QString error; ///< the failure's message when !ok
    /// Input reports that were already waiting when the write began: late answers to earlier
    /// commands or reports nobody asked for. They were read away, so that only what arrives after
    /// this report can be taken as its answer.
    QList<QByteArray> dropped;
};

/// Outcome of "read n bytes within a time-out".
struct HidReadResult {
    enum class Status { Ok, Timeout, Error, Cancelled };
    Status status = Status::Error;
    QByteArray data; ///< exactly n bytes when Ok; otherwise the fewer bytes that did arrive
    QString error;   ///< the failure's message when Error
};

/// Outcome of an open.
struct HidOpenResult {
    std::shared_ptr<HidHandle> handle; ///< null on failure
    QString error;                     ///< the failure's message when there is no handle
    /// The device node exists but this user may not open it (EACCES).
    bool accessDenied = false;
};

/// Set from any thread to make a read that was given it end early with Status::Cancelled.
using HidCancelFlag = std::shared_ptr<std::atomic<bool>>;

template<typename T> class HidJob;
class HidDeviceAccess;

/// An open hidapi device. Its jobs run one after another, in the order they were started, on a
/// worker thread of its own: one handle is never used by two threads at once. The device is
/// closed on that thread once the last owner (the handle or a job still awaited) lets go.
class HidHandle {
public:
    ~HidHandle();
    HidHandle(const HidHandle&) = delete;
    HidHandle& operator=(const HidHandle&) = delete;

    /// `co_await`: reads away every input report that is already waiting (handed back in
    /// `dropped`), then writes `report` (report number first) with hid_write.
    HidJob<HidWriteResult> write(QByteArray report);
    /// `co_await`: collects the first `n` bytes of the input reports within `timeoutMs`
    /// milliseconds. With a `cancel` flag the wait looks at it every few milliseconds and ends
    /// with Status::Cancelled once it is set and nothing has arrived.
    HidJob<HidReadResult> read(int n, int timeoutMs, HidCancelFlag cancel = {});
    /// `co_await`: runs `work` on the device's worker as one job, which may write and read as
    /// often as it needs to and hand values to the awaiting thread as it goes. For a loop of
    /// many commands that should not wait for a turn of the awaiting thread's event loop for each.
    template<typename T> HidJob<T> run(std::function<T(HidDeviceAccess&)> work);

    struct State;

private:
    friend QFuture<HidOpenResult> hidOpen(QByteArray path, std::optional<HidIdentity> expected);
    explicit HidHandle(std::shared_ptr<State> state);
    std::shared_ptr<State> _state;
};

namespace hid_detail {
/// How many coroutines waiting for a device job could never be resumed (their thread's event
/// loop went first) and were kept instead of destroyed.
std::atomic<int>& parkedCount();

/// Queues `job` on the handle's worker thread.
void submit(HidHandle::State& state, std::function<void()> job);

/// The way back to one thread's event loop for a job that finishes on a worker. It closes when
/// that thread finishes (the application's thread: when the application object goes), and a job
/// that finishes later resumes nothing instead of posting to an object that no longer exists.
class ResumeGate {
public:
    explicit ResumeGate(QObject* context)
        : _context(context) {}
    /// Resumes `waiting` from the gate's thread's event loop, unless the gate has closed.
    void resumeLater(std::coroutine_handle<> waiting);
    /// Runs `work` on the gate's thread's event loop, unless the gate has closed by then. What is
    /// posted runs in the order it was posted, and before a later resumeLater().
    void post(std::function<void()> work);
    /// From now on nothing is posted any more.
    void close();
    /// True once close() has been called.
    bool isClosed();

private:
    std::mutex _mutex;
    QObject* _context;
};

/// The gate of the calling thread; closed by the time the thread's QThread::wait() returns.
std::shared_ptr<ResumeGate> resumeGate();
} // namespace hid_detail

/// What a job running on a device's worker may do: the same write and read as HidHandle's jobs,
/// called directly, and hand work back to the thread that awaits the job.
class HidDeviceAccess {
public:
    HidDeviceAccess(void* device, std::shared_ptr<hid_detail::ResumeGate> gate)
        : _device(device)
        , _gate(std::move(gate)) {}

    /// As HidHandle::write().
    HidWriteResult write(const QByteArray& report);
    /// As HidHandle::read(). `tick`, when given, is called whenever the read is about to wait;
    /// it returns how long the wait may last before it is called again (negative: no limit).
    HidReadResult read(int n, int timeoutMs, const HidCancelFlag& cancel = {},
                       const std::function<int()>& tick = {});
    /// Runs `work` on the awaiting thread, before the job's result reaches it.
    void post(std::function<void()> work) { _gate->post(std::move(work)); }

private:
    void* _device; ///< the hid_device
    std::shared_ptr<hid_detail::ResumeGate> _gate;
};

/// One job of a handle, awaited with `co_await`. The job runs on the handle's worker and its
/// result is handed back with a single event to the awaiting thread's event loop. Like
/// resultFromEventLoop(), it always suspends, so the order of log entries never depends on thread
/// timing.
template<typename T> class HidJob {
public:
    using Work = std::function<T(HidDeviceAccess&)>;
    HidJob(std::shared_ptr<HidHandle::State> state, void* device, Work work)
        : _state(std::move(state))
        , _device(device)
        , _work(std::move(work)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        // the awaiter lives in the suspended coroutine's frame until it is resumed
        hid_detail::submit(*_state, [this, waiting, gate = hid_detail::resumeGate()] {
            HidDeviceAccess access(_device, gate);
            _result = _work(access);
            gate->resumeLater(waiting);
        });
    }
    T await_resume() { return std::move(_result); }

private:
    std::shared_ptr<HidHandle::State> _state;
    void* _device;
    Work _work;
    T _result{};
};

namespace hid_detail {
void* deviceOf(const HidHandle::State& state);
}

template<typename T> HidJob<T> HidHandle::run(std::function<T(HidDeviceAccess&)> work) {
    return HidJob<T>(_state, hid_detail::deviceOf(*_state), std::move(work));
}

/// hid_enumerate(0, 0) copied into entries in hidapi's order (a null result is an empty list),
/// then hid_free_enumeration, then hid_exit while no entry has ever been opened.
QFuture<QList<HidEntry>> hidEnumerate();

/// hid_open_path, then non-blocking mode. A refused open is retried within the timing
/// settings' open-retry window, because a re-enumerated device node may not be accessible yet,
/// but only while the path is still listed as `expected`: a device that has gone, or another
/// device that took the path over, is not waited for. A device that opens but does not describe
/// itself as `expected` is closed again and the open fails. Without `expected` nothing is
/// checked.
QFuture<HidOpenResult> hidOpen(QByteArray path, std::optional<HidIdentity> expected = {});

/// True once any entry has been opened since the program started.
bool hidAnyEntryEverOpened();

/// A hidapi wide string as text, one whole character per wide character (UTF-32 where wchar_t
/// has 32 bits, UTF-16 where it has 16); null gives empty text.
QString hidWideToQString(const wchar_t* text);
