#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

/// One log entry; set once when it is made.
struct LogsModel {
    QString log;
    QDateTime time; ///< local time of the addition
    QString tap;    ///< free-text tag naming the source
};

/// One entry as the console shows it, and as it is written wherever the log goes as text:
/// "[hh:mm:ss] [tag] message".
QString logLineText(const LogsModel& entry);

/// The in-memory log: entries oldest first, no limit, nothing written anywhere.
class LogsNotifiter : public QObject {
    Q_OBJECT
public:
    /// The process-wide store, made empty on first use and never destroyed.
    static LogsNotifiter* instance();

    /// Appends one entry stamped with the current local time, then announces the change.
    void addLog(const QString& tap, const QString& log);
    /// Empties the list and announces the change, also when it was already empty.
    void clearLogs();

    const QList<LogsModel>& logs() const { return _logs; }
    /// Counts the clears so far. A view that remembers this and the list length can tell an
    /// append (same generation, longer list) from a clear and append only the new lines.
    quint64 generation() const { return _generation; }

signals:
    /// Emitted synchronously, before addLog()/clearLogs() return.
    void changed();

private:
    LogsNotifiter() = default;
    QList<LogsModel> _logs;
    quint64 _generation = 0;
};
