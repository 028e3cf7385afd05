/*
 * Runs one detached worker thread that takes posted jobs from a queue in the order they were
 * posted and does all of the log's text output. write() turns a segment's entries and block notes
 * into lines for standard error and the update file, openFile() and closeFile() manage that file
 * and prune older logs, and save() writes a snapshot whole. Each device's routine traffic marks it
 * as inside a block, and its wire dumps are kept in a bounded deque; an unacknowledged note, or
 * another entry of the device arriving mid-block, first replays that deque into the file. File
 * lines pass through _toFile(), which buffers them and enforces the size limit. The _posted and
 * _done counters under _mutex let other threads wait on the worker.
 */
#include "store/log_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopeGuard>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

/// Lines are gathered up to about this many bytes before they go to a file in one write.
constexpr qsizetype fileChunkBytes = qsizetype(1) << 20;

/// One line (its line feed dropped) through the category, which routes it to standard error
/// unless a message handler or the logging rules say otherwise.
void toStandardError(const QLoggingCategory& category, const QByteArray& line) {
    // Drops one trailing line feed through the precision of "%.*s": "abc\n" (size 4) prints as
    // three characters.
    const auto length = int(line.endsWith('\n') ? line.size() - 1 : line.size());
    // Logging under the category's name lets its filter rules and any installed message handler
    // decide where the line goes.
    QMessageLogger(nullptr, 0, nullptr, category.categoryName())
        .info("%.*s", length, line.constData());
}

const QByteArray sendSuffix = QByteArrayLiteral("[send]");

/// The device part of a tag: the tag without "[send]".
QByteArray deviceTag(const QByteArray& tag) {
    // "X[send]" becomes "X"; a tag without the suffix is returned unchanged, so a device's sent
    // and received entries map to one tag.
    return tag.endsWith(sendSuffix) ? tag.left(tag.size() - sendSuffix.size()) : tag;
}

} // namespace

struct LogWriter::File {
    QFile file;
    QByteArray pending;
    bool failed = false;
    UpdateLogLimits limits;
    // Pending bytes count too, so the limit checks in _toFile see lines that have not been flushed
    // yet.
    qint64 bytes = 0;  ///< written or pending
    // Set once and never cleared while this File lives; a new openFile() makes a fresh File.
    bool full = false; ///< ordinary lines no longer fit
};

/// One report of a device's routine traffic, held back.
struct LogWriter::Held {
    // Holding the segment's shared_ptr keeps `index` valid after the write job that saw it has
    // finished.
    std::shared_ptr<const LogSegment> segment;
    qsizetype index;
};

/// A device whose write's traffic the writer has seen.
struct LogWriter::Traffic {
    // Always stored without "[send]" (see _traffic), so lookups by either form find the same
    // device.
    QByteArray tag;
    /// Since the last block's note: traffic of a block not yet summed up.
    bool inBlock = false;
    std::deque<Held> held;
};

LogWriter::LogWriter(Report report)
    : _report(std::move(report)) {
    // The thread captures `this` and loops forever, so the writer must stay alive for the rest of
    // the process.
    std::thread([this] { _run(); }).detach();
}

void LogWriter::_post(std::function<void()> job) {
    std::lock_guard lock(_mutex);
    _jobs.push_back(std::move(job));
    // Counted under the same lock as the queue, so flush() can take a target that covers its own
    // job.
    ++_posted;
    _wake.notify_one();
}

void LogWriter::_run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(_mutex);
            // Sleeps until a job is queued; the job then runs outside the lock, so posting never
            // waits for work in progress.
            _wake.wait(lock, [this] { return !_jobs.empty(); });
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        job();
        {
            std::lock_guard lock(_mutex);
            ++_done;
        }
        // Wakes both flush() and waitForBacklogBelow(), which share this condition variable.
        _idle.notify_all();
    }
}

void LogWriter::write(std::shared_ptr<const LogSegment> entries, qsizetype from, qsizetype to,
                      std::vector<LogSegment::PlacedNote> notes) {
    // Raised on the caller's thread before posting, so backlog() counts the entries at once.
    _backlog += to - from;
    _post([this, entries = std::move(entries), from, to, notes = std::move(notes)] {
        // The guard lowers the backlog when the job ends, whichever return _writeEntries takes.
        const auto written = qScopeGuard([this, from, to] { _backlog -= to - from; });
        _writeEntries(entries, from, to, notes);
        // out to the system with every hand-over, so that a crash loses at most the last moment
        if (_file) {
            _flushFile(*_file);
        }
    });
}

void LogWriter::_writeEntries(const std::shared_ptr<const LogSegment>& entries, qsizetype from,
                              qsizetype to, const std::vector<LogSegment::PlacedNote>& notes) {
    const bool toStderr = dorvLog().isInfoEnabled();
    const bool wireToStderr = dorvWireLog().isInfoEnabled();
    const bool toFile = _file && !_file->failed;
    // Nothing takes a line, so formatting is skipped entirely.
    if (!toStderr && !wireToStderr && !toFile) {
        return;
    }
    auto note = notes.cbegin();
    // With no segment, only the notes are handled, in their given order.
    if (!entries) {
        for (; note != notes.cend(); ++note) {
            _takeNote(note->note);
        }
        return;
    }
    const LogSegment& segment = *entries;
    // the devices of this segment's tags, looked up once per tag
    std::vector<Traffic*> devices(size_t(segment.tagCount()), nullptr);
    const auto deviceOf = [&](qsizetype i, bool make) {
        Traffic*& device = devices[segment.tagAt(i)];
        if (!device) {
            // A miss with `make` false leaves the slot null, so a later entry with make true can
            // still create the device.
            device = _traffic(segment.tagUtf8(i), make);
        }
        return device;
    };
    QByteArray line;
    for (qsizetype i = from; i < to; ++i) {
        // A note placed at 5 is taken before entry 5 is written.
        for (; note != notes.cend() && note->at <= i; ++note) {
            _takeNote(note->note);
        }
        const bool wire = segment.isWireDump(i);
        if (segment.isTraffic(i)) {
            Traffic* device = deviceOf(i, true);
            device->inBlock = true;
            if (!wire) {
                // A routine non-dump entry is never printed; the block's note later summarises it.
                continue; // the block's line stands for it
            }
            if (wireToStderr) {
                line.clear();
                segment.appendLine(i, line);
                toStandardError(dorvWireLog(), line);
            }
            if (toFile) {
                device->held.push_back({entries, i});
                // Caps the deque at heldReports: the 33rd push drops the oldest report.
                if (device->held.size() > size_t(heldReports)) {
                    device->held.pop_front();
                }
            }
            continue;
        }
        line.clear();
        segment.appendLine(i, line);
        if (toFile) {
            // something of a device in the middle of its block: what led to it, then it
            Traffic* device = deviceOf(i, false);
            // A device's non-traffic entry mid-block counts as trouble: its held reports go to the
            // file first.
            if (device && device->inBlock && !device->held.empty()) {
                _replay(*device, device->tag);
            }
            _toFile(line, false);
        }
        // Wire dumps that are not traffic go to the wire category, everything else to the main
        // one.
        if (wire ? wireToStderr : toStderr) {
            toStandardError(wire ? dorvWireLog() : dorvLog(), line);
        }
    }
    // Notes placed at `to` or beyond come after the last entry.
    for (; note != notes.cend(); ++note) {
        _takeNote(note->note);
    }
}

void LogWriter::_takeNote(const LogBlockNote& note) {
    const QByteArray& tag = note.tag;
    Traffic* device = _traffic(tag, true);
    // Only an unacknowledged block replays; an acknowledged note leaves the held reports in place.
    if (!note.acknowledged) {
        _replay(*device, tag);
    }
    device->inBlock = false;
    QByteArray line;
    appendLogLine(line, note.stamp, tag, note.text().toUtf8());
    if (_file && !_file->failed) {
        // An unacknowledged note is written as a failure line, so it may use the reserved room.
        _toFile(line, !note.acknowledged);
    }
    if (dorvLog().isInfoEnabled()) {
        toStandardError(dorvLog(), line);
    }
}

// Linear over all devices seen since the file opened; unique_ptr keeps returned pointers stable as
// the vector grows.
LogWriter::Traffic* LogWriter::_traffic(const QByteArray& tag, bool make) {
    const QByteArray device = deviceTag(tag);
    for (const auto& traffic : _devices) {
        if (traffic->tag == device) {
            return traffic.get();
        }
    }
    if (!make) {
        return nullptr;
    }
    _devices.push_back(std::make_unique<Traffic>());
    _devices.back()->tag = device;
    return _devices.back().get();
}

void LogWriter::_replay(Traffic& traffic, const QByteArray& tag) {
    if (traffic.held.empty()) {
        return;
    }
    if (_file && !_file->failed) {
        const Held& first = traffic.held.front();
        QByteArray line;
        // The header takes the time of the oldest held report.
        appendLogLine(line, first.segment->stamp(first.index), deviceTag(tag),
                      QStringLiteral("The last %1 reports sent and received before the failure:")
                          .arg(traffic.held.size())
                          .toUtf8());
        _toFile(line, true);
        for (const Held& held : traffic.held) {
            line.clear();
            held.segment->appendLine(held.index, line);
            _toFile(line, true);
        }
    }
    // Emptied even when there is no file, so the same reports are never replayed twice.
    traffic.held.clear();
}

void LogWriter::_toFile(const QByteArray& line, bool failure) {
    File& file = *_file;
    // room is kept at the end for what tells of a failure, and for the line that says the rest
    // is not here
    const qint64 kept = std::min<qint64>(qint64(64) << 10, file.limits.fileBytes / 2);
    const qint64 ordinary = file.limits.fileBytes - kept;
    // The first ordinary line that would cross the line sets `full` and writes the notice as a
    // failure line; that recursive call cannot re-enter this branch.
    if (!failure && !file.full && file.bytes + line.size() > ordinary) {
        file.full = true;
        QByteArray notice;
        appendLogLine(notice, QDateTime::currentMSecsSinceEpoch(), QByteArrayLiteral("Log"),
                      QStringLiteral("This file has reached its limit of %1 bytes; the entries "
                                     "after this are in the console only, but for those of a "
                                     "failure.")
                          .arg(file.limits.fileBytes)
                          .toUtf8());
        _toFile(notice, true);
    }
    // Failure lines are refused only past the whole limit, ordinary ones once `full` is set.
    if (failure ? file.bytes + line.size() > file.limits.fileBytes : file.full) {
        return;
    }
    file.pending += line;
    file.bytes += line.size();
    // Pending text is written in chunks of about 1 MiB (1048576 bytes).
    if (file.pending.size() >= fileChunkBytes) {
        _flushFile(file);
    }
}

void LogWriter::_flushFile(File& file) {
    // Once the file has failed, buffered text is discarded rather than retried.
    if (file.failed || file.pending.isEmpty()) {
        file.pending.clear();
        return;
    }
    if (file.file.write(file.pending) != file.pending.size() || !file.file.flush()) {
        file.failed = true; // said once; the update goes on without its file
        _report(QStringLiteral("Log"), QStringLiteral("Could not write the update log %1: %2")
                                           .arg(file.file.fileName(), file.file.errorString()));
    }
    file.pending.clear();
}

void LogWriter::openFile(const QString& path, const QString& prefix, int keep,
                         UpdateLogLimits limits) {
    _post([this, path, prefix, keep, limits] {
        // Resetting first means a failed open leaves no file, and held traffic from an earlier
        // update is never replayed here.
        _file.reset();
        _devices.clear();
        const QFileInfo info(path);
        const QString directory = info.absolutePath();
        if (!QDir().mkpath(directory)) {
            _report(QStringLiteral("Log"),
                    QStringLiteral("Could not make the directory %1 for the update log.")
                        .arg(directory));
            return;
        }
        auto file = std::make_unique<File>();
        file->file.setFileName(path);
        // NewOnly makes the open fail when `path` already exists, rather than overwriting it.
        if (!file->file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            _report(QStringLiteral("Log"), QStringLiteral("Could not write the update log %1: %2")
                                               .arg(path, file->file.errorString()));
            return;
        }
        file->limits = limits;
        _file = std::move(file);

        // the newest first: the names begin with the date and time
        const QDir dir(directory);
        const QFileInfoList logs = dir.entryInfoList({prefix + QStringLiteral("*.log")},
                                                     QDir::Files, QDir::Name | QDir::Reversed);
        // the new file may grow to its limit: the older ones share what is left
        qint64 room = limits.totalBytes - limits.fileBytes;
        for (qsizetype i = 0; i < logs.size(); ++i) {
            if (logs.at(i).absoluteFilePath() == info.absoluteFilePath()) {
                continue;
            }
            room -= logs.at(i).size();
            // Index i also counts the new file (normally at 0), so keep=3 keeps two older files.
            // With older files of 10, 5 and 4 MiB, room goes 6, 1, then -3 MiB, and the third file
            // is removed; once room is negative, every older file after it goes too.
            if (i < keep && room >= 0) {
                continue;
            }
            if (!QFile::remove(logs.at(i).absoluteFilePath())) {
                _report(QStringLiteral("Log"),
                        QStringLiteral("Could not remove the old update log %1.")
                            .arg(logs.at(i).absoluteFilePath()));
            }
        }
    });
}

void LogWriter::closeFile() {
    _post([this] {
        // Held traffic is dropped even when no file is open.
        _devices.clear();
        if (!_file) {
            return;
        }
        _flushFile(*_file);
        // Destroying the File closes its QFile.
        _file.reset();
    });
}

void LogWriter::save(LogSnapshot snapshot, const QString& path,
                     std::function<void(bool ok, const QString& error)> done) {
    // Independent of the update file; the snapshot is written in chunks of about 1 MiB.
    _post([snapshot = std::move(snapshot), path, done = std::move(done)] {
        // written whole or not at all: a failure leaves no half file in place of an older one
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            done(false, file.errorString());
            return;
        }
        QByteArray text;
        if (snapshot.notice) {
            text = logLineText(*snapshot.notice).toUtf8() + '\n';
        }
        bool ok = true;
        for (const auto& segment : snapshot.segments) {
            // A failed chunk write stops the loop through `ok`.
            for (qsizetype i = 0; i < segment->size() && ok; ++i) {
                segment->appendLine(i, text);
                if (text.size() >= fileChunkBytes) {
                    ok = file.write(text) == text.size();
                    text.clear();
                }
            }
        }
        ok = ok && file.write(text) == text.size();
        if (!ok) {
            const QString error = file.errorString();
            // Discards the temporary file, so the target at `path` is left as it was.
            file.cancelWriting();
            done(false, error);
            return;
        }
        if (!file.commit()) {
            done(false, file.errorString());
            return;
        }
        done(true, {});
    });
}

void LogWriter::waitForBacklogBelow(qint64 entries, int timeoutMs) {
    std::unique_lock lock(_mutex);
    // The backlog is lowered inside each job, before _idle is notified, so each finished job
    // re-checks this predicate; a timeout returns without telling the caller.
    _idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                   [this, entries] { return _backlog.load() < entries; });
}

bool LogWriter::flush(int timeoutMs) {
    _post([this] {
        if (_file) {
            _flushFile(*_file);
        }
    });
    std::unique_lock lock(_mutex);
    // Read after posting, so the target counts at least this flush job; since jobs run in order,
    // reaching it means every earlier job has finished.
    const quint64 target = _posted;
    return _idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this, target] { return _done >= target; });
}
