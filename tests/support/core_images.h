#pragma once

// Firmware images laid out like a DORV image, for tests that need a header, an information
// table and version texts at chosen places.

#include <QByteArray>
#include <QtEndian>

#include <QtGlobal>
#include <algorithm>

namespace core_images {

inline void putBytes(QByteArray& image, qsizetype offset, const QByteArray& bytes) {
    Q_ASSERT(offset >= 0 && offset + bytes.size() <= image.size());
    std::copy(bytes.cbegin(), bytes.cend(), image.begin() + offset);
}

inline void putU32(QByteArray& image, qsizetype offset, quint32 value) {
    Q_ASSERT(offset >= 0 && offset + 4 <= image.size());
    qToLittleEndian(value, image.data() + offset);
}

/// Recognisable non-zero filler, so that a zero fill or a misplaced copy shows; binary (no
/// UTF-8 text), as a firmware image is.
inline QByteArray filler(qsizetype size) {
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(0xC0 + (i * 7) % 61);
    return bytes;
}

inline const QByteArray headerMarker = QByteArray::fromHex("A5A5EDAE");

/// Where the parts of an image lie, as image offsets; the device addresses written into the
/// image are these plus `base`.
struct Layout {
    qsizetype size = 0x400;
    quint32 base = 0;
    qsizetype table = 0x200;
    qsizetype versionText = 0x300;
    qsizetype buildText = 0x310;
};

/// An image with the header (marker optional), the table and the two texts (each padded with
/// zero bytes to its field length of 4 and 8) at the places `layout` names, filler elsewhere.
inline QByteArray makeImage(const Layout& layout, const QByteArray& version,
                            const QByteArray& build, bool marker = false) {
    QByteArray image = filler(layout.size);
    if (marker)
        putBytes(image, 304, headerMarker);
    putU32(image, 308, layout.base);
    putU32(image, 312, quint32(layout.table) + layout.base);
    putU32(image, layout.table, quint32(layout.versionText) + layout.base);
    putU32(image, layout.table + 4, quint32(layout.buildText) + layout.base);
    putBytes(image, layout.versionText, version.leftJustified(4, '\0', true));
    putBytes(image, layout.buildText, build.leftJustified(8, '\0', true));
    return image;
}

/// One Intel HEX record with its checksum.
inline QByteArray hexRecord(quint8 type, quint16 address, const QByteArray& data) {
    QByteArray bytes;
    bytes.append(char(data.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xFF));
    bytes.append(char(type));
    bytes.append(data);
    quint8 sum = 0;
    for (const char byte : std::as_const(bytes))
        sum = quint8(sum + quint8(byte));
    bytes.append(char(quint8(-sum)));
    return ':' + bytes.toHex().toUpper();
}

/// `image` as an Intel HEX file from device address `address`, as a HEX writer makes one: data
/// records of 16 bytes, an extended linear address record wherever the upper 16 address bits
/// change (the first one included), an end record; each line ended by CR LF.
inline QByteArray intelHex(const QByteArray& image, quint32 address) {
    QByteArray text;
    quint32 upper = 0xFFFFFFFF;
    for (qsizetype offset = 0; offset < image.size();) {
        const quint32 at = address + quint32(offset);
        if (at >> 16 != upper) {
            upper = at >> 16;
            text += hexRecord(
                        0x04, 0,
                        QByteArray::fromHex(QByteArray::number(upper, 16).rightJustified(4, '0'))) +
                    "\r\n";
        }
        // a record stays within its 64 KiB segment
        const qsizetype length =
            std::min<qsizetype>({16, image.size() - offset, qsizetype(0x10000 - (at & 0xFFFF))});
        text += hexRecord(0x00, quint16(at & 0xFFFF), image.mid(offset, length)) + "\r\n";
        offset += length;
    }
    return text + hexRecord(0x01, 0, {}) + "\r\n";
}

} // namespace core_images
