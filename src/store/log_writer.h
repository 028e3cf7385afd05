#pragma once

#include "store/logs_notifiter.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

/// Writes the log's lines where they go as text, on a thread of its own so that neither the
/// formatting nor the files cost the user-interface thread: standard error through the dorv.log
/// category, the file of the update under way, and a copy saved on request. Work is done in the
/// order it was handed over. The writer never touches the store; what it has to say (a file that
/// could not be written) it hands back to the store's thread through `report`.
class LogWriter {
public:
    /// `report(tag, message)` is called on the writer's thread; it must pass the entry on.
    using Report = std::function<void(const QString& tag, const QString& message)>;

    /// Starts the thread. The writer lives for the rest of the process.
    explicit LogWriter(Report report);
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    /// The entries [from, to) of `entries` to standard error (while the category is enabled)
    /// and to the open update file, if any. Nothing changes `entries` any more.
    void write(std::shared_ptr<const LogSegment> entries, qsizetype from, qsizetype to);
    /// Opens the new file `path` (making its directory), then removes all but the `keep` files
    /// of that directory whose names begin with `prefix` and sort last: the names are to begin
    /// with the date and time.
    void openFile(const QString& path, const QString& prefix, int keep);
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
    void _flushFile(File& file);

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
};
