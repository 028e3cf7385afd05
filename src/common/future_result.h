#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>

#include <coroutine>

/// `co_await resultFromEventLoop(future)`: the future's result, always delivered from the event
/// loop. Awaiting a QFuture directly does not suspend when the worker happens to have finished
/// already, which would make the order of what the awaiting code does (log entries, announcements)
/// depend on thread timing; this always suspends.
template<typename T> class FutureResultAwaiter {
public:
    explicit FutureResultAwaiter(QFuture<T> future)
        : _future(std::move(future)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        auto* watcher = new QFutureWatcher<T>();
        QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, waiting] {
            watcher->deleteLater();
            waiting.resume();
        });
        // finished() is posted to this thread, also for a job that is done already
        watcher->setFuture(_future);
    }
    T await_resume() { return _future.result(); }

private:
    QFuture<T> _future;
};

template<typename T> FutureResultAwaiter<T> resultFromEventLoop(QFuture<T> future) {
    return FutureResultAwaiter<T>(std::move(future));
}
