#include "flash/flash_tool.h"

#include "common/bin_version_reader.h"
#include "common/timing.h"
#include "flash/flash_interrupt.h"
#include "flash/flash_output.h"
#include "flash/flash_text.h"
#include "store/config_notifiter.h"
#include "store/logs_notifiter.h"

#include <QJsonObject>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <chrono>

// The commands' shared steps (configuration, image, devices, versions) and Ctrl+C; list and info
// are in flash_inspect.cpp, update in flash_update.cpp.

using namespace flashtext;

namespace {

using namespace std::chrono_literals;

/// How often the registry looks for devices here. The window's once a second is plenty for a
/// person; a bench waits for every jump and reset, and each would cost up to a second more.
constexpr std::chrono::milliseconds pollInterval = 100ms;
/// After --wait has seen a first device, one more look for those plugged in with it.
constexpr std::chrono::milliseconds settleTime = 1000ms;

} // namespace

FlashTool::FlashTool(FlashOptions options, FlashOutput& output, QObject* parent)
    : QObject(parent)
    , _options(std::move(options))
    , _output(output) {}

FlashTool::~FlashTool() = default;

QCoro::Task<int> FlashTool::run() {
    TimingSettings timing = timingSettings();
    timing.devicePollInterval = pollInterval;
    setTimingSettings(timing);
    connect(LogsNotifiter::instance(), &LogsNotifiter::changed, this, &FlashTool::_followLog);

    switch (_options.command) {
    case FlashOptions::Command::list: {
        const int status = co_await _list();
        co_return status;
    }
    case FlashOptions::Command::update: {
        const int status = co_await _update();
        co_return status;
    }
    case FlashOptions::Command::info: {
        const int status = co_await _info();
        co_return status;
    }
    case FlashOptions::Command::help:
    case FlashOptions::Command::version:
        break;
    }
    co_return FlashExit::ok;
}

void FlashTool::_followLog() {
    const LogsNotifiter* logs = LogsNotifiter::instance();
    if (logs->generation() != _logGeneration) {
        _logGeneration = logs->generation();
        _logShown = 0;
    }
    // counted from the first entry since the clear, the ones the bounded log dropped included
    const qint64 dropped = logs->droppedCount();
    _logShown = std::max(_logShown, dropped);
    for (; _logShown < dropped + logs->size(); ++_logShown) {
        _output.logEntry(logs->at(_logShown - dropped));
    }
}

QCoro::Task<> FlashTool::_prepareConfiguration() {
    ConfigNotifier* config = ConfigNotifier::instance(); // starts loading the built-in image
    // The settings were checked when the command line was read. Applied while the built-in
    // image is still loading, so that it is filled to the block size given; and again once it
    // is loaded, as if typed on the configuration page then: a write address given wins over the
    // one the image's header sets (a file given with --image is loaded afterwards, and its
    // header wins, as when a file is chosen in the window).
    const auto apply = [this, config] {
        for (const auto& [item, text] : std::as_const(_options.settings)) {
            config->updateValue(ConfigType(item), text);
        }
    };
    apply();
    if (!config->isBuiltInImageLoadDone()) {
        co_await qCoro(config, &ConfigNotifier::builtInImageLoadDone);
    }
    apply();
}

QCoro::Task<int> FlashTool::_prepareImage() {
    ConfigNotifier* config = ConfigNotifier::instance();
    if (!_options.image.isEmpty()) {
        // made into a task before it is awaited: g++ 12 mishandles the temporaries of a call
        // inside a co_await expression
        QCoro::Task<FirmwareFileLoad> loading = config->loadFirmwareFile(_options.image);
        const FirmwareFileLoad load = co_await loading;
        if (!load.applied) {
            _output.error(QStringLiteral("cannot use the firmware file %1: %2.")
                              .arg(FlashOutput::printable(_options.image), load.problem),
                          {{eventKey, QStringLiteral("error")},
                           {QStringLiteral("step"), QStringLiteral("image")},
                           {QStringLiteral("file"), _options.image},
                           {QStringLiteral("message"), load.problem}});
            co_return FlashExit::badImage;
        }
    } else if (config->firmwareData.isEmpty()) {
        _output.error(QStringLiteral("the built-in firmware image is missing or empty."),
                      {{eventKey, QStringLiteral("error")},
                       {QStringLiteral("step"), QStringLiteral("image")},
                       {QStringLiteral("message"), QStringLiteral("the built-in image is empty")}});
        co_return FlashExit::badImage;
    }
    // Without its header an image cannot be told from any other file (the wrong file, a text
    // written out raw): a script has to say that it means it. (An empty one is refused later,
    // with its own reason.)
    if (!_options.noHeaderCheck && !config->firmwareData.isEmpty() &&
        !BinVersionReader::hasHeaderMarker(config->firmwareData)) {
        const QString problem =
            QStringLiteral("the image carries no version header (no marker at byte 304); give "
                           "--no-header-check to write it all the same");
        _output.error(
            QStringLiteral("cannot use the firmware %1: %2.")
                .arg(_options.image.isEmpty()
                         ? QStringLiteral("built-in image")
                         : QStringLiteral("file ") + FlashOutput::printable(_options.image),
                     problem),
            {{eventKey, QStringLiteral("error")},
             {QStringLiteral("step"), QStringLiteral("image")},
             {QStringLiteral("file"), _options.image},
             {QStringLiteral("reason"), QStringLiteral("noHeader")},
             {QStringLiteral("message"), problem}});
        co_return FlashExit::badImage;
    }
    co_return FlashExit::ok;
}

QString FlashTool::_noDeviceText() const {
    const ConfigNotifier* config = ConfigNotifier::instance();
    return QStringLiteral("no matching device (vendor %1, product %2, usage page %3)")
        .arg(config->getValueString(ConfigType::vendorId),
             config->getValueString(ConfigType::productId),
             config->getValueString(ConfigType::usagePages));
}

QCoro::Task<QList<DeviceHolder>> FlashTool::_findDevices() {
    DevicesNotifier* registry = DevicesNotifier::instance(); // its first poll starts now
    co_await qCoro(registry, &DevicesNotifier::polled);
    const auto suitable = [this, registry] {
        const QList<DeviceHolder> devices = registry->devices();
        if (_options.device.isEmpty()) {
            return !devices.isEmpty();
        }
        return std::any_of(devices.cbegin(), devices.cend(), [this](const DeviceHolder& holder) {
            return holder->deviceModel.id == _options.device;
        });
    };
    if (_options.waitSeconds > 0 && !suitable()) {
        const auto limit = std::chrono::milliseconds(qint64(_options.waitSeconds * 1000));
        _output.note(QStringLiteral("Waiting up to %1 s for a device...").arg(_options.waitSeconds),
                     {{eventKey, QStringLiteral("waiting")},
                      {QStringLiteral("seconds"), _options.waitSeconds}});
        QElapsedTimer clock;
        clock.start();
        while (!suitable()) {
            const auto left = limit - std::chrono::milliseconds(clock.elapsed());
            if (left <= 0ms) {
                break;
            }
            co_await qCoro(registry, &DevicesNotifier::polled, left);
        }
        if (suitable()) {
            // devices plugged in together need not show up in the same poll
            QElapsedTimer settle;
            settle.start();
            while (settle.elapsed() < settleTime.count()) {
                co_await qCoro(registry, &DevicesNotifier::polled, settleTime);
            }
        }
    }
    co_return registry->devices();
}

QCoro::Task<> FlashTool::_awaitVersions(QList<DeviceHolder> holders) {
    // each holder asked its device when the registry made it; the query ends by itself, with
    // "0.0" when the device does not answer
    for (const DeviceHolder& holder : std::as_const(holders)) {
        while (holder->deviceModel.version.isEmpty()) {
            co_await qCoro(holder.get(), &DevicesModelNotifiter::changed);
        }
    }
}

void FlashTool::interrupt() {
    if (_stopping) {
        _output.error(QStringLiteral("interrupted again: ending now."),
                      {{eventKey, QStringLiteral("interrupted")},
                       {QStringLiteral("action"), QStringLiteral("end")}});
        _endNow();
    }
    if (_secondPressStops) {
        _stopping = true;
        _output.error(QStringLiteral("stopping: each write ends after the block under way; the "
                                     "devices stay in their bootloader."),
                      {{eventKey, QStringLiteral("interrupted")},
                       {QStringLiteral("action"), QStringLiteral("stop")}});
        for (const std::shared_ptr<Run>& run : std::as_const(_runs)) {
            if (run->update) {
                run->update->stop();
            }
        }
        return;
    }
    const bool writing =
        _updating && std::any_of(_runs.cbegin(), _runs.cend(), [](const auto& run) {
            return run->update && run->update->isWriting();
        });
    if (writing) {
        _secondPressStops = true;
        _output.error(QStringLiteral("a firmware write is running; stopping it leaves the device "
                                     "in its bootloader. Press Ctrl+C again to stop after the "
                                     "block under way."),
                      {{eventKey, QStringLiteral("interrupted")},
                       {QStringLiteral("action"), QStringLiteral("ask")}});
        return;
    }
    _output.error(QStringLiteral("interrupted."),
                  {{eventKey, QStringLiteral("interrupted")},
                   {QStringLiteral("action"), QStringLiteral("end")}});
    _endNow();
}

void FlashTool::_endNow() {
    for (const std::shared_ptr<Run>& run : std::as_const(_runs)) {
        if (!run->update || run->update->status() != DeviceUpdate::Status::running) {
            continue;
        }
        QString where;
        if (run->update->isWriting()) {
            where = QStringLiteral("stopped in the middle of a write; it waits in its bootloader");
        } else if (run->update->step() == UpdateStep::bootloader) {
            where = QStringLiteral("sent to its bootloader; the update did not start");
        } else if (run->update->step() == UpdateStep::restart) {
            where = QStringLiteral("written and restarting; its return was not awaited");
        } else {
            where = QStringLiteral("not updated");
        }
        _output.error(FlashOutput::printable(run->name()) + QStringLiteral(": ") + where +
                          QLatin1Char('.'),
                      {{eventKey, QStringLiteral("error")},
                       {deviceKey, run->label},
                       {QStringLiteral("result"), QStringLiteral("interrupted")},
                       {QStringLiteral("step"), updateStepName(run->update->step())},
                       {QStringLiteral("message"), where}});
    }
    _output.endLive();
    FlashInterrupt::dieOfInterrupt();
}
