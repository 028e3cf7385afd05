#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <optional>

/// How a chosen firmware file is taken: a raw image byte for byte, or an Intel HEX file turned
/// into the image it describes.
struct FirmwareFileImage {
    enum class Format { binary, intelHex };
    Format format = Format::binary;
    /// The bytes to write from the write address on, before the zero fill to whole blocks.
    QByteArray image;
    /// Format::intelHex: the device address of image byte 0 (the file's lowest address).
    quint32 hexAddress = 0;
    /// Why the file cannot be used, as a clause ("it is not valid Intel HEX: line 3 has a bad
    /// checksum"); empty when it can.
    QString problem;
};

/// "Intel HEX" or "binary", as the log and the command-line tool name the format.
QString firmwareFormatName(FirmwareFileImage::Format format);

/// Takes `bytes` as Intel HEX when they are (converted from the lowest address, gaps 0xFF), else
/// as a raw image. A file that starts as Intel HEX but breaks at some line, describes an image
/// larger than `maxImageSize` or holds no data at all gets a problem and no image. So does text
/// that is not Intel HEX throughout (a file called "*.hex", or one of nothing but printable
/// characters and line ends): text is never written into a device byte for byte. Heavy on a
/// large file, and touches nothing but its arguments: may run on a worker thread; `progress`
/// as for parseIntelHex().
FirmwareFileImage firmwareFileImage(const QByteArray& bytes, qint64 maxImageSize,
                                    const QString& fileName = {},
                                    std::atomic<qint64>* progress = nullptr);

/// The write address an image sets through its own header: the signed 32-bit little-endian value
/// at byte 308 when bytes 304 to 307 hold the marker; nothing when they do not, or when the image
/// is too short to hold both.
std::optional<qint64> headerWriteAddress(const QByteArray& image);

/// An Intel HEX image is written from the write address, so its lowest address must be that
/// address: the one its header sets, or else `configuredAddress`. When they differ, the problem
/// naming both; empty text when they agree, and for a binary image.
QString hexAddressProblem(const FirmwareFileImage& file, qint64 configuredAddress);
