#include "flash/flash_interrupt.h"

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

int pipeEnds[2] = {-1, -1};

#ifdef Q_OS_UNIX
extern "C" void onInterrupt(int) {
    const int saved = errno;
    const char byte = 1;
    // async-signal-safe; a full pipe only drops a press that is already waiting
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}
#endif

} // namespace

FlashInterrupt::FlashInterrupt(QObject* parent)
    : QObject(parent) {
#ifdef Q_OS_UNIX
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return; // Ctrl+C then keeps its default: the program ends at once
    }
    _notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &FlashInterrupt::_drain);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
#endif
}

FlashInterrupt::~FlashInterrupt() {
#ifdef Q_OS_UNIX
    std::signal(SIGINT, SIG_DFL);
#endif
}

void FlashInterrupt::_drain() {
#ifdef Q_OS_UNIX
    char bytes[16];
    ssize_t count = 0;
    while ((count = ::read(pipeEnds[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            emit interrupted();
        }
    }
#endif
}

void FlashInterrupt::dieOfInterrupt() {
    std::fflush(nullptr);
#ifdef Q_OS_UNIX
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
#endif
    std::_Exit(130); // where SIGINT does not end the process by itself
}
