#pragma once

#include "store/devices_notifiter.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

// The steps of a firmware update that every way of running one shares (the update window, the
// device list's dialogs, a command-line tool): the check before the device is touched, and the
// write address, image and verification on a device in its bootloader. Each failure comes with
// one short sentence a user understands; the details are in the log.

/// The steps of a whole update, in their order.
enum class UpdateStep {
    check,      ///< configuration and image, before the device is touched
    bootloader, ///< the jump to the bootloader and the wait for the device's return
    address,    ///< the write address
    write,      ///< the image, block by block
    verify,     ///< the verification
    restart,    ///< the reset and the wait for the application's return
};

/// The step's name as the command-line tool prints it ("write").
QString updateStepName(UpdateStep step);

/// How an update sequence ended.
struct UpdateOutcome {
    bool ok = false;
    QString reason;                      ///< why it failed, for the failure page; empty on success
    UpdateStep step = UpdateStep::check; ///< the step that failed, or the last one run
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
/// carries no version header. Does not reboot the device. `onStep`, when given, learns of each
/// step (address, write, verify) as it begins.
QCoro::Task<UpdateOutcome> runFirmwareUpdate(DeviceHolder holder,
                                             std::function<void(UpdateStep)> onStep = {});
