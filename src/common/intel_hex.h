#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <atomic>

/// What a firmware file turned out to be when read as Intel HEX.
struct IntelHexResult {
    enum class Kind {
        NotHex, ///< the first line is no Intel HEX record: `line` and `error` say why; whether the
                ///< file is then a raw image or refused text is the caller's decision
        Image,  ///< every line was a valid record and an end record came: `image` holds the data
        Broken, ///< it starts as Intel HEX but line `line` is wrong: never to be written
    };
    Kind kind = Kind::NotHex;
    /// Kind::Image: the bytes from `lowestAddress` up to the highest address any data record
    /// wrote, gaps filled with 0xFF.
    QByteArray image;
    /// Kind::Image: the device address of image byte 0.
    quint32 lowestAddress = 0;
    /// Kind::Broken and Kind::NotHex: the 1-based number of the line that is wrong (one past the
    /// last line when the end record is missing), as an editor counts lines.
    int line = 0;
    /// Kind::Broken and Kind::NotHex: why, as a clause that follows "line N" ("has a bad
    /// checksum", "overlaps an earlier record", ...).
    QString error;
};

/// Reads `bytes` as an Intel HEX file: records ":LLAAAATT<data>CC" one per line, types 00
/// (data), 01 (end), 02 (extended segment address), 04 (extended linear address), 03 and 05
/// (start addresses, ignored). What real tools write is read: a UTF-8 byte-order mark, LF, CR LF
/// or CR alone as line ends, blank lines, white space around a record, lower-case digits. Data may
/// come in any order but no byte may be written twice. The image spans from the lowest to the
/// highest address written, and may not be larger than `maxImageSize` bytes (addresses far apart
/// would otherwise ask for gigabytes of filler). A data record that runs past the end of its 64 KiB
/// segment is refused rather than wrapped.
///
/// The file counts as Intel HEX once its first non-blank line is a valid record, or is ':'
/// followed by nothing but hexadecimal digits (a record with a slip in it, refused at its line).
/// Anything else is Kind::NotHex.
///
/// `progress`, when given, is raised now and then while a large file is read, so that a caller
/// on another thread can tell slow work from work that stands still.
IntelHexResult parseIntelHex(const QByteArray& bytes, qint64 maxImageSize,
                             std::atomic<qint64>* progress = nullptr);

/// Whether `bytes` are text: nothing but printable characters (UTF-8 included), tabs and line
/// ends, after an optional UTF-8 byte-order mark. A firmware image never is; an empty file is
/// not counted as text.
bool looksLikeText(QByteArrayView bytes);
