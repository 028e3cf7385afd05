#pragma once

#include <QObject>

class SignalRelay;

/// Turns SIGINT (Ctrl+C) and the signals that end a session (SIGTERM: a logout, a shutdown, a
/// service manager; SIGHUP: a closed terminal or ssh session) into Qt signals on the event loop's
/// thread.
class FlashInterrupt : public QObject {
    Q_OBJECT
public:
    /// Installs the handlers; one instance per process.
    explicit FlashInterrupt(QObject* parent = nullptr);
    ~FlashInterrupt() override;

    /// Ends the process as an interrupt does, so that a shell loop that runs it stops too: the
    /// default action of SIGINT, raised again.
    [[noreturn]] static void dieOfInterrupt();

signals:
    /// One per press.
    void interrupted();
    /// SIGTERM or SIGHUP (`number`), one per delivery.
    void terminated(int number);

private:
    SignalRelay* _relay = nullptr;
};
