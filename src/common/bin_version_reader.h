#pragma once

#include <QByteArray>
#include <QString>

/// Reads the version and build-number texts of a firmware image through its header:
/// base address at offset 308, information-table address at 312, and the table's two
/// text addresses. Every offset comes from the file, so each one is bound-checked.
class BinVersionReader {
public:
    /// The image's version text (at most 4 characters), or empty text.
    static QString getBinVersion(const QByteArray& bytes);
    /// The image's build-number text (at most 8 characters), or empty text.
    static QString getBinBuildNum(const QByteArray& bytes);
    /// The bytes before the first zero byte, one Latin-1 character per byte.
    static QString _bytesToString(const QByteArray& bytes);
    /// True when bytes 304 to 307 hold the header marker A5 A5 ED AE.
    static bool hasHeaderMarker(const QByteArray& bytes);
};
