/*
 * Validates firmware write settings before any device is touched, returning a clause for the first
 * problem found or empty text. fromConfig takes a snapshot of the configuration store;
 * imageWriteProblem checks what the block loop needs, and firmwareUpdateProblem adds checks for
 * the address command, the replies and the address range on top of it. The checks run in a fixed
 * order, so only the first failing one is reported.
 */
#include "common/firmware_write_check.h"

#include "common/int_extensions.h"
#include "store/config_notifiter.h"

namespace {

// Wording for counts in messages: 1 gives "1 byte", anything else, including 0 and negatives,
// gives "N bytes".
QString bytes(qint64 count) {
    return count == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(count);
}

} // namespace

FirmwareWriteSettings FirmwareWriteSettings::fromConfig() {
    const ConfigNotifier* config = ConfigNotifier::instance();
    FirmwareWriteSettings settings;
    settings.image = config->firmwareData;
    settings.packetLength = config->sendPacketLength;
    settings.replyLength = config->receivePacketLength;
    settings.blockSize = config->sRamSize;
    settings.writeAddress = config->firmwareWriteAddress;
    return settings;
}

QString imageWriteProblem(const QByteArray& image, qint64 packetLength, qint64 blockSize) {
    using namespace FirmwareLimits;
    const qint64 length = image.size();
    if (length == 0) {
        return QStringLiteral("the image is empty");
    }
    // written as a difference: packetLength may be anywhere in the 64-bit range
    if (packetLength < 3) {
        // Two bytes of each frame go to the command code and the length byte, so a length of 2 or
        // less leaves no room for a chunk.
        return QStringLiteral("a report length of %1 leaves no room for image data")
            .arg(bytes(packetLength));
    }
    if (packetLength - 2 > maxChunk) {
        return QStringLiteral("a report length of %1 makes chunks longer than the 255 bytes a "
                              "frame can count")
            .arg(bytes(packetLength));
    }
    if (blockSize < 1) {
        return QStringLiteral("a block size of %1 is not possible").arg(bytes(blockSize));
    }
    if (blockSize > maxBlockSize) {
        return QStringLiteral("a block size of %1 is larger than 64 MiB").arg(bytes(blockSize));
    }
    // The limit is on the image as read; the zero fill to whole blocks may take it past.
    const qint64 filledLimit = (maxImageSize + blockSize - 1) / blockSize * blockSize;
    // With a 5120-byte block the limit rounds up to 13108 blocks, 67112960 bytes, so a 64 MiB
    // image filled to whole blocks still passes.
    if (length > filledLimit) {
        return QStringLiteral("the image of %1 is larger than 64 MiB").arg(bytes(length));
    }
    // E.g. 10240 bytes with blocks of 4096 leaves 2048 over and is refused, not padded.
    if (length % blockSize != 0) {
        return QStringLiteral("the image of %1 does not fill whole blocks of %2 (the block size "
                              "was changed after the image was loaded)")
            .arg(bytes(length), bytes(blockSize));
    }
    return {};
}

QString firmwareUpdateProblem(const FirmwareWriteSettings& settings) {
    using namespace FirmwareLimits;
    if (QString problem =
            imageWriteProblem(settings.image, settings.packetLength, settings.blockSize);
        !problem.isEmpty()) {
        return problem;
    }
    // Six bytes: the code, the length byte and the four address bytes; lengths 3 to 5 pass
    // imageWriteProblem yet fail here.
    if (settings.packetLength < minPacketLengthForAddress) {
        return QStringLiteral("a report length of %1 cannot carry the 4-byte write address")
            .arg(bytes(settings.packetLength));
    }
    if (settings.replyLength < 1) {
        return QStringLiteral("a reply length of %1 cannot carry an answer")
            .arg(bytes(settings.replyLength));
    }
    constexpr qint64 addressSpace = qint64(1) << 32;
    // both are bounded here (the image by 64 MiB), so the sum cannot overflow once the address is
    if (settings.writeAddress < 0 || settings.writeAddress >= addressSpace ||
        settings.writeAddress + settings.image.size() > addressSpace) {
        // An image may end exactly at 2^32; one of 8192 bytes from 0xFFFFF000 would end 4096 bytes
        // past it and is refused.
        return QStringLiteral("the image of %1 does not fit into the device's 32-bit address "
                              "space from the write address %2")
            .arg(bytes(settings.image.size()), toHexString(settings.writeAddress));
    }
    return {};
}
