#pragma once

#include <QByteArray>
#include <QString>

/// What an update takes from the configuration store.
struct FirmwareWriteSettings {
    QByteArray image;             ///< firmwareData
    qint64 packetLength = 64;     ///< sendPacketLength: frame length of every command
    qint64 replyLength = 64;      ///< receivePacketLength: bytes that make one reply
    qint64 blockSize = 5120;      ///< sRamSize
    qint64 writeAddress = 0x0800; ///< firmwareWriteAddress

    /// The configuration store's values as they are now.
    static FirmwareWriteSettings fromConfig();
};

namespace FirmwareLimits {
/// A frame counts its payload in one byte.
inline constexpr qint64 maxChunk = 255;
/// Larger blocks are no real block size; zero-filling to one could exhaust memory.
inline constexpr qint64 maxBlockSize = qint64(64) * 1024 * 1024;
/// The largest image this program writes (the same limit as for a chosen file).
inline constexpr qint64 maxImageSize = qint64(64) * 1024 * 1024;
/// The write address command carries four bytes.
inline constexpr qint64 minPacketLengthForAddress = 6;
} // namespace FirmwareLimits

/// Why the image write (its chunks and program commands) cannot run with these values, as a
/// clause for a sentence ("the image is empty"); empty text when it can. Checks the image's size
/// (64 MiB, filled up to whole blocks), the chunk size (packetLength - 2, 1 to 255 bytes), the
/// block size (1 byte to 64 MiB) and that the image fills whole blocks, which it does unless the
/// block size changed after it was loaded.
QString imageWriteProblem(const QByteArray& image, qint64 packetLength, qint64 blockSize);

/// Everything a whole update needs, checked before the device is touched: imageWriteProblem(),
/// a frame that can carry the write address, replies of at least one byte, and an image that ends
/// within the 32-bit address space from the write address. Empty text when nothing is wrong.
QString firmwareUpdateProblem(const FirmwareWriteSettings& settings);
