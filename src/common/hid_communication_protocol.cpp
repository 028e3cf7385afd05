#include "common/hid_communication_protocol.h"

#include "common/cancel_token.h"
#include "common/firmware_write_check.h"
#include "common/hid_io.h"
#include "common/int_extensions.h"
#include "common/timing.h"
#include "store/config_notifiter.h"
#include "store/devices_notifiter.h"
#include "store/logs_notifiter.h"

#include <QPointer>
#include <QStringList>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

// Every awaited result is taken into a local before it is tested: g++ 12 miscompiles a co_await
// inside an if or while condition when the awaited task suspends (the caller is resumed through a
// garbage handle).

namespace {

/// A frame is one HID output report. Reports beyond this size do not exist on any bus we talk to;
/// refusing them keeps an absurd configured length from trying to allocate gigabytes.
constexpr qint64 maxFrameLength = 65536;

void addLog(const QString& tap, const QString& log) {
    LogsNotifiter::instance()->addLog(tap, log);
}

/// The log's line for a reply that came only in part before a time-out or a failure.
QString incompleteReplyText(const QByteArray& part, qint64 length) {
    return QStringLiteral("Incomplete reply, %1 of %2 bytes: ").arg(part.size()).arg(length) +
           HidCommunicationProtocol::_uint8ListToHex(part);
}

QString sendTap(const QString& tap) {
    return tap + QStringLiteral("[send]");
}

/// Why a frame cannot be built, or an empty text when it can.
QString frameProblem(qint64 payloadLength, qint64 frameLength) {
    if (frameLength < 2 || frameLength > maxFrameLength) {
        return QStringLiteral("Invalid send packet length: %1").arg(frameLength);
    }
    if (payloadLength > frameLength - 2) {
        return QStringLiteral("Payload of %1 bytes does not fit a frame of %2 bytes")
            .arg(payloadLength)
            .arg(frameLength);
    }
    // byte 1 counts the payload: a longer one would be announced with a wrong length
    if (payloadLength > FirmwareLimits::maxChunk) {
        return QStringLiteral("Payload of %1 bytes does not fit a frame's length byte "
                              "(at most 255 bytes)")
            .arg(payloadLength);
    }
    return {};
}

/// A handle whose write or read failed is not trusted again: the device has usually gone, and
/// may already be back under the same path. Dropping it makes the next step open afresh.
void dropHandle(const std::shared_ptr<HidEntry>& entry, const std::shared_ptr<HidHandle>& failed) {
    if (entry && entry->handle == failed) {
        entry->handle.reset();
    }
}

/// The image write's settings and image, taken once at its start: the loop runs on the device's
/// worker thread, which must not read the configuration store.
struct BlockWrite {
    QByteArray image;
    qint64 chunkSize = 0;
    qint64 blockSize = 0;
    qint64 frameLength = 0;
    int replyLength = 0;
    int replyTimeout = 0;
    std::chrono::milliseconds retryPause{0};
    QString tap;
    HidCancelFlag stop;
    /// The first chunk's "Send command: " entry is in the log already (the device had to be
    /// opened first, which happens on the user-interface thread).
    bool firstAnnounced = false;
};

/// How the image write on the worker ended.
struct BlockWriteEnd {
    bool ok = false;
    qint64 failedBlock = -1;
    CommandFailure lastFailure = CommandFailure::None;
    /// A write or read failed: the handle is not to be trusted again.
    bool linkFailed = false;
};

/// The log entries and progress values the image write produces on the worker, in order, handed
/// to the user-interface thread in batches at most about 60 times a second (and whenever the
/// write ends). The log reads as if every step had been logged where it happened.
class WriteReport {
public:
    WriteReport(HidDeviceAccess& device, QPointer<DevicesModelNotifiter> owner, const QString& tap)
        : _device(device)
        , _owner(std::move(owner))
        , _tags{tap, ::sendTap(tap)}
        , _due(Clock::now() + interval) {
        _newBatch();
    }

    quint16 tap() const { return 0; }
    quint16 sendTap() const { return 1; }
    LogSegment& log() { return *_batch; }
    static qint64 now() { return QDateTime::currentMSecsSinceEpoch(); }

    void text(quint16 tag, LogText text) { _batch->addText(now(), tag, text); }
    void message(quint16 tag, const QString& message) { _batch->addMessage(now(), tag, message); }
    void dump(quint16 tag, const QByteArray& bytes, LogText prefix = LogText::None) {
        _batch->addDump(now(), tag, bytes.constData(), bytes.size(), prefix);
    }
    void progress(double value) { _progress.push_back(value); }

    /// Hands over what has gathered once it is due. Returns how long the caller may wait before
    /// it calls again, or -1 when nothing is waiting to go. Between commands (`mayWait`) it
    /// waits while the other side is behind; inside a read or a pause it never waits (the read's
    /// time-out runs), it tries again a little later.
    int tick(bool mayWait) {
        if (_batch->isEmpty() && _progress.empty()) {
            return -1;
        }
        const auto left = _due - Clock::now();
        if (left > Clock::duration::zero()) {
            return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        if (!mayWait && _inFlight->load() >= maxInFlight) {
            return int(interval.count());
        }
        flush();
        return -1;
    }

    /// Hands over what has gathered now.
    void flush() {
        _due = Clock::now() + interval;
        if (_batch->isEmpty() && _progress.empty()) {
            return;
        }
        // Batches not yet taken in on the other side are bounded, so that a write faster than
        // that thread (no latency at all) waits for it rather than piling up batches in memory.
        // The wait is bounded too: a batch that is never taken in (its thread has ended) is let
        // go with its posted call.
        for (int waited = 0; _inFlight->load() >= maxInFlight && waited < 1000; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++*_inFlight;
        std::shared_ptr<void> takenIn(nullptr, [inFlight = _inFlight](void*) { --*inFlight; });
        std::shared_ptr<const LogSegment> batch = std::move(_batch);
        _newBatch();
        _device.post([owner = _owner, batch, progress = std::move(_progress), takenIn] {
            LogsNotifiter::instance()->addBatch(*batch);
            if (!owner) {
                return;
            }
            // every step announced, as if each chunk had been acknowledged here
            for (const double value : progress) {
                owner->deviceModel.progress = value;
                owner->notifyChanged();
            }
        });
        _progress.clear();
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto interval = std::chrono::milliseconds(1000 / 60);

    /// Every batch names the two tags at the same indices: tap() and sendTap().
    void _newBatch() {
        _batch = std::make_shared<LogSegment>();
        for (const QString& tag : _tags) {
            _batch->tagIndex(tag);
        }
    }

    static constexpr int maxInFlight = 4;

    HidDeviceAccess& _device;
    QPointer<DevicesModelNotifiter> _owner;
    std::shared_ptr<std::atomic<int>> _inFlight = std::make_shared<std::atomic<int>>(0);
    const QStringList _tags;
    std::shared_ptr<LogSegment> _batch;
    std::vector<double> _progress;
    Clock::time_point _due;
};

/// A pause on the worker that still hands over what has gathered when it is due.
void pauseOnWorker(std::chrono::milliseconds length, WriteReport& report) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + length;
    for (auto left = end - Clock::now(); left > Clock::duration::zero();
         left = end - Clock::now()) {
        const int slice = report.tick(false);
        std::this_thread::sleep_for(
            slice >= 0 ? std::min<Clock::duration>(left, std::chrono::milliseconds(slice)) : left);
    }
}

/// One command of the image write and its acknowledgement, on the worker: the steps, log
/// entries and outcomes of _sendCommand() for an open device, one by one. `offset` and `length`
/// give the chunk of the image the command carries (none for the program command).
bool commandOnWorker(const BlockWrite& job, HidDeviceAccess& device, WriteReport& out,
                     BlockWriteEnd& end, CmdType command, qsizetype offset, qsizetype length,
                     bool announced) {
    end.lastFailure = CommandFailure::Lost; // until the reply says otherwise
    const auto code = quint8(command);
    if (!announced) {
        out.text(out.tap(),
                 command == CmdType::usbHidBlTrans ? LogText::SendTrans : LogText::SendProg);
    }
    // the frame as _sendCommandNoWait dumps it: code, length and the payload
    out.log().addImageDump(WriteReport::now(), out.sendTap(), code, job.image, offset, length);

    QByteArray report(job.frameLength + 1, '\0'); // report number 0, then the frame
    report[1] = char(code);
    report[2] = char(quint8(length));
    std::copy_n(job.image.constData() + offset, length, report.begin() + 3);
    const HidWriteResult written = device.write(report);
    for (const QByteArray& stale : written.dropped) {
        out.dump(out.tap(), stale, LogText::DroppedReport);
    }
    if (!written.ok) {
        out.message(out.sendTap(), QStringLiteral("Send command error: ") + written.error);
        end.linkFailed = true;
        return false;
    }

    // _waitForAck() and _rectData()
    out.text(out.tap(), LogText::WaitingForResponse);
    const auto logIncompleteReply = [&](const QByteArray& part) {
        if (!part.isEmpty()) {
            out.message(out.sendTap(), incompleteReplyText(part, job.replyLength));
        }
    };
    const std::function<int()> tick = [&out] { return out.tick(false); };
    QByteArray reply;
    bool readFailed = false;
    for (int retry = 3; retry >= 0; --retry) {
        const HidReadResult result = device.read(job.replyLength, job.replyTimeout, {}, tick);
        if (result.status == HidReadResult::Status::Ok) {
            out.dump(out.sendTap(), result.data);
            reply = result.data;
            break;
        }
        if (result.status == HidReadResult::Status::Timeout) {
            logIncompleteReply(result.data);
            out.text(out.sendTap(), LogText::ReceiveTimeout);
            // Nothing else waits for this worker meanwhile: the device's operations run one
            // after another, so the pause holds back no other job, and other devices have
            // workers of their own.
            pauseOnWorker(job.retryPause, out);
            continue;
        }
        logIncompleteReply(result.data);
        out.message(out.sendTap(), QStringLiteral("Rect Error: ") + result.error);
        end.linkFailed = true;
        readFailed = true;
        break;
    }
    const bool acknowledged = !reply.isEmpty() && quint8(reply.at(0)) == 1;
    end.lastFailure = acknowledged      ? CommandFailure::None
                      : readFailed      ? CommandFailure::Lost
                      : reply.isEmpty() ? CommandFailure::NoAnswer
                                        : CommandFailure::Refused;
    return acknowledged;
}

/// The blocks of the image, each chunk acknowledged before the next, each block programmed,
/// on the device's worker. Log entries count blocks from 1, as the failure page and dialog do.
/// Asked to stop, it ends between blocks (the check before block 0 is the caller's).
BlockWriteEnd writeBlocksOnWorker(const BlockWrite& job, HidDeviceAccess& device,
                                  const QPointer<DevicesModelNotifiter>& owner) {
    WriteReport out(device, owner, job.tap);
    BlockWriteEnd end;
    const qint64 length = job.image.size();
    const qint64 blocks = length / job.blockSize;
    bool announced = job.firstAnnounced;
    for (qint64 i = 0; i < blocks; ++i) {
        if (i > 0 && job.stop->load()) {
            // between blocks: everything sent so far has been programmed whole
            out.message(out.tap(),
                        QStringLiteral("Firmware write stopped on request after block %1.").arg(i));
            out.flush();
            return end;
        }
        const qint64 blockStart = job.blockSize * i;
        for (qint64 offset = 0; offset < job.blockSize; offset += job.chunkSize) {
            const qint64 chunkEnd = offset + std::min(job.chunkSize, job.blockSize - offset);
            const bool acknowledged =
                commandOnWorker(job, device, out, end, CmdType::usbHidBlTrans, blockStart + offset,
                                chunkEnd - offset, announced);
            announced = false;
            if (!acknowledged) {
                end.failedBlock = i;
                out.flush();
                return end;
            }
            out.progress(static_cast<double>(blockStart + chunkEnd) / static_cast<double>(length));
            out.tick(true);
        }
        const bool programmed =
            commandOnWorker(job, device, out, end, CmdType::usbHidBlProg, 0, 0, false);
        if (!programmed) {
            out.message(out.tap(),
                        QStringLiteral("Send usbHidBlProg failed after block %1.").arg(i + 1));
            end.failedBlock = i;
            out.flush();
            return end;
        }
        out.tick(true);
    }
    end.ok = true;
    out.flush();
    return end;
}

} // namespace

QString cmdTypeText(CmdType command) {
    switch (command) {
    case CmdType::usbHidBlParaRst:
        return QStringLiteral("CmdType.usbHidBlParaRst");
    case CmdType::usbHidBlTrans:
        return QStringLiteral("CmdType.usbHidBlTrans");
    case CmdType::usbHidBlProg:
        return QStringLiteral("CmdType.usbHidBlProg");
    case CmdType::usbHidBlVerify:
        return QStringLiteral("CmdType.usbHidBlVerify");
    case CmdType::usbHidResetMcu:
        return QStringLiteral("CmdType.usbHidResetMcu");
    case CmdType::hidCmdJumpToBl:
        return QStringLiteral("CmdType.hidCmdJumpToBl");
    case CmdType::hidCmdGetFirmwaerVersion:
        return QStringLiteral("CmdType.hidCmdGetFirmwaerVersion");
    }
    return QStringLiteral("CmdType.%1").arg(static_cast<int>(command));
}

HidCommunicationProtocol::HidCommunicationProtocol(DevicesModelNotifiter* ownerHolder)
    : owner(ownerHolder) {
    const DeviceModel& model = owner->deviceModel;
    tap = QStringList{toHexString(model.vid), toHexString(model.pid), toHexString(model.usagePage),
                      toHexString(model.usage)}
              .join(QLatin1Char(':'));
}

QByteArray HidCommunicationProtocol::buildFrame(CmdType command, const QByteArray& payload,
                                                qint64 frameLength) {
    if (!frameProblem(payload.size(), frameLength).isEmpty()) {
        return {};
    }
    QByteArray frame(static_cast<qsizetype>(frameLength), '\0');
    frame[0] = static_cast<char>(command);
    // the write-address command carries its four bytes with a length byte of 0
    frame[1] = command == CmdType::usbHidBlParaRst ? '\0' : static_cast<char>(payload.size());
    std::copy(payload.cbegin(), payload.cend(), frame.begin() + 2);
    return frame;
}

QCoro::Task<bool> HidCommunicationProtocol::open() {
    const std::shared_ptr<HidEntry> entry = owner->deviceModel.device;
    if (!entry) {
        co_return false;
    }
    if (!entry->handle) {
        HidOpenResult opened =
            co_await resultFromEventLoop(hidOpen(entry->path, HidIdentity::of(*entry)));
        if (!opened.handle) {
            addLog(tap, QStringLiteral("Error opening device: ") + opened.error);
            if (opened.accessDenied) {
                addLog(tap, QStringLiteral("Access to %1 is denied. Install the udev rule "
                                           "60-dorv.rules (it comes with the package, and is in "
                                           "packaging/ of the sources) into /etc/udev/rules.d, "
                                           "then unplug the device and plug it in again.")
                                .arg(QString::fromLocal8Bit(entry->path)));
            }
            co_return false;
        }
        // Another step may have opened the entry while this one waited; keep the first handle.
        if (!entry->handle) {
            entry->handle = std::move(opened.handle);
        }
    }
    if (!entry->handle) {
        addLog(tap, QStringLiteral("Open device error"));
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> HidCommunicationProtocol::_sendCommandNoWait(CmdType command, QByteArray payload,
                                                               const CancelToken* cancel) {
    addLog(tap, QStringLiteral("Send command: ") + cmdTypeText(command));
    const bool opened = co_await open();
    if (!opened) {
        co_return false;
    }
    if (cancel && cancel->isCancelled()) {
        co_return false;
    }
    const qint64 frameLength = ConfigNotifier::instance()->sendPacketLength;
    const QString problem = frameProblem(payload.size(), frameLength);
    if (!problem.isEmpty()) {
        addLog(sendTap(tap), QStringLiteral("Send command error: ") + problem);
        co_return false;
    }
    const QByteArray frame = buildFrame(command, payload, frameLength);
    addLog(sendTap(tap), _uint8ListToHex(frame.left(payload.size() + 2)));

    const std::shared_ptr<HidEntry> entry = owner->deviceModel.device;
    const std::shared_ptr<HidHandle> handle = entry->handle;
    if (!handle) {
        addLog(sendTap(tap), QStringLiteral("Send command error: Device is not open."));
        co_return false;
    }
    QByteArray report;
    report.reserve(frame.size() + 1);
    report.append('\0'); // report number: the device does not number its reports
    report.append(frame);
    const HidWriteResult written = co_await handle->write(std::move(report));
    for (const QByteArray& stale : written.dropped) {
        addLog(tap, QStringLiteral("Dropped a report that came before the command: ") +
                        _uint8ListToHex(stale));
    }
    if (!written.ok) {
        addLog(sendTap(tap), QStringLiteral("Send command error: ") + written.error);
        dropHandle(entry, handle);
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> HidCommunicationProtocol::_sendCommand(CmdType command, QByteArray payload) {
    // until the reply says otherwise, a failure is a lost link (not opened, not written)
    lastFailure = CommandFailure::Lost;
    const bool sent = co_await _sendCommandNoWait(command, std::move(payload));
    if (!sent) {
        co_return false;
    }
    const bool acknowledged = co_await _waitForAck();
    co_return acknowledged;
}

QCoro::Task<bool> HidCommunicationProtocol::_waitForAck() {
    _readFailed = false;
    const QByteArray reply = co_await _rectData();
    const bool acknowledged = !reply.isEmpty() && static_cast<quint8>(reply.at(0)) == 1;
    lastFailure = acknowledged      ? CommandFailure::None
                  : _readFailed     ? CommandFailure::Lost
                  : reply.isEmpty() ? CommandFailure::NoAnswer
                                    : CommandFailure::Refused;
    co_return acknowledged;
}

QCoro::Task<QByteArray> HidCommunicationProtocol::_rectData(std::shared_ptr<CancelToken> cancel) {
    addLog(tap, QStringLiteral("Waiting for device response..."));
    const bool opened = co_await open();
    if (!opened) {
        _readFailed = true;
        co_return QByteArray();
    }
    const std::shared_ptr<HidEntry> entry = owner->deviceModel.device;
    const std::shared_ptr<HidHandle> handle = entry->handle;
    // part of a reply came: say so, or it would read as no answer at all
    const auto logIncompleteReply = [this](const QByteArray& part, int length) {
        if (!part.isEmpty()) {
            addLog(sendTap(tap), incompleteReplyText(part, length));
        }
    };
    for (int retry = 3; retry >= 0; --retry) {
        if (cancel && cancel->isCancelled()) {
            co_return QByteArray();
        }
        // read afresh for every attempt: a changed setting applies to the next read
        const ConfigNotifier* config = ConfigNotifier::instance();
        const int length = static_cast<int>(
            std::clamp<qint64>(config->receivePacketLength, 0, std::numeric_limits<int>::max()));
        const int timeout = static_cast<int>(
            std::clamp<qint64>(config->receiveTimeout, 0, std::numeric_limits<int>::max()));
        // taken into locals first: g++ 12 mishandles temporaries inside a co_await expression
        HidCancelFlag flag;
        if (cancel) {
            flag = cancel->flag();
        }
        HidJob<HidReadResult> read = handle->read(length, timeout, std::move(flag));
        const HidReadResult result = co_await read;
        switch (result.status) {
        case HidReadResult::Status::Ok:
            addLog(sendTap(tap), _uint8ListToHex(result.data));
            co_return result.data;
        case HidReadResult::Status::Timeout:
            logIncompleteReply(result.data, length);
            addLog(sendTap(tap), QStringLiteral("Receive timeout"));
            if (cancel) {
                // the pause ends early when the token is set meanwhile
                if (!cancel->isCancelled()) {
                    auto pause = qCoro(cancel.get(), &CancelToken::cancelled,
                                       timingSettings().readRetryPause);
                    co_await pause;
                }
            } else {
                co_await QCoro::sleepFor(timingSettings().readRetryPause);
            }
            break;
        case HidReadResult::Status::Error:
            logIncompleteReply(result.data, length);
            addLog(sendTap(tap), QStringLiteral("Rect Error: ") + result.error);
            dropHandle(entry, handle);
            _readFailed = true;
            co_return QByteArray();
        case HidReadResult::Status::Cancelled:
            co_return QByteArray();
        }
    }
    co_return QByteArray();
}

QString HidCommunicationProtocol::_uint8ListToHex(const QByteArray& bytes) {
    // Each byte as toHexString(byte, 2) gives it ("0x" and two upper-case digits), written
    // straight into one buffer: a firmware write dumps two reports per chunk, so this runs some
    // thirty thousand times per mebibyte.
    static constexpr char digits[] = "0123456789ABCDEF";
    const qsizetype shown = bytes.size() > 64 ? 3 : bytes.size();
    QString text(shown > 0 ? shown * 5 - 1 : 0, Qt::Uninitialized);
    QChar* out = text.data();
    for (qsizetype i = 0; i < shown; ++i) {
        const auto byte = static_cast<quint8>(bytes.at(i));
        if (i > 0) {
            *out++ = QLatin1Char(',');
        }
        *out++ = QLatin1Char('0');
        *out++ = QLatin1Char('x');
        *out++ = QLatin1Char(digits[byte >> 4]);
        *out++ = QLatin1Char(digits[byte & 0x0F]);
    }
    if (bytes.size() > 64) {
        text += QStringLiteral(",... ") + QString::number(bytes.size()) + QStringLiteral(" bytes");
    }
    return text;
}

QString HidCommunicationProtocol::_extractUntilNull(const QByteArray& bytes) {
    const qsizetype end = bytes.indexOf('\0');
    // Latin-1 maps every byte to the character with the same code
    return QString::fromLatin1(end < 0 ? bytes : bytes.left(end));
}

QCoro::Task<QString>
HidCommunicationProtocol::getDeviceVersion(std::shared_ptr<CancelToken> cancel) {
    addLog(tap, QStringLiteral("Get Device Version"));
    const bool sent =
        co_await _sendCommandNoWait(CmdType::hidCmdGetFirmwaerVersion, QByteArray(), cancel.get());
    QByteArray reply;
    if (sent) {
        reply = co_await _rectData(cancel);
    }
    if (cancel && cancel->isCancelled() && reply.isEmpty()) {
        addLog(tap, QStringLiteral("Version query stopped: the device is needed for another "
                                   "operation."));
    }
    if (reply.isEmpty()) {
        co_return QStringLiteral("0.0");
    }
    co_return _extractUntilNull(reply);
}

QCoro::Task<bool>
HidCommunicationProtocol::setBootloaderMode(std::function<void(bool)> requestWritten) {
    addLog(tap, QStringLiteral("Set bootloader mode"));
    const bool sent = co_await _sendCommandNoWait(CmdType::hidCmdJumpToBl, QByteArray());
    if (requestWritten) {
        requestWritten(sent);
    }
    if (!sent) {
        co_return false;
    }
    // The device acknowledges nothing here; it is gone once it stops answering.
    for (;;) {
        const QByteArray reply = co_await _rectData();
        if (reply.isEmpty()) {
            break;
        }
    }
    co_return true;
}

QCoro::Task<bool> HidCommunicationProtocol::sendRstCommand() {
    const auto address = static_cast<quint32>(ConfigNotifier::instance()->firmwareWriteAddress);
    QByteArray payload;
    payload.append(static_cast<char>((address >> 24) & 0xFF));
    payload.append(static_cast<char>((address >> 16) & 0xFF));
    payload.append(static_cast<char>((address >> 8) & 0xFF));
    payload.append(static_cast<char>(address & 0xFF));
    const bool acknowledged = co_await _sendCommand(CmdType::usbHidBlParaRst, payload);
    co_return acknowledged;
}

QCoro::Task<bool> HidCommunicationProtocol::writeFirmware() {
    const ConfigNotifier* config = ConfigNotifier::instance();
    const qint64 chunkSize = config->sendPacketLength - 2;
    const qint64 blockSize = config->sRamSize;

    addLog(tap, QStringLiteral("Writing firmware..."));
    owner->udateProgress(0.0);
    failedBlock = -1;

    // Taken once: a firmware file loaded during the write does not change what is written.
    const QByteArray image = config->firmwareData;
    if (image.isEmpty()) {
        addLog(tap, QStringLiteral("Firmware file is empty."));
        co_return false;
    }
    if (chunkSize < 1 || chunkSize > FirmwareLimits::maxChunk || blockSize < 1 ||
        blockSize > FirmwareLimits::maxBlockSize) {
        addLog(tap, QStringLiteral("Invalid packet or block size: chunk %1 bytes, block %2 bytes.")
                        .arg(chunkSize)
                        .arg(blockSize));
        co_return false;
    }
    // Nothing is padded here: the store fills every image it loads to whole blocks, so an image
    // that does not end on a block boundary means the block size changed since, and padding to
    // the new size could stream megabytes of zeros into the device.
    if (const QString problem = imageWriteProblem(image, chunkSize + 2, blockSize);
        !problem.isEmpty()) {
        addLog(tap, QStringLiteral("Cannot write the firmware: ") + problem + QLatin1Char('.'));
        co_return false;
    }

    // Stopped before anything is sent, the device keeps whatever it had.
    if (owner->isWriteStopRequested()) {
        addLog(tap, QStringLiteral("Firmware write stopped on request before block 1."));
        co_return false;
    }

    // The blocks are written by one job on the device's worker, so that a command does not wait
    // for this thread between its acknowledgement and the next one. The first command opens the
    // device when it has to, here, as every command does.
    const std::shared_ptr<HidEntry> entry = owner->deviceModel.device;
    bool announced = false;
    if (!entry || !entry->handle) {
        lastFailure = CommandFailure::Lost;
        addLog(tap, QStringLiteral("Send command: ") + cmdTypeText(CmdType::usbHidBlTrans));
        const bool opened = co_await open();
        if (!opened) {
            failedBlock = 0;
            co_return false;
        }
        announced = true;
    }
    const std::shared_ptr<HidHandle> handle = entry->handle;

    BlockWrite job;
    job.image = image;
    job.chunkSize = chunkSize;
    job.blockSize = blockSize;
    job.frameLength = chunkSize + 2;
    job.replyLength = static_cast<int>(
        std::clamp<qint64>(config->receivePacketLength, 0, std::numeric_limits<int>::max()));
    job.replyTimeout = static_cast<int>(
        std::clamp<qint64>(config->receiveTimeout, 0, std::numeric_limits<int>::max()));
    job.retryPause = timingSettings().readRetryPause;
    job.tap = tap;
    job.stop = owner->writeStopFlag();
    job.firstAnnounced = announced;
    const QPointer<DevicesModelNotifiter> reportTo(owner);
    HidJob<BlockWriteEnd> blocks =
        handle->run<BlockWriteEnd>([job = std::move(job), reportTo](HidDeviceAccess& device) {
            return writeBlocksOnWorker(job, device, reportTo);
        });
    const BlockWriteEnd end = co_await blocks;
    // the log entries and progress of the job have all arrived by now
    lastFailure = end.lastFailure;
    failedBlock = end.failedBlock;
    if (end.linkFailed) {
        dropHandle(entry, handle);
    }
    if (!end.ok) {
        co_return false;
    }

    owner->udateProgress(1.0);
    addLog(tap, QStringLiteral("Firmware write complete."));
    co_return true;
}

QCoro::Task<bool> HidCommunicationProtocol::verifyFirmware() {
    addLog(tap, QStringLiteral("Verifying firmware..."));
    const bool acknowledged = co_await _sendCommand(CmdType::usbHidBlVerify, QByteArray());
    co_return acknowledged;
}

QCoro::Task<bool> HidCommunicationProtocol::rebootDevice() {
    addLog(tap, QStringLiteral("Rebooting device..."));
    const bool acknowledged = co_await _sendCommand(CmdType::usbHidResetMcu, QByteArray());
    co_return acknowledged;
}
