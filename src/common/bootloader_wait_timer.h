#pragma once

#include "store/devices_notifiter.h"

#include <QTimer>

#include <functional>

// The bootloader wait of the update flow: one process-wide slot, empty at start, that holds at
// most one single-shot timer. The update window and the progress page share it. A timer is
// pending from its start until it fires or is cancelled; a fired or cancelled timer stays in the
// slot until the next wait replaces it. Which returning device is the one to write is
// DeviceReturnWatch's business.

/// The timer in the slot, or null while the slot is empty.
QTimer* bootloaderWaitTimer();
/// True while the slot holds a timer that has neither fired nor been cancelled.
bool isBootloaderWaitPending();
/// Stops the timer in the slot, if there is one. It stays in the slot, no longer pending.
void cancelBootloaderWait();
/// Cancels the timer in the slot and puts a new one there: single-shot, timingSettings()
/// .bootloaderWait long, running `onTimeout` when it fires.
void startBootloaderWait(std::function<void()> onTimeout);
/// Counts the waits started so far: a step that belongs to one wait can tell whether that wait
/// is still the one in the slot.
quint64 bootloaderWaitNumber();
/// Empties the slot, as at start (tests).
void clearBootloaderWait();

/// The holder the update window's sequence is writing, while it runs; null otherwise. The
/// progress page follows it rather than the registry's first device, which may be another one.
DeviceHolder updatingHolder();
void setUpdatingHolder(DeviceHolder holder);
