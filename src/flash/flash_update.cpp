/*
 * Carries out the update command: it applies the configuration options, loads and checks the
 * image, finds the devices, waits for each to report its version, then picks which ones to write.
 * Each chosen device gets a Run in _runs, keyed by the output line that addDevice returns. Devices
 * that need writing also get a DeviceUpdate. Every _runOne task is started before any of them is
 * awaited, and _updating is true for that whole stretch, which lets interrupt() tell whether a
 * write may be under way. After every task has ended, _summarize reads the results the runs
 * recorded and turns them into the exit status.
 */
#include "flash/flash_tool.h"

#include "common/firmware_write_check.h"
#include "common/int_extensions.h"
#include "flash/flash_output.h"
#include "flash/flash_text.h"
#include "store/bootloader_return.h"
#include "store/config_notifiter.h"

#include <QJsonObject>

#include <cmath>
#include <vector>

// update: the devices it picks, their updates side by side, and the summary.

using namespace flashtext;

namespace {

// The sentence added to a failed or stopped device's error line, right after its reason; hence the
// leading space. A device left as found adds nothing.
QString leftText(DeviceUpdate::Left left) {
    switch (left) {
    case DeviceUpdate::Left::inBootloader:
        return QStringLiteral(" The device is left waiting in its bootloader; an update started "
                              "again writes it from there.");
    case DeviceUpdate::Left::unknown:
        return QStringLiteral(" The device was not seen again since it was sent away.");
    case DeviceUpdate::Left::unplugged:
        return QStringLiteral(" The device was unplugged during the write.");
    case DeviceUpdate::Left::asFound:
        break;
    }
    return {};
}

// The value of the JSON "left" field for the same cases; asFound falls out of the switch and is
// named "as found".
QString leftName(DeviceUpdate::Left left) {
    switch (left) {
    case DeviceUpdate::Left::inBootloader:
        return QStringLiteral("bootloader");
    case DeviceUpdate::Left::unknown:
        return QStringLiteral("unknown");
    case DeviceUpdate::Left::unplugged:
        return QStringLiteral("unplugged");
    case DeviceUpdate::Left::asFound:
        break;
    }
    return QStringLiteral("as found");
}

} // namespace

// Each early co_return gives its own status: badImage from the image or the write check, noDevice
// when nothing matches, usage when several devices match and none was chosen.
QCoro::Task<int> FlashTool::_update() {
    co_await _prepareConfiguration();
    const int imageStatus = co_await _prepareImage();
    if (imageStatus != FlashExit::ok) {
        co_return imageStatus;
    }
    ConfigNotifier* config = ConfigNotifier::instance();
    // The write settings are read from the configuration only here, after the options and the
    // image have both been applied, so the check judges exactly what would be written.
    if (const QString problem = firmwareUpdateProblem(FirmwareWriteSettings::fromConfig());
        !problem.isEmpty()) {
        _output.error(QStringLiteral("the image cannot be written: %1.").arg(problem),
                      {{eventKey, QStringLiteral("error")},
                       {QStringLiteral("step"), QStringLiteral("check")},
                       {QStringLiteral("message"), problem}});
        co_return FlashExit::badImage;
    }
    const QString imageVersion = config->firmwareVersion;
    const qint64 imageSize = config->firmwareData.size();
    // The first arg call fills %1 to %4 with the four strings; the second fills %5, the lowest
    // marker left, with the block size.
    _output.note(QStringLiteral("Image %1: %2, %3 from %4 in blocks of %5")
                     .arg(FlashOutput::printable(imageVersion),
                          _options.image.isEmpty() ? QStringLiteral("built-in")
                                                   : FlashOutput::printable(_options.image),
                          bytesText(imageSize), toHexString(config->firmwareWriteAddress))
                     .arg(config->sRamSize),
                 {{eventKey, QStringLiteral("image")},
                  {QStringLiteral("version"), imageVersion},
                  {QStringLiteral("file"), _options.image},
                  {QStringLiteral("size"), imageSize},
                  {QStringLiteral("writeAddress"), config->firmwareWriteAddress},
                  {QStringLiteral("blockSize"), config->sRamSize}});

    // An empty list means no device showed up in the first poll, nor within --wait when it was
    // given.
    const QList<DeviceHolder> listed = co_await _findDevices();
    if (listed.isEmpty()) {
        _output.error(
            _noDeviceText() + QLatin1Char('.'),
            {{eventKey, QStringLiteral("error")}, {QStringLiteral("message"), _noDeviceText()}});
        co_return FlashExit::noDevice;
    }
    // Every listed device's version is awaited first, so that shownVersion, the candidates list
    // and the --if-newer comparison below read answered versions rather than empty ones.
    QCoro::Task<> versions = _awaitVersions(listed);
    co_await versions;
    // The attached devices, one indented line each, appended to the error that refuses to guess; a
    // serial number is added only when the device has one.
    const auto candidates = [&listed] {
        QString text;
        for (const DeviceHolder& holder : listed) {
            const DeviceModel& model = holder->deviceModel;
            text += QStringLiteral("\n  ") + FlashOutput::printable(model.id) +
                    QStringLiteral("  ") + modeText(model) + QStringLiteral("  ") +
                    FlashOutput::printable(shownVersion(model));
            if (const QString serial = serialNumberOf(model); !serial.isEmpty()) {
                text += QStringLiteral("  ") + FlashOutput::printable(serial);
            }
        }
        return text;
    };
    QList<DeviceHolder> chosen;
    // The path has to equal a listed device's id exactly; the break keeps only the first match.
    if (!_options.device.isEmpty()) {
        for (const DeviceHolder& holder : listed) {
            if (holder->deviceModel.id == _options.device) {
                chosen.append(holder);
                break;
            }
        }
        if (chosen.isEmpty()) {
            _output.error(QStringLiteral("no matching device at %1; attached:%2")
                              .arg(FlashOutput::printable(_options.device), candidates()),
                          {{eventKey, QStringLiteral("error")},
                           {QStringLiteral("message"),
                            QStringLiteral("no matching device at ") + _options.device}});
            co_return FlashExit::noDevice;
        }
    } else if (_options.all || listed.size() == 1) {
        chosen = listed;
    } else {
        // never guess which device to write
        _output.error(QStringLiteral("%1 matching devices are attached; name one with --device "
                                     "PATH, or update every one with --all:%2")
                          .arg(listed.size())
                          .arg(candidates()),
                      {{eventKey, QStringLiteral("error")},
                       {QStringLiteral("message"),
                        QStringLiteral("several matching devices: choose one with --device")}});
        co_return FlashExit::usage;
    }

    // One Run per chosen device. The label is the path the device had when found, and every line
    // keeps naming the device by it even after it comes back under another path.
    for (const DeviceHolder& holder : std::as_const(chosen)) {
        auto run = std::make_shared<Run>();
        run->holder = holder;
        run->label = holder->deviceModel.id;
        run->serial = serialNumberOf(holder->deviceModel);
        run->fromVersion = shownVersion(holder->deviceModel);
        run->total = imageSize;
        run->line = _output.addDevice(run->label);
        const DeviceModel& model = holder->deviceModel;
        QJsonObject found = deviceJson(model);
        found.insert(eventKey, QStringLiteral("found"));
        found.insert(deviceKey, run->label);
        _output.deviceStep(run->line,
                           QStringLiteral("found %1%2, %3, version %4")
                               .arg(FlashOutput::printable(model.name),
                                    run->serial.isEmpty() ? QString()
                                                          : QStringLiteral(", serial ") +
                                                                FlashOutput::printable(run->serial),
                                    modeText(model), FlashOutput::printable(run->fromVersion)),
                           found);
        // Skipping is only considered when the model's isEl is false. compareVersions gives no
        // value when the two texts cannot be compared; a value of zero or more means the device's
        // version is equal or newer. For example, a device at 1.4 with an image at 1.3 is marked
        // up to date and gets no DeviceUpdate. It is still kept in _runs so that the summary lists
        // it.
        if (_options.ifNewer && !model.isEl) {
            const std::optional<int> order = compareVersions(model.version, imageVersion);
            if (order && *order >= 0) {
                run->result = QStringLiteral("up to date");
                run->detail = QStringLiteral("version %1, image %2")
                                  .arg(FlashOutput::printable(run->fromVersion),
                                       FlashOutput::printable(imageVersion));
                _output.deviceDone(run->line, QStringLiteral("up to date (") + run->detail + ')',
                                   {{eventKey, QStringLiteral("done")},
                                    {deviceKey, run->label},
                                    {QStringLiteral("result"), run->result}},
                                   false);
                _runs.append(run);
                continue;
            }
            // Versions that cannot be compared do not stop the update: only a note is written, and
            // the device falls through to be written.
            if (!order) {
                _output.note(
                    run->label + QStringLiteral(": versions %1 and %2 cannot be "
                                                "compared as dotted numbers; updating")
                                     .arg(FlashOutput::printable(model.version),
                                          FlashOutput::printable(imageVersion)),
                    {{eventKey, QStringLiteral("note")},
                     {deviceKey, run->label},
                     {QStringLiteral("message"), QStringLiteral("versions not comparable")}});
            }
        }
        // Only runs that have an update get a task below; the rest already hold their result.
        run->update = std::make_unique<DeviceUpdate>(holder);
        _runs.append(run);
    }

    // Set before the first task starts and cleared only after the last one ends, so that a Ctrl+C
    // in between checks the runs for a write in progress.
    _updating = true;
    std::vector<QCoro::Task<>> tasks;
    for (const std::shared_ptr<Run>& run : std::as_const(_runs)) {
        if (run->update) {
            tasks.push_back(_runOne(run.get())); // runs at once, beside the others
        }
    }
    // Awaiting the tasks in order does not make the writes sequential: all of them are already
    // running, so this loop ends when the slowest one does.
    for (QCoro::Task<>& task : tasks) {
        co_await task;
    }
    _updating = false;
    // The live display is closed before the summary lines are printed after it.
    _output.endLive();
    co_return _summarize();
}

// Turns the bootloader device's progress into bytes for the device's line. Changes outside the
// write step are ignored. For example, a share of 0.5 of a 40960-byte image gives 20480 bytes.
void FlashTool::_followWrite(Run* run, const DeviceHolder& bootloader) {
    connect(bootloader.get(), &DevicesModelNotifiter::changed, this, [this, run, bootloader] {
        if (!run->update || !run->update->isWriting() || run->update->step() != UpdateStep::write) {
            return;
        }
        const double share = std::clamp(bootloader->deviceModel.progress, 0.0, 1.0);
        const qint64 done = std::llround(share * double(run->total));
        _output.deviceProgress(run->line, done, run->total);
        if (_output.style() != FlashOutput::Style::json) {
            return;
        }
        // for scripts one event per block is enough
        const qint64 blockSize = std::max<qint64>(ConfigNotifier::instance()->sRamSize, 1);
        const qint64 block = done / blockSize;
        if (done > 0 && block > run->lastBlock) {
            run->lastBlock = block;
            _output.note({}, {{eventKey, QStringLiteral("progress")},
                              {deviceKey, run->label},
                              {QStringLiteral("bytes"), done},
                              {QStringLiteral("total"), run->total}});
        }
    });
}

// Wires the update's signals to this device's output line, runs the update to its end, then
// records the result and detail that _summarize reads.
QCoro::Task<> FlashTool::_runOne(Run* run) {
    DeviceUpdate* update = run->update.get();
    // When extra already names an event, such as "returned", that event is kept and the step name
    // is not added; otherwise it becomes a "step" event carrying the name. The device and the text
    // are always added.
    const auto step = [this, run](const QString& name, const QString& text,
                                  QJsonObject extra = {}) {
        if (!extra.contains(eventKey)) {
            extra.insert(eventKey, QStringLiteral("step"));
            extra.insert(QStringLiteral("step"), name);
        }
        extra.insert(deviceKey, run->label);
        extra.insert(QStringLiteral("text"), text);
        _output.deviceStep(run->line, text, extra);
    };
    connect(update, &DeviceUpdate::stepStarted, this, [this, run, step](UpdateStep which) {
        const ConfigNotifier* config = ConfigNotifier::instance();
        const QString name = updateStepName(which);
        switch (which) {
        // The check step prints nothing.
        case UpdateStep::check:
            break;
        case UpdateStep::bootloader:
            step(name, QStringLiteral("sending it to its bootloader"));
            break;
        case UpdateStep::address:
            step(name, QStringLiteral("sending the write address ") +
                           toHexString(config->firmwareWriteAddress));
            break;
        case UpdateStep::write:
            // Started here and read at verify. For example, 40960 bytes written in 2.0 s gives
            // 20480 bytes per second to rateText; when no time has passed, -1 is passed instead.
            run->writeClock.start();
            step(name, QStringLiteral("writing %1").arg(bytesText(run->total)),
                 {{QStringLiteral("total"), run->total}});
            break;
        case UpdateStep::verify: {
            const double seconds = double(run->writeClock.elapsed()) / 1000.0;
            step(name,
                 QStringLiteral("verifying (%1 written in %2 s, %3)")
                     .arg(bytesText(run->total))
                     .arg(seconds, 0, 'f', 1)
                     .arg(rateText(seconds > 0 ? double(run->total) / seconds : -1)),
                 {{QStringLiteral("writeSeconds"), seconds}});
            break;
        }
        case UpdateStep::restart:
            step(name, QStringLiteral("restarting"));
            break;
        }
    });
    // The signal carries the bootloader device the write goes to. Its return is reported only when
    // the device had to jump there. The progress is followed in either case.
    connect(update, &DeviceUpdate::writing, this,
            [this, run, update, step](const DeviceHolder& bootloader) {
                if (update->jumped()) {
                    const QString how = update->matchedBySerial()
                                            ? QStringLiteral("same serial number")
                                            : QStringLiteral("paired by count: no serial number");
                    step(QStringLiteral("bootloader"),
                         QStringLiteral("back in its bootloader as %1 (%2)")
                             .arg(FlashOutput::printable(bootloader->deviceModel.id), how),
                         {{eventKey, QStringLiteral("returned")},
                          {QStringLiteral("mode"), QStringLiteral("bootloader")},
                          {QStringLiteral("path"), bootloader->deviceModel.id},
                          {QStringLiteral("matched"), update->matchedBySerial()
                                                          ? QStringLiteral("serial")
                                                          : QStringLiteral("count")}});
                }
                _followWrite(run, bootloader);
            });
    connect(update, &DeviceUpdate::backInApplication, this,
            [run, step](const DeviceHolder& application) {
                step(QStringLiteral("restart"),
                     QStringLiteral("back in its application as %1, reading its version")
                         .arg(FlashOutput::printable(application->deviceModel.id)),
                     {{eventKey, QStringLiteral("returned")},
                      {QStringLiteral("mode"), QStringLiteral("application")},
                      {QStringLiteral("path"), application->deviceModel.id}});
            });

    // Everything the device goes through is reported by the connections above while this runs;
    // after it ends, only the outcome is left to report.
    co_await update->run();

    // Taken after the run, so it names the step the update ended in, which is the step a failure
    // is reported at.
    const QString stepName = updateStepName(update->step());
    switch (update->status()) {
    case DeviceUpdate::Status::updated: {
        // The version is read from the device as it came back in its application, not from the
        // holder it was found as.
        const QString version = shownVersion(update->application()->deviceModel);
        run->result = QStringLiteral("updated");
        run->detail = FlashOutput::printable(run->fromVersion) + QStringLiteral(" -> ") +
                      FlashOutput::printable(version);
        _output.deviceDone(run->line, QStringLiteral("updated: ") + run->detail,
                           {{eventKey, QStringLiteral("done")},
                            {deviceKey, run->label},
                            {QStringLiteral("result"), run->result},
                            {QStringLiteral("from"), run->fromVersion},
                            {QStringLiteral("version"), version}},
                           false);
        // compareVersions returns an optional, and an empty one compares unequal to 0, so versions
        // that cannot be compared also produce this note.
        if (compareVersions(version, ConfigNotifier::instance()->firmwareVersion) != 0) {
            _output.note(run->label + QStringLiteral(": note: the device reports version %1, the "
                                                     "image carries %2")
                                          .arg(FlashOutput::printable(version),
                                               FlashOutput::printable(
                                                   ConfigNotifier::instance()->firmwareVersion)),
                         {{eventKey, QStringLiteral("note")},
                          {deviceKey, run->label},
                          {QStringLiteral("message"), QStringLiteral("version differs")}});
        }
        break;
    }
    // A busy device is not touched. Its line ends flagged, and the error gives "claim" as the
    // step.
    case DeviceUpdate::Status::busy:
        run->result = QStringLiteral("busy");
        run->detail = update->reason();
        _output.deviceDone(run->line, QStringLiteral("busy: left alone"), {}, true);
        _output.error(QStringLiteral("%1: left alone: %2")
                          .arg(FlashOutput::printable(run->name()), update->reason()),
                      {{eventKey, QStringLiteral("error")},
                       {deviceKey, run->label},
                       {QStringLiteral("result"), run->result},
                       {QStringLiteral("step"), QStringLiteral("claim")},
                       {QStringLiteral("message"), update->reason()},
                       {QStringLiteral("left"), leftName(update->left())}});
        break;
    // A failure and a stop are reported alike, except for the word used. The detail kept for the
    // summary adds a short note on where the device was left; the error line adds leftText's
    // longer sentence.
    case DeviceUpdate::Status::failed:
    case DeviceUpdate::Status::stopped: {
        const bool stopped = update->status() == DeviceUpdate::Status::stopped;
        run->result = stopped ? QStringLiteral("stopped") : QStringLiteral("failed");
        run->detail = QStringLiteral("at %1: %2").arg(stepName, update->reason());
        if (update->left() == DeviceUpdate::Left::inBootloader) {
            run->detail += QStringLiteral(" Left in its bootloader.");
        } else if (update->left() == DeviceUpdate::Left::unplugged) {
            run->detail += QStringLiteral(" Unplugged during the write.");
        }
        _output.deviceDone(
            run->line,
            (stopped ? QStringLiteral("stopped at ") : QStringLiteral("FAILED at ")) + stepName, {},
            true);
        _output.error(QStringLiteral("%1: update %2 at %3: %4%5")
                          .arg(FlashOutput::printable(run->name()), run->result, stepName,
                               update->reason(), leftText(update->left())),
                      {{eventKey, QStringLiteral("error")},
                       {deviceKey, run->label},
                       {QStringLiteral("result"), run->result},
                       {QStringLiteral("step"), stepName},
                       {QStringLiteral("message"), update->reason()},
                       {QStringLiteral("left"), leftName(update->left())}});
        break;
    }
    // A run is not expected to end in this state; nothing is reported for it.
    case DeviceUpdate::Status::running:
        break;
    }
}

// The first pass only measures column widths so that the summary's columns line up. The serial
// column starts at 1 to fit the "-" shown when a device has no serial.
int FlashTool::_summarize() {
    int updated = 0;
    int upToDate = 0;
    int failed = 0;
    int stopped = 0;
    int busy = 0;
    int byCount = 0;
    qsizetype labelWidth = 0;
    qsizetype serialWidth = 1;
    qsizetype resultWidth = 0;
    for (const std::shared_ptr<Run>& run : std::as_const(_runs)) {
        labelWidth = std::max(labelWidth, FlashOutput::printable(run->label).size());
        serialWidth = std::max(serialWidth, FlashOutput::printable(run->serial).size());
        resultWidth = std::max(resultWidth, run->result.size());
    }
    // JSON gets no heading; each summary event stands on its own.
    if (_output.style() != FlashOutput::Style::json) {
        _output.result(QStringLiteral("Summary:"), {});
    }
    // Results are counted by their text. "failed", and any text not matched above, counts as a
    // failure.
    for (const std::shared_ptr<Run>& run : std::as_const(_runs)) {
        if (run->result == QLatin1String("updated")) {
            ++updated;
        } else if (run->result == QLatin1String("up to date")) {
            ++upToDate;
        } else if (run->result == QLatin1String("stopped")) {
            ++stopped;
        } else if (run->result == QLatin1String("busy")) {
            ++busy;
        } else {
            ++failed;
        }
        // Only a device that jumped to a bootloader that was then matched without a serial number
        // counts as paired by count. The text line gets the note appended, while the JSON event
        // keeps the plain detail and carries a "matched" field instead.
        const bool counted = run->update && run->update->jumped() && run->update->bootloader() &&
                             !run->update->matchedBySerial();
        byCount += counted ? 1 : 0;
        QString detail = run->detail;
        if (counted) {
            detail += QStringLiteral(" (its bootloader device was paired by count)");
        }
        QJsonObject event{{eventKey, QStringLiteral("summary")},
                          {deviceKey, run->label},
                          {QStringLiteral("serialNumber"), run->serial},
                          {QStringLiteral("result"), run->result},
                          {QStringLiteral("detail"), run->detail}};
        if (run->update && run->update->jumped() && run->update->bootloader()) {
            event.insert(QStringLiteral("matched"), run->update->matchedBySerial()
                                                        ? QStringLiteral("serial")
                                                        : QStringLiteral("count"));
        }
        _output.result(QStringLiteral("  ") + pad(FlashOutput::printable(run->label), labelWidth) +
                           QStringLiteral("  ") +
                           pad(run->serial.isEmpty() ? QStringLiteral("-")
                                                     : FlashOutput::printable(run->serial),
                               serialWidth) +
                           QStringLiteral("  ") + pad(run->result, resultWidth) +
                           QStringLiteral("  ") + detail,
                       event);
    }
    // Failed and stopped take precedence over busy. For example, one busy device and one stopped
    // device give FlashExit::failed; busy devices alone give FlashExit::busy.
    const int status = failed + stopped > 0 ? FlashExit::failed
                       : busy > 0           ? FlashExit::busy
                                            : FlashExit::ok;
    QString totals = QStringLiteral("%1 updated, %2 up to date, %3 failed")
                         .arg(updated)
                         .arg(upToDate)
                         .arg(failed);
    if (stopped > 0) {
        totals += QStringLiteral(", %1 stopped").arg(stopped);
    }
    if (busy > 0) {
        totals += QStringLiteral(", %1 busy").arg(busy);
    }
    _output.result(totals + QLatin1Char('.'), {{eventKey, QStringLiteral("end")},
                                               {QStringLiteral("updated"), updated},
                                               {QStringLiteral("upToDate"), upToDate},
                                               {QStringLiteral("failed"), failed},
                                               {QStringLiteral("stopped"), stopped},
                                               {QStringLiteral("busy"), busy},
                                               {QStringLiteral("pairedByCount"), byCount},
                                               {QStringLiteral("exitStatus"), status}});
    // Text output only; in JSON the same fact is the end event's pairedByCount.
    if (byCount > 0 && _output.style() != FlashOutput::Style::json) {
        _output.result(
            QStringLiteral("Note: %1 of the devices came back from the jump without a serial "
                           "number to tell them apart. Each bootloader device was written once, "
                           "but which one belonged to which device was decided by count, not by "
                           "identity.")
                .arg(byCount),
            {});
    }
    return status;
}
