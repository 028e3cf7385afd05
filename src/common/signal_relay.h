#pragma once

#include <QList>
#include <QObject>
#include <QString>

class QSocketNotifier;

/// Turns POSIX signals into a Qt signal on the event loop's thread. The handler only writes the
/// signal's number into a pipe; everything else happens when the event loop reads it. One
/// instance per process; where the platform has no such signals it relays nothing.
class SignalRelay : public QObject {
    Q_OBJECT
public:
    /// Installs the handler for each of `numbers` (SIGINT, SIGTERM, SIGHUP…).
    explicit SignalRelay(const QList<int>& numbers, QObject* parent = nullptr);
    /// Gives the signals their default action back.
    ~SignalRelay() override;

    /// Ends the process as `number` does by default (so that a shell or a service manager sees
    /// why), after flushing the standard streams; status 128 + `number` where it does not end
    /// it.
    [[noreturn]] static void dieOf(int number);
    /// "SIGTERM", "SIGHUP", "SIGINT", or "signal N".
    static QString nameOf(int number);

signals:
    /// One per delivery.
    void received(int number);

private:
    void _drain();
    QList<int> _numbers;
    QSocketNotifier* _notifier = nullptr;
};
