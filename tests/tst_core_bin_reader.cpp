/*
 * Tests three helpers against data tables: toHexString's digit padding and sign handling,
 * BinVersionReader's reading of a version text and a build number out of a binary image, and
 * _bytesToString's conversion of a byte array up to its first zero byte. Image rows are built with
 * makeImage from a Layout, then edited with putU32 and putBytes to move addresses and texts. Each
 * readers row states both expected texts, so a row can show one field lost while the other still
 * reads. An empty expected string means the reader returned nothing for that field.
 */
#include "common/bin_version_reader.h"
#include "common/int_extensions.h"
#include "support/core_images.h"

#include <QTest>

#include <limits>

using namespace core_images;

class TstCoreBinReader : public QObject {
    Q_OBJECT

private slots:
    void hexText_data();
    void hexText();
    void readers_data();
    void readers();
    void bytesToString_data();
    void bytesToString();
};

// Rows show that the result is "0x" plus upper-case hex digits, zero-padded on the left to at
// least `padding` characters and never cut short.
void TstCoreBinReader::hexText_data() {
    QTest::addColumn<qint64>("value");
    QTest::addColumn<int>("padding");
    QTest::addColumn<QString>("expected");

    QTest::addRow("zero is one digit, padded") << qint64(0) << 4 << "0x0000";
    QTest::addRow("vendor id, upper case") << qint64(11123) << 4 << "0x2B73";
    QTest::addRow("usage page") << qint64(65472) << 4 << "0xFFC0";
    // 0xABCDE has five digits, one more than the padding of 4, so all five are kept.
    QTest::addRow("five digits are not cut") << qint64(0xABCDE) << 4 << "0xABCDE";
    QTest::addRow("byte dump padding") << qint64(10) << 2 << "0x0A";
    QTest::addRow("byte already two digits") << qint64(0xFF) << 2 << "0xFF";
    QTest::addRow("no padding") << qint64(1) << 0 << "0x1";
    // The text "-5" is two characters, so two zeros go before the minus sign to reach four:
    // "0x00-5".
    QTest::addRow("minus sign counts, zeros before it") << qint64(-5) << 4 << "0x00-5";
    // "-1234" is already five characters, wider than the padding of 4, so nothing is added.
    QTest::addRow("negative wider than padding") << qint64(-0x1234) << 4 << "0x-1234";
    QTest::addRow("largest") << std::numeric_limits<qint64>::max() << 4 << "0x7FFFFFFFFFFFFFFF";
    // The magnitude 2^63 has no positive qint64, so this row checks that the smallest value still
    // prints as a minus sign and its full magnitude.
    QTest::addRow("most negative has no positive twin")
        << std::numeric_limits<qint64>::min() << 4 << "0x-8000000000000000";
}

void TstCoreBinReader::hexText() {
    QFETCH(qint64, value);
    QFETCH(int, padding);
    QFETCH(QString, expected);
    QCOMPARE(toHexString(value, padding), expected);
}

// Every row reads both fields from the same image, so each edit is checked for its own field and
// for the field it must leave alone.
void TstCoreBinReader::readers_data() {
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("build");

    // A layout that fits below the header end, to probe the 316-byte threshold on its own.
    const Layout small{
        .size = 316, .base = 0, .table = 0x20, .versionText = 0x40, .buildText = 0x50};
    // The small layout puts the table and both texts below offset 316, so only the image length
    // decides this row and the next.
    QTest::addRow("316 bytes read") << makeImage(small, "1.05", "B0000042") << "1.05"
                                    << "B0000042";
    // Dropping just the last byte turns the 316-byte image into 315 bytes, and both fields must
    // come back empty even though their bytes are still there.
    QTest::addRow("315 bytes are too short whatever they hold")
        << makeImage(small, "1.05", "B0000042").left(315) << ""
        << "";

    const Layout atZero{};
    QTest::addRow("base 0") << makeImage(atZero, "1.05", "B0000042") << "1.05"
                            << "B0000042";
    Layout at800 = atZero;
    at800.base = 0x800;
    // With base 0x800 every stored address is the file offset plus 0x800, and the readers are
    // expected to subtract it.
    QTest::addRow("base 0x800, addresses raised alike")
        << makeImage(at800, "1.05", "B0000042") << "1.05"
        << "B0000042";
    QTest::addRow("marker makes no difference to the readers")
        << makeImage(at800, "1.05", "B0000042", true) << "1.05"
        << "B0000042";

    // The version bytes "1.0\0" give "1.0", and the build bytes "B42\0XYZW" give "B42": nothing
    // after the first zero is read.
    QTest::addRow("text ends at the first zero byte")
        << makeImage(atZero, QByteArray("1.0\0", 4), QByteArray("B42\0XYZW", 8)) << "1.0"
        << "B42";
    QTest::addRow("white space trimmed at both ends")
        << makeImage(atZero, " 1.0", QByteArray("\t\nB42\r\v\f ", 8)) << "1.0"
        << "B42";
    QTest::addRow("Latin-1 spaces 0x85 and 0xA0 trimmed") << makeImage(atZero,
                                                                       "\x85"
                                                                       "1.0",
                                                                       "\xA0"
                                                                       "B42"
                                                                       "\xA0\x85")
                                                          << "1.0"
                                                          << "B42";
    // Trimming touches only the ends: the inner space in "1 0" stays, and a Latin-1 byte that is
    // not a space is kept as its character.
    QTest::addRow("inner space kept, other Latin-1 kept") << makeImage(atZero, "1 0",
                                                                       "B\xE9"
                                                                       "42")
                                                          << "1 0"
                                                          << QString::fromLatin1("B\xE9"
                                                                                 "42");
    // Four zero bytes end the text at once, and eight spaces trim away to nothing, so both fields
    // come back empty.
    QTest::addRow("only zeros or spaces give empty text")
        << makeImage(atZero, QByteArray(4, '\0'), "        ") << ""
        << "";

    // Texts against the end of the image: a field that ends exactly there is read, one that
    // runs one byte past it is not, and the other text is unaffected.
    {
        QByteArray image = makeImage(atZero, "1.05", "B0000042");
        // In the default layout 0x204 holds the build number's address; the field is 8 bytes long,
        // so 0x3F8 + 8 ends exactly at the 0x400-byte end of the image.
        putU32(image, 0x204, 0x400 - 8);
        putBytes(image, 0x400 - 8, "B0000099");
        QTest::addRow("build number ending at the image end") << image << "1.05"
                                                              << "B0000099";
        // Starting one byte later, 0x3F9 + 8 = 0x401 runs one byte past the end, so the build
        // number is rejected while the version is still read.
        putU32(image, 0x204, 0x400 - 7);
        QTest::addRow("build number one byte past the end") << image << "1.05"
                                                            << "";
    }
    {
        QByteArray image = makeImage(atZero, "1.05", "B0000042");
        // 0x200 holds the version's address and the version field is 4 bytes long, so 0x3FC + 4
        // ends exactly at 0x400; at 0x3FD it runs one byte past.
        putU32(image, 0x200, 0x400 - 4);
        putBytes(image, 0x400 - 4, "2.00");
        QTest::addRow("version ending at the image end") << image << "2.00"
                                                         << "B0000042";
        putU32(image, 0x200, 0x400 - 3);
        QTest::addRow("version one byte past the end") << image << ""
                                                       << "B0000042";
    }
    {
        // The table's second entry is cut off: only the build number is lost.
        QByteArray image = filler(0x400);
        // Offset 308 holds the base and 312 the table's address; the table sits in the last four
        // bytes, so its first entry, pointing at 0x300, is read and its second entry would start
        // at 0x400.
        putU32(image, 308, 0);
        putU32(image, 312, 0x400 - 4);
        putU32(image, 0x400 - 4, 0x300);
        putBytes(image, 0x300, "1.07");
        QTest::addRow("table cut after its first entry") << image << "1.07"
                                                         << "";
    }
    {
        QByteArray image = makeImage(at800, "1.05", "B0000042");
        // 0x7FF is one below the base of 0x800, so the table's offset would be negative and
        // neither field is read.
        putU32(image, 312, 0x7FF);
        QTest::addRow("table address below the base") << image << ""
                                                      << "";
        putU32(image, 312, 0xFFFFFFFF);
        QTest::addRow("table address 0xFFFFFFFF") << image << ""
                                                  << "";
    }
    {
        QByteArray image = makeImage(at800, "1.05", "B0000042");
        // The version's address lies past every byte of the image and the build number's lies one
        // below the base, so each field fails on its own check.
        putU32(image, 0x200, 0xFFFFFFFF);
        putU32(image, 0x204, 0x7FF);
        QTest::addRow("text addresses past the end and below the base") << image << ""
                                                                        << "";
    }
    {
        // Base at the top of the address space: a 32-bit difference would wrap to small
        // offsets that lie inside the image.
        QByteArray image = makeImage(atZero, "1.05", "B0000042");
        // A base of 0xFFFFFFFF is above the table address, so both fields come back empty.
        putU32(image, 308, 0xFFFFFFFF);
        QTest::addRow("base 0xFFFFFFFF above every address") << image << ""
                                                             << "";
        // In 32 bits, 0x1FF − 0xFFFFFFFF wraps to 0x200, where the default table lies; the
        // expected empty fields show that the difference must not wrap.
        putU32(image, 312, 0x1FF);
        QTest::addRow("32-bit wrap-around does not reach the table") << image << ""
                                                                     << "";
    }
}

void TstCoreBinReader::readers() {
    QFETCH(QByteArray, image);
    QFETCH(QString, version);
    QFETCH(QString, build);
    QCOMPARE(BinVersionReader::getBinVersion(image), version);
    QCOMPARE(BinVersionReader::getBinBuildNum(image), build);
}

void TstCoreBinReader::bytesToString_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");

    QTest::addRow("no zero byte: all of it") << QByteArray("B0000042") << "B0000042";
    QTest::addRow("stops at the first zero") << QByteArray("1.\0"
                                                           "5\0",
                                                           5)
                                             << "1.";
    QTest::addRow("leading zero gives empty") << QByteArray("\0"
                                                            "1.0",
                                                            4)
                                              << "";
    // An empty array gives an empty string, with no zero byte needed to end it.
    QTest::addRow("empty") << QByteArray() << "";
    // Each byte becomes one Latin-1 character, and the trailing space is kept, so trimming happens
    // only in the readers, not in this conversion.
    QTest::addRow("one character per byte, Latin-1")
        << QByteArray("\xE9\xFF\x85 ") << QString::fromLatin1("\xE9\xFF\x85 ");
}

void TstCoreBinReader::bytesToString() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    QCOMPARE(BinVersionReader::_bytesToString(bytes), expected);
}

// No widgets are used, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TstCoreBinReader)
#include "tst_core_bin_reader.moc"
