/*
 * Implements FlashTool's list and info commands as coroutines that return a process exit code,
 * each after first awaiting _prepareConfiguration. _list awaits the attached devices and their
 * versions, prints a table whose columns fit their widest cell, and emits one result event per
 * device. _info loads the chosen firmware file through the shared ConfigNotifier, reads a few
 * fields out of the loaded image, and reports them as aligned text lines plus one JSON event.
 * Every failure goes through _output.error and yields FlashExit::noDevice or FlashExit::badImage.
 */
#include "flash/flash_tool.h"

#include "common/bin_version_reader.h"
#include "common/firmware_write_check.h"
#include "common/int_extensions.h"
#include "flash/flash_output.h"
#include "flash/flash_text.h"
#include "store/bootloader_return.h"
#include "store/config_notifiter.h"

#include <QJsonObject>
#include <QtEndian>

// list and info: what is attached, and what a firmware file holds.

using namespace flashtext;

QCoro::Task<int> FlashTool::_list() {
    co_await _prepareConfiguration();
    const QList<DeviceHolder> devices = co_await _findDevices();
    // An empty list stops here, before any version is awaited; the text line gets a full stop,
    // while the event's message carries the bare text.
    if (devices.isEmpty()) {
        _output.error(
            _noDeviceText() + QLatin1Char('.'),
            {{eventKey, QStringLiteral("error")}, {QStringLiteral("message"), _noDeviceText()}});
        co_return FlashExit::noDevice;
    }
    // Awaited in full before the rows are built, so every row is filled in after _awaitVersions
    // has finished for all devices.
    QCoro::Task<> versions = _awaitVersions(devices);
    co_await versions;

    const QStringList headers{QStringLiteral("PATH"),       QStringLiteral("VID:PID"),
                              QStringLiteral("USAGE PAGE"), QStringLiteral("MODE"),
                              QStringLiteral("VERSION"),    QStringLiteral("SERIAL"),
                              QStringLiteral("PRODUCT")};
    QList<QStringList> rows;
    for (const DeviceHolder& holder : devices) {
        const DeviceModel& model = holder->deviceModel;
        const QString serial = serialNumberOf(model);
        // A device whose updatedElsewhere() is non-empty shows "busy: " plus that text in place of
        // its version; an empty serial shows as "-".
        rows.append(
            {FlashOutput::printable(model.id),
             toHexString(model.vid) + QLatin1Char(':') + toHexString(model.pid),
             toHexString(model.usagePage), modeText(model),
             holder->updatedElsewhere().isEmpty()
                 ? FlashOutput::printable(shownVersion(model))
                 : QStringLiteral("busy: ") + FlashOutput::printable(holder->updatedElsewhere()),
             serial.isEmpty() ? QStringLiteral("-") : FlashOutput::printable(serial),
             FlashOutput::printable(model.name)});
    }
    // Each column is as wide as its widest cell, header included: a "MODE" header of 4 with cells
    // of up to 9 characters gives 9.
    QList<qsizetype> widths;
    for (qsizetype column = 0; column < headers.size(); ++column) {
        qsizetype width = headers[column].size();
        for (const QStringList& row : std::as_const(rows)) {
            width = std::max(width, row[column].size());
        }
        widths.append(width);
    }
    // Every cell but the last is padded to its column's width and followed by two spaces; the last
    // is left unpadded, so no line ends in blanks.
    const auto line = [&widths](const QStringList& cells) {
        QString text;
        for (qsizetype column = 0; column < cells.size(); ++column) {
            text += column + 1 < cells.size() ? pad(cells[column], widths[column]) + "  "
                                              : cells[column];
        }
        return text;
    };
    // The header line is printed only outside JSON style; in JSON each device appears through its
    // event alone.
    if (_output.style() != FlashOutput::Style::json) {
        _output.result(line(headers), {});
    }
    for (qsizetype i = 0; i < devices.size(); ++i) {
        QJsonObject event = deviceJson(devices[i]->deviceModel);
        // The "busy" key is added only for a device that is updated elsewhere.
        if (const QString& holder = devices[i]->updatedElsewhere(); !holder.isEmpty()) {
            event.insert(QStringLiteral("busy"), holder);
        }
        _output.result(line(rows[i]), event);
    }
    co_return FlashExit::ok;
}

QCoro::Task<int> FlashTool::_info() {
    co_await _prepareConfiguration();
    ConfigNotifier* config = ConfigNotifier::instance();
    QCoro::Task<FirmwareFileLoad> loading = config->loadFirmwareFile(_options.image);
    const FirmwareFileLoad load = co_await loading;
    const QString file = FlashOutput::printable(_options.image);
    // A file that could not be applied is reported with its format and problem, and nothing below
    // runs.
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
    // Read only when bytes 308 to 311 all exist, that is from 312 bytes on; a shorter image has no
    // base address and shows "-".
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
    // hexAddress appears only for Intel HEX, baseAddress only when it could be read, problem only
    // when there is one.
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
    // The suffix needs a positive block size (which also keeps the modulo off zero) and an image
    // of whole blocks: an 8192-byte image with blocks of 4096 adds "2 blocks of 4096".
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
    // With a header marker the address is labelled as set by the header, otherwise as configured.
    field(QStringLiteral("Write address"),
          toHexString(config->firmwareWriteAddress) +
              (marker ? QStringLiteral(", set by the header") : QStringLiteral(", as configured")));
    field(QStringLiteral("Version"),
          version.isEmpty() ? QStringLiteral("-") : FlashOutput::printable(version));
    field(QStringLiteral("Build"),
          build.isEmpty() ? QStringLiteral("-") : FlashOutput::printable(build));
    // The details are printed before the problem is checked, so a file that cannot be written is
    // still described, and only then reported as an error with exit code badImage.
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
