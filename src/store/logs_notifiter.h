#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

/// Standard error's copy of the log as people read it: every entry but the dumps of reports,
/// a firmware write's routine traffic as one line per block. Enabled at info level by default;
/// QT_LOGGING_RULES="dorv.log=false" silences it.
Q_DECLARE_LOGGING_CATEGORY(dorvLog)
/// The dumps of the reports sent and received, every one of them, on standard error. Off by
/// default; QT_LOGGING_RULES="dorv.log.wire=true" turns it on.
Q_DECLARE_LOGGING_CATEGORY(dorvWireLog)

/// One log entry as its readers see it. The store keeps entries in a compact form and makes one
/// of these on demand.
struct LogsModel {
    QString log;      ///< the message
    qint64 stamp = 0; ///< when the entry was added: milliseconds since the epoch (UTC)
    QString tap;      ///< free-text tag naming the source

    /// `stamp` as local date and time.
    QDateTime time() const { return QDateTime::fromMSecsSinceEpoch(stamp); }
};

/// One entry as the console shows it, and as it is written wherever the log goes as text:
/// "[hh:mm:ss] [tag] message", the time of day local.
QString logLineText(const LogsModel& entry);
/// The same line in UTF-8, with its line feed, appended to `out`.
void appendLogLine(QByteArray& out, qint64 stamp, const QByteArray& tag, const QByteArray& message);

/// Messages that are logged for every report of a firmware write, kept as a number rather than
/// as text. addLog() recognises them too, so an entry reads the same whichever way it came.
enum class LogText : quint16 {
    None,
    SendParaRst,
    SendTrans,
    SendProg,
    SendVerify,
    SendReset,
    SendJump,
    SendVersion,
    WaitingForResponse,
    ReceiveTimeout,
    DroppedReport, ///< a prefix: "Dropped a report that came before the command: " and a dump
    Count
};
QString logTextString(LogText text);

/// What a firmware write says about one block once it is done with it, for the copies of the log
/// that leave the process: they show the block's routine traffic (its chunks, the program command
/// and their acknowledgements) as this one line.
struct LogBlockNote {
    qint64 stamp = 0;
    QByteArray tag; ///< the device tag, in UTF-8
    bool acknowledged = false;
    qint64 block = 0;      ///< from 0; the text counts from 1
    quint32 address = 0;   ///< where the block goes in the device
    qint64 bytes = 0;      ///< bytes of the block sent, the last (failed) chunk included
    qint64 blockBytes = 0; ///< bytes of a whole block
    qint64 chunks = 0;     ///< chunks sent
    quint32 crc = 0;       ///< CRC-32 of the bytes sent

    /// "Block 3 at 0x0800E000: 5120 bytes, 83 chunks, CRC-32 0x1A2B3C4D, acknowledged"; a block
    /// cut short says "1984 of 5120 bytes" and "not acknowledged".
    QString text() const;
};

/// A run of log entries in compact form: a 16-byte record each, a byte arena for what is not a
/// fixed text (inline messages in UTF-8, dumps as their raw bytes with trailing zeros left out),
/// and the tags once each. A dump of a slice of a firmware image keeps a share of the image, not
/// a copy. Entries are appended, never changed. Used for the store's own storage and for the
/// batches that a firmware write hands over from a device's worker thread; not thread-safe.
///
/// A segment of the store may instead hold exchanges only: the four entries of one routine
/// command of a write (its "Send command: " text, the frame's dump, "Waiting for device
/// response..." and the reply's dump) in 12 bytes, the tags, the image and the reply, which
/// repeat, once for the segment. An update of a 64 MiB image is mostly that.
class LogSegment {
public:
    /// Index of `tag` in this segment's tags, added when new.
    quint16 tagIndex(const QString& tag);

    /// `traffic` marks an entry of a firmware write's routine traffic: the copies of the log
    /// that leave the process show it only through the block's note.
    void addText(qint64 stamp, quint16 tag, LogText text, bool traffic = false);
    /// A fixed text when `message` is one, else the message itself.
    void addMessage(qint64 stamp, quint16 tag, const QString& message);
    /// The log's dump of `size` bytes (as HidCommunicationProtocol::_uint8ListToHex writes it),
    /// after `prefix` when one is given.
    void addDump(qint64 stamp, quint16 tag, const char* data, qsizetype size,
                 LogText prefix = LogText::None, bool traffic = false);
    /// The dump of the frame `code`, `length`, image[offset, offset + length).
    void addImageDump(qint64 stamp, quint16 tag, quint8 code, const QByteArray& image,
                      qsizetype offset, qsizetype length, bool traffic = false);
    /// A block's note, after the entries so far. It is no entry: the console does not show it,
    /// and the store passes it on to the writer rather than keep it.
    void addBlockNote(const LogBlockNote& note);
    /// Copies the entries [from, to) of `other` to the end (not the notes). Exchanges become
    /// entries of the ordinary form.
    void append(const LogSegment& other, qsizetype from, qsizetype to);
    /// Entries [i, i + 4) of `batch` are one exchange: the routine traffic of one command.
    bool isExchangeAt(qsizetype i) const;
    /// Takes entries [i, i + 4) of `batch`, which isExchangeAt(i), as one exchange; false (and
    /// nothing taken) when this segment holds ordinary entries, or other tags, image or reply.
    bool addExchange(const LogSegment& batch, qsizetype i);
    bool holdsExchanges() const { return _exchangeForm; }

    qsizetype size() const {
        return _exchangeForm ? qsizetype(_exchanges.size()) * 4 : qsizetype(_records.size());
    }
    bool isEmpty() const { return size() == 0; }
    qint64 stamp(qsizetype i) const { return _record(i).stamp; }
    QString tag(qsizetype i) const { return _tags.at(_record(i).tag); }
    QString message(qsizetype i) const;
    LogsModel entry(qsizetype i) const { return {message(i), stamp(i), tag(i)}; }
    /// Appends the entry's line and a line feed, in UTF-8.
    void appendLine(qsizetype i, QByteArray& out) const;
    /// The entry belongs to a write's routine traffic.
    bool isTraffic(qsizetype i) const { return _record(i).kind & trafficFlag; }
    /// The entry is the plain dump of a report sent or received (no text before it).
    bool isWireDump(qsizetype i) const;
    /// The entry's tag in UTF-8.
    const QByteArray& tagUtf8(qsizetype i) const { return _tagsUtf8[_record(i).tag]; }
    qsizetype tagCount() const { return _tags.size(); }
    /// The entry's tag as an index in the segment's tags.
    quint16 tagAt(qsizetype i) const { return _record(i).tag; }

    /// A block note and the number of the segment's entries before it.
    struct PlacedNote {
        qint64 at;
        LogBlockNote note;
    };
    /// The notes, in order.
    const std::vector<PlacedNote>& notes() const { return _notes; }
    /// The arena's bytes: what the entries hold beyond their records.
    qsizetype arenaBytes() const { return qsizetype(_arena.size()); }
    /// Trims spare capacity once nothing more will be appended.
    void squeeze();

private:
    enum Kind : quint8 { Text, Inline, Dump, ImageDump };
    static constexpr quint8 kindMask = 0x0F;
    static constexpr quint8 trafficFlag = 0x80;
    struct Record {
        qint64 stamp;
        quint32 data; ///< the fixed text, or the offset of the entry's bytes in the arena
        quint16 tag;
        quint8 kind;
        quint8 blob; ///< ImageDump: the index of its image in _blobs
    };
    static_assert(sizeof(Record) == 16);

    /// Distinct tags one segment can name.
    static constexpr qsizetype maxTags = 0xFFFF;
    /// A message beyond this is cut (with "..."), so that arena offsets stay in 32 bits.
    static constexpr qsizetype maxMessageBytes = qsizetype(1) << 20;

    /// One command of a write as its four entries: see the class.
    struct Exchange {
        quint32 stamp;   ///< of the first entry, in milliseconds after _base
        quint32 offset;  ///< of the chunk in the image
        quint8 length;   ///< of the chunk; 0 for the program command
        quint8 steps[3]; ///< milliseconds from each entry to the next
    };
    static_assert(sizeof(Exchange) == 12);

    quint8 _blobIndex(const QByteArray& image);
    /// Entry i's record; in the exchange form one made for it (its frame's dump has no arena
    /// data: see _isExchangeFrame()).
    Record _record(qsizetype i) const {
        return _exchangeForm ? _exchangeRecord(i) : _records[size_t(i)];
    }
    Record _exchangeRecord(qsizetype i) const;
    bool _isExchangeFrame(qsizetype i) const { return _exchangeForm && i % 4 == 1; }
    void _appendMessage(const Record& record, QByteArray& out) const;
    void _appendMessage(qsizetype i, QByteArray& out) const;
    void _appendImageDump(QByteArray& out, quint8 code, quint8 blob, qsizetype offset,
                          qsizetype length) const;
    /// An ImageDump record's code, offset and length.
    void _imageDumpOf(const Record& record, quint8& code, qsizetype& offset,
                      qsizetype& length) const;

    std::vector<Record> _records;
    std::vector<PlacedNote> _notes;
    bool _exchangeForm = false;
    std::vector<Exchange> _exchanges;
    qint64 _base = 0;
    std::vector<char> _arena;
    QStringList _tags;
    std::vector<QByteArray> _tagsUtf8; ///< made with the tag, so that reading writes nothing
    QHash<QString, quint16> _tagIndex;
    QList<QByteArray> _blobs;
};

/// Every entry of the log at one moment, for reading on another thread: the store's full
/// segments shared, the one still filling copied.
struct LogSnapshot {
    /// Set when older entries were dropped: the line that says so, which comes first.
    std::optional<LogsModel> notice;
    std::vector<std::shared_ptr<const LogSegment>> segments;
};

/// The entries of the store as a read-only list, oldest first. Entries are made on demand, so
/// reading one costs a little; the list itself is never copied.
class LogsView {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = LogsModel;
        using difference_type = qsizetype;
        using pointer = void;
        using reference = LogsModel;
        const_iterator(const LogsView* view, qsizetype index)
            : _view(view)
            , _index(index) {}
        LogsModel operator*() const { return _view->at(_index); }
        const_iterator& operator++() {
            ++_index;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return _index == other._index; }

    private:
        const LogsView* _view;
        qsizetype _index;
    };

    explicit LogsView(const class LogsNotifiter* store)
        : _store(store) {}
    qsizetype size() const;
    qsizetype count() const { return size(); }
    bool isEmpty() const { return size() == 0; }
    LogsModel at(qsizetype i) const;
    LogsModel first() const { return at(0); }
    LogsModel last() const { return at(size() - 1); }
    LogsModel constFirst() const { return first(); }
    LogsModel constLast() const { return last(); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    const LogsNotifiter* _store;
};

class LogWriter;
struct UpdateLogLimits;

/// The in-memory log: entries oldest first, about two dozen bytes each. It keeps the newest
/// `maxEntries` entries (all of an update of the largest image); beyond that the oldest go, a
/// segment at a time, and droppedCount() says how many. Every entry is also written to standard
/// error (category dorv.log) and, while an update runs, to that update's file; a writer thread does
/// both.
class LogsNotifiter : public QObject {
    Q_OBJECT
public:
    /// Entries kept at most: an update of a 64 MiB image makes about 4.4 million.
    static constexpr qsizetype maxEntries = 6'000'000;
    /// The arena bytes kept at most (inline texts and dumps), whatever the number of entries.
    static constexpr qsizetype maxArenaBytes = qsizetype(256) << 20;
    /// Update log files kept in the state directory (fewer when they take too much room, see
    /// UpdateLogLimits).
    static constexpr int keptUpdateLogs = 10;
    /// Entries per storage segment at most; the oldest go a segment at a time.
    static constexpr qsizetype segmentCapacity = 16384;
    /// A segment takes no more once its arena holds this much (long messages).
    static constexpr qsizetype segmentArenaBytes = qsizetype(64) << 20;

    /// The process-wide store, made empty on first use and never destroyed.
    static LogsNotifiter* instance();

    /// Appends one entry stamped with the current time, then announces the change.
    void addLog(const QString& tap, const QString& log);
    /// addLog() with the dump of a report as HidCommunicationProtocol::_uint8ListToHex writes
    /// it (after `prefix`, when one is given), kept as bytes: it reads the same, takes less room,
    /// and goes out under the wire category.
    void addDump(const QString& tap, const QByteArray& bytes, LogText prefix = LogText::None);
    /// Appends every entry of `batch`, in order, then announces the change once.
    void addBatch(const LogSegment& batch);
    /// Empties the list and announces the change, also when it was already empty.
    void clearLogs();

    LogsView logs() const { return LogsView(this); }
    qsizetype size() const { return _size; }
    LogsModel at(qsizetype i) const;
    /// Counts the clears so far. A view that remembers this and the list length can tell an
    /// append (same generation, longer list) from a clear and append only the new lines.
    quint64 generation() const { return _generation; }
    /// Oldest entries dropped since the last clear to keep the log bounded.
    qint64 droppedCount() const { return _dropped; }
    /// The line that says how many entries were dropped (time of the last drop, tag "Log").
    LogsModel droppedNotice() const;
    /// Every entry now, readable on any thread.
    LogSnapshot snapshot() const;
    /// Test seam: keeps at most `limit` entries instead of maxEntries (0 restores it). The
    /// oldest go a segment at a time, so at least `limit` - segmentCapacity stay.
    void setEntryLimitForTests(qsizetype limit) { _entryLimit = limit > 0 ? limit : maxEntries; }
    /// Test seam: the room the update logs may take from the next one on (the product's limits
    /// are UpdateLogLimits{}).
    void setUpdateLogLimitsForTests(qint64 fileBytes, qint64 totalBytes) {
        _updateLogFileBytes = fileBytes;
        _updateLogTotalBytes = totalBytes;
    }

    /// The directory of the update logs: $XDG_STATE_HOME/dorv-updater, $XDG_STATE_HOME being
    /// ~/.local/state unless set to an absolute path.
    static QString updateLogDirectory();
    /// From now on the log also goes to a new file in updateLogDirectory() named by the local
    /// date and time and `device`, and says so; the oldest files beyond keptUpdateLogs are
    /// removed. Ends the file of an update before that had not ended. The file is made and
    /// written off this thread; a failure is logged and changes nothing else.
    void startUpdateLog(const QString& device);
    /// Ends the update's file after the entries added so far.
    void finishUpdateLog();
    /// Writes every entry to `path` off this thread and logs where it went or why it did not.
    /// `done`, when given, runs on this thread afterwards with the outcome.
    void saveTo(const QString& path, std::function<void(bool ok)> done = {});
    /// Waits (at most `timeoutMs`) until everything added so far has been written out. Called
    /// when the program ends; tests call it to read the files.
    bool flushWrites(int timeoutMs = 5000);

signals:
    /// Emitted synchronously, before addLog()/addBatch()/clearLogs() return.
    void changed();

private:
    LogsNotifiter();
    /// The segment that takes ordinary entries, a new one when the last is full or holds
    /// exchanges.
    LogSegment& _openSegment();
    void _startSegment();
    /// The segment and the index in it of entry `i`.
    std::pair<size_t, qsizetype> _locate(qsizetype i) const;
    LogWriter& _ensureWriter();
    void _dropOldest();
    /// Arms the hand-over to the writer, at most writesPerSecond times a second.
    void _scheduleWrite();
    /// Hands what has been added to the writer, in order with the writer's commands; a part at
    /// a time while the writer is behind, unless `everything`.
    void _handOverToWriter(bool everything);
    /// The notes placed at or before entry number `end`, taken out of _notes, placed in the
    /// numbers of a part that begins with entry number `start` at `first`.
    std::vector<LogSegment::PlacedNote> _takeNotes(qint64 end, qint64 start, qsizetype first);
    bool _entriesGoOut() const;

    /// Entries handed to the writer at a time, and in the writer's hands at most; more waits.
    static constexpr qint64 handOverEntries = 32768;
    static constexpr qint64 writerBacklog = 2 * handOverEntries;

    enum class FileChange { None, Opens, Closes };
    /// Something for the writer to do once the entries before `at` have been handed over.
    struct WriterCommand {
        qint64 at;
        FileChange file;
        std::function<void(LogWriter&)> run;
    };

    std::vector<std::shared_ptr<LogSegment>> _segments;
    /// The number of each segment's first entry, counted from the first since the last clear
    /// (dropped ones included); parallel to _segments.
    std::vector<qsizetype> _starts;
    qsizetype _size = 0;
    qsizetype _arenaBytes = 0;
    quint64 _generation = 0;
    qint64 _dropped = 0;
    qint64 _droppedStamp = 0;
    qsizetype _entryLimit = maxEntries;

    /// Entries, counted from the first since the last clear (dropped ones included), before
    /// which everything has gone to the writer.
    qint64 _written = 0;
    std::deque<WriterCommand> _commands;
    /// Block notes not yet handed to the writer, placed by entry number as _written counts.
    std::deque<LogSegment::PlacedNote> _notes;
    /// The update file is open as far as the commands handed over say.
    bool _fileInWriter = false;
    /// An update's file is open as far as the callers are concerned.
    bool _updateFileOpen = false;
    QString _lastUpdateLogHead;
    qint64 _updateLogFileBytes = 0; ///< 0: the product's limit
    qint64 _updateLogTotalBytes = 0;
    int _updateLogsThisSecond = 0;
    QTimer _writeTimer;
    qint64 _lastHandOver = 0;
    LogWriter* _writer = nullptr;
};
