#pragma once

// Firmware images laid out like a DORV image, for tests that need a header, an information
// table and version texts at chosen places.

#include <QByteArray>
#include <QtEndian>
#include <QtGlobal>

namespace core_images {

inline void putBytes(QByteArray& image, qsizetype offset, const QByteArray& bytes) {
    Q_ASSERT(offset >= 0 && offset + bytes.size() <= image.size());
    std::copy(bytes.cbegin(), bytes.cend(), image.begin() + offset);
}

inline void putU32(QByteArray& image, qsizetype offset, quint32 value) {
    Q_ASSERT(offset >= 0 && offset + 4 <= image.size());
    qToLittleEndian(value, image.data() + offset);
}

/// Recognisable non-zero filler, so that a zero fill or a misplaced copy shows.
inline QByteArray filler(qsizetype size) {
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(0x40 + (i * 7) % 61);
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

} // namespace core_images
