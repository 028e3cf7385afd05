#include "store/log_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopeGuard>

#include <chrono>
#include <thread>

namespace {

/// Lines are gathered up to about this many bytes before they go to a file in one write.
constexpr qsizetype fileChunkBytes = qsizetype(1) << 20;

/// One line (its line feed dropped) through the category, which routes it to standard error
/// unless a message handler or the logging rules say otherwise.
void toStandardError(const char* begin, qsizetype length) {
    qCInfo(dorvLog, "%.*s", int(length), begin);
}

} // namespace

struct LogWriter::File {
    QFile file;
    QByteArray pending;
    bool failed = false;
};

LogWriter::LogWriter(Report report)
    : _report(std::move(report)) {
    std::thread([this] { _run(); }).detach();
}

void LogWriter::_post(std::function<void()> job) {
    std::lock_guard lock(_mutex);
    _jobs.push_back(std::move(job));
    ++_posted;
    _wake.notify_one();
}

void LogWriter::_run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return !_jobs.empty(); });
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        job();
        {
            std::lock_guard lock(_mutex);
            ++_done;
        }
        _idle.notify_all();
    }
}

void LogWriter::write(std::shared_ptr<const LogSegment> entries, qsizetype from, qsizetype to) {
    _backlog += to - from;
    _post([this, entries = std::move(entries), from, to] {
        const auto written = qScopeGuard([this, from, to] { _backlog -= to - from; });
        const bool toStderr = dorvLog().isInfoEnabled();
        File* file = _file && !_file->failed ? _file.get() : nullptr;
        if (!toStderr && !file) {
            return;
        }
        QByteArray line;
        for (qsizetype i = from; i < to; ++i) {
            line.clear();
            entries->appendLine(i, line);
            if (toStderr) {
                toStandardError(line.constData(), line.size() - 1);
            }
            if (file) {
                file->pending += line;
            }
        }
        // out to the system with every hand-over, so that a crash loses at most the last moment
        if (file) {
            _flushFile(*file);
        }
    });
}

void LogWriter::_flushFile(File& file) {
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

void LogWriter::openFile(const QString& path, const QString& prefix, int keep) {
    _post([this, path, prefix, keep] {
        _file.reset();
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
        if (!file->file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            _report(QStringLiteral("Log"), QStringLiteral("Could not write the update log %1: %2")
                                               .arg(path, file->file.errorString()));
            return;
        }
        _file = std::move(file);

        // the newest first: the names begin with the date and time
        const QDir dir(directory);
        const QStringList logs = dir.entryList({prefix + QStringLiteral("*.log")}, QDir::Files,
                                               QDir::Name | QDir::Reversed);
        for (qsizetype i = keep; i < logs.size(); ++i) {
            if (!QFile::remove(dir.filePath(logs.at(i)))) {
                _report(QStringLiteral("Log"),
                        QStringLiteral("Could not remove the old update log %1.")
                            .arg(dir.filePath(logs.at(i))));
            }
        }
    });
}

void LogWriter::closeFile() {
    _post([this] {
        if (!_file) {
            return;
        }
        _flushFile(*_file);
        _file.reset();
    });
}

void LogWriter::save(LogSnapshot snapshot, const QString& path,
                     std::function<void(bool ok, const QString& error)> done) {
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
    const quint64 target = _posted;
    return _idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this, target] { return _done >= target; });
}
