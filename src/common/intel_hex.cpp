#include "common/intel_hex.h"

#include <QList>

#include <algorithm>
#include <optional>

namespace {

// record layout: ':' then pairs of hexadecimal digits for length, address (2 bytes), type,
// data and checksum
constexpr int recordHeaderBytes = 4; // length, address high, address low, type

/// Some editors put one in front of a text file.
constexpr QByteArrayView byteOrderMark("\xEF\xBB\xBF");

/// How many lines are read between two raises of the caller's progress counter (and sixteen
/// times as many comparisons while the records are sorted).
constexpr qsizetype progressLines = 4096;
/// How many bytes of one line are looked at between two raises.
constexpr qsizetype progressBytes = qsizetype(1) << 20;

enum RecordType : quint8 {
    dataRecord = 0x00,
    endRecord = 0x01,
    extendedSegmentAddress = 0x02,
    startSegmentAddress = 0x03,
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

bool looksLikeText(QByteArrayView bytes) {
    if (bytes.startsWith(byteOrderMark)) {
        bytes = bytes.sliced(byteOrderMark.size());
    }
    if (bytes.isEmpty()) {
        return false;
    }
    for (qsizetype i = 0; i < bytes.size();) {
        const auto byte = static_cast<quint8>(bytes[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            ++i;
            continue;
        }
        if (byte == '\t' || byte == '\n' || byte == '\r' || byte == '\f' || byte == '\v') {
            ++i;
            continue;
        }
        // a well-formed UTF-8 sequence of two to four bytes, no overlong form, no surrogate
        const int length = byte >= 0xC2 && byte <= 0xDF   ? 2
                           : byte >= 0xE0 && byte <= 0xEF ? 3
                           : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                          : 0;
        if (length == 0 || i + length > bytes.size()) {
            return false;
        }
        const auto second = static_cast<quint8>(bytes[i + 1]);
        const quint8 low = byte == 0xE0 ? 0xA0 : byte == 0xF0 ? 0x90 : 0x80;
        const quint8 high = byte == 0xED ? 0x9F : byte == 0xF4 ? 0x8F : 0xBF;
        if (second < low || second > high) {
            return false;
        }
        for (int k = 2; k < length; ++k) {
            if ((static_cast<quint8>(bytes[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

IntelHexResult parseIntelHex(const QByteArray& bytes, qint64 maxImageSize,
                             std::atomic<qint64>* progress) {
    // Lines as an editor counts them: LF, CR LF and CR alone each end one. A byte-order mark in
    // front and white space around a record are what editors and some tools leave; they carry
    // nothing.
    QList<QByteArrayView> lines;
    qsizetype start = QByteArrayView(bytes).startsWith(byteOrderMark) ? byteOrderMark.size() : 0;
    while (start < bytes.size()) {
        qsizetype end = start;
        while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') {
            ++end;
            // a raw image read as one long line takes a while too
            if (progress && end % progressBytes == 0) {
                progress->fetch_add(1, std::memory_order_relaxed);
            }
        }
        lines.append(QByteArrayView(bytes.constData() + start, end - start).trimmed());
        if (progress && lines.size() % progressLines == 0) {
            progress->fetch_add(1, std::memory_order_relaxed);
        }
        if (end < bytes.size() && bytes[end] == '\r' && end + 1 < bytes.size() &&
            bytes[end + 1] == '\n') {
            ++end;
        }
        start = end + 1;
    }

    const auto firstRecord = std::find_if(lines.cbegin(), lines.cend(),
                                          [](QByteArrayView line) { return !line.isEmpty(); });
    if (firstRecord == lines.cend()) {
        // nothing but blank lines, or nothing at all
        IntelHexResult result;
        result.line = 1;
        result.error = QStringLiteral("holds no record");
        return result;
    }
    const qsizetype firstIndex = firstRecord - lines.cbegin();

    QList<Span> spans;
    quint64 segmentBase = 0; // from the last 02 or 04 record
    bool ended = false;
    for (qsizetype index = firstIndex; index < lines.size(); ++index) {
        const int lineNumber = static_cast<int>(index) + 1;
        const QByteArrayView line = lines[index];
        if (progress && index % progressLines == 0) {
            progress->fetch_add(1, std::memory_order_relaxed);
        }
        if (line.isEmpty()) {
            continue;
        }
        if (ended) {
            return broken(lineNumber, QStringLiteral("comes after the end record"));
        }
        QString error;
        const std::optional<Record> record = decodeRecord(line, &error);
        if (!record) {
            if (index == firstIndex && !looksLikeRecord(line)) {
                IntelHexResult notHex = broken(lineNumber, error);
                notHex.kind = IntelHexResult::Kind::NotHex;
                return notHex;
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
        case startSegmentAddress:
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
        // counted from the last line that holds anything: blank lines at the end do not count
        const auto lastRecord = std::find_if(lines.crbegin(), lines.crend(),
                                             [](QByteArrayView line) { return !line.isEmpty(); });
        return broken(static_cast<int>(lines.crend() - lastRecord) + 1,
                      QStringLiteral("has no end record"));
    }

    IntelHexResult result;
    result.kind = IntelHexResult::Kind::Image;
    if (spans.isEmpty()) {
        return result; // valid, but nothing to write
    }
    // sorted by address, with the file's order deciding among equal starts, so that an overlap
    // is reported at the later line
    qint64 comparisons = 0;
    std::stable_sort(spans.begin(), spans.end(),
                     [progress, &comparisons](const Span& a, const Span& b) {
                         if (progress && ++comparisons % (progressLines * 16) == 0) {
                             progress->fetch_add(1, std::memory_order_relaxed);
                         }
                         return a.start < b.start;
                     });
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
