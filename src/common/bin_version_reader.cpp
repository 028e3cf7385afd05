#include "common/bin_version_reader.h"

#include <QtEndian>

namespace {

constexpr qint64 markerOffset = 304;
constexpr qint64 headerEnd = 316;
constexpr qint64 baseOffset = 308;
constexpr qint64 tableOffset = 312;
constexpr qint64 versionLength = 4;
constexpr qint64 buildNumLength = 8;

/// The unsigned 32-bit little-endian value at `offset`; the caller has checked the bounds.
qint64 readU32(const QByteArray& bytes, qint64 offset) {
    return qint64(qFromLittleEndian<quint32>(bytes.constData() + offset));
}

/// True when [offset, offset + length) lies inside the image. All offsets come from the file,
/// so they are held in 64 bits and may be negative.
bool inside(const QByteArray& bytes, qint64 offset, qint64 length) {
    return offset >= 0 && offset + length <= qint64(bytes.size());
}

bool isTrimmedSpace(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 9 && u <= 13) || u == 32 || u == 0x85 || u == 0xA0;
}

QString trimSpaces(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmedSpace(text.at(begin)))
        ++begin;
    while (end > begin && isTrimmedSpace(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

/// The text of `length` bytes whose device address is stored `entryOffset` bytes into the
/// information table, or empty text when any step leaves the image.
QString readTableText(const QByteArray& bytes, qint64 entryOffset, qint64 length) {
    if (qint64(bytes.size()) < headerEnd)
        return {};
    const qint64 base = readU32(bytes, baseOffset);
    const qint64 table = readU32(bytes, tableOffset) - base;
    // Only the table up to the entry we need has to be inside: the version can still be read
    // from an image that ends just after the table's first entry.
    if (!inside(bytes, table, entryOffset + 4))
        return {};
    const qint64 text = readU32(bytes, table + entryOffset) - base;
    if (!inside(bytes, text, length))
        return {};
    return trimSpaces(BinVersionReader::_bytesToString(bytes.mid(text, length)));
}

} // namespace

QString BinVersionReader::getBinVersion(const QByteArray& bytes) {
    return readTableText(bytes, 0, versionLength);
}

QString BinVersionReader::getBinBuildNum(const QByteArray& bytes) {
    return readTableText(bytes, 4, buildNumLength);
}

bool BinVersionReader::hasHeaderMarker(const QByteArray& bytes) {
    static const QByteArray marker = QByteArray::fromHex("A5A5EDAE");
    return bytes.size() >= markerOffset + 4 && bytes.mid(markerOffset, 4) == marker;
}

QString BinVersionReader::_bytesToString(const QByteArray& bytes) {
    const qsizetype end = bytes.indexOf('\0');
    return QString::fromLatin1(end < 0 ? bytes : bytes.left(end));
}
