/*
 * Keeps the program's log in memory as a row of compact segments and passes it on to a background
 * LogWriter. Entries come in through addLog, addDump and addBatch and go into the newest
 * LogSegment. A segment stores one small record per entry and puts variable-length bytes in an
 * arena; fixed texts are kept as indices, and a write's send/frame/wait/reply sequences are packed
 * four records to one Exchange. Entries are counted absolutely as _dropped plus their index, and
 * _starts maps those numbers to segments, so whole old segments can be dropped when the limits are
 * passed. After each change a single-shot timer hands the entries past _written to the writer, in
 * order with queued file open/close commands and with block notes placed at entry positions.
 * Segments before the last are never changed again, so they are shared; the last one is copied.
 */
#include "store/logs_notifiter.h"

#include "common/int_extensions.h"
#include "store/log_writer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <limits>

// The general category logs info by default and the wire category only warnings; _entriesGoOut
// sends entries to the writer when either one is enabled at info level.
Q_LOGGING_CATEGORY(dorvLog, "dorv.log", QtInfoMsg)
Q_LOGGING_CATEGORY(dorvWireLog, "dorv.log.wire", QtWarningMsg)

namespace {

// Tag of the store's own lines: the dropped-entries notice, the update log's path and the result
// of a save.
const QString logTag = QStringLiteral("Log");
// Begins every update log's file name, and is also handed to openFile together with
// keptUpdateLogs.
const QString updateLogPrefix = QStringLiteral("update-");

/// Hand-overs to the writer per second, at most.
constexpr int writesPerSecond = 60;

// Indexed by LogText value, since Text records and dump prefixes store only that index, so the
// order must match the enum. Index 0 (None) is empty, and the last text is only ever used as a
// dump prefix.
const std::array<QString, size_t(LogText::Count)>& fixedTexts() {
    static const std::array<QString, size_t(LogText::Count)> texts{
        QString(),
        QStringLiteral("Send command: CmdType.usbHidBlParaRst"),
        QStringLiteral("Send command: CmdType.usbHidBlTrans"),
        QStringLiteral("Send command: CmdType.usbHidBlProg"),
        QStringLiteral("Send command: CmdType.usbHidBlVerify"),
        QStringLiteral("Send command: CmdType.usbHidResetMcu"),
        QStringLiteral("Send command: CmdType.hidCmdJumpToBl"),
        QStringLiteral("Send command: CmdType.hidCmdGetFirmwaerVersion"),
        QStringLiteral("Waiting for device response..."),
        QStringLiteral("Receive timeout"),
        QStringLiteral("Dropped a report that came before the command: "),
    };
    return texts;
}

// Built once on first use, so lines composed for the writer append ready-made UTF-8 instead of
// converting every fixed text again.
const std::array<QByteArray, size_t(LogText::Count)>& fixedTextsUtf8() {
    static const std::array<QByteArray, size_t(LogText::Count)> texts = [] {
        std::array<QByteArray, size_t(LogText::Count)> utf8;
        for (size_t i = 0; i < utf8.size(); ++i) {
            utf8[i] = fixedTexts()[i].toUtf8();
        }
        return utf8;
    }();
    return texts;
}

/// The fixed text that `message` is, if any (the prefix-only text excluded).
LogText fixedTextOf(const QString& message) {
    // Maps each whole fixed text back to its index; None and the prefix-only text are left out. A
    // message equal to the prefix text is therefore stored inline.
    static const QHash<QString, LogText> index = [] {
        QHash<QString, LogText> map;
        for (quint16 i = 1; i < quint16(LogText::Count); ++i) {
            if (LogText(i) != LogText::DroppedReport) {
                map.insert(fixedTexts()[i], LogText(i));
            }
        }
        return map;
    }();
    // Any other message gives None, and addMessage then keeps it in the arena.
    return index.value(message, LogText::None);
}

// Seven bits per byte, lowest first, with the high bit marking that more bytes follow. For
// example, 300 is written as 0xAC 0x02: the low bits 0x2C with the flag set, then 300 >> 7 = 2.
void putVarint(std::vector<char>& out, quint64 value) {
    while (value >= 0x80) {
        out.push_back(char(quint8(value) | 0x80));
        value >>= 7;
    }
    out.push_back(char(value));
}

// Reads what putVarint wrote and moves `in` past its last byte. The arena must hold a complete
// varint at that point.
quint64 getVarint(const char*& in) {
    quint64 value = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = quint8(*in++);
        value |= quint64(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            return value;
        }
    }
}

/// The log's dump of a byte array: "0xC0,0x00,..." or, past 64 bytes, the first three bytes and
/// ",... N bytes". `byte(i)` gives byte i.
template<typename ByteAt> void appendDump(QByteArray& out, qsizetype size, ByteAt byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    // Past 64 bytes only three bytes are shown, e.g. size 100 gives "0xC1,0x05,0x00,... 100
    // bytes".
    const qsizetype shown = size > 64 ? 3 : size;
    // written in place: a write's log is mostly dumps, and every line of it is made this way
    const qsizetype start = out.size();
    // Each byte takes four characters plus a comma between bytes, so 3 bytes need 3*5-1 = 14. An
    // empty dump reserves nothing.
    out.resize(start + (shown > 0 ? shown * 5 - 1 : 0));
    char* p = out.data() + start;
    for (qsizetype i = 0; i < shown; ++i) {
        const quint8 value = byte(i);
        if (i > 0) {
            *p++ = ',';
        }
        *p++ = '0';
        *p++ = 'x';
        *p++ = digits[value >> 4];
        *p++ = digits[value & 0x0F];
    }
    if (size > 64) {
        out += ",... ";
        out += QByteArray::number(size);
        out += " bytes";
    }
}

/// Local time of day for stamps. The zone's offset is looked up once per quarter of an hour of
/// stamps (and per thread), not for every line: the lookup reads the zone's file afresh.
struct TimeOfDay {
    int hours;
    int minutes;
    int seconds;
};

// Works out the local time of day from milliseconds since the epoch; the zone's offset is cached
// per 15-minute slot in thread-local state.
TimeOfDay localTimeOfDay(qint64 stamp) {
    constexpr qint64 slotMs = 15 * 60 * 1000;
    thread_local qint64 cachedSlot = std::numeric_limits<qint64>::min();
    thread_local int cachedOffset = 0;
    thread_local bool uniform = false;
    // Floor division, so negative stamps fall in the slot below: stamp -1 gives (0 / slotMs) - 1 =
    // -1, not 0.
    const qint64 slot = stamp >= 0 ? stamp / slotMs : (stamp + 1) / slotMs - 1;
    if (slot != cachedSlot) {
        cachedSlot = slot;
        // The slot's offset is taken at its first millisecond; the second lookup at its last
        // millisecond decides whether that offset holds for the whole slot.
        cachedOffset = QDateTime::fromMSecsSinceEpoch(slot * slotMs).offsetFromUtc();
        // a change of offset inside the slot (daylight saving) is looked up per stamp
        uniform = QDateTime::fromMSecsSinceEpoch(slot * slotMs + slotMs - 1).offsetFromUtc() ==
                  cachedOffset;
    }
    const int offset =
        uniform ? cachedOffset : QDateTime::fromMSecsSinceEpoch(stamp).offsetFromUtc();
    const qint64 local = stamp + qint64(offset) * 1000;
    // Rounds toward minus infinity for times before the epoch: -1 ms becomes (-1000) / 1000 = -1
    // s.
    const qint64 localSeconds = local >= 0 ? local / 1000 : (local - 999) / 1000; // rounded down
    // The double modulo keeps the second of the day in 0..86399: -1 s becomes 86399, i.e.
    // 23:59:59.
    const auto ofDay = int(((localSeconds % 86400) + 86400) % 86400);
    return {ofDay / 3600, ofDay / 60 % 60, ofDay % 60};
}

/// "[hh:mm:ss] " in UTF-8.
void appendTime(QByteArray& out, qint64 stamp) {
    const TimeOfDay time = localTimeOfDay(stamp);
    // Hours are below 24, so each field fits its two digits and the stamp is always exactly 11
    // bytes.
    const char text[11] = {'[',
                           char('0' + time.hours / 10),
                           char('0' + time.hours % 10),
                           ':',
                           char('0' + time.minutes / 10),
                           char('0' + time.minutes % 10),
                           ':',
                           char('0' + time.seconds / 10),
                           char('0' + time.seconds % 10),
                           ']',
                           ' '};
    out.append(text, 11);
}

qint64 now() {
    // the system clock alone; no time zone is consulted
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

// Any value outside the table, including Count, gives an empty string.
QString logTextString(LogText text) {
    const auto index = size_t(text);
    return index < fixedTexts().size() ? fixedTexts()[index] : QString();
}

// The store's line layout, "[hh:mm:ss] [tag] message" plus a newline. LogSegment::appendLine
// writes the same layout from its records.
void appendLogLine(QByteArray& out, qint64 stamp, const QByteArray& tag,
                   const QByteArray& message) {
    appendTime(out, stamp);
    out += '[';
    out += tag;
    out += "] ";
    out += message;
    out += '\n';
}

// A partly filled block shows "bytes of blockBytes", e.g. 100 of 256; a full one shows only the
// count.
QString LogBlockNote::text() const {
    const QString length = bytes == blockBytes
                               ? QString::number(bytes)
                               : QStringLiteral("%1 of %2").arg(bytes).arg(blockBytes);
    // counted from 1, as the failure page and the other log lines count blocks
    return QStringLiteral("Block %1 at %2: %3 bytes, %4 chunks, CRC-32 %5, %6")
        .arg(block + 1)
        .arg(toHexString(address, 8), length)
        .arg(chunks)
        .arg(toHexString(crc, 8),
             acknowledged ? QStringLiteral("acknowledged") : QStringLiteral("not acknowledged"));
}

// Same layout as appendLogLine, without the newline, built from an entry already turned into a
// LogsModel.
QString logLineText(const LogsModel& entry) {
    QByteArray time;
    appendTime(time, entry.stamp);
    return QLatin1String(time) + QLatin1Char('[') + entry.tap + QStringLiteral("] ") + entry.log;
}

// ---------------------------------------------------------------------------------------------
// LogSegment

quint16 LogSegment::tagIndex(const QString& tag) {
    // Each tag text is stored once per segment, and records keep only its 16-bit index.
    if (const auto found = _tagIndex.constFind(tag); found != _tagIndex.cend()) {
        return found.value();
    }
    // A segment of the store holds fewer entries than this, and a batch uses a few tags; the
    // guard only keeps an index in range.
    if (_tags.size() >= maxTags) {
        // Past maxTags every new tag shares the last index, so such entries show the text of the
        // tag that first took that index.
        return quint16(maxTags - 1);
    }
    const auto index = quint16(_tags.size());
    _tags.append(tag);
    // The UTF-8 form is kept next to the QString so that appendLine appends it without converting.
    _tagsUtf8.push_back(tag.toUtf8());
    _tagIndex.insert(tag, index);
    return index;
}

void LogSegment::addText(qint64 stamp, quint16 tag, LogText text, bool traffic) {
    // For a Text record, data holds the LogText index rather than an arena offset, and the traffic
    // flag is or-ed into kind.
    _records.push_back({stamp, quint32(text), tag, quint8(Text | (traffic ? trafficFlag : 0)), 0});
}

void LogSegment::addMessage(qint64 stamp, quint16 tag, const QString& message) {
    // A message equal to a fixed text costs only a record.
    if (const LogText text = fixedTextOf(message); text != LogText::None) {
        addText(stamp, tag, text);
        return;
    }
    // A longer message keeps its first maxMessageBytes bytes of UTF-8, followed by "...".
    QByteArray utf8 = message.toUtf8();
    if (utf8.size() > maxMessageBytes) {
        utf8.truncate(maxMessageBytes); // no message of the program comes near this
        utf8 += "...";
    }
    // Inline record: data is the arena offset of a varint length followed by that many UTF-8
    // bytes.
    _records.push_back({stamp, quint32(_arena.size()), tag, Inline, 0});
    putVarint(_arena, quint64(utf8.size()));
    _arena.insert(_arena.end(), utf8.cbegin(), utf8.cend());
}

void LogSegment::addDump(qint64 stamp, quint16 tag, const char* data, qsizetype size,
                         LogText prefix, bool traffic) {
    // Dump layout in the arena: varints for prefix, full size and kept count, then the kept bytes.
    _records.push_back(
        {stamp, quint32(_arena.size()), tag, quint8(Dump | (traffic ? trafficFlag : 0)), 0});
    // only what the text shows is kept, without the zeros at its end
    qsizetype kept = size > 64 ? std::min<qsizetype>(3, size) : size;
    while (kept > 0 && data[kept - 1] == '\0') {
        --kept;
    }
    putVarint(_arena, quint64(prefix));
    putVarint(_arena, quint64(size));
    putVarint(_arena, quint64(kept));
    _arena.insert(_arena.end(), data, data + kept);
}

void LogSegment::addImageDump(qint64 stamp, quint16 tag, quint8 code, const QByteArray& image,
                              qsizetype offset, qsizetype length, bool traffic) {
    // An image dump names the image by blob index and keeps only the code, offset and length.
    const quint8 blob = _blobIndex(image);
    // The literal fallback also covers lengths over 255, since the shown frame gives its length in
    // one byte.
    if (blob == 0xFF || offset < 0 || length < 0 || length > 0xFF ||
        offset + length > image.size()) {
        // no room for another image (or not a frame this form can hold): the bytes themselves
        QByteArray frame;
        // Laid out as code, length byte and image bytes, the same bytes _appendImageDump shows, so
        // the line reads the same in either form.
        frame.append(char(code));
        frame.append(char(quint8(length)));
        frame.append(image.mid(offset, length));
        addDump(stamp, tag, frame.constData(), frame.size(), LogText::None, traffic);
        return;
    }
    _records.push_back({stamp, quint32(_arena.size()), tag,
                        quint8(ImageDump | (traffic ? trafficFlag : 0)), blob});
    _arena.push_back(char(code));
    putVarint(_arena, quint64(offset));
    putVarint(_arena, quint64(length));
}

// Blobs are matched by data pointer and size, not by content, so equal images held in separate
// buffers take separate slots. Index 0xFF is never given out; it means the table is full.
quint8 LogSegment::_blobIndex(const QByteArray& image) {
    for (qsizetype i = 0; i < _blobs.size(); ++i) {
        if (_blobs.at(i).constData() == image.constData() && _blobs.at(i).size() == image.size()) {
            return quint8(i);
        }
    }
    if (_blobs.size() >= 0xFF) {
        return 0xFF;
    }
    _blobs.append(image); // shared, not copied
    return quint8(_blobs.size() - 1);
}

void LogSegment::addBlockNote(const LogBlockNote& note) {
    // The note's position is the index the next entry will get, so it comes out before that entry.
    _notes.push_back({size(), note});
}

bool LogSegment::isWireDump(qsizetype i) const {
    // An exchange's frame counts, like any image dump.
    if (_isExchangeFrame(i)) {
        return true;
    }
    const Record record = _record(i);
    const quint8 kind = record.kind & kindMask;
    if (kind == ImageDump) {
        return true;
    }
    if (kind != Dump) {
        return false;
    }
    const char* p = _arena.data() + record.data;
    // A dump counts only when it has no prefix; a dropped report, for example, carries one and
    // does not count.
    return getVarint(p) == quint64(LogText::None);
}

// Rebuilds one of an exchange's four records: i / 4 picks the exchange and i % 4 the part. Each
// part's stamp adds the earlier gaps, e.g. stamp 1000 with gaps 2, 0, 15 puts the reply at _base +
// 1017.
LogSegment::Record LogSegment::_exchangeRecord(qsizetype i) const {
    const Exchange& exchange = _exchanges[size_t(i / 4)];
    const int part = int(i % 4);
    qint64 stamp = _base + exchange.stamp;
    for (int step = 0; step < part; ++step) {
        stamp += exchange.steps[step];
    }
    // tag 0 is the device's, 1 the same with "[send]"; the reply's bytes are the arena's first
    constexpr auto text = quint8(Text | trafficFlag);
    switch (part) {
    case 0:
        // The frame's length decides the command: a trans frame always has a length of 1 to 255, a
        // prog frame 0.
        return {stamp, quint32(exchange.length > 0 ? LogText::SendTrans : LogText::SendProg), 0,
                text, 0};
    case 1:
        // The data 0 is never read as an image dump: _appendMessage and append take the frame from
        // the Exchange when _isExchangeFrame holds.
        return {stamp, 0, 1, quint8(ImageDump | trafficFlag), 0};
    case 2:
        return {stamp, quint32(LogText::WaitingForResponse), 0, text, 0};
    default:
        // The reply is shared by all exchanges and is the whole arena, so its data starts at
        // offset 0.
        return {stamp, 0, 1, quint8(Dump | trafficFlag), 0};
    }
}

namespace {

// First bytes of the only frames isExchangeAt accepts. The Exchange does not store the code; it is
// recovered from whether the length is 0.
constexpr quint8 transCode = 0xC1;
constexpr quint8 progCode = 0xC2;

/// The end of a Dump record's data in an arena.
const char* dumpDataEnd(const char* p) {
    getVarint(p);
    getVarint(p);
    const quint64 kept = getVarint(p);
    return p + kept;
}

} // namespace

// Reads the code byte and the offset and length varints that addImageDump wrote.
void LogSegment::_imageDumpOf(const Record& record, quint8& code, qsizetype& offset,
                              qsizetype& length) const {
    const char* p = _arena.data() + record.data;
    code = quint8(*p++);
    offset = qsizetype(getVarint(p));
    length = qsizetype(getVarint(p));
}

bool LogSegment::isExchangeAt(qsizetype i) const {
    // Only a normal-form segment, such as an incoming batch, is scanned, and four records must
    // remain from i on.
    if (_exchangeForm || i < 0 || i + 4 > size()) {
        return false;
    }
    const Record* r = _records.data() + i;
    const auto is = [](const Record& record, Kind kind) {
        return record.kind == quint8(kind | trafficFlag);
    };
    // The pattern is: send text, frame, "waiting" text and reply dump, all four marked as traffic.
    if (!is(r[0], Text) || !is(r[1], ImageDump) || !is(r[2], Text) || !is(r[3], Dump)) {
        return false;
    }
    const bool trans = r[0].data == quint32(LogText::SendTrans);
    // Send and wait share one tag, frame and reply another, and the two tags must differ, because
    // the exchange form keeps exactly tags 0 and 1.
    if ((!trans && r[0].data != quint32(LogText::SendProg)) ||
        r[2].data != quint32(LogText::WaitingForResponse) || r[2].tag != r[0].tag ||
        r[3].tag != r[1].tag || r[0].tag == r[1].tag) {
        return false;
    }
    quint8 code = 0;
    qsizetype offset = 0;
    qsizetype length = 0;
    _imageDumpOf(r[1], code, offset, length);
    // A trans frame carries 1 to 255 image bytes; a prog frame carries none, from offset 0.
    if (trans ? code != transCode || length < 1 || length > 0xFF
              : code != progCode || length != 0 || offset != 0) {
        return false;
    }
    if (offset > qsizetype(std::numeric_limits<quint32>::max())) {
        return false;
    }
    const char* reply = _arena.data() + r[3].data;
    // A prefixed reply could not be rebuilt, since _exchangeRecord gives plain dumps.
    if (getVarint(reply) != quint64(LogText::None)) {
        return false;
    }
    // Each gap is kept in one byte, so every step must take 0 to 255 ms.
    for (int step = 0; step < 3; ++step) {
        const qint64 gap = r[step + 1].stamp - r[step].stamp;
        if (gap < 0 || gap > 0xFF) {
            return false;
        }
    }
    return true;
}

// Takes a batch's exchange at i, which isExchangeAt must have accepted. Only an empty segment or
// one already in exchange form takes it. A false return makes addBatch start a new segment.
bool LogSegment::addExchange(const LogSegment& batch, qsizetype i) {
    if (!_exchangeForm && !_records.empty()) {
        return false;
    }
    const Record* r = batch._records.data() + i;
    const char* replyStart = batch._arena.data() + r[3].data;
    const char* replyEnd = dumpDataEnd(replyStart);
    const QByteArray& image = batch._blobs.at(r[1].blob);
    if (!_exchangeForm) {
        _exchangeForm = true;
        _base = r[0].stamp;
        // Tags are added in this order so that the send tag gets index 0 and the frame tag index
        // 1, as _exchangeRecord assumes.
        tagIndex(batch._tags.at(r[0].tag));
        tagIndex(batch._tags.at(r[1].tag));
        _blobs.append(image);
        // The arena becomes exactly the reply's encoded dump, prefix and size varints included.
        _arena.assign(replyStart, replyEnd);
    } else {
        const qint64 after = r[0].stamp - _base;
        // Later exchanges must fit a 32-bit offset from the base stamp and use the same two tags,
        // the same image buffer and a byte-identical encoded reply.
        if (after < 0 || after > qint64(std::numeric_limits<quint32>::max()) ||
            batch._tags.at(r[0].tag) != _tags.at(0) || batch._tags.at(r[1].tag) != _tags.at(1) ||
            image.constData() != _blobs.at(0).constData() || image.size() != _blobs.at(0).size() ||
            !std::equal(replyStart, replyEnd, _arena.cbegin(), _arena.cend())) {
            return false;
        }
    }
    quint8 code = 0;
    qsizetype offset = 0;
    qsizetype length = 0;
    batch._imageDumpOf(r[1], code, offset, length);
    // Only the stamp offset, the frame's offset and length, and the three one-byte gaps are stored
    // per exchange.
    Exchange exchange{quint32(r[0].stamp - _base),
                      quint32(offset),
                      quint8(length),
                      {quint8(r[1].stamp - r[0].stamp), quint8(r[2].stamp - r[1].stamp),
                       quint8(r[3].stamp - r[2].stamp)}};
    _exchanges.push_back(exchange);
    return true;
}

// Copies entries [from, to) of another segment into plain records here, whatever form the source
// has.
void LogSegment::append(const LogSegment& other, qsizetype from, qsizetype to) {
    // -1 marks a source tag not yet looked up; each one is mapped at most once per call.
    std::vector<int> tags(size_t(other._tags.size()), -1);
    const auto mapTag = [&](quint16 index) {
        int& tag = tags[index];
        if (tag < 0) {
            tag = tagIndex(other._tags.at(index));
        }
        return quint16(tag);
    };
    for (qsizetype i = from; i < to; ++i) {
        Record record = other._record(i);
        record.tag = mapTag(record.tag);
        const quint8 kind = record.kind & kindMask;
        const bool traffic = record.kind & trafficFlag;
        // A Text record has no arena bytes, so only its tag changes.
        if (kind == Text) {
            _records.push_back(record);
            continue;
        }
        if (kind == ImageDump) {
            quint8 code = 0;
            qsizetype offset = 0;
            qsizetype length = 0;
            // An exchange's frame is rebuilt from its Exchange, with the code recovered from the
            // length.
            if (other._isExchangeFrame(i)) {
                const Exchange& exchange = other._exchanges[size_t(i / 4)];
                code = exchange.length > 0 ? transCode : progCode;
                offset = exchange.offset;
                length = exchange.length;
            } else {
                other._imageDumpOf(record, code, offset, length);
            }
            // Going through addImageDump gives the blob an index in this segment, or falls back to
            // a literal dump.
            addImageDump(record.stamp, record.tag, code, other._blobs.at(record.blob), offset,
                         length, traffic);
            continue;
        }
        const char* const start = other._arena.data() + record.data;
        const char* end = start;
        if (kind == Inline) {
            const quint64 length = getVarint(end);
            end += length;
        } else { // Dump
            end = dumpDataEnd(start);
        }
        // The copied bytes' new position in this arena.
        record.data = quint32(_arena.size());
        _arena.insert(_arena.end(), start, end);
        _records.push_back(record);
    }
}

// Shows the frame as code, length byte and image bytes, i.e. length + 2 bytes; past 64 only the
// code, the length and the first image byte appear.
void LogSegment::_appendImageDump(QByteArray& out, quint8 code, quint8 blob, qsizetype offset,
                                  qsizetype length) const {
    const char* image = _blobs.at(blob).constData() + offset;
    appendDump(out, length + 2, [code, length, image](qsizetype i) {
        return i == 0 ? code : i == 1 ? quint8(length) : quint8(image[i - 2]);
    });
}

void LogSegment::_appendMessage(qsizetype i, QByteArray& out) const {
    if (_isExchangeFrame(i)) {
        const Exchange& exchange = _exchanges[size_t(i / 4)];
        // An exchange's image is always blob 0.
        _appendImageDump(out, exchange.length > 0 ? transCode : progCode, 0, exchange.offset,
                         exchange.length);
        return;
    }
    _appendMessage(_record(i), out);
}

void LogSegment::_appendMessage(const Record& record, QByteArray& out) const {
    const quint8 kind = record.kind & kindMask;
    if (kind == Text) {
        const auto index = size_t(record.data);
        // An index outside the table adds nothing.
        if (index < fixedTextsUtf8().size()) {
            out += fixedTextsUtf8()[index];
        }
        return;
    }
    const char* p = _arena.data() + record.data;
    switch (kind) {
    case Inline: {
        const auto length = qsizetype(getVarint(p));
        out.append(p, length);
        return;
    }
    case Dump: {
        const auto prefix = size_t(getVarint(p));
        const auto size = qsizetype(getVarint(p));
        const auto kept = qsizetype(getVarint(p));
        if (prefix != 0 && prefix < fixedTextsUtf8().size()) {
            out += fixedTextsUtf8()[prefix];
        }
        // Bytes past those kept are the trimmed zeros, shown as 0.
        appendDump(out, size, [p, kept](qsizetype i) { return i < kept ? quint8(p[i]) : 0; });
        return;
    }
    case ImageDump: {
        quint8 code = 0;
        qsizetype offset = 0;
        qsizetype length = 0;
        _imageDumpOf(record, code, offset, length);
        _appendImageDump(out, code, record.blob, offset, length);
        return;
    }
    default:
        return;
    }
}

QString LogSegment::message(qsizetype i) const {
    const Record record = _record(i);
    // Fixed texts come from the QString table, with no UTF-8 round trip.
    if ((record.kind & kindMask) == Text) {
        return logTextString(LogText(record.data));
    }
    QByteArray text;
    _appendMessage(i, text);
    return QString::fromUtf8(text);
}

void LogSegment::appendLine(qsizetype i, QByteArray& out) const {
    const Record record = _record(i);
    appendTime(out, record.stamp);
    out += '[';
    // The UTF-8 copy kept by tagIndex.
    out += _tagsUtf8[record.tag];
    out += "] ";
    _appendMessage(i, out);
    out += '\n';
}

// Called when a segment is closed; it only releases spare capacity.
void LogSegment::squeeze() {
    _records.shrink_to_fit();
    _exchanges.shrink_to_fit();
    _notes.shrink_to_fit();
    _arena.shrink_to_fit();
    _tagIndex.squeeze();
}

// ---------------------------------------------------------------------------------------------
// LogsView

qsizetype LogsView::size() const {
    // The view reads the store's current contents on each call.
    return _store->size();
}

LogsModel LogsView::at(qsizetype i) const {
    return _store->at(i);
}

// ---------------------------------------------------------------------------------------------
// LogsNotifiter

LogsNotifiter* LogsNotifiter::instance() {
    // Made on first use and never destroyed: entries may still be added while the process winds
    // down, after static destructors could otherwise have run.
    static LogsNotifiter* const store = new LogsNotifiter;
    return store;
}

LogsNotifiter::LogsNotifiter() {
    // Single-shot: _scheduleWrite starts it again when more is waiting.
    _writeTimer.setSingleShot(true);
    // A timer hand-over gives out a bounded part; the rest waits for the next round.
    connect(&_writeTimer, &QTimer::timeout, this, [this] { _handOverToWriter(false); });
    // Without an application object, nothing flushes at quit.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // what is still on its way goes out before the program ends
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { flushWrites(3000); });
    }
}

// Made on first use. Lines the writer reports come back through a queued call, so addLog always
// runs on this object's thread.
LogWriter& LogsNotifiter::_ensureWriter() {
    if (!_writer) {
        _writer = new LogWriter([this](const QString& tag, const QString& message) {
            QMetaObject::invokeMethod(
                this, [this, tag, message] { addLog(tag, message); }, Qt::QueuedConnection);
        });
    }
    return *_writer;
}

LogSegment& LogsNotifiter::_openSegment() {
    // A new segment is started when there is none, when the last holds exchanges (plain records
    // cannot join it), or when it has reached its entry count or arena size.
    if (_segments.empty() || _segments.back()->holdsExchanges() ||
        _segments.back()->size() >= segmentCapacity ||
        _segments.back()->arenaBytes() >= segmentArenaBytes) {
        _startSegment();
    }
    return *_segments.back();
}

// The closed segment is squeezed, and the new one's first absolute entry number is recorded.
void LogsNotifiter::_startSegment() {
    if (!_segments.empty()) {
        _segments.back()->squeeze(); // nothing more is added to it
    }
    _segments.push_back(std::make_shared<LogSegment>());
    _starts.push_back(_dropped + _size);
}

// Finds the segment holding entry i: the last start not greater than the entry's absolute number.
// With starts {100, 250}, _dropped 100 and i 160, absolute 260 lies in segment 1 at index 10.
std::pair<size_t, qsizetype> LogsNotifiter::_locate(qsizetype i) const {
    const qint64 absolute = _dropped + i;
    const auto after = std::upper_bound(_starts.cbegin(), _starts.cend(), absolute);
    const auto segment = size_t(after - _starts.cbegin()) - 1;
    return {segment, qsizetype(absolute - _starts[segment])};
}

// Adds a line at the present time, tallying how much the arena grew. Dropping comes after the add,
// so the limits hold once the call returns.
void LogsNotifiter::addLog(const QString& tap, const QString& log) {
    LogSegment& segment = _openSegment();
    const qsizetype arenaBefore = segment.arenaBytes();
    segment.addMessage(now(), segment.tagIndex(tap), log);
    _arenaBytes += segment.arenaBytes() - arenaBefore;
    ++_size;
    _dropOldest();
    emit changed();
    _scheduleWrite();
}

void LogsNotifiter::addDump(const QString& tap, const QByteArray& bytes, LogText prefix) {
    LogSegment& segment = _openSegment();
    const qsizetype arenaBefore = segment.arenaBytes();
    segment.addDump(now(), segment.tagIndex(tap), bytes.constData(), bytes.size(), prefix);
    _arenaBytes += segment.arenaBytes() - arenaBefore;
    ++_size;
    _dropOldest();
    emit changed();
    _scheduleWrite();
}

// Notes get absolute positions from the present end, so a note at batch index k sits before the
// k-th entry added below.
void LogsNotifiter::addBatch(const LogSegment& batch) {
    for (const LogSegment::PlacedNote& note : batch.notes()) {
        _notes.push_back({_dropped + _size + note.at, note.note});
    }
    for (qsizetype from = 0; from < batch.size();) {
        // a write's routine commands in their compact form
        if (batch.isExchangeAt(from)) {
            LogSegment* segment = _segments.empty() ? nullptr : _segments.back().get();
            // A new segment is started when the last one holds plain records, is full, or refuses
            // the exchange.
            if (!segment || !segment->holdsExchanges() || segment->size() >= segmentCapacity ||
                !segment->addExchange(batch, from)) {
                _startSegment();
                segment = _segments.back().get();
                segment->addExchange(batch, from); // an empty segment takes any
                // Only a segment's first exchange grows its arena (by the reply); later ones add
                // nothing to it.
                _arenaBytes += segment->arenaBytes();
            }
            _size += 4;
            from += 4;
            continue;
        }
        // Plain records run up to the next exchange or the end of the batch.
        qsizetype until = from + 1;
        while (until < batch.size() && !batch.isExchangeAt(until)) {
            ++until;
        }
        LogSegment& segment = _openSegment();
        // _openSegment leaves room for at least one entry, so each round makes progress; a run
        // longer than the room left goes on in a new segment.
        const qsizetype take = std::min(until - from, segmentCapacity - segment.size());
        const qsizetype arenaBefore = segment.arenaBytes();
        segment.append(batch, from, from + take);
        _arenaBytes += segment.arenaBytes() - arenaBefore;
        _size += take;
        from += take;
    }
    _dropOldest();
    emit changed();
    _scheduleWrite();
}

void LogsNotifiter::_dropOldest() {
    // Drops whole segments, oldest first; the last one stays even if it alone is over a limit.
    while ((_size > _entryLimit || _arenaBytes > maxArenaBytes) && _segments.size() > 1) {
        const LogSegment& oldest = *_segments.front();
        _size -= oldest.size();
        _arenaBytes -= oldest.arenaBytes();
        _dropped += oldest.size();
        _droppedStamp = now();
        _segments.erase(_segments.begin());
        _starts.erase(_starts.begin());
    }
}

// Gives the writer everything added so far, then empties the store; absolute numbering starts
// again at 0.
void LogsNotifiter::clearLogs() {
    _handOverToWriter(true); // what was added before still goes out
    _segments.clear();
    _starts.clear();
    _size = 0;
    _arenaBytes = 0;
    _dropped = 0;
    _written = 0;
    _notes.clear(); // handed over above
    ++_generation;
    emit changed();
}

LogsModel LogsNotifiter::at(qsizetype i) const {
    // Out of range gives an empty entry.
    if (i < 0 || i >= _size) {
        return {};
    }
    const auto [segment, index] = _locate(i);
    return _segments[segment]->entry(index);
}

LogsModel LogsNotifiter::droppedNotice() const {
    // Uses the entry limit, though the arena size can also have caused the drop.
    return {QStringLiteral("%1 older entries were dropped to keep the log within %2 entries.")
                .arg(_dropped)
                .arg(_entryLimit),
            _droppedStamp, logTag};
}

// Closed segments are shared; the last is copied, as it still fills.
LogSnapshot LogsNotifiter::snapshot() const {
    LogSnapshot snapshot;
    if (_dropped > 0) {
        snapshot.notice = droppedNotice();
    }
    for (const auto& segment : _segments) {
        if (segment != _segments.back()) {
            snapshot.segments.push_back(segment); // never changed again
        } else {
            auto copy = std::make_shared<LogSegment>();
            copy->append(*segment, 0, segment->size());
            snapshot.segments.push_back(std::move(copy));
        }
    }
    return snapshot;
}

bool LogsNotifiter::_entriesGoOut() const {
    // True while the writer has an update log open or either category logs info.
    return _fileInWriter || dorvLog().isInfoEnabled() || dorvWireLog().isInfoEnabled();
}

void LogsNotifiter::_scheduleWrite() {
    const qint64 end = _dropped + _size;
    // With nowhere to write and no command waiting, everything counts as written and pending notes
    // are dropped.
    if (_commands.empty() && !_entriesGoOut()) {
        _written = end; // nowhere to go
        _notes.clear();
        return;
    }
    // Waits out the rest of the 1000 / 60 = 16 ms interval: 5 ms after the last hand-over the
    // timer is set to 11 ms, and after 16 ms or more to 0.
    if ((_written < end || !_commands.empty() || !_notes.empty()) && !_writeTimer.isActive()) {
        const qint64 since = now() - _lastHandOver;
        _writeTimer.start(
            int(std::clamp<qint64>(1000 / writesPerSecond - since, 0, 1000 / writesPerSecond)));
    }
}

// Each round moves _written toward a target: the end of the store, or the position of the first
// command, so a command runs exactly between the entries before and after it. Notes go out with
// their entries, and commands run once the entries before them are written. `everything` ignores
// the writer's backlog and the per-round limit.
void LogsNotifiter::_handOverToWriter(bool everything) {
    _writeTimer.stop();
    for (;;) {
        const qint64 end = _dropped + _size;
        const qint64 target = _commands.empty() ? end : std::min(end, _commands.front().at);
        if (_written < target) {
            const qint64 from = std::max(_written, _dropped); // dropped before they went out
            // Entries nobody reads, or already dropped, are skipped, and their notes are taken and
            // thrown away.
            if (!_entriesGoOut() || from >= target) {
                _written = target;
                _takeNotes(target, 0, 0);
                continue;
            }
            if (!everything && _writer && _writer->backlog() >= writerBacklog) {
                // the writer is behind: the entries wait here, in the store, not in copies
                _writeTimer.start(1000 / writesPerSecond);
                return;
            }
            // A timer round hands over at most handOverEntries entries and goes on in the next
            // round.
            const qint64 to = everything ? target : std::min(target, from + handOverEntries);
            for (qint64 i = from - _dropped; i < to - _dropped;) {
                const auto [index, first] = _locate(i);
                const std::shared_ptr<LogSegment>& segment = _segments[index];
                // A range can span segments; each part ends at its segment's end or at `to`.
                const qsizetype last =
                    std::min<qint64>(segment->size(), first + (to - _dropped - i));
                const qint64 start = _dropped + i;
                const qint64 partEnd = start + (last - first);
                if (segment != _segments.back()) {
                    // never changed again: the writer reads it where it is
                    _ensureWriter().write(segment, first, last, _takeNotes(partEnd, start, first));
                } else {
                    // still filling: the writer reads a copy while more is added here
                    auto copy = std::make_shared<LogSegment>();
                    copy->append(*segment, first, last);
                    _ensureWriter().write(std::move(copy), 0, last - first,
                                          _takeNotes(partEnd, start, 0));
                }
                i += last - first;
            }
            // Every entry up to `to` now belongs to the writer.
            _written = to;
            _lastHandOver = now();
            continue;
        }
        // a block's note that came after its entries had gone out
        if (!_notes.empty() && _notes.front().at <= _written) {
            std::vector<LogSegment::PlacedNote> notes = _takeNotes(_written, _written, 0);
            if (_entriesGoOut()) {
                _ensureWriter().write(nullptr, 0, 0, std::move(notes));
            }
            continue;
        }
        // A command runs once every entry before its position has been handed over; it also
        // records whether the writer now has an update log open.
        if (!_commands.empty() && _commands.front().at <= _written) {
            WriterCommand command = std::move(_commands.front());
            _commands.pop_front();
            if (command.file != FileChange::None) {
                _fileInWriter = command.file == FileChange::Opens;
            }
            command.run(_ensureWriter());
            continue;
        }
        return;
    }
}

// Takes the notes up to `end` and makes their positions relative to the handed-over range: with
// start 500 and first 20, a note at 503 becomes 23 and one at 490 becomes 20.
std::vector<LogSegment::PlacedNote> LogsNotifiter::_takeNotes(qint64 end, qint64 start,
                                                              qsizetype first) {
    std::vector<LogSegment::PlacedNote> notes;
    while (!_notes.empty() && _notes.front().at <= end) {
        LogSegment::PlacedNote note = std::move(_notes.front());
        _notes.pop_front();
        // one whose entries before it were dropped before they went out comes first
        note.at = first + std::max<qint64>(0, note.at - start);
        notes.push_back(std::move(note));
    }
    return notes;
}

QString LogsNotifiter::updateLogDirectory() {
    // A relative or unset directory falls back to ~/.local/state.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        base = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return QDir::cleanPath(base + QStringLiteral("/dorv-updater"));
}

// Closes any open update log, then queues opening a new one at the present end, so only entries
// from then on reach the file.
void LogsNotifiter::startUpdateLog(const QString& device) {
    finishUpdateLog();
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]"));
    QString deviceName = device;
    // "usb:1/2", for example, becomes "usb-1_2".
    deviceName.replace(QLatin1Char(':'), QLatin1Char('-')).replace(unsafe, QStringLiteral("_"));
    // Named by the local date and time, so that the names sort in the order the files were made;
    // a second attempt in the same second gets a number after the time.
    const QString head =
        updateLogPrefix + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // The second file within one second gets ".002", the third ".003".
    _updateLogsThisSecond = head == _lastUpdateLogHead ? _updateLogsThisSecond + 1 : 1;
    _lastUpdateLogHead = head;
    const QString number =
        _updateLogsThisSecond > 1
            ? QStringLiteral(".%1").arg(_updateLogsThisSecond, 3, 10, QLatin1Char('0'))
            : QString();
    const QString path =
        QDir(updateLogDirectory())
            .filePath(head + number + QLatin1Char('-') + deviceName + QStringLiteral(".log"));
    // what came before the update stays out of its file
    UpdateLogLimits limits;
    // Without a configured file size, the limits keep their defaults.
    if (_updateLogFileBytes > 0) {
        limits = {_updateLogFileBytes, _updateLogTotalBytes};
    }
    _commands.push_back({_dropped + _size, FileChange::Opens, [path, limits](LogWriter& writer) {
                             writer.openFile(path, updateLogPrefix, keptUpdateLogs, limits);
                         }});
    _updateFileOpen = true;
    // Comes after the command's position, so it is the file's first line.
    addLog(logTag, QStringLiteral("This update's log is written to ") + path);
}

// Queues closing the file after the entries added so far; a second call does nothing.
void LogsNotifiter::finishUpdateLog() {
    if (!_updateFileOpen) {
        return;
    }
    _updateFileOpen = false;
    _commands.push_back(
        {_dropped + _size, FileChange::Closes, [](LogWriter& writer) { writer.closeFile(); }});
    _scheduleWrite();
}

void LogsNotifiter::saveTo(const QString& path, std::function<void(bool ok)> done) {
    // The writer saves a snapshot. Its result comes back through a queued call, which logs the
    // outcome and then calls done on this object's thread.
    _ensureWriter().save(snapshot(), path, [this, path, done](bool ok, const QString& error) {
        QMetaObject::invokeMethod(
            this,
            [this, path, done, ok, error] {
                addLog(logTag,
                       ok ? QStringLiteral("Log saved to %1").arg(path)
                          : QStringLiteral("Could not save the log to %1: %2").arg(path, error));
                if (done) {
                    done(ok);
                }
            },
            Qt::QueuedConnection);
    });
}

// Hands entries over a part at a time, waiting for the writer's backlog to shrink between parts;
// at the deadline it hands over all that is left.
bool LogsNotifiter::flushWrites(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    // a part at a time, as the writer takes them: no copy of a long backlog at once
    for (;;) {
        _handOverToWriter(false);
        if (_written >= _dropped + _size && _commands.empty()) {
            break;
        }
        if (deadline.hasExpired()) {
            _handOverToWriter(true);
            break;
        }
        _writer->waitForBacklogBelow(writerBacklog, int(deadline.remainingTime()));
    }
    // Without a writer there was nothing to write, so it counts as done; otherwise the writer's
    // flush result is returned.
    return !_writer || _writer->flush(int(std::max<qint64>(0, deadline.remainingTime())));
}
