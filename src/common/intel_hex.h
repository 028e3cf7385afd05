#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

/// What a firmware file turned out to be when read as Intel HEX.
struct IntelHexResult {
    enum class Kind {
        NotHex, ///< the first line is no Intel HEX record: the file is a raw image, byte for byte
        Image,  ///< every line was a valid record and an end record came: `image` holds the data
        Broken, ///< it starts as Intel HEX but line `line` is wrong: never to be written
    };
    Kind kind = Kind::NotHex;
    /// Kind::Image: the bytes from `lowestAddress` up to the highest address any data record
    /// wrote, gaps filled with 0xFF.
    QByteArray image;
    /// Kind::Image: the device address of image byte 0.
    quint32 lowestAddress = 0;
    /// Kind::Broken: the 1-based number of the line that is wrong (one past the last line when
    /// the end record is missing).
    int line = 0;
    /// Kind::Broken: why, in a few words ("bad checksum", "overlaps an earlier record", ...).
    QString error;
};

/// Reads `bytes` as an Intel HEX file: records ":LLAAAATT<data>CC" one per line (LF or CR LF),
/// types 00 (data), 01 (end), 02 (extended segment address), 04 (extended linear address) and
/// 05 (start linear address, ignored). Data may come in any order but no byte may be written
/// twice. The image spans from the lowest to the highest address written, and may not be larger
/// than `maxImageSize` bytes (addresses far apart would otherwise ask for gigabytes of filler).
/// A data record that runs past the end of its 64 KiB segment is refused rather than wrapped.
///
/// The file counts as Intel HEX once its first line is a valid record, or is ':' followed by
/// nothing but hexadecimal digits (a record with a slip in it, refused at line 1). A raw image
/// whose first byte happens to be ':' is therefore still taken as a raw image.
IntelHexResult parseIntelHex(const QByteArray& bytes, qint64 maxImageSize);
