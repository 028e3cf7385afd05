#pragma once

#include <QObject>

class QSocketNotifier;

/// Turns SIGINT (Ctrl+C) into a Qt signal on the event loop's thread. The signal handler only
/// writes one byte into a pipe; everything else happens when the event loop reads it.
class FlashInterrupt : public QObject {
    Q_OBJECT
public:
    /// Installs the handler; one instance per process.
    explicit FlashInterrupt(QObject* parent = nullptr);
    ~FlashInterrupt() override;

    /// Ends the process as an interrupt does, so that a shell loop that runs it stops too: the
    /// default action of SIGINT, raised again.
    [[noreturn]] static void dieOfInterrupt();

signals:
    /// One per press.
    void interrupted();

private:
    void _drain();
    QSocketNotifier* _notifier = nullptr;
};
