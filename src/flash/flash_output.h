#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdio>

struct LogsModel;

/// Everything dorv-flash prints, in one of three forms:
///  - terminal: one live line per device being updated (bar, percent, bytes, rate, time left)
///    kept at the bottom, other lines printed above it;
///  - plain: one line per step and device, for logs and pipes;
///  - json: one JSON object per event and line, for scripts.
/// Errors also go to standard error as text in every form. Text that comes from a device or a
/// file is printed as plain text: control characters cannot reach the terminal.
class FlashOutput : public QObject {
    Q_OBJECT
public:
    enum class Style { terminal, plain, json };
    enum class Verbosity { quiet, normal, verbose };

    FlashOutput(Style style, Verbosity verbosity, FILE* out = stdout, FILE* err = stderr);
    ~FlashOutput() override;

    /// terminal when standard output is a terminal that understands cursor movement, else plain.
    static Style styleFor(FILE* out, bool json);
    /// `text` with control characters replaced, safe to print.
    static QString printable(const QString& text);

    Style style() const { return _style; }
    Verbosity verbosity() const { return _verbosity; }

    /// An ordinary line (not printed with quiet); `event` is its JSON form.
    void note(const QString& text, QJsonObject event);
    /// An error: printed in every form, on standard error (and as `event` with json).
    void error(const QString& text, QJsonObject event);
    /// A result that scripts read (list rows, info fields, the summary): printed even with quiet.
    void result(const QString& text, QJsonObject event);
    /// A log entry, printed only when verbose.
    void logEntry(const LogsModel& entry);

    /// A device whose update is followed; returns its number for the calls below.
    int addDevice(const QString& label);
    /// The device's state as one short text ("waiting for the bootloader"); also printed as a
    /// line in plain form and as `event` with json.
    void deviceStep(int device, const QString& text, QJsonObject event);
    /// Bytes acknowledged so far out of `total`; drawn on the device's live line.
    void deviceProgress(int device, qint64 done, qint64 total);
    /// The device is done; its live line keeps `text`.
    void deviceDone(int device, const QString& text, QJsonObject event, bool failed);
    /// Leaves the live lines where they are, for good (before the summary or an exit).
    void endLive();

private:
    struct Device {
        QString label;
        QString state;
        qint64 done = -1; ///< -1: no write under way
        qint64 total = 0;
        QElapsedTimer writeClock;
        qint64 firstDone = 0; ///< bytes at the first progress report, for the rate
        bool finished = false;
    };

    void _emitJson(QJsonObject event);
    void _printAbove(FILE* stream, const QString& text);
    void _redraw();
    void _scheduleRedraw();
    QString _liveLine(const Device& device) const;
    int _columns() const;

    Style _style;
    Verbosity _verbosity;
    FILE* _out;
    FILE* _err;
    QList<Device> _devices;
    int _drawnLines = 0; ///< live lines on screen below the cursor's line start
    bool _live = false;
    QTimer _redrawTimer;
    qsizetype _labelWidth = 0;
};

/// "12.3 KiB/s", "980 B/s".
QString rateText(double bytesPerSecond);
/// "0:07", "1:02:03".
QString durationText(qint64 seconds);
