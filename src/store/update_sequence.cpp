/*
 * Runs the device steps of a firmware update and turns each failure into one sentence for the
 * user. runFirmwareUpdate is a coroutine that does the check, then the address, the write and the
 * verification in order, and returns at the first failure. outcome.step names the step that was
 * running when it stopped. The sentence is chosen from the protocol's lastFailure and, for the
 * write, from failedBlock, read after the step reports failure. checkBeforeUpdate also logs the
 * problem under the device's tag.
 */
#include "store/update_sequence.h"

#include "common/bin_version_reader.h"
#include "common/firmware_write_check.h"
#include "common/hid_communication_protocol.h"
#include "store/config_notifiter.h"
#include "store/logs_notifiter.h"

namespace {

// `where` goes before the final period: " during block 3" gives "The connection to the device was
// lost during block 3."
QString lostConnection(const QString& where = {}) {
    return QStringLiteral("The connection to the device was lost") + where + QLatin1Char('.');
}

} // namespace

QString updateStepName(UpdateStep step) {
    switch (step) {
    case UpdateStep::check:
        return QStringLiteral("check");
    case UpdateStep::bootloader:
        return QStringLiteral("bootloader");
    case UpdateStep::address:
        return QStringLiteral("address");
    case UpdateStep::write:
        return QStringLiteral("write");
    case UpdateStep::verify:
        return QStringLiteral("verify");
    case UpdateStep::restart:
        return QStringLiteral("restart");
    }
    // Reached only for a value outside the enum's cases: empty text.
    return {};
}

QString UpdateFailureText::requestNotWritten() {
    return QStringLiteral("The device did not take the request to switch to update mode.");
}

QString UpdateFailureText::notBackInUpdateMode() {
    return QStringLiteral("The device did not come back in update mode.");
}

QString UpdateFailureText::cannotWrite(const QString& problem) {
    return QStringLiteral("The firmware image cannot be written: ") + problem + QLatin1Char('.');
}

QString checkBeforeUpdate(const DeviceHolder& holder) {
    const QString problem = firmwareUpdateProblem(FirmwareWriteSettings::fromConfig());
    if (problem.isEmpty()) {
        return {};
    }
    LogsNotifiter::instance()->addLog(
        holder->protocol->tap, QStringLiteral("Update not started: ") + problem + QLatin1Char('.'));
    // The log gets "Update not started: " and the problem; the caller gets the sentence for the
    // failure page.
    return UpdateFailureText::cannotWrite(problem);
}

QCoro::Task<UpdateOutcome> runFirmwareUpdate(DeviceHolder holder,
                                             std::function<void(UpdateStep)> onStep) {
    UpdateOutcome outcome;
    // Records the step before telling onStep, so a failure that returns later reports the step it
    // happened in.
    const auto begin = [&outcome, &onStep](UpdateStep step) {
        outcome.step = step;
        if (onStep) {
            onStep(step);
        }
    };
    // A failed check leaves step at its default, check, and onStep is never called.
    outcome.reason = checkBeforeUpdate(holder);
    if (!outcome.reason.isEmpty()) {
        co_return outcome;
    }
    // Only a note: the update goes on either way.
    if (!BinVersionReader::hasHeaderMarker(ConfigNotifier::instance()->firmwareData)) {
        LogsNotifiter::instance()->addLog(
            holder->protocol->tap,
            QStringLiteral("The firmware image carries no version header (no marker at byte "
                           "304); it is written as it is."));
    }

    // The reference reads the failure details that each of the holder's calls leaves in the
    // protocol.
    const HidCommunicationProtocol& protocol = *holder->protocol;
    begin(UpdateStep::address);
    const bool addressSent = co_await holder->setLocaladdress();
    if (!addressSent) {
        outcome.reason = protocol.lastFailure == CommandFailure::Lost
                             ? lostConnection()
                             : QStringLiteral("The device did not accept the write address.");
        co_return outcome;
    }
    begin(UpdateStep::write);
    const bool written = co_await holder->writeFirmware();
    if (!written) {
        // Checked first, so a stopped write is reported as stopped whatever block it was on.
        if (holder->isWriteStopRequested()) {
            outcome.reason = QStringLiteral("The write was stopped on request.");
            co_return outcome;
        }
        // A negative failedBlock names no block, so the refusal is put as one of the whole image.
        if (protocol.failedBlock < 0) {
            outcome.reason = QStringLiteral("The device did not accept the firmware image.");
            co_return outcome;
        }
        // For example, failedBlock 2 gives "block 3".
        const qint64 block = protocol.failedBlock + 1; // counted from 1 for people
        switch (protocol.lastFailure) {
        case CommandFailure::Lost:
            outcome.reason = lostConnection(QStringLiteral(" during block %1").arg(block));
            break;
        case CommandFailure::NoAnswer:
            outcome.reason =
                QStringLiteral("The device stopped answering during block %1.").arg(block);
            break;
        // Any other failure kind reads as a refusal of the block.
        default:
            outcome.reason = QStringLiteral("The device refused block %1.").arg(block);
            break;
        }
        co_return outcome;
    }
    begin(UpdateStep::verify);
    const bool verified = co_await holder->verifyFirmware();
    if (!verified) {
        outcome.reason = protocol.lastFailure == CommandFailure::Lost
                             ? lostConnection()
                             : QStringLiteral("The device did not confirm the verification.");
        co_return outcome;
    }
    // Set only after all three steps succeeded; step stays verify.
    outcome.ok = true;
    co_return outcome;
}
