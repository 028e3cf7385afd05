#include "common/intel_hex.h"

#include <QList>

#include <algorithm>
#include <optional>

namespace {

// record layout: ':' then pairs of hexadecimal digits for length, address (2 bytes), type,
// data and checksum
constexpr int recordHeaderBytes = 4; // length, address high, address low, type

enum RecordType : quint8 {
    dataRecord = 0x00,
    endRecord = 0x01,
    extendedSegmentAddress = 0x02,
    extendedLinearAddress = 0x04,
    startLinearAddress = 0x05,
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

/// A line that can only have been meant as a record: ':' and nothing but hexadecimal digits, at
/// least as many as the shortest record has. Such a first line makes the file Intel HEX, so that
/// a slip in it is refused rather than written into the flash as text.
bool looksLikeRecord(QByteArrayView line) {
    constexpr qsizetype shortestRecord = 1 + (recordHeaderBytes + 1) * 2;
    if (line.size() < shortestRecord || line.front() != ':') {
        return false;
    }
    return std::all_of(line.begin() + 1, line.end(), [](char c) { return hexDigit(c) >= 0; });
}

struct Record {
    quint8 type = 0;
    quint16 address = 0;
    QByteArray data;
};

/// Decodes one line (without its line end); an error text when it is no valid record.
std::optional<Record> decodeRecord(QByteArrayView line, QString* error) {
    if (line.isEmpty() || line.front() != ':') {
        *error = QStringLiteral("does not start with ':'");
        return std::nullopt;
    }
    const QByteArrayView digits = line.sliced(1);
    if (digits.size() % 2 != 0 || digits.size() < (recordHeaderBytes + 1) * 2) {
        *error = QStringLiteral("is too short or has an odd number of digits");
        return std::nullopt;
    }
    QByteArray bytes;
    bytes.reserve(digits.size() / 2);
    for (qsizetype i = 0; i < digits.size(); i += 2) {
        const int high = hexDigit(digits[i]);
        const int low = hexDigit(digits[i + 1]);
        if (high < 0 || low < 0) {
            *error = QStringLiteral("holds a character that is no hexadecimal digit");
            return std::nullopt;
        }
        bytes.append(static_cast<char>(high * 16 + low));
    }
    const auto length = static_cast<quint8>(bytes[0]);
    if (bytes.size() != recordHeaderBytes + length + 1) {
        *error = QStringLiteral("has %1 data bytes where its length says %2")
                     .arg(bytes.size() - recordHeaderBytes - 1)
                     .arg(length);
        return std::nullopt;
    }
    quint8 sum = 0;
    for (const char byte : std::as_const(bytes)) {
        sum = static_cast<quint8>(sum + static_cast<quint8>(byte));
    }
    if (sum != 0) {
        *error = QStringLiteral("has a bad checksum");
        return std::nullopt;
    }
    Record record;
    record.address =
        static_cast<quint16>((static_cast<quint8>(bytes[1]) << 8) | static_cast<quint8>(bytes[2]));
    record.type = static_cast<quint8>(bytes[3]);
    record.data = bytes.mid(recordHeaderBytes, length);
    return record;
}

quint32 bigEndian(const QByteArray& data) {
    quint32 value = 0;
    for (const char byte : data) {
        value = (value << 8) | static_cast<quint8>(byte);
    }
    return value;
}

struct Span {
    quint64 start = 0;
    QByteArray data;
    int line = 0;
};

IntelHexResult broken(int line, const QString& error) {
    IntelHexResult result;
    result.kind = IntelHexResult::Kind::Broken;
    result.line = line;
    result.error = error;
    return result;
}

} // namespace

IntelHexResult parseIntelHex(const QByteArray& bytes, qint64 maxImageSize) {
    QList<QByteArrayView> lines;
    for (qsizetype start = 0; start < bytes.size();) {
        qsizetype end = bytes.indexOf('\n', start);
        const qsizetype next = end < 0 ? bytes.size() : end + 1;
        if (end < 0) {
            end = bytes.size();
        }
        QByteArrayView line(bytes.constData() + start, end - start);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        lines.append(line);
        start = next;
    }

    if (lines.isEmpty()) {
        return {}; // an empty file is an empty raw image
    }

    QList<Span> spans;
    quint64 segmentBase = 0; // from the last 02 or 04 record
    bool ended = false;
    for (qsizetype index = 0; index < lines.size(); ++index) {
        const int lineNumber = static_cast<int>(index) + 1;
        const QByteArrayView line = lines[index];
        if (ended) {
            if (!line.trimmed().isEmpty()) {
                return broken(lineNumber, QStringLiteral("comes after the end record"));
            }
            continue;
        }
        QString error;
        const std::optional<Record> record = decodeRecord(line, &error);
        if (!record) {
            if (index == 0 && !looksLikeRecord(line)) {
                return {}; // not Intel HEX at all: a raw image
            }
            return broken(lineNumber, error);
        }
        switch (record->type) {
        case dataRecord: {
            if (record->address + quint64(record->data.size()) > 0x10000) {
                return broken(lineNumber,
                              QStringLiteral("runs past the end of its 64 KiB segment"));
            }
            if (!record->data.isEmpty()) {
                spans.append({segmentBase + record->address, record->data, lineNumber});
            }
            break;
        }
        case endRecord:
            if (!record->data.isEmpty()) {
                return broken(lineNumber, QStringLiteral("is an end record with data"));
            }
            ended = true;
            break;
        case extendedSegmentAddress:
            if (record->data.size() != 2) {
                return broken(lineNumber, QStringLiteral("is a segment address without 2 bytes"));
            }
            segmentBase = quint64(bigEndian(record->data)) << 4;
            break;
        case extendedLinearAddress:
            if (record->data.size() != 2) {
                return broken(lineNumber, QStringLiteral("is a linear address without 2 bytes"));
            }
            segmentBase = quint64(bigEndian(record->data)) << 16;
            break;
        case startLinearAddress:
            if (record->data.size() != 4) {
                return broken(lineNumber, QStringLiteral("is a start address without 4 bytes"));
            }
            break; // where the firmware starts running is the bootloader's business
        default:
            return broken(lineNumber,
                          QStringLiteral("has the unsupported record type %1").arg(record->type));
        }
    }
    if (!ended) {
        return broken(static_cast<int>(lines.size()) + 1, QStringLiteral("has no end record"));
    }

    IntelHexResult result;
    result.kind = IntelHexResult::Kind::Image;
    if (spans.isEmpty()) {
        return result; // valid, but nothing to write
    }
    // sorted by address, with the file's order deciding among equal starts, so that an overlap
    // is reported at the later line
    std::stable_sort(spans.begin(), spans.end(),
                     [](const Span& a, const Span& b) { return a.start < b.start; });
    const quint64 lowest = spans.front().start;
    quint64 highest = lowest;
    int highestLine = 0; // the record that reaches `highest`
    for (const Span& span : std::as_const(spans)) {
        if (span.start < highest) {
            return broken(std::max(span.line, highestLine),
                          QStringLiteral("overlaps an earlier record"));
        }
        highest = span.start + quint64(span.data.size());
        highestLine = span.line;
    }
    if (highest - lowest > quint64(std::max<qint64>(maxImageSize, 0))) {
        return broken(spans.back().line,
                      QStringLiteral("makes the image %1 bytes long, more than %2")
                          .arg(highest - lowest)
                          .arg(maxImageSize));
    }
    if (lowest > 0xFFFFFFFFu) {
        return broken(spans.front().line, QStringLiteral("lies beyond 4 GiB"));
    }
    result.lowestAddress = static_cast<quint32>(lowest);
    result.image = QByteArray(static_cast<qsizetype>(highest - lowest), '\xFF');
    for (const Span& span : std::as_const(spans)) {
        std::copy(span.data.cbegin(), span.data.cend(),
                  result.image.begin() + static_cast<qsizetype>(span.start - lowest));
    }
    return result;
}
