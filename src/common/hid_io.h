#pragma once

#include "common/future_result.h"
#include <QByteArray>

#include <QFuture>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QString>

#include <coroutine>
#include <functional>
#include <memory>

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

/// Outcome of a report write.
struct HidWriteResult {
    bool ok = false;
    QString error; ///< the failure's message when !ok
};

/// Outcome of "read n bytes within a time-out".
struct HidReadResult {
    enum class Status { Ok, Timeout, Error };
    Status status = Status::Error;
    QByteArray data; ///< exactly n bytes when Ok
    QString error;   ///< the failure's message when Error
};

/// Outcome of an open.
struct HidOpenResult {
    std::shared_ptr<HidHandle> handle; ///< null on failure
    QString error;                     ///< the failure's message when there is no handle
};

template<typename T> class HidJob;

/// An open hidapi device. Its jobs run one after another, in the order they were started, on a
/// worker thread of its own: one handle is never used by two threads at once. The device is
/// closed on that thread once the last owner (the handle or a job still awaited) lets go.
class HidHandle {
public:
    ~HidHandle();
    HidHandle(const HidHandle&) = delete;
    HidHandle& operator=(const HidHandle&) = delete;

    /// `co_await`: writes `report` (report number first) with hid_write.
    HidJob<HidWriteResult> write(QByteArray report);
    /// `co_await`: collects the first `n` bytes of the input reports within `timeoutMs`
    /// milliseconds.
    HidJob<HidReadResult> read(int n, int timeoutMs);

    struct State;

private:
    friend QFuture<HidOpenResult> hidOpen(QByteArray path);
    explicit HidHandle(std::shared_ptr<State> state);
    std::shared_ptr<State> _state;
};

namespace hid_detail {
/// Queues `job` on the handle's worker thread.
void submit(HidHandle::State& state, std::function<void()> job);
/// Resumes `waiting` from the event loop of the thread that called resumeContext().
void resumeLater(QObject* context, std::coroutine_handle<> waiting);
/// An object living in the calling thread, to post the resumption to.
QObject* resumeContext();
} // namespace hid_detail

/// One job of a handle, awaited with `co_await`. The job runs on the handle's worker and its
/// result is handed back with a single event to the awaiting thread's event loop. Like
/// resultFromEventLoop(), it always suspends, so the order of log entries never depends on thread
/// timing.
template<typename T> class HidJob {
public:
    HidJob(std::shared_ptr<HidHandle::State> state, std::function<T()> work)
        : _state(std::move(state))
        , _work(std::move(work)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        // the awaiter lives in the suspended coroutine's frame until it is resumed
        hid_detail::submit(*_state, [this, waiting, context = hid_detail::resumeContext()] {
            _result = _work();
            hid_detail::resumeLater(context, waiting);
        });
    }
    T await_resume() { return std::move(_result); }

private:
    std::shared_ptr<HidHandle::State> _state;
    std::function<T()> _work;
    T _result{};
};

/// hid_enumerate(0, 0) copied into entries in hidapi's order (a null result is an empty list),
/// then hid_free_enumeration, then hid_exit while no entry has ever been opened.
QFuture<QList<HidEntry>> hidEnumerate();

/// hid_open_path, then non-blocking mode. A refused open is retried within the timing
/// settings' open-retry window, because a re-enumerated device node may not be accessible yet.
QFuture<HidOpenResult> hidOpen(QByteArray path);

/// True once any entry has been opened since the program started.
bool hidAnyEntryEverOpened();

/// A hidapi wide string as text, one character per wide character; null gives empty text.
QString hidWideToQString(const wchar_t* text);
