#pragma once

#include "flash/flash_options.h"
#include "store/device_update.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>

#include <memory>

#include <qcoro/qcorotask.h>

class FlashOutput;

/// The commands of dorv-flash on the program's own stores, registry, holders and update
/// sequence: what the update window does, without a window, for one device or many.
class FlashTool : public QObject {
    Q_OBJECT
public:
    FlashTool(FlashOptions options, FlashOutput& output, QObject* parent = nullptr);
    ~FlashTool() override;

    /// Runs the command; completes with the exit status.
    QCoro::Task<int> run();
    /// One press of Ctrl+C. While a firmware write runs the first press asks for a second, which
    /// stops every update at its next safe point (a write after the block under way); a third,
    /// or a press while nothing is being written, ends the program at once.
    void interrupt();
    /// SIGTERM or SIGHUP (`number`): the session that runs the program is ending. While updates
    /// run, it stops every one at its next safe point, as the second Ctrl+C does, and the
    /// program ends with the summary (status 1); at other times it ends the program at once, as
    /// that signal does by default. A repeated delivery changes nothing.
    void terminate(int number);

private:
    /// One device the update command looks after.
    struct Run {
        DeviceHolder holder; ///< as found
        QString label;       ///< its path as found: how every line names it
        QString serial;
        QString fromVersion;
        int line = -1;                        ///< the device's number in the output
        std::unique_ptr<DeviceUpdate> update; ///< none when it is up to date
        qint64 total = 0;                     ///< bytes to write
        qint64 lastBlock = -1;                ///< last block reported as a JSON progress event
        QElapsedTimer writeClock;
        QString result; ///< "updated", "up to date", "failed", "stopped"
        QString detail; ///< for the summary

        QString name() const {
            return serial.isEmpty() ? label
                                    : label + QStringLiteral(" (") + serial + QLatin1Char(')');
        }
    };

    QCoro::Task<int> _list();
    QCoro::Task<int> _update();
    QCoro::Task<int> _info();
    /// Waits for the built-in image, then applies the configuration options over it, as a user
    /// would type them on the configuration page once the program is up.
    QCoro::Task<> _prepareConfiguration();
    /// Loads --image (or keeps the built-in image); the exit status 65 when it cannot be used,
    /// else 0.
    QCoro::Task<int> _prepareImage();
    /// The devices listed after the first poll, or after --wait has seen a suitable one.
    QCoro::Task<QList<DeviceHolder>> _findDevices();
    QCoro::Task<> _awaitVersions(QList<DeviceHolder> holders);
    QCoro::Task<> _runOne(Run* run);
    void _followWrite(Run* run, const DeviceHolder& bootloader);
    int _summarize();
    void _followLog();
    QString _noDeviceText() const;
    [[noreturn]] void _endNow();

    FlashOptions _options;
    FlashOutput& _output;
    QList<std::shared_ptr<Run>> _runs;
    bool _updating = false;
    bool _secondPressStops = false;
    bool _stopping = false;
    qint64 _logShown = 0;
    quint64 _logGeneration = 0;
};
