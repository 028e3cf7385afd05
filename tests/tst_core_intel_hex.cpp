/*
 * Checks the Intel HEX reader and the firmware file loader that depends on it. The helpers build
 * well-formed records with correct checksums, so each test row only has to vary the one thing it
 * is about. parse_data lists file texts with the expected outcome: the kind of result, the image,
 * the lowest address, and the line of the first fault. parse runs each row against a 64 MiB image
 * limit. The remaining tests cover that limit, progress reporting on a long file, and which files
 * firmwareFileImage accepts as raw bytes and which it refuses.
 */
#include "common/firmware_image_file.h"
#include "common/intel_hex.h"

#include <QTest>

namespace {

/// One record with its checksum, as a HEX writer would emit it.
QByteArray record(quint8 type, quint16 address, const QByteArray& data) {
    // The record is built as its bytes: the data length, the 16-bit address high byte first, the
    // type, then the data.
    QByteArray bytes;
    bytes.append(static_cast<char>(data.size()));
    bytes.append(static_cast<char>(address >> 8));
    bytes.append(static_cast<char>(address & 0xFF));
    bytes.append(static_cast<char>(type));
    bytes.append(data);
    // The checksum is the two's complement of the low byte of the sum, so all bytes including it
    // add up to zero mod 256. For the end record the bytes 00 00 00 01 sum to 1, and -1 as quint8
    // is 0xFF, giving ":00000001FF".
    quint8 sum = 0;
    for (const char byte : std::as_const(bytes)) {
        sum = static_cast<quint8>(sum + static_cast<quint8>(byte));
    }
    bytes.append(static_cast<char>(static_cast<quint8>(-sum)));
    // toHex gives lower-case digits, so they are upper-cased to match what writers emit. Rows that
    // test lower case call toLower on the result.
    return ':' + bytes.toHex().toUpper();
}

QByteArray data(quint16 address, const QByteArray& bytes) {
    return record(0x00, address, bytes);
}
const QByteArray end = record(0x01, 0, {});
// The upper 16 bits go out as exactly two data bytes, high byte first. For linear(0x0800) the
// digits "800" are padded to "0800" and decoded to 08 00.
QByteArray linear(quint16 upper) {
    return record(0x04, 0,
                  QByteArray::fromHex(QByteArray::number(upper, 16).rightJustified(4, '0')));
}
// The paragraph number is times 16 added to later addresses. segment(0x1000) with data at 0x0020
// places it at 0x10020.
QByteArray segment(quint16 paragraph) {
    return record(0x02, 0,
                  QByteArray::fromHex(QByteArray::number(paragraph, 16).rightJustified(4, '0')));
}

// Every line, the last one included, gets lineEnd. Rows that need a file ending without a line end
// append the last record after calling this.
QByteArray file(const QList<QByteArray>& lines, const char* lineEnd = "\n") {
    QByteArray text;
    for (const QByteArray& line : lines) {
        text += line + lineEnd;
    }
    return text;
}

// This is the largest image, in bytes, that parseIntelHex is asked to build in these tests.
constexpr qint64 limit = 64 * 1024 * 1024;

} // namespace

// Registering Kind as a metatype lets it be used as a QTest data column.
Q_DECLARE_METATYPE(IntelHexResult::Kind)

class TstCoreIntelHex : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void sizeLimit();
    void largeFileShowsProgress();
    void textIsNeverTakenRaw_data();
    void textIsNeverTakenRaw();
};

void TstCoreIntelHex::parse_data() {
    using Kind = IntelHexResult::Kind;
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<uint>("lowest");
    // The line is checked only for refused input. For accepted files it is 0 and ignored.
    QTest::addColumn<int>("line"); ///< the broken line

    const QByteArray abcd = QByteArray::fromHex("A1B2C3D4");
    QTest::addRow("two records in a row")
        << file({data(0x0800, abcd), data(0x0804, "\x01\x02"), end}) << Kind::Image
        << abcd + QByteArray("\x01\x02") << 0x0800u << 0;
    QTest::addRow("CR LF line ends, lower-case digits")
        << file({data(0x0800, abcd).toLower(), end}, "\r\n") << Kind::Image << abcd << 0x0800u << 0;
    QTest::addRow("last line without its line end")
        << file({data(0x10, abcd)}) + end << Kind::Image << abcd << 0x10u << 0;
    // Nothing is written to 0x0804 and 0x0805, so those two bytes between the records come out as
    // 0xFF.
    QTest::addRow("a gap is filled with 0xFF")
        << file({data(0x0800, abcd), data(0x0806, abcd), end}) << Kind::Image
        << abcd + QByteArray(2, '\xFF') + abcd << 0x0800u << 0;
    QTest::addRow("records out of order") << file({data(0x0804, abcd), data(0x0800, abcd), end})
                                          << Kind::Image << abcd + abcd << 0x0800u << 0;
    // The first abcd lands at 0x08000000 and the second at 0x08010000. The 0x10000 - 4 bytes
    // between them are 0xFF filler.
    QTest::addRow("extended linear address")
        << file({linear(0x0800), data(0x0000, abcd), linear(0x0801), data(0x0000, abcd), end})
        << Kind::Image << abcd + QByteArray(0x10000 - 4, '\xFF') + abcd << 0x08000000u << 0;
    QTest::addRow("extended segment address")
        << file({segment(0x1000), data(0x0020, abcd), end}) << Kind::Image << abcd << 0x10020u << 0;
    QTest::addRow("start address is accepted and ignored")
        << file({data(0, abcd), record(0x05, 0, QByteArray::fromHex("08000131")), end})
        << Kind::Image << abcd << 0u << 0;
    QTest::addRow("blank lines after the end record")
        << file({data(0, abcd), end, "", "  "}) << Kind::Image << abcd << 0u << 0;
    // what editors and other tools leave in a file they wrote or touched
    QTest::addRow("start segment address, as objcopy ends its files")
        << file({data(0x0800, abcd), record(0x03, 0, QByteArray::fromHex("00000800")), end}, "\r\n")
        << Kind::Image << abcd << 0x0800u << 0;
    QTest::addRow("UTF-8 byte-order mark in front")
        << "\xEF\xBB\xBF" + file({data(0x0800, abcd), end}) << Kind::Image << abcd << 0x0800u << 0;
    QTest::addRow("leading blank lines")
        << file({"", " ", data(0x0800, abcd), end}, "\r\n") << Kind::Image << abcd << 0x0800u << 0;
    QTest::addRow("blank lines between records")
        << file({data(0x0800, abcd), "", "\t", data(0x0804, abcd), end}) << Kind::Image
        << abcd + abcd << 0x0800u << 0;
    QTest::addRow("CR alone ends each line")
        << file({data(0x0800, abcd), data(0x0804, abcd), end}, "\r") << Kind::Image << abcd + abcd
        << 0x0800u << 0;
    QTest::addRow("white space around records")
        << file({data(0x0800, abcd) + " ", "  " + data(0x0804, abcd) + "\t", end + " \r"})
        << Kind::Image << abcd + abcd << 0x0800u << 0;
    // With no data, the image is empty and the lowest address is 0.
    QTest::addRow("only an end record: nothing to write")
        << file({end}) << Kind::Image << QByteArray() << 0u << 0;

    QByteArray badSum = data(0x0804, abcd);
    // Only the last checksum digit is changed, to another hex digit, so the line stays well-formed
    // hex and only the sum is wrong.
    badSum[badSum.size() - 1] = badSum.back() == '0' ? '1' : '0';
    QTest::addRow("bad checksum") << file({data(0x0800, abcd), badSum, end}) << Kind::Broken
                                  << QByteArray() << 0u << 2;
    // The third record covers 0x0802 to 0x0805 and clashes with the first, which covers 0x0800 to
    // 0x0803. The fault is blamed on the line that came later.
    QTest::addRow("overlapping records, reported at the later line")
        << file({data(0x0800, abcd), data(0x0810, abcd), data(0x0802, abcd), end}) << Kind::Broken
        << QByteArray() << 0u << 3;
    QTest::addRow("the same address twice") << file({data(0x0800, abcd), data(0x0800, abcd), end})
                                            << Kind::Broken << QByteArray() << 0u << 2;
    QTest::addRow("missing end record") << file({data(0x0800, abcd), data(0x0804, abcd)})
                                        << Kind::Broken << QByteArray() << 0u << 3;
    QTest::addRow("missing end record, blank lines after the last record")
        << file({data(0x0800, abcd), "", ""}) << Kind::Broken << QByteArray() << 0u << 2;
    QTest::addRow("CR alone: a bad checksum is counted at its own line")
        << file({data(0x0800, abcd), "", badSum, end}, "\r") << Kind::Broken << QByteArray() << 0u
        << 3;
    QTest::addRow("records after the end record")
        << file({data(0, abcd), end, data(4, abcd)}) << Kind::Broken << QByteArray() << 0u << 3;
    QTest::addRow("unsupported record type") << file({data(0, abcd), record(0x06, 0, abcd), end})
                                             << Kind::Broken << QByteArray() << 0u << 2;
    QTest::addRow("start segment address of the wrong length")
        << file({data(0, abcd), record(0x03, 0, "\x08\x00"), end}) << Kind::Broken << QByteArray()
        << 0u << 2;
    QTest::addRow("a comment line between records")
        << file({data(0, abcd), "; built from main.c", end}) << Kind::Broken << QByteArray() << 0u
        << 2;
    // The length byte says 5, but only four data bytes and a checksum follow.
    QTest::addRow("length byte disagrees with the digits")
        << file({data(0, abcd), ":0500000001020304F2", end}) << Kind::Broken << QByteArray() << 0u
        << 2;
    QTest::addRow("not a digit") << file({data(0, abcd), ":0400000001G20304F2", end})
                                 << Kind::Broken << QByteArray() << 0u << 2;
    // 0xFFFE plus four bytes would pass 0xFFFF. The record is refused rather than wrapped or
    // carried into the next segment.
    QTest::addRow("record runs past its 64 KiB segment")
        << file({data(0xFFFE, abcd), end}) << Kind::Broken << QByteArray() << 0u << 1;

    QByteArray firstBad = data(0x0800, abcd);
    firstBad[firstBad.size() - 1] = firstBad.back() == '0' ? '1' : '0';
    // A first line that is otherwise a valid record is enough to treat the file as Intel HEX. Its
    // bad sum makes the file Broken, not NotHex.
    QTest::addRow("bad checksum on the first line: still Intel HEX, refused")
        << file({firstBad, end}) << Kind::Broken << QByteArray() << 0u << 1;
    QTest::addRow("first line of hex digits with a wrong length byte")
        << file({":0500000001020304F2", end}) << Kind::Broken << QByteArray() << 0u << 1;

    // NotHex rows are not Intel HEX at all; each expects the line of the first non-blank line.
    QTest::addRow("raw image") << QByteArray("\x00\x10\x20\xA5\xA5\xED\xAE", 7) << Kind::NotHex
                               << QByteArray() << 0u << 1;
    QTest::addRow("raw image that starts with a colon")
        << QByteArray(":\x01\x02\x03\n:garbage", 13) << Kind::NotHex << QByteArray() << 0u << 1;
    // A leading colon alone does not make HEX: the first line must parse as a record.
    QTest::addRow("text that starts with a colon but no record")
        << QByteArray(":note: firmware for bench 3\n:00000001FF\n") << Kind::NotHex << QByteArray()
        << 0u << 1;
    QTest::addRow("a comment line in front, after a blank line")
        << file({"", "# bench 3", data(0, abcd), end}) << Kind::NotHex << QByteArray() << 0u << 2;
    QTest::addRow("a colon and a few digits: too short for a record")
        << QByteArray(":0100\n") << Kind::NotHex << QByteArray() << 0u << 1;
    QTest::addRow("empty file") << QByteArray() << Kind::NotHex << QByteArray() << 0u << 1;
}

void TstCoreIntelHex::parse() {
    QFETCH(QByteArray, text);
    QFETCH(IntelHexResult::Kind, kind);
    QFETCH(QByteArray, image);
    QFETCH(uint, lowest);
    QFETCH(int, line);

    // Every row uses the same 64 MiB limit, so none of them comes near refusing for size.
    const IntelHexResult result = parseIntelHex(text, limit);
    QCOMPARE(result.kind, kind);
    if (kind == IntelHexResult::Kind::Image) {
        // The images are compared as hex text so that a failure prints readable bytes.
        QCOMPARE(result.image.toHex(), image.toHex());
        QCOMPARE(result.lowestAddress, lowest);
    }
    // Refused results must give both a line and a reason.
    if (kind != IntelHexResult::Kind::Image) {
        QCOMPARE(result.line, line);
        QVERIFY2(!result.error.isEmpty(), "a refused file says why");
    }
}

void TstCoreIntelHex::sizeLimit() {
    // two bytes 4 GiB apart would ask for gigabytes of filler: refused, nothing allocated
    const QByteArray far = file({data(0, "\x01"), linear(0xFFFF), data(0xFFF0, "\x02"), end});
    const IntelHexResult refused = parseIntelHex(far, limit);
    QCOMPARE(refused.kind, IntelHexResult::Kind::Broken);
    QCOMPARE(refused.line, 3);
    QVERIFY(refused.image.isEmpty());

    // the limit itself is allowed
    const QByteArray exact = file({data(0, "\x01"), data(9, "\x02"), end});
    QCOMPARE(parseIntelHex(exact, 10).kind, IntelHexResult::Kind::Image);
    QCOMPARE(parseIntelHex(exact, 9).kind, IntelHexResult::Kind::Broken);
}

void TstCoreIntelHex::largeFileShowsProgress() {
    // a caller gives up on a read that stands still: a large file must not look like one
    QList<QByteArray> lines;
    // There are 20000 two-byte records at addresses 0 to 39998, which all fit in one 64 KiB
    // segment without extended records.
    for (int i = 0; i < 20000; ++i) {
        lines.append(data(quint16(i * 2), "\x01\x02"));
    }
    lines.append(end);
    // The counter starts at zero and must have been advanced by the reader during the parse.
    std::atomic<qint64> progress = 0;
    const IntelHexResult result = parseIntelHex(file(lines), limit, &progress);
    QCOMPARE(result.kind, IntelHexResult::Kind::Image);
    QVERIFY(progress.load() > 0);
}

void TstCoreIntelHex::textIsNeverTakenRaw_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("fileName");
    // A blank problem means the file is accepted. Raw files are kept byte for byte, and HEX files
    // are parsed.
    QTest::addColumn<QString>("problem"); // empty: taken, byte for byte unless it is Intel HEX

    const QByteArray hex = file({data(0x0800, "\x01\x02"), end});
    // The bytes include 0x0A and 0x3A, a line end and a colon, yet the file must still be taken
    // raw.
    const QByteArray binary("\x00\x10\x20\xA5\xA5\xED\xAE\x0A\x3A", 9);
    QTest::addRow("binary") << binary << "image.bin"
                            << "";
    QTest::addRow("binary whose high bytes are no UTF-8") << QByteArray("AB\xC0\xAF") << "a.img"
                                                          << "";
    QTest::addRow("Intel HEX, whatever its name") << hex << "image.bin"
                                                  << "";
    // Naming a file .hex demands valid HEX. Binary content under that name is refused, not taken
    // raw.
    QTest::addRow("binary called .hex")
        << binary << "image.HEX"
        << "it is not valid Intel HEX: line 1 does not start with ':'";
    // Text-looking content is refused even under a binary name.
    QTest::addRow("a note, called .bin")
        << QByteArray("firmware for bench 3\r\n") << "image.bin"
        << "it is not valid Intel HEX: line 1 does not start with ':'";
    QTest::addRow("a comment line in front of records")
        << "; made by the build\n" + hex << "image.hex"
        << "it is not valid Intel HEX: line 1 does not start with ':'";
    QTest::addRow("UTF-8 text") << QByteArray("Pr\xC3\xBC"
                                              "fung \xE2\x9C\x93\n")
                                << "notes.img"
                                << "it is not valid Intel HEX: line 1 does not start with ':'";
    QTest::addRow("blank lines only") << QByteArray("\n \r\n") << "image.bin"
                                      << "it is not valid Intel HEX: line 1 holds no record";
    QTest::addRow("empty, called .hex") << QByteArray() << "image.hex"
                                        << "it is not valid Intel HEX: the file is empty";
    // Empty content is refused only when named as HEX; under a binary name it is accepted.
    QTest::addRow("empty, called .bin") << QByteArray() << "image.bin"
                                        << "";
}

void TstCoreIntelHex::textIsNeverTakenRaw() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, fileName);
    QFETCH(QString, problem);

    const FirmwareFileImage file = firmwareFileImage(bytes, limit, fileName);
    QCOMPARE(file.problem, problem);
    // A refused file carries no image. An accepted non-HEX file must come back exactly as given;
    // for HEX input the image is covered by parse.
    if (!problem.isEmpty()) {
        QVERIFY(file.image.isEmpty());
    } else if (parseIntelHex(bytes, limit).kind == IntelHexResult::Kind::NotHex) {
        QCOMPARE(file.image.toHex(), bytes.toHex());
    }
}

QTEST_GUILESS_MAIN(TstCoreIntelHex)
#include "tst_core_intel_hex.moc"
