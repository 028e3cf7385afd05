#include "flash/flash_tool.h"

#include "common/bin_version_reader.h"
#include "common/firmware_write_check.h"
#include "common/int_extensions.h"
#include "common/timing.h"
#include "flash/flash_interrupt.h"
#include "flash/flash_output.h"
#include "store/bootloader_return.h"
#include "store/config_notifiter.h"
#include "store/logs_notifiter.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QtEndian>

#include <qcoro/qcorosignal.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace {

using namespace std::chrono_literals;

/// How often the registry looks for devices here. The window's once a second is plenty for a
/// person; a bench waits for every jump and reset, and each would cost up to a second more.
constexpr std::chrono::milliseconds pollInterval = 100ms;
/// After --wait has seen a first device, one more look for those plugged in with it.
constexpr std::chrono::milliseconds settleTime = 1000ms;

const QString eventKey = QStringLiteral("event");
const QString deviceKey = QStringLiteral("device");

QString pad(const QString& text, qsizetype width) {
    return text.leftJustified(width);
}

/// The version a list shows: what the device answered, "0.0" when nothing could be read. A
/// device in its bootloader is not asked.
QString shownVersion(const DeviceModel& model) {
    const QString version = model.version;
    return version == QLatin1String("0.0:0") || version.isEmpty() ? QStringLiteral("0.0") : version;
}

QString modeText(const DeviceModel& model) {
    return model.isEl ? QStringLiteral("bootloader") : QStringLiteral("application");
}

QJsonObject deviceJson(const DeviceModel& model) {
    return {{eventKey, QStringLiteral("device")},
            {QStringLiteral("path"), model.id},
            {QStringLiteral("vendorId"), model.vid},
            {QStringLiteral("productId"), model.pid},
            {QStringLiteral("usagePage"), model.usagePage},
            {QStringLiteral("product"), model.name},
            {QStringLiteral("serialNumber"), serialNumberOf(model)},
            {QStringLiteral("mode"), modeText(model)},
            {QStringLiteral("version"), shownVersion(model)}};
}

QString bytesText(qint64 count) {
    return count == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(count);
}

QString leftText(DeviceUpdate::Left left) {
    switch (left) {
    case DeviceUpdate::Left::inBootloader:
        return QStringLiteral(" The device is left waiting in its bootloader; an update started "
                              "again writes it from there.");
    case DeviceUpdate::Left::unknown:
        return QStringLiteral(" The device was not seen again since it was sent away.");
    case DeviceUpdate::Left::asFound:
        break;
    }
    return {};
}

QString leftName(DeviceUpdate::Left left) {
    switch (left) {
    case DeviceUpdate::Left::inBootloader:
        return QStringLiteral("bootloader");
    case DeviceUpdate::Left::unknown:
        return QStringLiteral("unknown");
    case DeviceUpdate::Left::asFound:
        break;
    }
    return QStringLiteral("as found");
}

} // namespace

/// One device the update command looks after.
struct FlashTool::Run {
    DeviceHolder holder; ///< as found
    QString label;       ///< its path as found: how every line names it
    QString serial;
    QString fromVersion;
    int line = -1;                        ///< the device's number in the output
    std::unique_ptr<DeviceUpdate> update; ///< none when it is up to date
    qint64 total = 0;                     ///< bytes to write
    qint64 lastBlock = -1;                ///< last block reported as a JSON progress event
    QElapsedTimer writeClock;
    QString result; ///< "updated", "up to date", "failed", "stopped"
    QString detail; ///< for the summary

    QString name() const {
        return serial.isEmpty() ? label : label + QStringLiteral(" (") + serial + QLatin1Char(')');
    }
};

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
    const QList<LogsModel>& entries = logs->logs();
    for (; _logShown < entries.size(); ++_logShown) {
        _output.logEntry(entries.at(_logShown));
    }
}

QCoro::Task<> FlashTool::_prepareConfiguration() {
    ConfigNotifier* config = ConfigNotifier::instance();
    if (!config->isBuiltInImageLoadDone()) {
        co_await qCoro(config, &ConfigNotifier::builtInImageLoadDone);
    }
    // checked when the command line was read
    for (const auto& [item, text] : std::as_const(_options.settings)) {
        config->updateValue(ConfigType(item), text);
    }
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

QCoro::Task<int> FlashTool::_list() {
    co_await _prepareConfiguration();
    const QList<DeviceHolder> devices = co_await _findDevices();
    if (devices.isEmpty()) {
        _output.error(
            _noDeviceText() + QLatin1Char('.'),
            {{eventKey, QStringLiteral("error")}, {QStringLiteral("message"), _noDeviceText()}});
        co_return FlashExit::noDevice;
    }
    QCoro::Task<> versions = _awaitVersions(devices);
    co_await versions;

    const QStringList headers{QStringLiteral("PATH"),    QStringLiteral("VID:PID"),
                              QStringLiteral("USAGE"),   QStringLiteral("MODE"),
                              QStringLiteral("VERSION"), QStringLiteral("SERIAL"),
                              QStringLiteral("PRODUCT")};
    QList<QStringList> rows;
    for (const DeviceHolder& holder : devices) {
        const DeviceModel& model = holder->deviceModel;
        const QString serial = serialNumberOf(model);
        rows.append({FlashOutput::printable(model.id),
                     toHexString(model.vid) + QLatin1Char(':') + toHexString(model.pid),
                     toHexString(model.usagePage), modeText(model),
                     FlashOutput::printable(shownVersion(model)),
                     serial.isEmpty() ? QStringLiteral("-") : FlashOutput::printable(serial),
                     FlashOutput::printable(model.name)});
    }
    QList<qsizetype> widths;
    for (qsizetype column = 0; column < headers.size(); ++column) {
        qsizetype width = headers[column].size();
        for (const QStringList& row : std::as_const(rows)) {
            width = std::max(width, row[column].size());
        }
        widths.append(width);
    }
    const auto line = [&widths](const QStringList& cells) {
        QString text;
        for (qsizetype column = 0; column < cells.size(); ++column) {
            text += column + 1 < cells.size() ? pad(cells[column], widths[column]) + "  "
                                              : cells[column];
        }
        return text;
    };
    if (_output.style() != FlashOutput::Style::json) {
        _output.result(line(headers), {});
    }
    for (qsizetype i = 0; i < devices.size(); ++i) {
        _output.result(line(rows[i]), deviceJson(devices[i]->deviceModel));
    }
    co_return FlashExit::ok;
}

QCoro::Task<int> FlashTool::_info() {
    co_await _prepareConfiguration();
    ConfigNotifier* config = ConfigNotifier::instance();
    QCoro::Task<FirmwareFileLoad> loading = config->loadFirmwareFile(_options.image);
    const FirmwareFileLoad load = co_await loading;
    const QString file = FlashOutput::printable(_options.image);
    if (!load.applied) {
        _output.error(
            QStringLiteral("cannot use the firmware file %1: %2.").arg(file, load.problem),
            {{eventKey, QStringLiteral("error")},
             {QStringLiteral("file"), _options.image},
             {QStringLiteral("format"), firmwareFormatName(load.format)},
             {QStringLiteral("message"), load.problem}});
        co_return FlashExit::badImage;
    }
    const QByteArray image = config->firmwareData; // zero-filled to whole blocks
    const bool marker = BinVersionReader::hasHeaderMarker(image);
    const bool hex = load.format == FirmwareFileImage::Format::intelHex;
    const std::optional<qint64> base =
        image.size() >= 312
            ? std::optional<qint64>(qFromLittleEndian<quint32>(image.constData() + 308))
            : std::nullopt;
    const QString version = BinVersionReader::getBinVersion(image);
    const QString build = BinVersionReader::getBinBuildNum(image);
    const qint64 blockSize = config->sRamSize;
    const QString problem = firmwareUpdateProblem(FirmwareWriteSettings::fromConfig());

    QJsonObject event{{eventKey, QStringLiteral("info")},
                      {QStringLiteral("file"), _options.image},
                      {QStringLiteral("format"), firmwareFormatName(load.format)},
                      {QStringLiteral("size"), load.size},
                      {QStringLiteral("writtenSize"), qint64(image.size())},
                      {QStringLiteral("blockSize"), blockSize},
                      {QStringLiteral("headerMarker"), marker},
                      {QStringLiteral("writeAddress"), config->firmwareWriteAddress},
                      {QStringLiteral("version"), version},
                      {QStringLiteral("build"), build}};
    if (hex) {
        event.insert(QStringLiteral("hexAddress"), qint64(load.hexAddress));
    }
    if (base) {
        event.insert(QStringLiteral("baseAddress"), *base);
    }
    if (!problem.isEmpty()) {
        event.insert(QStringLiteral("problem"), problem);
    }

    QStringList lines;
    const auto field = [&lines](const QString& name, const QString& value) {
        lines.append(pad(name + QLatin1Char(':'), 15) + value);
    };
    field(QStringLiteral("File"), file);
    field(QStringLiteral("Format"),
          hex ? QStringLiteral("Intel HEX, from address ") + toHexString(load.hexAddress)
              : QStringLiteral("binary"));
    field(QStringLiteral("Size"),
          bytesText(load.size) + (blockSize > 0 && image.size() % blockSize == 0
                                      ? QStringLiteral(" (written as %1: %2 blocks of %3)")
                                            .arg(bytesText(image.size()))
                                            .arg(image.size() / blockSize)
                                            .arg(blockSize)
                                      : QString()));
    field(QStringLiteral("Header marker"),
          marker ? QStringLiteral("yes (A5 A5 ED AE at byte 304)") : QStringLiteral("no"));
    field(QStringLiteral("Base address"), base ? toHexString(*base) : QStringLiteral("-"));
    field(QStringLiteral("Write address"),
          toHexString(config->firmwareWriteAddress) +
              (marker ? QStringLiteral(", set by the header") : QStringLiteral(", as configured")));
    field(QStringLiteral("Version"),
          version.isEmpty() ? QStringLiteral("-") : FlashOutput::printable(version));
    field(QStringLiteral("Build"),
          build.isEmpty() ? QStringLiteral("-") : FlashOutput::printable(build));
    _output.result(lines.join(QLatin1Char('\n')), event);
    if (!problem.isEmpty()) {
        _output.error(QStringLiteral("the image cannot be written: %1.").arg(problem),
                      {{eventKey, QStringLiteral("error")},
                       {QStringLiteral("step"), QStringLiteral("check")},
                       {QStringLiteral("message"), problem}});
        co_return FlashExit::badImage;
    }
    co_return FlashExit::ok;
}

QCoro::Task<int> FlashTool::_update() {
    co_await _prepareConfiguration();
    const int imageStatus = co_await _prepareImage();
    if (imageStatus != FlashExit::ok) {
        co_return imageStatus;
    }
    ConfigNotifier* config = ConfigNotifier::instance();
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

    const QList<DeviceHolder> listed = co_await _findDevices();
    if (listed.isEmpty()) {
        _output.error(
            _noDeviceText() + QLatin1Char('.'),
            {{eventKey, QStringLiteral("error")}, {QStringLiteral("message"), _noDeviceText()}});
        co_return FlashExit::noDevice;
    }
    QCoro::Task<> versions = _awaitVersions(listed);
    co_await versions;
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
        run->update = std::make_unique<DeviceUpdate>(holder);
        _runs.append(run);
    }

    _updating = true;
    std::vector<QCoro::Task<>> tasks;
    for (const std::shared_ptr<Run>& run : std::as_const(_runs)) {
        if (run->update) {
            tasks.push_back(_runOne(run.get())); // runs at once, beside the others
        }
    }
    for (QCoro::Task<>& task : tasks) {
        co_await task;
    }
    _updating = false;
    _output.endLive();
    co_return _summarize();
}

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

QCoro::Task<> FlashTool::_runOne(Run* run) {
    DeviceUpdate* update = run->update.get();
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

    co_await update->run();

    const QString stepName = updateStepName(update->step());
    switch (update->status()) {
    case DeviceUpdate::Status::updated: {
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
    case DeviceUpdate::Status::failed:
    case DeviceUpdate::Status::stopped: {
        const bool stopped = update->status() == DeviceUpdate::Status::stopped;
        run->result = stopped ? QStringLiteral("stopped") : QStringLiteral("failed");
        run->detail = QStringLiteral("at %1: %2").arg(stepName, update->reason());
        if (update->left() == DeviceUpdate::Left::inBootloader) {
            run->detail += QStringLiteral(" Left in its bootloader.");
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
    case DeviceUpdate::Status::running:
        break;
    }
}

int FlashTool::_summarize() {
    int updated = 0;
    int upToDate = 0;
    int failed = 0;
    int stopped = 0;
    int byCount = 0;
    qsizetype labelWidth = 0;
    qsizetype serialWidth = 1;
    qsizetype resultWidth = 0;
    for (const std::shared_ptr<Run>& run : std::as_const(_runs)) {
        labelWidth = std::max(labelWidth, FlashOutput::printable(run->label).size());
        serialWidth = std::max(serialWidth, FlashOutput::printable(run->serial).size());
        resultWidth = std::max(resultWidth, run->result.size());
    }
    if (_output.style() != FlashOutput::Style::json) {
        _output.result(QStringLiteral("Summary:"), {});
    }
    for (const std::shared_ptr<Run>& run : std::as_const(_runs)) {
        if (run->result == QLatin1String("updated")) {
            ++updated;
        } else if (run->result == QLatin1String("up to date")) {
            ++upToDate;
        } else if (run->result == QLatin1String("stopped")) {
            ++stopped;
        } else {
            ++failed;
        }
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
    const int status = failed + stopped > 0 ? FlashExit::failed : FlashExit::ok;
    QString totals = QStringLiteral("%1 updated, %2 up to date, %3 failed")
                         .arg(updated)
                         .arg(upToDate)
                         .arg(failed);
    if (stopped > 0) {
        totals += QStringLiteral(", %1 stopped").arg(stopped);
    }
    _output.result(totals + QLatin1Char('.'), {{eventKey, QStringLiteral("end")},
                                               {QStringLiteral("updated"), updated},
                                               {QStringLiteral("upToDate"), upToDate},
                                               {QStringLiteral("failed"), failed},
                                               {QStringLiteral("stopped"), stopped},
                                               {QStringLiteral("pairedByCount"), byCount},
                                               {QStringLiteral("exitStatus"), status}});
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
