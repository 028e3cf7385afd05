#pragma once

#include "store/logs_notifiter.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

/// How much room the update logs may take.
struct UpdateLogLimits {
    /// One file at most. Near it only what tells of a failure is still written, then nothing.
    qint64 fileBytes = qint64(4) << 20;
    /// All of them together, the one being written counted at its most.
    qint64 totalBytes = qint64(20) << 20;
};

/// Writes the log's lines where they go as text, on a thread of its own so that neither the
/// formatting nor the files cost the user-interface thread: standard error through the dorv.log
/// and dorv.log.wire categories, the file of the update under way, and a copy saved on request.
/// Work is done in the order it was handed over. The writer never touches the store; what it has
/// to say (a file that could not be written) it hands back to the store's thread through
/// `report`.
///
/// Standard error and the update file are for people: a firmware write's routine traffic (four
/// entries per chunk) is one line per block there, from the block's note. The reports of that
/// traffic are held back, the last `heldReports` of each device, and written to the file verbatim
/// when something goes wrong (an entry of the device in the middle of a block, or a block that
/// was not acknowledged), so that a failure can be read from the file alone. Dumps of reports go
/// to standard error only under dorv.log.wire, all of them as they come.
class LogWriter {
public:
    /// Reports of a device's routine traffic kept for the file in case of a failure.
    static constexpr int heldReports = 32;

    /// `report(tag, message)` is called on the writer's thread; it must pass the entry on.
    using Report = std::function<void(const QString& tag, const QString& message)>;

    /// Starts the thread. The writer lives for the rest of the process.
    explicit LogWriter(Report report);
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    /// The entries [from, to) of `entries` to standard error (while the category is enabled)
    /// and to the open update file, if any, each of `notes` (in order, `at` in the numbers of
    /// `entries`) before the entry it is placed at, those placed at `to` after the last. Nothing
    /// changes `entries` any more; it may be null when there are only notes.
    void write(std::shared_ptr<const LogSegment> entries, qsizetype from, qsizetype to,
               std::vector<LogSegment::PlacedNote> notes = {});
    /// Opens the new file `path` (making its directory), then removes all but the `keep` files
    /// of that directory whose names begin with `prefix` and sort last (the names are to begin
    /// with the date and time), and more of the oldest while they would take more room than
    /// `limits` leaves beside the new file.
    void openFile(const QString& path, const QString& prefix, int keep, UpdateLogLimits limits);
    /// Closes the update file.
    void closeFile();
    /// Writes every line of `snapshot` to `path`; `done(ok, error)` runs on the writer's thread.
    void save(LogSnapshot snapshot, const QString& path,
              std::function<void(bool ok, const QString& error)> done);
    /// Waits until everything handed over so far is written (files flushed), at most
    /// `timeoutMs`; true when it was.
    bool flush(int timeoutMs);
    /// Waits until backlog() is below `entries`, at most `timeoutMs`.
    void waitForBacklogBelow(qint64 entries, int timeoutMs);
    /// Entries handed over by write() and not yet written.
    qint64 backlog() const { return _backlog.load(); }

private:
    void _post(std::function<void()> job);
    void _run();
    struct File;
    struct Traffic;
    struct Held;
    void _flushFile(File& file);
    void _writeEntries(const std::shared_ptr<const LogSegment>& entries, qsizetype from,
                       qsizetype to, const std::vector<LogSegment::PlacedNote>& notes);
    void _takeNote(const LogBlockNote& note);
    /// The device whose tag (with or without "[send]") is `tag`; made on first use when `make`.
    Traffic* _traffic(const QByteArray& tag, bool make);
    /// The held reports of `traffic` to the file, after a line that says what they are.
    void _replay(Traffic& traffic, const QByteArray& tag);
    /// `line` to the file; `failure` lines may use the room kept for them.
    void _toFile(const QByteArray& line, bool failure);

    Report _report;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<std::function<void()>> _jobs;
    quint64 _posted = 0;
    quint64 _done = 0;
    std::atomic<qint64> _backlog{0};

    // only touched on the writer's thread
    std::unique_ptr<File> _file;
    std::vector<std::unique_ptr<Traffic>> _devices;
};
