/*
 * Renders the flash tool's messages and per-device progress in one of three styles. note, error,
 * result and logEntry all end in _printAbove, which in terminal style first erases the live device
 * lines, then prints the message and schedules a redraw so the lines reappear below it. addDevice
 * turns live drawing on (terminal style, not quiet); deviceStep, deviceProgress and deviceDone
 * update a Device entry and redraw at once or through the 100 ms single-shot timer. _drawnLines
 * tells _redraw how far to move the cursor up, and endLive must run before final output so the
 * lines stay where they are.
 */
#include "flash/flash_output.h"

#include "store/logs_notifiter.h"

#include <QJsonDocument>

#include <cmath>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// Characters between the brackets of a progress bar.
constexpr int barWidth = 14;
// Width assumed when the window size cannot be read, e.g. when output goes to a pipe.
constexpr int defaultColumns = 80;

// Writes the UTF-8 bytes without any printf formatting; callers flush as needed.
void write(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

} // namespace

QString rateText(double bytesPerSecond) {
    if (!std::isfinite(bytesPerSecond) || bytesPerSecond < 0) {
        return QStringLiteral("-");
    }
    if (bytesPerSecond >= 1024 * 1024) {
        return QStringLiteral("%1 MiB/s").arg(bytesPerSecond / (1024 * 1024), 0, 'f', 1);
    }
    if (bytesPerSecond >= 1024) {
        return QStringLiteral("%1 KiB/s").arg(bytesPerSecond / 1024, 0, 'f', 1);
    }
    return QStringLiteral("%1 B/s").arg(qint64(bytesPerSecond));
}

// Minutes are zero-padded only when hours are shown: 62 gives "1:02", 3723 gives "1:02:03"; a
// negative count clamps to "0:00".
QString durationText(qint64 seconds) {
    seconds = std::max<qint64>(seconds, 0);
    const qint64 h = seconds / 3600;
    const qint64 m = seconds / 60 % 60;
    const qint64 s = seconds % 60;
    const QString tail = QStringLiteral("%1:%2")
                             .arg(m, h > 0 ? 2 : 1, 10, QLatin1Char('0'))
                             .arg(s, 2, 10, QLatin1Char('0'));
    return h > 0 ? QString::number(h) + QLatin1Char(':') + tail : tail;
}

FlashOutput::FlashOutput(Style style, Verbosity verbosity, FILE* out, FILE* err)
    : _style(style)
    , _verbosity(verbosity)
    , _out(out)
    , _err(err) {
    // Single-shot, and started only when idle, so a burst of requests yields one redraw at most
    // every 100 ms.
    _redrawTimer.setSingleShot(true);
    _redrawTimer.setInterval(100); // ten frames a second are smooth enough for a bar
    connect(&_redrawTimer, &QTimer::timeout, this, &FlashOutput::_redraw);
}

// Leaves the live lines drawn, with the cursor below them, when the object goes away.
FlashOutput::~FlashOutput() {
    endLive();
}

// json wins whenever it is asked for; otherwise the terminal style needs a tty with TERM set and
// not "dumb", because the live lines rely on cursor-movement escapes. Non-Unix builds always get
// plain.
FlashOutput::Style FlashOutput::styleFor(FILE* out, bool json) {
    if (json) {
        return Style::json;
    }
#ifdef Q_OS_UNIX
    const QByteArray term = qgetenv("TERM");
    if (isatty(fileno(out)) && !term.isEmpty() && term != "dumb") {
        return Style::terminal;
    }
#else
    Q_UNUSED(out);
#endif
    return Style::plain;
}

// Replaces C0 controls (newline, tab and ESC among them), DEL and C1 controls with U+FFFD, so text
// from a device cannot move the cursor or split a line.
QString FlashOutput::printable(const QString& text) {
    QString clean = text;
    for (QChar& c : clean) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0)) {
            c = QChar(0xFFFD);
        }
    }
    return clean;
}

// Asks the terminal behind _out for its width; a failed call or a zero width falls back to 80.
int FlashOutput::_columns() const {
#ifdef Q_OS_UNIX
    winsize size{};
    if (ioctl(fileno(_out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
#endif
    return defaultColumns;
}

// The compact form keeps each event on one line; the flush lets a script reading a pipe see the
// event at once.
void FlashOutput::_emitJson(QJsonObject event) {
    write(_out, QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)) +
                    QLatin1Char('\n'));
    std::fflush(_out);
}

// ESC[nA moves up to the first live line, CR goes to column 0 and ESC[J clears to the end of the
// screen; _drawnLines becomes 0 so the next redraw starts from the new position.
void FlashOutput::_printAbove(FILE* stream, const QString& text) {
    if (_live && _drawnLines > 0) {
        // back to the first live line, clear from there, print, and draw the lines again below
        write(_out, QStringLiteral("\x1b[%1A\r\x1b[J").arg(_drawnLines));
        _drawnLines = 0;
        // Flushed before the text is printed, since stream may be standard error, whose output is
        // not otherwise ordered with standard output.
        std::fflush(_out);
    }
    write(stream, text + QLatin1Char('\n'));
    std::fflush(stream);
    // drawn again shortly, once for a burst of lines (every log entry with -v)
    _scheduleRedraw();
}

// Quiet drops notes in every style; with json only the event is printed, not the text.
void FlashOutput::note(const QString& text, QJsonObject event) {
    if (_verbosity == Verbosity::quiet) {
        return;
    }
    if (_style == Style::json) {
        _emitJson(std::move(event));
        return;
    }
    _printAbove(_out, text);
}

// Ignores quiet; with json the event goes to standard output and the text still goes to standard
// error.
void FlashOutput::error(const QString& text, QJsonObject event) {
    if (_style == Style::json) {
        _emitJson(std::move(event));
    }
    _printAbove(_err, QStringLiteral("dorv-flash: ") + text);
}

// Like note, but printed under quiet too.
void FlashOutput::result(const QString& text, QJsonObject event) {
    if (_style == Style::json) {
        _emitJson(std::move(event));
        return;
    }
    _printAbove(_out, text);
}

// In json the log line goes in unfiltered, since JSON encoding escapes control characters; the
// text forms pass it through printable.
void FlashOutput::logEntry(const LogsModel& entry) {
    if (_verbosity != Verbosity::verbose) {
        return;
    }
    if (_style == Style::json) {
        // the console's line, as the log store writes it wherever the log goes as text
        _emitJson({{QStringLiteral("event"), QStringLiteral("log")},
                   {QStringLiteral("line"), logLineText(entry)}});
        return;
    }
    _printAbove(_out, printable(logLineText(entry)));
}

// The returned index is the position in _devices; entries are never removed, so it stays valid.
// The widest label so far sets the padding of every live line.
int FlashOutput::addDevice(const QString& label) {
    Device device;
    device.label = printable(label);
    _labelWidth = std::max(_labelWidth, device.label.size());
    _devices.append(device);
    if (_style == Style::terminal && _verbosity != Verbosity::quiet) {
        _live = true;
        _scheduleRedraw();
    }
    return int(_devices.size() - 1);
}

// done = -1 makes the live line show text instead of a bar and makes the next deviceProgress
// restart the rate clock; under quiet the state is still recorded.
void FlashOutput::deviceStep(int index, const QString& text, QJsonObject event) {
    Device& device = _devices[index];
    device.state = text;
    device.done = -1;
    if (_verbosity == Verbosity::quiet) {
        return;
    }
    switch (_style) {
    case Style::json:
        _emitJson(std::move(event));
        break;
    case Style::plain:
        _printAbove(_out, device.label + QStringLiteral(": ") + text);
        break;
    case Style::terminal:
        _redraw(); // a step is worth showing at once
        break;
    }
}

// The first report after a step starts the clock and remembers the byte count at that moment, so
// the rate covers only bytes sent since then; plain and json print no progress.
void FlashOutput::deviceProgress(int index, qint64 done, qint64 total) {
    Device& device = _devices[index];
    if (device.done < 0) {
        device.writeClock.start();
        device.firstDone = done;
    }
    device.done = done;
    device.total = total;
    if (_style == Style::terminal) {
        _scheduleRedraw();
    }
}

// A failure only records its text; a success is printed through deviceStep.
void FlashOutput::deviceDone(int index, const QString& text, QJsonObject event, bool failed) {
    Device& device = _devices[index];
    device.state = text;
    device.done = -1;
    device.finished = true;
    if (failed) {
        return; // the caller reports it as an error, which every form prints
    }
    deviceStep(index, text, std::move(event));
}

// A last redraw shows the final states; with _live off, later prints neither erase these lines nor
// draw them again.
void FlashOutput::endLive() {
    if (_live) {
        _redraw();
        _live = false;
        _drawnLines = 0;
        _redrawTimer.stop();
    }
}

void FlashOutput::_scheduleRedraw() {
    if (_live && !_redrawTimer.isActive()) {
        _redrawTimer.start();
    }
}

// Example: 2560 of 10240 bytes, 1 s after a first report at 0, gives share 0.25, 4 of 14 bar cells
// (3.5 rounded away from zero), " 25%", "2560/10240 B", "2.5 KiB/s" and "0:03 left".
QString FlashOutput::_liveLine(const Device& device) const {
    QString line = device.label.leftJustified(_labelWidth) + QStringLiteral("  ");
    if (device.done < 0 || device.total <= 0) {
        return line + device.state;
    }
    const double share = std::clamp(double(device.done) / double(device.total), 0.0, 1.0);
    const int filled = int(std::lround(share * barWidth));
    line += QLatin1Char('[') + QString(filled, QLatin1Char('#')) +
            QString(barWidth - filled, QLatin1Char('-')) + QStringLiteral("] ");
    line += QStringLiteral("%1%").arg(int(std::floor(share * 100 + 0.5)), 3);
    line += QStringLiteral("  %1/%2 B").arg(device.done).arg(device.total);
    const double seconds = double(device.writeClock.elapsed()) / 1000.0;
    // No rate during the first 0.2 s, when a short interval gives erratic numbers; a zero rate
    // also hides the time left, whose division needs rate > 0.
    const double rate = seconds > 0.2 ? double(device.done - device.firstDone) / seconds : -1;
    if (rate > 0) {
        line += QStringLiteral("  ") + rateText(rate);
        line += QStringLiteral("  ") +
                durationText(qint64(std::ceil(double(device.total - device.done) / rate))) +
                QStringLiteral(" left");
    }
    return line;
}

// Each call redraws every device line: up _drawnLines lines, then for each device CR, ESC[2K to
// clear the line, the text and a newline, which leaves the cursor just below the block.
void FlashOutput::_redraw() {
    if (!_live) {
        return;
    }
    const int width = std::max(_columns() - 1, 10); // never the last column: no line wraps
    QString text;
    if (_drawnLines > 0) {
        text += QStringLiteral("\x1b[%1A").arg(_drawnLines);
    }
    for (const Device& device : std::as_const(_devices)) {
        text += QStringLiteral("\r\x1b[2K") + _liveLine(device).left(width) + QLatin1Char('\n');
    }
    _drawnLines = int(_devices.size());
    write(_out, text);
    std::fflush(_out);
}
