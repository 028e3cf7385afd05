#pragma once

#include "store/devices_notifiter.h"

#include <QString>

#include <qcoro/qcorotask.h>

// The steps of a firmware update that every way of running one shares (the update window, the
// device list's dialogs, a command-line tool): the check before the device is touched, and the
// write address, image and verification on a device in its bootloader. Each failure comes with
// one short sentence a user understands; the details are in the log.

/// How an update sequence ended.
struct UpdateOutcome {
    bool ok = false;
    QString reason; ///< why it failed, for the failure page; empty on success
};

namespace UpdateFailureText {
QString requestNotWritten();
QString notBackInUpdateMode();
/// "The firmware image cannot be written: " and the problem.
QString cannotWrite(const QString& problem);
} // namespace UpdateFailureText

/// Checks the configuration and the image against what the update needs (firmwareUpdateProblem)
/// before anything is sent. When something is wrong, logs it under the holder's device tag and
/// gives the sentence for the failure page; gives empty text when the update may start.
QString checkBeforeUpdate(const DeviceHolder& holder);

/// On a device in its bootloader: checkBeforeUpdate(), then the write address, the image and the
/// verification, each only after the previous one succeeded. Notes in the log when the image
/// carries no version header. Does not reboot the device.
QCoro::Task<UpdateOutcome> runFirmwareUpdate(DeviceHolder holder);
