#include "common/bootloader_wait_timer.h"

#include "common/timing.h"

#include <QCoreApplication>
#include <QPointer>

namespace {

QPointer<QTimer>& slot() {
    static QPointer<QTimer> timer;
    return timer;
}

DeviceHolder& updatingSlot() {
    static DeviceHolder holder;
    return holder;
}

quint64& waitCounter() {
    static quint64 counter = 0;
    return counter;
}

void dropTimer() {
    if (QTimer* old = slot().data()) {
        old->stop();
        // deleteLater: the old timer may be the one whose timeout is running right now
        old->deleteLater();
    }
    slot().clear();
}

} // namespace

QTimer* bootloaderWaitTimer() {
    return slot().data();
}

bool isBootloaderWaitPending() {
    return slot() && slot()->isActive();
}

void cancelBootloaderWait() {
    if (slot()) {
        slot()->stop();
    }
}

quint64 bootloaderWaitNumber() {
    return waitCounter();
}

void startBootloaderWait(std::function<void()> onTimeout) {
    dropTimer();
    ++waitCounter();
    // parented to the application so that it goes away with it, never after it
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    timer->setInterval(timingSettings().bootloaderWait);
    QObject::connect(timer, &QTimer::timeout, timer, [callback = std::move(onTimeout)] {
        if (callback) {
            callback();
        }
    });
    slot() = timer;
    timer->start();
}

void clearBootloaderWait() {
    dropTimer();
}

DeviceHolder updatingHolder() {
    return updatingSlot();
}

void setUpdatingHolder(DeviceHolder holder) {
    updatingSlot() = std::move(holder);
}
