/*
 * Turns a chosen file's bytes into a FirmwareFileImage. The Intel HEX parser's verdict decides
 * whether the bytes are kept as they are, converted into an image with its lowest address, or
 * refused with a problem clause. headerWriteAddress and hexAddressProblem then check a converted
 * image against the address it would actually be written at, which the image's own header can
 * override.
 */
#include "common/firmware_image_file.h"

#include "common/bin_version_reader.h"
#include "common/int_extensions.h"
#include "common/intel_hex.h"

#include <QtEndian>

namespace {

// Start of the 4-byte little-endian write address in an image header, so an image needs at least
// 312 bytes to carry one.
constexpr qsizetype addressOffset = 308;

} // namespace

QString firmwareFormatName(FirmwareFileImage::Format format) {
    return format == FirmwareFileImage::Format::intelHex ? QStringLiteral("Intel HEX")
                                                         : QStringLiteral("binary");
}

FirmwareFileImage firmwareFileImage(const QByteArray& bytes, qint64 maxImageSize,
                                    const QString& fileName, std::atomic<qint64>* progress) {
    FirmwareFileImage file;
    IntelHexResult hex = parseIntelHex(bytes, maxImageSize, progress);
    switch (hex.kind) {
    case IntelHexResult::Kind::NotHex:
        // Text the parser rejected is refused rather than written raw; an empty file taken here
        // gets its own wording, since it has no line to point at.
        if (fileName.endsWith(QLatin1String(".hex"), Qt::CaseInsensitive) || looksLikeText(bytes)) {
            file.format = FirmwareFileImage::Format::intelHex;
            file.problem = bytes.isEmpty()
                               ? QStringLiteral("it is not valid Intel HEX: the file is empty")
                               : QStringLiteral("it is not valid Intel HEX: line %1 %2")
                                     .arg(hex.line)
                                     .arg(hex.error);
            break;
        }
        // Anything else that is not Intel HEX is written byte for byte, with format left binary
        // and hexAddress 0.
        file.image = bytes;
        break;
    case IntelHexResult::Kind::Broken:
        file.format = FirmwareFileImage::Format::intelHex;
        // the parser counts one line past the last for a missing end record
        file.problem = hex.error == QLatin1String("has no end record")
                           ? QStringLiteral("it is not valid Intel HEX: the end record is missing "
                                            "after line %1")
                                 .arg(hex.line - 1)
                           : QStringLiteral("it is not valid Intel HEX: line %1 %2")
                                 .arg(hex.line)
                                 .arg(hex.error);
        break;
    case IntelHexResult::Kind::Image:
        file.format = FirmwareFileImage::Format::intelHex;
        // A well-formed file whose records give no bytes is refused here, not passed on as an
        // empty image.
        if (hex.image.isEmpty()) {
            file.problem = QStringLiteral("it is Intel HEX without any data to write");
            break;
        }
        file.image = std::move(hex.image);
        file.hexAddress = hex.lowestAddress;
        break;
    }
    return file;
}

std::optional<qint64> headerWriteAddress(const QByteArray& image) {
    if (image.size() < addressOffset + 4 || !BinVersionReader::hasHeaderMarker(image)) {
        return std::nullopt;
    }
    // Read as signed: stored bytes 00 08 00 00 give 0x800, while FF FF FF FF give -1, which no
    // quint32 hexAddress can equal.
    return qint64(qFromLittleEndian<qint32>(image.constData() + addressOffset));
}

QString hexAddressProblem(const FirmwareFileImage& file, qint64 configuredAddress) {
    if (file.format != FirmwareFileImage::Format::intelHex || file.image.isEmpty()) {
        return {};
    }
    const std::optional<qint64> fromHeader = headerWriteAddress(file.image);
    // The header wins over the configuration; e.g. a HEX file starting at 0x08000000 with no
    // header and a configured address of 0x0800 yields a problem naming both.
    const qint64 writeAddress = fromHeader.value_or(configuredAddress);
    if (writeAddress == qint64(file.hexAddress)) {
        return {};
    }
    return QStringLiteral("it is Intel HEX from address %1, but it would be written at %2, %3")
        .arg(toHexString(file.hexAddress), toHexString(writeAddress),
             fromHeader ? QStringLiteral("the write address its own header sets")
                        : QStringLiteral("the configured write address"));
}
