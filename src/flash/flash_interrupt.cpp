/*
 * Relays SIGINT, SIGTERM and, where the platform defines it, SIGHUP through a SignalRelay owned by
 * this object; SIGINT becomes interrupted(), any other number terminated(number), and
 * dieOfInterrupt hands SIGINT to SignalRelay::dieOf.
 */
#include "flash/flash_interrupt.h"

#include "common/signal_relay.h"

#include <csignal>

FlashInterrupt::FlashInterrupt(QObject* parent)
    : QObject(parent) {
    QList<int> numbers{SIGINT, SIGTERM};
#ifdef SIGHUP
    numbers.append(SIGHUP);
#endif
    _relay = new SignalRelay(numbers, this);
    connect(_relay, &SignalRelay::received, this, [this](int number) {
        if (number == SIGINT) {
            emit interrupted();
        } else {
            emit terminated(number);
        }
    });
}

FlashInterrupt::~FlashInterrupt() = default;

void FlashInterrupt::dieOfInterrupt() {
    SignalRelay::dieOf(SIGINT);
}
