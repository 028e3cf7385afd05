// The firmware image as it comes from a file: the version reader, the header marker, the
// store's preparation (marker, write address, zero fill to whole blocks, version text) and the
// checks before a write, on arbitrary bytes with an arbitrary block size.
//
// Input: 8 bytes of block size (little-endian, any value), 2 bytes of report length, then the
// image.

#include "common/bin_version_reader.h"
#include "common/firmware_write_check.h"
#include "common/hid_communication_protocol.h"
#include "store/config_notifiter.h"

#include "fuzz_support.h"

#include <QCoreApplication>
#include <QtEndian>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    startFuzzedProgram(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 10) {
        return 0;
    }
    const qint64 blockSize = qFromLittleEndian<qint64>(data);
    const qint64 packetLength = qFromLittleEndian<quint16>(data + 8);
    const QByteArray image(reinterpret_cast<const char*>(data + 10), qsizetype(size - 10));

    // the readers stay inside the image whatever its offsets say
    const QString version = BinVersionReader::getBinVersion(image);
    const QString build = BinVersionReader::getBinBuildNum(image);
    if (version.size() > 4 || build.size() > 8) {
        std::abort();
    }
    BinVersionReader::hasHeaderMarker(image);

    ConfigNotifier* store = ConfigNotifier::instance();
    store->sRamSize = blockSize;
    store->sendPacketLength = packetLength;
    store->firmwareData = image;
    store->initData();
    const QByteArray& prepared = store->firmwareData;
    // the image as read comes first, only zeros follow it, and a usable block size is filled to
    if (prepared.left(image.size()) != image ||
        prepared.mid(image.size()).count('\0') != prepared.size() - image.size()) {
        std::abort();
    }
    const bool fillable = blockSize > 0 && blockSize <= FirmwareLimits::maxBlockSize;
    if (fillable && prepared.size() % blockSize != 0) {
        std::abort();
    }
    if (prepared.size() - image.size() >= (fillable ? blockSize : 1)) {
        std::abort();
    }

    FirmwareWriteSettings settings = FirmwareWriteSettings::fromConfig();
    const QString problem = firmwareUpdateProblem(settings);
    // what the checks let through is what a write can carry: chunks of 1 to 255 bytes, whole
    // blocks of at most 64 MiB
    if (problem.isEmpty() && (packetLength < 6 || packetLength > 257 || !fillable ||
                              prepared.isEmpty() || prepared.size() % blockSize != 0)) {
        std::abort();
    }
    // every chunk of such an image fits a frame with its length in byte 1
    if (problem.isEmpty()) {
        const QByteArray chunk = prepared.left(packetLength - 2);
        const QByteArray frame =
            HidCommunicationProtocol::buildFrame(CmdType::usbHidBlTrans, chunk, packetLength);
        if (frame.size() != packetLength || quint8(frame.at(1)) != chunk.size()) {
            std::abort();
        }
    }
    return 0;
}
