#pragma once

// Turning the event loop until a condition holds, for tests and benchmarks. Header-only.

#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace testsupport {

/// Runs the event loop until `done()` holds, for at most `timeoutMs`. Unlike QTRY_*, which
/// sleeps 10 ms between turns of the loop, it keeps the loop turning, so that a write with device
/// latency is not slowed down to one command per sleep.
inline bool runUntil(const std::function<bool()>& done, int timeoutMs) {
    if (done()) {
        return true;
    }
    QEventLoop loop;
    QTimer check;
    check.setInterval(1);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
    return done();
}

} // namespace testsupport
