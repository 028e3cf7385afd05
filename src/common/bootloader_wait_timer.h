#pragma once

#include "store/bootloader_return.h"

#include <QTimer>

#include <functional>
#include <optional>

// The bootloader wait of the update flow: one process-wide slot, empty at start, that holds at
// most one single-shot timer. The update window and the progress page share it. A timer is
// pending from its start until it fires or is cancelled; a fired or cancelled timer stays in the
// slot until the next wait replaces it. Beside the timer the slot keeps what the wait is for:
// once the bootloader request has been written, the matcher that tells which returning device
// is the one to write.

/// The timer in the slot, or null while the slot is empty.
QTimer* bootloaderWaitTimer();
/// True while the slot holds a timer that has neither fired nor been cancelled.
bool isBootloaderWaitPending();
/// Stops the timer in the slot, if there is one. It stays in the slot, no longer pending.
void cancelBootloaderWait();
/// Cancels the timer in the slot and puts a new one there: single-shot, timingSettings()
/// .bootloaderWait long, running `onTimeout` when it fires. The new wait has no target yet.
void startBootloaderWait(std::function<void()> onTimeout);
/// Counts the waits started so far: a step that belongs to one wait can tell whether that wait
/// is still the one in the slot.
quint64 bootloaderWaitNumber();
/// Sets what the current wait is waiting for (once the request has gone out).
void setBootloaderWaitTarget(const BootloaderReturnMatcher& matcher);
/// The target of the current wait, or null before the request has gone out.
const BootloaderReturnMatcher* bootloaderWaitTarget();
/// Empties the slot, as at start (tests).
void clearBootloaderWait();

/// The holder the update window's sequence is writing, while it runs; null otherwise. The
/// progress page follows it rather than the registry's first device, which may be another one.
DeviceHolder updatingHolder();
void setUpdatingHolder(DeviceHolder holder);
