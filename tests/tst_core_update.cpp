// What every way of running an update shares, without a device: the checks made before a device
// is touched, and the matching of a device back from its bootloader to the device it came from.

#include "common/firmware_write_check.h"
#include "store/bootloader_return.h"

#include <QTest>

#include <memory>

namespace {

// One mebibyte, 1048576 bytes; the rows build their 64 MiB limits from it, so 64 * mib is
// 67108864.
constexpr qint64 mib = qint64(1) << 20;

/// A listed device: path, product and serial number as an enumeration gives them.
DeviceModel listed(const char* path, bool inBootloader, const QString& serial,
                   quint16 productId = 0x005C) {
    // Each call makes its own entry, so no two listed devices share state. Only the product string
    // follows inBootloader, so that string is all that separates a bootloader record from an
    // application one here. Vendor ID and usage page are the same for every device, and so is the
    // product ID unless one is passed.
    auto entry = std::make_shared<HidEntry>();
    entry->path = path;
    entry->vendor_id = 0x2B73;
    entry->product_id = productId;
    entry->usage_page = 0xFFC0;
    entry->product_string =
        inBootloader ? QStringLiteral("DORV Bootloader") : QStringLiteral("DORV");
    entry->serial_number = serial;
    return DeviceModel(entry);
}

} // namespace

// Table-driven checks of firmwareUpdateProblem, of BootloaderReturnMatcher for one source, and of
// assignBootloaderReturns for several sources at once; none of them opens a device.
class TstCoreUpdate : public QObject {
    Q_OBJECT

private slots:
    void checksBeforeTheDeviceIsTouched_data();
    void checksBeforeTheDeviceIsTouched();
    void deviceBackFromItsBootloader_data();
    void deviceBackFromItsBootloader();
    void severalDevicesBackAtOnce_data();
    void severalDevicesBackAtOnce();
};

// Each row is a full set of write settings and the exact message firmwareUpdateProblem must
// return, so the wording is checked too. Image sizes are multiples of the block size unless the
// row is about that. 64 MiB + 4096 is 67112960 = 13108 × 5120 and is accepted. 64 MiB + 5120 =
// 67113984 is refused, with that number in the message.
void TstCoreUpdate::checksBeforeTheDeviceIsTouched_data() {
    QTest::addColumn<qint64>("imageSize");
    QTest::addColumn<qint64>("packetLength");
    QTest::addColumn<qint64>("replyLength");
    QTest::addColumn<qint64>("blockSize");
    QTest::addColumn<qint64>("address");
    QTest::addColumn<QString>("problem"); // empty: the update may start

    QTest::addRow("defaults") << qint64(10240) << qint64(64) << qint64(64) << qint64(5120)
                              << qint64(0x0800) << "";
    QTest::addRow("empty image") << qint64(0) << qint64(64) << qint64(64) << qint64(5120)
                                 << qint64(0x0800) << "the image is empty";
    QTest::addRow("image of 64 MiB, filled to whole blocks")
        << 64 * mib + 4096 << qint64(64) << qint64(64) << qint64(5120) << qint64(0) << "";
    QTest::addRow("image over 64 MiB")
        << 64 * mib + 5120 << qint64(64) << qint64(64) << qint64(5120) << qint64(0)
        << "the image of 67113984 bytes is larger than 64 MiB";
    // Report lengths trace the chunk size as the length minus two. 2 leaves 0 bytes, 257 leaves
    // 255 and is accepted, and 258 leaves 256 and is refused. Six bytes is the least that carries
    // the 4-byte write address; five is refused.
    QTest::addRow("frame of its header only")
        << qint64(5120) << qint64(2) << qint64(64) << qint64(5120) << qint64(0x0800)
        << "a report length of 2 bytes leaves no room for image data";
    QTest::addRow("negative report length")
        << qint64(5120) << qint64(-4) << qint64(64) << qint64(5120) << qint64(0x0800)
        << "a report length of -4 bytes leaves no room for image data";
    QTest::addRow("chunk of 255 bytes: the most a frame counts")
        << qint64(5100) << qint64(257) << qint64(64) << qint64(5100) << qint64(0x0800) << "";
    QTest::addRow("chunk of 256 bytes")
        << qint64(5120) << qint64(258) << qint64(64) << qint64(5120) << qint64(0x0800)
        << "a report length of 258 bytes makes chunks longer than the 255 bytes a frame can count";
    QTest::addRow("no room for the write address")
        << qint64(5120) << qint64(5) << qint64(64) << qint64(5120) << qint64(0x0800)
        << "a report length of 5 bytes cannot carry the 4-byte write address";
    QTest::addRow("room for the write address")
        << qint64(5120) << qint64(6) << qint64(64) << qint64(5120) << qint64(0x0800) << "";
    // A block of 0 is refused outright. A block as large as 64 MiB is accepted when the image is
    // that size, and 2^31 = 2147483648 is refused.
    QTest::addRow("zero block size") << qint64(5120) << qint64(64) << qint64(64) << qint64(0)
                                     << qint64(0x0800) << "a block size of 0 bytes is not possible";
    QTest::addRow("block of 64 MiB on an image of that size")
        << 64 * mib << qint64(64) << qint64(64) << 64 * mib << qint64(0) << "";
    QTest::addRow("block over 64 MiB")
        << qint64(5120) << qint64(64) << qint64(64) << (qint64(1) << 31) << qint64(0x0800)
        << "a block size of 2147483648 bytes is larger than 64 MiB";
    // 100 is not a multiple of 1048576, so an image loaded under one block size fails once the
    // block size is raised later.
    QTest::addRow("block size changed after the image was loaded")
        << qint64(100) << qint64(64) << qint64(64) << mib << qint64(0x0800)
        << "the image of 100 bytes does not fill whole blocks of 1048576 bytes (the block size "
           "was changed after the image was loaded)";
    // A one-byte reply is enough; only a reply length of 0 is refused.
    QTest::addRow("one-byte replies")
        << qint64(5120) << qint64(64) << qint64(1) << qint64(5120) << qint64(0x0800) << "";
    QTest::addRow("no reply length")
        << qint64(5120) << qint64(64) << qint64(0) << qint64(5120) << qint64(0x0800)
        << "a reply length of 0 bytes cannot carry an answer";
    // These rows bracket the 32-bit space. From 2^32 − 5120 = 0xFFFFEC00 the 5120-byte image ends
    // exactly at 2^32 and is accepted. One byte higher, at 0xFFFFEC01, it runs one byte past and
    // is refused, and so is a negative address.
    QTest::addRow("image ends at the top of the address space")
        << qint64(5120) << qint64(64) << qint64(64) << qint64(5120) << (qint64(1) << 32) - 5120
        << "";
    QTest::addRow("image one byte beyond it")
        << qint64(5120) << qint64(64) << qint64(64) << qint64(5120) << (qint64(1) << 32) - 5119
        << "the image of 5120 bytes does not fit into the device's 32-bit address space from the "
           "write address 0xFFFFEC01";
    QTest::addRow("negative address")
        << qint64(5120) << qint64(64) << qint64(64) << qint64(5120) << qint64(-1)
        << "the image of 5120 bytes does not fit into the device's 32-bit address space from the "
           "write address 0x00-1";
}

// Builds the settings from the row and compares the returned text as a whole; an accepted row must
// get an empty QString back.
void TstCoreUpdate::checksBeforeTheDeviceIsTouched() {
    QFETCH(qint64, imageSize);
    QFETCH(qint64, packetLength);
    QFETCH(qint64, replyLength);
    QFETCH(qint64, blockSize);
    QFETCH(qint64, address);
    QFETCH(QString, problem);

    FirmwareWriteSettings settings;
    // The image content does not matter, only its length; the largest rows allocate just over 64
    // MiB.
    settings.image = QByteArray(qsizetype(imageSize), '\x5A');
    settings.packetLength = packetLength;
    settings.replyLength = replyLength;
    settings.blockSize = blockSize;
    settings.writeAddress = address;
    QCOMPARE(firmwareUpdateProblem(settings), problem);
}

// One source and one candidate per row: whether the candidate counts as the source back from its
// bootloader. That depends on the serial numbers, the mode, and whether the candidate was listed
// when the matcher was made.
void TstCoreUpdate::deviceBackFromItsBootloader_data() {
    QTest::addColumn<QString>("sourceSerial");
    QTest::addColumn<bool>("candidateInBootloader");
    QTest::addColumn<QString>("candidateSerial");
    QTest::addColumn<bool>("listedBefore");
    QTest::addColumn<bool>("matches");

    // Serials decide only when both sides have one: equal serials match and different ones do not.
    // A missing serial on either side lets any new bootloader device match. A device listed before
    // the request, or one not in its bootloader, does not match.
    QTest::addRow("new bootloader device, same serial") << "S1" << true << "S1" << false << true;
    QTest::addRow("new bootloader device, another serial")
        << "S1" << true << "S2" << false << false;
    QTest::addRow("the bootloader does not tell its serial") << "S1" << true << "" << false << true;
    QTest::addRow("source without serial: any new bootloader device")
        << "" << true << "S2" << false << true;
    QTest::addRow("already there before the request") << "S1" << true << "S1" << true << false;
    QTest::addRow("a device in its application") << "S1" << false << "S1" << false << false;
}

void TstCoreUpdate::deviceBackFromItsBootloader() {
    QFETCH(QString, sourceSerial);
    QFETCH(bool, candidateInBootloader);
    QFETCH(QString, candidateSerial);
    QFETCH(bool, listedBefore);
    QFETCH(bool, matches);

    // The snapshot always holds the source itself and an unrelated bootloader device at another
    // path, so the candidate is never judged against an empty list.
    const DeviceModel source = listed("/dev/hidraw0", false, sourceSerial);
    const DeviceModel candidate = listed("/dev/hidraw5", candidateInBootloader, candidateSerial);
    QList<DeviceModel> present{source, listed("/dev/hidraw2", true, QStringLiteral("S9"))};
    // Appending the candidate before the matcher is made puts it into the snapshot the matcher is
    // given, which is what makes it already there.
    if (listedBefore) {
        present.append(candidate);
    }
    const BootloaderReturnMatcher matcher(source, present);
    QCOMPARE(matcher.matches(candidate), matches);
    // only the identity counts for "already there": the same path as another product is new
    if (listedBefore) {
        // Same path and serial but product ID 0x005D. Only the already-there row gets here, and
        // there the expected result is true: the changed product ID makes the record a new device
        // despite the shared path.
        const DeviceModel otherProduct =
            listed("/dev/hidraw5", candidateInBootloader, candidateSerial, 0x005D);
        QCOMPARE(matcher.matches(otherProduct), candidateInBootloader);
    }
}

// For each source, the index into the returned devices that assignBootloaderReturns gives it, or
// -1 for none. Sources A, B with returns B, A give {1, 0}. With sources '', A and returns A, ''
// the serial-less first source takes index 1, leaving the serial match at index 0 to A, although
// any new device would match that first source.
void TstCoreUpdate::severalDevicesBackAtOnce_data() {
    QTest::addColumn<QStringList>("sources");    // serial numbers, empty for none
    QTest::addColumn<QStringList>("candidates"); // serials of new bootloader devices, in order
    QTest::addColumn<QList<qsizetype>>("assigned");

    QTest::addRow("serials pair them whatever the order")
        << QStringList{"A", "B"} << QStringList{"B", "A"} << QList<qsizetype>{1, 0};
    QTest::addRow("one of them has not come back")
        << QStringList{"A", "B"} << QStringList{"B"} << QList<qsizetype>{-1, 0};
    QTest::addRow("no serials anywhere: in list order")
        << QStringList{"", ""} << QStringList{"", ""} << QList<qsizetype>{0, 1};
    QTest::addRow("a serial match is not taken by a source without one")
        << QStringList{"", "A"} << QStringList{"A", ""} << QList<qsizetype>{1, 0};
    QTest::addRow("a stranger's device is nobody's")
        << QStringList{"A"} << QStringList{"X"} << QList<qsizetype>{-1};
    QTest::addRow("a bootloader without serial goes to a source with one")
        << QStringList{"A"} << QStringList{""} << QList<qsizetype>{0};
}

// Sources are application devices at hidraw-a0, hidraw-a1 and so on. Every matcher gets the same
// snapshot of all of them, so each source is also already listed for the others.
void TstCoreUpdate::severalDevicesBackAtOnce() {
    QFETCH(QStringList, sources);
    QFETCH(QStringList, candidates);
    QFETCH(QList<qsizetype>, assigned);

    QList<DeviceModel> present;
    for (qsizetype i = 0; i < sources.size(); ++i) {
        present.append(listed(QByteArray("/dev/hidraw-a" + QByteArray::number(i)).constData(),
                              false, sources.at(i)));
    }
    QList<BootloaderReturnMatcher> matchers;
    for (const DeviceModel& source : std::as_const(present)) {
        matchers.append(BootloaderReturnMatcher(source, present));
    }
    QList<DeviceModel> back;
    // Returned devices are bootloader records at hidraw-b paths that are not in the snapshot, so
    // each is new to every matcher; their order is the index space of the expected list.
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        back.append(listed(QByteArray("/dev/hidraw-b" + QByteArray::number(i)).constData(), true,
                           candidates.at(i)));
    }
    QCOMPARE(assignBootloaderReturns(matchers, back), assigned);
}

QTEST_GUILESS_MAIN(TstCoreUpdate)
#include "tst_core_update.moc"
