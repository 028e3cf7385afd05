/*
 * Hands a lock to suspended coroutines in arrival order: lock() yields an Awaiter that takes a
 * free lock without suspending or else queues the coroutine's handle, and every coroutine that
 * gets the lock receives a Guard whose release passes it on. The locked flag stays set while
 * ownership moves from one waiter to the next, so a newcomer's await_ready sees it taken and
 * queues behind the earlier waiters. Nothing here guards the flag or queue against other threads.
 */
#pragma once

#include <QObject>

#include <coroutine>
#include <deque>

/// A first-come, first-served lock for coroutines on one thread. `co_await lock()` resumes once
/// every earlier holder has released it; the returned guard releases on destruction.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* mutex)
            : _mutex(mutex) {}
        Guard(Guard&& other) noexcept
            : _mutex(std::exchange(other._mutex, nullptr)) {}
        // Releasing the current lock before taking the other's keeps a reassigned guard from
        // holding on to its old lock.
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                _mutex = std::exchange(other._mutex, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (_mutex) {
                std::exchange(_mutex, nullptr)->unlock();
            }
        }

    private:
        AsyncMutex* _mutex = nullptr;
    };

    class Awaiter {
    public:
        explicit Awaiter(AsyncMutex* mutex)
            : _mutex(mutex) {}
        bool await_ready() const noexcept {
            if (!_mutex->_locked) {
                _mutex->_locked = true;
                return true;
            }
            return false;
        }
        void await_suspend(std::coroutine_handle<> handle) { _mutex->_waiters.push_back(handle); }
        Guard await_resume() const noexcept { return Guard(_mutex); }

    private:
        AsyncMutex* _mutex;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Awaiter lock() { return Awaiter(this); }
    bool isLocked() const { return _locked; }

private:
    void unlock() {
        if (_waiters.empty()) {
            _locked = false;
            return;
        }
        // ownership passes straight to the next waiter, which stays locked
        auto next = _waiters.front();
        _waiters.pop_front();
        // The waiter resumes inside this call, before the releasing guard's release() returns;
        // _locked is left true for it.
        next.resume();
    }

    bool _locked = false;
    std::deque<std::coroutine_handle<>> _waiters;
};
