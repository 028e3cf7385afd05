/*
 * Qt Test cases for the ConfigNotifier singleton. They cover how number text is parsed, the text
 * form of each ConfigType, the zero fill of firmware images to whole blocks, the write address and
 * version read from an image's header, and how firmware files (binary or Intel HEX) are loaded
 * asynchronously with size, kind, time-out and staleness checks. Every test uses the one shared
 * store. The first slot sees it fresh, and cleanup puts the defaults back after each test so no
 * state leaks between them. Images come from the core_images helpers and are often written to
 * temporary directories. Results are observed through the changed signal, the store's fields and
 * the log notifier.
 */
#include "common/timing.h"
#include "store/config_notifiter.h"
#include "store/logs_notifiter.h"
#include "support/core_images.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace core_images;

namespace {

// Writes the bytes to a file of that name inside dir and returns its full path. It returns an
// empty string if the file cannot be opened or the write comes up short, so callers check isEmpty.
// Empty bytes still give a path, because writing 0 bytes returns 0, which equals the size.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

/// The sample image that tools/make_sample_firmware.py writes with its defaults.
constexpr qsizetype sampleImageSize = 40000;
// Expected firmwareVersion once the sample image is loaded: version and build joined by a colon,
// the form every version check here uses.
const QString sampleVersion = QStringLiteral("0.00:SAMPLE00");
// Write address the sample image's header marker is expected to set, replacing any value typed
// earlier.
constexpr qint64 sampleWriteAddress = 0x0800;

} // namespace

// QTest runs the private slots in declaration order. Each *_data slot supplies the rows for the
// slot of the same name without the suffix.
class TstCoreConfig : public QObject {
    Q_OBJECT

private slots:
    // Must stay first: it makes the store.
    void firstUseGivesDefaultsThenBuiltInImage();

    // QTest calls this after every test function and after every data row.
    void cleanup();

    void numberSyntax_data();
    void numberSyntax();
    void textForms_data();
    void textForms();
    void failedUpdates_data();
    void failedUpdates();

    void zeroFill_data();
    void zeroFill();
    void marker_data();
    void marker();
    void versionText_data();
    void versionText();

    void chosenFileChangesPathAndImageTogether();
    void emptyFileIsProcessed();
    void unusableFileChangesNothing_data();
    void unusableFileChangesNothing();
    void fileAtTheSizeLimitIsTaken();
    void onlyLatestChoiceIsApplied();
    void readThatNeverEndsIsGivenUp();
    void slowReadThatKeepsGoingIsTaken();
    void intelHexFiles_data();
    void intelHexFiles();
};

// Checks the store before the event loop has turned once, then waits for the built-in image to
// arrive through the event loop.
void TstCoreConfig::firstUseGivesDefaultsThenBuiltInImage() {
    // The test relies on this call being the first use of the instance in the process, so every
    // value is still a default.
    ConfigNotifier* store = ConfigNotifier::instance();
    QSignalSpy changed(store, &ConfigNotifier::changed);

    // No event has been processed yet, so the built-in image cannot have arrived.
    const QList<std::pair<ConfigType, QString>> fresh{
        {ConfigType::vendorId, "0x2B73"},
        {ConfigType::productId, "0x005C,0x005D,0x005E,0x005F"},
        {ConfigType::usagePages, "0xFFC0"},
        {ConfigType::sendPacketLength, "64"},
        {ConfigType::receivePacketLength, "64"},
        {ConfigType::firmwareWriteAddress, "0x0800"},
        {ConfigType::firmwareFilePath, ""},
        {ConfigType::firmwareVersion, "9.9"},
        {ConfigType::isFilter, "T"},
        {ConfigType::isAutoUpdate, "T"},
        {ConfigType::sRamSize, "5120"},
    };
    // Each item's text form must match the default text exactly, including the empty file path.
    for (const auto& [item, text] : fresh)
        QCOMPARE(store->getValueString(item), text);
    QVERIFY(store->firmwareData.isEmpty());
    // receiveTimeout has no ConfigType item, so it is read directly from the field.
    QCOMPARE(store->receiveTimeout, 5000);

    // A value typed while the image loads: the image's header marker overrides it.
    store->firmwareWriteAddress = 0x1234;

    // QTRY_COMPARE spins the event loop until exactly one changed emission, the built-in image
    // being applied, has been seen or its time-out passes.
    QTRY_COMPARE(changed.count(), 1);
    QFile resource(QStringLiteral(":/assets/data/MAINDATA"));
    QVERIFY(resource.open(QIODevice::ReadOnly));
    const QByteArray builtIn = resource.readAll();
    // Rounds the resource size up to whole 5120-byte blocks, the default block size. For 40000
    // bytes: (40000 + 5119) / 5120 = 8 blocks, which is 40960 bytes.
    QCOMPARE(store->firmwareData.size(), (builtIn.size() + 5119) / 5120 * 5120);
    QCOMPARE(store->firmwareData.left(builtIn.size()), builtIn);
    // Every byte after the resource's own bytes must be a zero from the fill.
    QVERIFY(store->firmwareData.mid(builtIn.size()).count('\0') ==
            store->firmwareData.size() - builtIn.size());

    // The version and address checks only hold for the sample image, so a build with any other
    // image skips them rather than failing.
    if (builtIn.size() != sampleImageSize)
        QSKIP("built with another firmware image than the repository's sample");
    QCOMPARE(store->firmwareVersion, sampleVersion);
    QCOMPARE(store->firmwareWriteAddress, sampleWriteAddress);
}

// Puts every field back to the values the first test checks as defaults, so each test starts from
// the same known store.
void TstCoreConfig::cleanup() {
    ConfigNotifier* store = ConfigNotifier::instance();
    store->vendorId = {0x2B73};
    store->productId = {0x005C, 0x005D, 0x005E, 0x005F};
    store->usagePages = {0xFFC0};
    store->sendPacketLength = 64;
    store->receivePacketLength = 64;
    store->sRamSize = 5120;
    store->firmwareWriteAddress = 0x0800;
    store->firmwareFilePath.clear();
    store->firmwareVersion = QStringLiteral("9.9");
    // Cleared so that tests which never set an image start with an empty one.
    store->firmwareData.clear();
    store->isFilter = true;
    store->isAutoUpdate = true;
}

// Rows list text accepted by parseNumber: optional whitespace around it, one sign, a 0x or 0X
// prefix for hex and decimal otherwise, across the full qint64 range. Every other row must give no
// value, and its value column is then ignored.
void TstCoreConfig::numberSyntax_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("value");

    constexpr qint64 max = std::numeric_limits<qint64>::max();
    constexpr qint64 min = std::numeric_limits<qint64>::min();

    QTest::addRow("decimal") << "64" << true << qint64(64);
    QTest::addRow("spaces around") << " 64 " << true << qint64(64);
    QTest::addRow("tabs and newlines around") << "\t64\n" << true << qint64(64);
    QTest::addRow("hex lower prefix") << "0x40" << true << qint64(64);
    QTest::addRow("hex upper prefix") << "0X40" << true << qint64(64);
    QTest::addRow("hex digits in either case") << "0xfF" << true << qint64(255);
    QTest::addRow("leading zeros") << "007" << true << qint64(7);
    QTest::addRow("plus") << "+64" << true << qint64(64);
    QTest::addRow("minus") << "-64" << true << qint64(-64);
    QTest::addRow("negative hex") << "-0x10" << true << qint64(-16);
    QTest::addRow("signed hex with spaces") << " +0x10 " << true << qint64(16);
    QTest::addRow("largest") << "9223372036854775807" << true << max;
    // The magnitude 9223372036854775808 is one above the qint64 maximum, so only the negative sign
    // keeps this in range.
    QTest::addRow("smallest") << "-9223372036854775808" << true << min;
    QTest::addRow("largest hex") << "0x7FFFFFFFFFFFFFFF" << true << max;
    QTest::addRow("smallest hex") << "-0x8000000000000000" << true << min;

    QTest::addRow("empty") << "" << false << qint64(0);
    QTest::addRow("only spaces") << "   " << false << qint64(0);
    QTest::addRow("prefix without digits") << "0x" << false << qint64(0);
    QTest::addRow("sign without digits") << "+" << false << qint64(0);
    QTest::addRow("two signs") << "+-1" << false << qint64(0);
    QTest::addRow("space inside") << "1 2" << false << qint64(0);
    QTest::addRow("space after sign") << "- 1" << false << qint64(0);
    QTest::addRow("space after prefix") << "0x 10" << false << qint64(0);
    QTest::addRow("sign after prefix") << "0x-1" << false << qint64(0);
    QTest::addRow("trailing letter") << "12a" << false << qint64(0);
    // Hex digits are only accepted after the prefix, so "ff" is not read as 255.
    QTest::addRow("hex digits without prefix") << "ff" << false << qint64(0);
    QTest::addRow("letters") << "abc" << false << qint64(0);
    QTest::addRow("fraction") << "1.5" << false << qint64(0);
    QTest::addRow("exponent") << "1e3" << false << qint64(0);
    QTest::addRow("binary prefix") << "0b101" << false << qint64(0);
    QTest::addRow("non-ASCII digits") << QStringLiteral("\u0661\u0662") << false << qint64(0);
    QTest::addRow("one past the largest") << "9223372036854775808" << false << qint64(0);
    QTest::addRow("one below the smallest") << "-9223372036854775809" << false << qint64(0);
    QTest::addRow("hex past the largest") << "0x8000000000000000" << false << qint64(0);
    // All 64 bits set does not wrap around to -1: hex is range-checked against the signed maximum
    // like decimal.
    QTest::addRow("all 64 bits set") << "0xFFFFFFFFFFFFFFFF" << false << qint64(0);
    QTest::addRow("far too long") << "123456789012345678901234567890" << false << qint64(0);
}

void TstCoreConfig::numberSyntax() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(qint64, value);

    // parseNumber is static and returns an empty optional for any rejected text.
    const std::optional<qint64> parsed = ConfigNotifier::parseNumber(text);
    QCOMPARE(parsed.has_value(), valid);
    if (valid)
        QCOMPARE(*parsed, value);
}

// Each row gives the item, an optional earlier text, the text to set and the expected
// getValueString output. The rows show the output forms: 0x ids with at least four uppercase hex
// digits, commas between vendor and product ids, comma and space between usage pages, decimal
// lengths and block size, a 0x write address, and booleans that are true only for exactly "T".
void TstCoreConfig::textForms_data() {
    QTest::addColumn<ConfigType>("item");
    QTest::addColumn<QString>("before"); // set first when not empty, to make the change visible
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    QTest::addRow("vendor ids joined without space") << ConfigType::vendorId << ""
                                                     << "0x2B73,4660"
                                                     << "0x2B73,0x1234";
    QTest::addRow("five-digit id not cut") << ConfigType::vendorId << ""
                                           << "0x12345"
                                           << "0x12345";
    QTest::addRow("product ids, space ignored") << ConfigType::productId << ""
                                                << "0x10, 32"
                                                << "0x0010,0x0020";
    QTest::addRow("usage pages joined with comma and space") << ConfigType::usagePages << ""
                                                             << "0xFFC0,1"
                                                             << "0xFFC0, 0x0001";
    // 0x40 is parsed as 64 and shown in decimal, so the text shown can differ from the text
    // entered.
    QTest::addRow("send length hex in, decimal out") << ConfigType::sendPacketLength << ""
                                                     << "0x40"
                                                     << "64";
    QTest::addRow("receive length") << ConfigType::receivePacketLength << ""
                                    << " 32 "
                                    << "32";
    QTest::addRow("block size") << ConfigType::sRamSize << ""
                                << "0X800"
                                << "2048";
    // The block size has no range check on entry. zeroFill shows that a negative value then leaves
    // the image unfilled.
    QTest::addRow("negative block size accepted") << ConfigType::sRamSize << ""
                                                  << "-1"
                                                  << "-1";
    QTest::addRow("write address decimal in, hex out") << ConfigType::firmwareWriteAddress << ""
                                                       << "4096"
                                                       << "0x1000";
    QTest::addRow("negative write address") << ConfigType::firmwareWriteAddress << ""
                                            << "-5"
                                            << "0x00-5";
    // Version text is kept byte for byte, including its leading and trailing spaces.
    QTest::addRow("version stored unchanged") << ConfigType::firmwareVersion << ""
                                              << " 2.0:B x "
                                              << " 2.0:B x ";
    QTest::addRow("filter off by lower-case t") << ConfigType::isFilter << ""
                                                << "t"
                                                << "F";
    QTest::addRow("filter on by T") << ConfigType::isFilter << "F"
                                    << "T"
                                    << "T";
    QTest::addRow("filter: T with a space is not T") << ConfigType::isFilter << ""
                                                     << "T "
                                                     << "F";
    QTest::addRow("auto update off by empty text") << ConfigType::isAutoUpdate << ""
                                                   << ""
                                                   << "F";
    QTest::addRow("auto update on by T") << ConfigType::isAutoUpdate << "F"
                                         << "T"
                                         << "T";
    QTest::addRow("auto update: TRUE is not T") << ConfigType::isAutoUpdate << ""
                                                << "TRUE"
                                                << "F";
}

// Checks that one successful update returns true, emits changed exactly once and gives the
// expected text form.
void TstCoreConfig::textForms() {
    QFETCH(ConfigType, item);
    QFETCH(QString, before);
    QFETCH(QString, text);
    QFETCH(QString, shown);

    ConfigNotifier* store = ConfigNotifier::instance();
    // An empty before means there is no earlier step, so no row can use the empty string as its
    // earlier text.
    if (!before.isEmpty())
        QVERIFY(store->updateValue(item, before));
    // The spy is made after the earlier step, so it counts only the update under test.
    QSignalSpy changed(store, &ConfigNotifier::changed);

    QVERIFY(store->updateValue(item, text));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(store->getValueString(item), shown);
}

// The store starts each row from the cleanup defaults, e.g. vendor id 0x2B73 and block size 5120,
// and shown is the text expected after the failed update.
void TstCoreConfig::failedUpdates_data() {
    QTest::addColumn<ConfigType>("item");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    // A list is replaced before its pieces are read: it keeps those before the bad one.
    QTest::addRow("vendor id with trailing comma") << ConfigType::vendorId << "0x2B73,"
                                                   << "0x2B73";
    // Empty text yields no pieces, yet the update still fails, leaving the list empty.
    QTest::addRow("empty vendor ids") << ConfigType::vendorId << ""
                                      << "";
    QTest::addRow("bad piece in the middle") << ConfigType::productId << "1,x,3"
                                             << "0x0001";
    // The first piece is blank after trimming, so the update fails before anything is added and
    // the list stays empty.
    QTest::addRow("bad first piece") << ConfigType::usagePages << " ,0xFFC0"
                                     << "";
    // A single number keeps its previous value.
    QTest::addRow("block size abc") << ConfigType::sRamSize << "abc"
                                    << "5120";
    QTest::addRow("empty send length") << ConfigType::sendPacketLength << ""
                                       << "64";
    // Too large for qint64, so it is rejected like parseNumber's overlong rows and 64 stays.
    QTest::addRow("receive length overflow")
        << ConfigType::receivePacketLength << "99999999999999999999"
        << "64";
    QTest::addRow("write address bare prefix") << ConfigType::firmwareWriteAddress << "0x"
                                               << "0x0800";
}

// A failed update returns false and emits nothing, even when it has already partly replaced a
// list.
void TstCoreConfig::failedUpdates() {
    QFETCH(ConfigType, item);
    QFETCH(QString, text);
    QFETCH(QString, shown);

    ConfigNotifier* store = ConfigNotifier::instance();
    QSignalSpy changed(store, &ConfigNotifier::changed);

    QVERIFY(!store->updateValue(item, text));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(store->getValueString(item), shown);
}

// Columns: image length, block size, and the expected length after initData.
void TstCoreConfig::zeroFill_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<qint64>("blockSize");
    QTest::addColumn<int>("filledSize");

    // 10000 / 5120 needs 2 blocks, so 10240 bytes, of which 240 are zero padding.
    QTest::addRow("10000 bytes fill two blocks") << 10000 << qint64(5120) << 10240;
    QTest::addRow("whole blocks keep their length") << 10240 << qint64(5120) << 10240;
    QTest::addRow("one byte into a block") << 5121 << qint64(5120) << 10240;
    QTest::addRow("one byte fills a block") << 1 << qint64(5120) << 5120;
    // Zero bytes need zero blocks, so nothing is added.
    QTest::addRow("empty image stays empty") << 0 << qint64(5120) << 0;
    QTest::addRow("one-byte blocks") << 10001 << qint64(1) << 10001;
    // 1 << 20 is 1048576, so the 10000-byte image grows to a single block of that size.
    QTest::addRow("large but plausible block") << 10000 << qint64(1 << 20) << (1 << 20);
    // Block sizes the configuration page lets through but that have nothing to round to.
    QTest::addRow("zero block size: unfilled") << 10000 << qint64(0) << 10000;
    QTest::addRow("negative block size: unfilled") << 10000 << qint64(-5120) << 10000;
    // A block one byte over the file size limit is larger than any loadable image, so no rounding
    // is done.
    QTest::addRow("block larger than any image: unfilled")
        << 10000 << ConfigNotifier::maxFirmwareFileSize + 1 << 10000;
}

// initData rounds firmwareData up to whole blocks of sRamSize with zero bytes and emits changed
// exactly once.
void TstCoreConfig::zeroFill() {
    QFETCH(int, size);
    QFETCH(qint64, blockSize);
    QFETCH(int, filledSize);

    ConfigNotifier* store = ConfigNotifier::instance();
    store->sRamSize = blockSize;
    const QByteArray image = filler(size);
    store->firmwareData = image;
    // QByteArray copies share data implicitly. This copy must keep the unpadded bytes after
    // initData grows the store's data.
    const QByteArray taken = store->firmwareData; // as a running update would hold it
    QSignalSpy changed(store, &ConfigNotifier::changed);

    store->initData();

    QCOMPARE(changed.count(), 1);
    QCOMPARE(store->firmwareData.size(), filledSize);
    QCOMPARE(store->firmwareData.left(size), image);
    // Every byte past the original length must be a zero byte.
    QCOMPARE(store->firmwareData.mid(size).count('\0'), filledSize - size);
    QCOMPARE(taken, image);
}

// The header column is written at offset 304 into a filler image of the given size. It holds a
// 4-byte marker followed by a 4-byte signed address, read little-endian: bytes 00 10 00 00 give
// 0x1000.
void TstCoreConfig::marker_data() {
    QTest::addColumn<QByteArray>("header"); // bytes from offset 304 on
    QTest::addColumn<int>("size");
    QTest::addColumn<qint64>("address");

    const QByteArray marker = QByteArray::fromHex("A5A5EDAE");
    // 0x2000 is what the user typed before the image was loaded.
    QTest::addRow("marker sets 0x1000")
        << marker + QByteArray::fromHex("00100000") << 0x400 << qint64(0x1000);
    // FFFFFFFF as a signed 32-bit value is -1, and it stays -1 when widened to qint64.
    QTest::addRow("all ones is -1")
        << marker + QByteArray::fromHex("FFFFFFFF") << 0x400 << qint64(-1);
    // Bytes 00 00 00 80 read little-endian give 0x80000000, the smallest qint32, sign-extended.
    QTest::addRow("read as signed 32-bit") << marker + QByteArray::fromHex("00000080") << 0x400
                                           << qint64(std::numeric_limits<qint32>::min());
    QTest::addRow("wrong marker keeps the typed value")
        << QByteArray::fromHex("A5A5EDAF00100000") << 0x400 << qint64(0x2000);
    // 304 + 4 marker bytes + 4 address bytes = 312, so a header that ends exactly at the image's
    // end is still read.
    QTest::addRow("marker and address end the image")
        << marker + QByteArray::fromHex("00100000") << 312 << qint64(0x1000);
    // At 311 bytes only three address bytes fit, so the marker is ignored and the typed 0x2000
    // stays.
    QTest::addRow("address cut short: no marker")
        << marker + QByteArray::fromHex("001000") << 311 << qint64(0x2000);
    // At 307 bytes only three marker bytes fit at offset 304, so no address is read.
    QTest::addRow("marker cut short") << QByteArray::fromHex("A5A5ED") << 307 << qint64(0x2000);
    QTest::addRow("empty image") << QByteArray() << 0 << qint64(0x2000);
}

void TstCoreConfig::marker() {
    QFETCH(QByteArray, header);
    QFETCH(int, size);
    QFETCH(qint64, address);

    ConfigNotifier* store = ConfigNotifier::instance();
    // Sets the typed address through updateValue so each row can show whether the header replaced
    // it.
    QVERIFY(store->updateValue(ConfigType::firmwareWriteAddress, QStringLiteral("0x2000")));
    QByteArray image = filler(size);
    // An empty header leaves the filler untouched, and a zero-length image has nowhere to put
    // bytes.
    if (!header.isEmpty())
        putBytes(image, 304, header);
    store->firmwareData = image;
    QSignalSpy changed(store, &ConfigNotifier::changed);

    store->initData();

    QCOMPARE(store->firmwareWriteAddress, address);
    // Short images are still filled, given a version text and announced.
    QCOMPARE(changed.count(), 1);
    // Every non-empty size here is at most 0x400 bytes, so one 5120-byte block, while the empty
    // image stays empty.
    QCOMPARE(store->firmwareData.size(), size == 0 ? 0 : 5120);
    // Below 316 bytes no version can be read, so both parts are empty around the colon.
    if (size < 316)
        QCOMPARE(store->firmwareVersion, QStringLiteral(":"));
}

// Each row is an image and its expected firmwareVersion in "version:build" form after initData.
void TstCoreConfig::versionText_data() {
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("version");

    QTest::addRow("version and build number")
        << makeImage(Layout{}, "1.05", "B0000042") << "1.05:B0000042";
    QTest::addRow("with marker and base 0x800")
        << makeImage(Layout{.base = 0x800}, "1.05", "B0000042", true) << "1.05:B0000042";
    {
        // The build number's field runs past the image as read but not past the filled one.
        QByteArray image = makeImage(Layout{}, "1.05", "B0000042");
        // Writes 0x400 - 4 = 0x3FC at offset 0x204. The next line puts "B107" at 0x3FC, whose four
        // characters end exactly at 0x400.
        putU32(image, 0x204, 0x400 - 4);
        putBytes(image, 0x400 - 4, "B107");
        QTest::addRow("read from the zero-filled image") << image << "1.05:B107";
    }
    // 315 bytes, one below the 316 that marker() treats as the shortest length with a version.
    QTest::addRow("too short for a header") << filler(315) << ":";
    {
        QByteArray image = makeImage(Layout{.base = 0x800}, "1.05", "B0000042");
        // Overwrites offset 312, just after the marker and address, with 0x10. That lies below the
        // base 0x800, so the expected version is only the colon.
        putU32(image, 312, 0x10);
        QTest::addRow("table below the base") << image << ":";
    }
}

void TstCoreConfig::versionText() {
    QFETCH(QByteArray, image);
    QFETCH(QString, version);

    ConfigNotifier* store = ConfigNotifier::instance();
    store->firmwareData = image;
    store->initData();
    QCOMPARE(store->firmwareVersion, version);
}

// Choosing a path through updateValue returns true at once and reads the file in the background.
// The path, data, version and address are then applied together with one changed emission.
void TstCoreConfig::chosenFileChangesPathAndImageTogether() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray image =
        makeImage(Layout{.size = 10000, .base = 0x1000}, "1.07", "B0000070", true);
    // Taken byte for byte whatever the extension.
    const QString path = writeFile(dir, QStringLiteral("firmware.txt"), image);
    QVERIFY(!path.isEmpty());

    ConfigNotifier* store = ConfigNotifier::instance();
    store->firmwareData = filler(5120);
    store->firmwareVersion = QStringLiteral("1.00:B0000001");
    QSignalSpy changed(store, &ConfigNotifier::changed);

    QVERIFY(store->updateValue(ConfigType::firmwareFilePath, path));
    // nothing has changed until the file has been read: the path never names an image not in use
    QCOMPARE(changed.count(), 0);
    QCOMPARE(store->getValueString(ConfigType::firmwareFilePath), QString());
    QCOMPARE(store->firmwareData, filler(5120));

    // Spins the event loop until the background read has been applied.
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(store->getValueString(ConfigType::firmwareFilePath), path);
    QCOMPARE(store->firmwareVersion, QStringLiteral("1.07:B0000070"));
    QCOMPARE(store->firmwareWriteAddress, qint64(0x1000));
    QCOMPARE(store->firmwareData.size(), 10240);
    QCOMPARE(store->firmwareData.left(image.size()), image);
}

// A zero-byte file is accepted, unlike the unusable files below: the path is taken, the data is
// emptied and the version is only the colon.
void TstCoreConfig::emptyFileIsProcessed() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = writeFile(dir, QStringLiteral("empty.bin"), QByteArray());
    QVERIFY(!path.isEmpty());

    ConfigNotifier* store = ConfigNotifier::instance();
    store->firmwareData = filler(5120);
    QSignalSpy changed(store, &ConfigNotifier::changed);

    // QCoro::waitFor runs an event loop until the task has finished.
    QCoro::waitFor(store->readFile(path));

    QCOMPARE(changed.count(), 1);
    QCOMPARE(store->firmwareFilePath, path);
    QVERIFY(store->firmwareData.isEmpty());
    QCOMPARE(store->firmwareVersion, QStringLiteral(":"));
}

// kind is one of none, huge, fifo or locked, and why is the reason expected inside the log line.
void TstCoreConfig::unusableFileChangesNothing_data() {
    QTest::addColumn<QString>("name"); // under a fresh directory; absolute paths as they are
    QTest::addColumn<QString>("kind"); // what to make under that name
    QTest::addColumn<QString>("why");

    QTest::addRow("missing file") << "missing.bin"
                                  << "none"
                                  << "it cannot be read (No such file or directory)";
    QTest::addRow("a directory") << "."
                                 << "none"
                                 << "it is a directory";
    // Sparse, so it takes no disk space.
    QTest::addRow("one byte over the size limit") << "huge.bin"
                                                  << "huge"
                                                  << "it is larger than 64 MiB (67108865 bytes)";
#ifdef Q_OS_UNIX
    // nobody ever writes to it: opening it for reading would wait for ever
    QTest::addRow("a named pipe") << "pipe.bin"
                                  << "fifo"
                                  << "it is a named pipe, not a regular file";
    // An absolute name used as it is, so the temporary directory plays no part.
    QTest::addRow("a device node") << "/dev/zero"
                                   << "none"
                                   << "it is a device, not a regular file";
    QTest::addRow("no permission to read") << "locked.bin"
                                           << "locked"
                                           << "it cannot be read (Permission denied)";
#endif
}

// Each row prepares an unusable path, sets a known earlier state, chooses the path and waits for
// the one log entry. It then checks that nothing in the store changed.
void TstCoreConfig::unusableFileChangesNothing() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, why);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Names starting with '/' are used as they stand. All others go under the temporary directory.
    const QString path = name.startsWith(QLatin1Char('/')) ? name : dir.filePath(name);
    if (kind == QLatin1String("huge")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The QFile closes when this block ends, leaving a sparse file one byte over the limit.
        QVERIFY(file.resize(ConfigNotifier::maxFirmwareFileSize + 1));
    }
#ifdef Q_OS_UNIX
    if (kind == QLatin1String("fifo")) {
        // mkfifo returns 0 on success. The 0600 mode lets the owner read and write.
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    if (kind == QLatin1String("locked")) {
        // An effective user id of 0 can read a file whatever its permission bits, so the row could
        // not fail as expected.
        if (geteuid() == 0) {
            QSKIP("file permissions do not hold back root");
        }
        QVERIFY(!writeFile(dir, name, "x").isEmpty());
        // An empty permission set clears every permission bit, so the owner can no longer read the
        // file.
        QVERIFY(QFile::setPermissions(path, {}));
    }
#endif

    ConfigNotifier* store = ConfigNotifier::instance();
    const QByteArray previous = makeImage(Layout{.size = 5120}, "1.00", "B0000001");
    store->firmwareData = previous;
    store->firmwareVersion = QStringLiteral("1.00:B0000001");
    store->firmwareWriteAddress = 0x1234;
    store->firmwareFilePath = QStringLiteral("/previous/firmware.bin");
    // Logs are cleared so the single entry awaited next is this row's entry.
    LogsNotifiter::instance()->clearLogs();
    QSignalSpy changed(store, &ConfigNotifier::changed);

    QVERIFY(store->updateValue(ConfigType::firmwareFilePath, path));
    // changed never fires for a rejected file, so the arrival of the log entry marks the end of
    // the background read.
    QTRY_COMPARE(LogsNotifiter::instance()->logs().size(), 1);

    const LogsModel entry = LogsNotifiter::instance()->logs().first();
    QCOMPARE(entry.tap, QStringLiteral("Firmware file"));
    // The log text is "Cannot use the firmware file PATH: WHY." and the name of the device shown
    // in it comes from the row.
    QCOMPARE(entry.log, QStringLiteral("Cannot use the firmware file ") + path +
                            QStringLiteral(": ") + why + QLatin1Char('.'));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(store->firmwareFilePath, QStringLiteral("/previous/firmware.bin"));
    QCOMPARE(store->firmwareData, previous);
    QCOMPARE(store->firmwareVersion, QStringLiteral("1.00:B0000001"));
    QCOMPARE(store->firmwareWriteAddress, qint64(0x1234));
}

// A file of exactly maxFirmwareFileSize bytes is accepted, so the limit is inclusive. Its bytes
// are all zero and carry no version.
void TstCoreConfig::fileAtTheSizeLimitIsTaken() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("limit.bin"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(ConfigNotifier::maxFirmwareFileSize)); // sparse
    }

    ConfigNotifier* store = ConfigNotifier::instance();
    QSignalSpy changed(store, &ConfigNotifier::changed);

    QCoro::waitFor(store->readFile(path));

    QCOMPARE(changed.count(), 1);
    // Rounds the limit up to whole 5120-byte blocks, the same way as with any smaller image.
    const qint64 blocks = (ConfigNotifier::maxFirmwareFileSize + 5119) / 5120;
    QCOMPARE(qint64(store->firmwareData.size()), blocks * 5120);
    QCOMPARE(store->firmwareVersion, QStringLiteral(":"));
}

namespace {

/// Stands in for the file system: every read of `held` waits until release(); other paths are
/// read as usual. The gate is shared with the reader, because a read given up on still wakes
/// after this object is gone.
class HeldReads {
public:
    // Installs a reader that blocks on the gate for the held path only, then hands every path to
    // readFirmwareFile. The lambda copies the shared pointer, so the gate outlives this object for
    // as long as the reader exists.
    explicit HeldReads(QString held)
        : _gate(std::make_shared<Gate>()) {
        ConfigNotifier::setFirmwareFileReaderForTests(
            [gate = _gate, held = std::move(held)](const QString& path, qint64 limit,
                                                   std::atomic<qint64>* progress) {
                if (path == held) {
                    std::unique_lock lock(gate->mutex);
                    // The predicate stops spurious wake-ups from ending the wait and lets a
                    // release that came first pass through at once.
                    gate->released.wait(lock, [&gate] { return gate->open; });
                }
                return ConfigNotifier::readFirmwareFile(path, limit, progress);
            });
    }
    // Releases before uninstalling, so no read is left blocked, then puts back the normal reader
    // by passing an empty function.
    ~HeldReads() {
        release();
        ConfigNotifier::setFirmwareFileReaderForTests({});
    }
    // open is set under the mutex before notify_all, so a reader cannot miss the release between
    // its check and its wait. Calling this twice is harmless, as the destructor does after an
    // explicit release.
    void release() {
        std::lock_guard lock(_gate->mutex);
        _gate->open = true;
        _gate->released.notify_all();
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable released;
        bool open = false;
    };
    std::shared_ptr<Gate> _gate;
};

} // namespace

// The slow read starts first but finishes last. Its result must then be dropped: no changed
// emission, and the version and path stay those of the latest choice.
void TstCoreConfig::onlyLatestChoiceIsApplied() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString slowPath =
        writeFile(dir, QStringLiteral("slow.bin"), makeImage(Layout{}, "1.01", "B0000101", true));
    const QString latestPath =
        writeFile(dir, QStringLiteral("latest.bin"), makeImage(Layout{}, "2.02", "B0000202"));
    QVERIFY(!slowPath.isEmpty() && !latestPath.isEmpty());
    // the first read is held back until the second has been applied, so it finishes last
    HeldReads held(slowPath);

    ConfigNotifier* store = ConfigNotifier::instance();
    // The task is kept so it can be awaited once the gate is released.
    QCoro::Task<> slowRead = store->readFile(slowPath);
    QCoro::waitFor(store->readFile(latestPath));
    // Saved before the release to show the latest file was applied while the slow read was still
    // blocked.
    const QString afterLatest = store->firmwareVersion;

    // Made after the latest read finished, so it counts only what the slow read's ending would
    // emit.
    QSignalSpy changed(store, &ConfigNotifier::changed);
    held.release();
    QCoro::waitFor(slowRead);

    QCOMPARE(afterLatest, QStringLiteral("2.02:B0000202"));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(store->firmwareVersion, QStringLiteral("2.02:B0000202"));
    QCOMPARE(store->firmwareFilePath, latestPath);
}

// The held path is never released during the wait, so with a 200 ms read time-out readFile must
// give up, log the reason and change nothing.
void TstCoreConfig::readThatNeverEndsIsGivenUp() {
    // a file on a network mount that stopped answering: the read never returns by itself
    TimingSettings timing;
    timing.fileReadTimeout = std::chrono::milliseconds(200);
    setTimingSettings(timing);
    // The guard puts back the default timings even when a failing check returns from the test
    // early.
    const auto restore = qScopeGuard([] { setTimingSettings(TimingSettings()); });
    // The path need not exist, because the reader blocks before ever touching it.
    HeldReads held(QStringLiteral("/mnt/hung/firmware.bin"));

    ConfigNotifier* store = ConfigNotifier::instance();
    store->firmwareData = filler(5120);
    store->firmwareFilePath = QStringLiteral("/previous/firmware.bin");
    LogsNotifiter::instance()->clearLogs();
    QSignalSpy changed(store, &ConfigNotifier::changed);

    // Returns only after the time-out has ended the read.
    QCoro::waitFor(store->readFile(QStringLiteral("/mnt/hung/firmware.bin")));

    QCOMPARE(LogsNotifiter::instance()->logs().size(), 1);
    QCOMPARE(LogsNotifiter::instance()->logs().first().log,
             QStringLiteral("Cannot use the firmware file /mnt/hung/firmware.bin: reading it made "
                            "no progress for 200 ms."));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(store->firmwareFilePath, QStringLiteral("/previous/firmware.bin"));
    QCOMPARE(store->firmwareData, filler(5120));
}

// The reader needs three time-outs in total, 1500 ms, but it reports progress every 2 ms. The test
// expects the time-out to count only time without progress, not the length of the whole read.
void TstCoreConfig::slowReadThatKeepsGoingIsTaken() {
    // a large image on a slow share: it takes three times the time-out in all, but a little
    // arrives all the time
    constexpr auto timeout = std::chrono::milliseconds(500);
    TimingSettings timing;
    timing.fileReadTimeout = timeout;
    setTimingSettings(timing);
    const QByteArray image = makeImage(Layout{}, "3.03", "B0000303", true);
    ConfigNotifier::setFirmwareFileReaderForTests(
        [image, timeout](const QString&, qint64, std::atomic<qint64>* progress) {
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < 3 * timeout.count()) {
                // Each increment is what the loader is expected to see as progress, so the 500 ms
                // window never runs out.
                progress->fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // Returns the image, with its second member left default-constructed.
            return FirmwareFileRead{image, {}};
        });
    const auto restore = qScopeGuard([] {
        setTimingSettings(TimingSettings());
        ConfigNotifier::setFirmwareFileReaderForTests({});
    });

    ConfigNotifier* store = ConfigNotifier::instance();
    // loadFirmwareFile reports whether the file was applied, the problem if not, and the size
    // read.
    const FirmwareFileLoad outcome =
        QCoro::waitFor(store->loadFirmwareFile(QStringLiteral("/mnt/slow/firmware.bin")));

    // On failure, QVERIFY2 prints the recorded problem.
    QVERIFY2(outcome.applied, qPrintable(outcome.problem));
    QCOMPARE(store->firmwareFilePath, QStringLiteral("/mnt/slow/firmware.bin"));
    QCOMPARE(store->firmwareVersion, QStringLiteral("3.03:B0000303"));
}

// Which way a file is read depends only on its bytes. Intel HEX is accepted only when its records
// start at the write address that will be used. That is the configured one, unless the image's own
// header marker sets another.
void TstCoreConfig::intelHexFiles_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<qint64>("configuredAddress");
    QTest::addColumn<QByteArray>("image"); // what is written, before the zero fill; empty: refused
    QTest::addColumn<qint64>("address");   // the write address afterwards
    QTest::addColumn<QString>("logged");   // after "Read the firmware file PATH as " or the reason

    // 6000 filler bytes with no marker, so the configured address stays in force.
    const QByteArray plain = filler(6000); // no header: the configured address holds
    QTest::addRow("Intel HEX at the configured address")
        << intelHex(plain, 0x0800) << qint64(0x0800) << plain << qint64(0x0800)
        << "Intel HEX: 6000 bytes from address 0x0800.";
    QTest::addRow("binary file") << plain << qint64(0x0800) << plain << qint64(0x0800)
                                 << "binary: 6000 bytes.";
    QTest::addRow("Intel HEX elsewhere than the configured address")
        << intelHex(plain, 0x1000) << qint64(0x0800) << QByteArray() << qint64(0x0800)
        << "it is Intel HEX from address 0x1000, but it would be written at 0x0800, the "
           "configured write address";
    // The header marker names 0x1000 and the records also start at 0x1000, so the header replaces
    // the configured 0x0800.
    const QByteArray at1000 = makeImage(Layout{.size = 6000, .base = 0x1000}, "1.07", "B7", true);
    QTest::addRow("its header sets the address its records start at")
        << intelHex(at1000, 0x1000) << qint64(0x0800) << at1000 << qint64(0x1000)
        << "Intel HEX: 6000 bytes from address 0x1000.";
    // The header marker names 0x0800 but the records start at 0x1000, so the file is refused even
    // though 0x1000 is configured.
    const QByteArray at0800 = makeImage(Layout{.size = 6000, .base = 0x0800}, "1.07", "B7", true);
    QTest::addRow("its header disagrees with its records")
        << intelHex(at0800, 0x1000) << qint64(0x1000) << QByteArray() << qint64(0x1000)
        << "it is Intel HEX from address 0x1000, but it would be written at 0x0800, the write "
           "address its own header sets";

    QList<QByteArray> lines = intelHex(plain, 0x0800).split('\n');
    lines[2][lines[2].size() - 2] = lines[2].at(lines[2].size() - 2) == '0' ? '1' : '0';
    QTest::addRow("broken at line 3")
        << lines.join('\n') << qint64(0x0800) << QByteArray() << qint64(0x0800)
        << "it is not valid Intel HEX: line 3 has a bad checksum";
    // Cutting at the last ':' drops the final record, the end record, and leaves the data lines.
    const QByteArray noEnd = intelHex(plain.left(32), 0x0800);
    QTest::addRow("no end record")
        << noEnd.left(noEnd.lastIndexOf(':')) << qint64(0x0800) << QByteArray() << qint64(0x0800)
        << "it is not valid Intel HEX: the end record is missing after line 3";
    // Record type 0x01 is the Intel HEX end-of-file record, given here with no data.
    QTest::addRow("an end record and nothing else")
        << hexRecord(0x01, 0, {}) + "\n"
        << qint64(0x0800) << QByteArray() << qint64(0x0800)
        << "it is Intel HEX without any data to write";
}

// A refused row checks that outcome.problem equals the logged reason and that the earlier path and
// data survive. An accepted row checks the log line, the size and the zero padding.
void TstCoreConfig::intelHexFiles() {
    QFETCH(QByteArray, file);
    QFETCH(qint64, configuredAddress);
    QFETCH(QByteArray, image);
    QFETCH(qint64, address);
    QFETCH(QString, logged);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // named neither .hex nor .bin: what the bytes are decides
    const QString path = writeFile(dir, QStringLiteral("firmware.img"), file);
    QVERIFY(!path.isEmpty());
    ConfigNotifier* store = ConfigNotifier::instance();
    const QByteArray previous = filler(5120);
    store->firmwareData = previous;
    store->firmwareFilePath = QStringLiteral("/previous/firmware.bin");
    store->firmwareWriteAddress = configuredAddress;
    LogsNotifiter::instance()->clearLogs();

    const FirmwareFileLoad outcome = QCoro::waitFor(store->loadFirmwareFile(path));

    QCOMPARE(LogsNotifiter::instance()->logs().size(), 1);
    const LogsModel entry = LogsNotifiter::instance()->logs().first();
    QCOMPARE(entry.tap, QStringLiteral("Firmware file"));
    // The write address is checked whether or not the file was applied.
    QCOMPARE(store->firmwareWriteAddress, address);
    if (image.isEmpty()) {
        QVERIFY(!outcome.applied);
        QCOMPARE(outcome.problem, logged);
        QCOMPARE(entry.log, QStringLiteral("Cannot use the firmware file ") + path +
                                QStringLiteral(": ") + logged + QLatin1Char('.'));
        QCOMPARE(store->firmwareFilePath, QStringLiteral("/previous/firmware.bin"));
        QCOMPARE(store->firmwareData, previous);
        return;
    }
    QVERIFY(outcome.applied);
    QCOMPARE(entry.log,
             QStringLiteral("Read the firmware file ") + path + QStringLiteral(" as ") + logged);
    QCOMPARE(store->firmwareFilePath, path);
    QCOMPARE(outcome.size, qint64(image.size()));
    // converted, then zero-filled to whole blocks like any image
    QCOMPARE(store->firmwareData.size(), 10240);
    // Compared as hex text, so a failure prints readable bytes.
    QCOMPARE(store->firmwareData.left(image.size()).toHex(), image.toHex());
    QCOMPARE(store->firmwareData.mid(image.size()), QByteArray(10240 - image.size(), '\0'));
}

// Creates a QCoreApplication with no GUI, whose event loop QTRY_COMPARE and QCoro::waitFor rely
// on.
QTEST_GUILESS_MAIN(TstCoreConfig)
#include "tst_core_config.moc"
