#include "store/logs_notifiter.h"

LogsNotifiter* LogsNotifiter::instance() {
    // Made on first use and never destroyed: entries may still be added while the process winds
    // down, after static destructors could otherwise have run.
    static LogsNotifiter* const store = new LogsNotifiter;
    return store;
}

void LogsNotifiter::addLog(const QString& tap, const QString& log) {
    _logs.append(LogsModel{log, QDateTime::currentDateTime(), tap});
    emit changed();
}

void LogsNotifiter::clearLogs() {
    _logs.clear();
    ++_generation;
    emit changed();
}

QString logLineText(const LogsModel& entry) {
    return QLatin1Char('[') + entry.time.toString(QStringLiteral("HH:mm:ss")) +
           QStringLiteral("] [") + entry.tap + QStringLiteral("] ") + entry.log;
}
