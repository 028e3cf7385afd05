/*
 * Turns POSIX signals into Qt signals: a handler writes each signal number as one byte into a
 * shared non-blocking pipe, and a socket notifier on its read end drains the bytes on the event
 * loop, emitting received() once per byte.
 */
#include "common/signal_relay.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Shared by every relay and created only once; the handler writes to pipeEnds[1].
int pipeEnds[2] = {-1, -1};

#ifdef Q_OS_UNIX
extern "C" void relaySignal(int number) {
    // write() may change errno under the interrupted code, so it is put back.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    // async-signal-safe; a full pipe only drops a delivery while many are already waiting
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}
#endif

} // namespace

SignalRelay::SignalRelay(const QList<int>& numbers, QObject* parent)
    : QObject(parent) {
#ifdef Q_OS_UNIX
    // O_NONBLOCK keeps the handler from blocking and lets the drain loop stop once the pipe is
    // empty.
    if (pipeEnds[0] < 0 && ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return; // the signals keep their default action
    }
    _notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &SignalRelay::_drain);
    struct sigaction action {};
    action.sa_handler = relaySignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : numbers) {
        // Only signals whose handler was installed are recorded, so the destructor resets just
        // those.
        if (sigaction(number, &action, nullptr) == 0) {
            _numbers.append(number);
        }
    }
#else
    Q_UNUSED(numbers);
#endif
}

SignalRelay::~SignalRelay() {
    for (const int number : std::as_const(_numbers)) {
        std::signal(number, SIG_DFL);
    }
}

void SignalRelay::_drain() {
#ifdef Q_OS_UNIX
    unsigned char bytes[16];
    ssize_t count = 0;
    while ((count = ::read(pipeEnds[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            emit received(int(bytes[i]));
        }
    }
#endif
}

void SignalRelay::dieOf(int number) {
    // The default action may end the process without flushing stdio buffers.
    std::fflush(nullptr);
    std::signal(number, SIG_DFL);
    std::raise(number);
    // SIGTERM (15) gives exit code 143.
    std::_Exit(128 + number); // where the signal does not end the process by itself
}

QString SignalRelay::nameOf(int number) {
    switch (number) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
#ifdef SIGHUP
    case SIGHUP:
        return QStringLiteral("SIGHUP");
#endif
    default:
        return QStringLiteral("signal %1").arg(number);
    }
}
