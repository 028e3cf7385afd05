#include "common/hid_communication_protocol.h"

#include "common/hid_io.h"
#include "common/int_extensions.h"
#include "common/timing.h"
#include "store/config_notifiter.h"
#include "store/devices_notifiter.h"
#include "store/logs_notifiter.h"

#include <QStringList>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <limits>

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
    return {};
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
        HidOpenResult opened = co_await resultFromEventLoop(hidOpen(entry->path));
        if (!opened.handle) {
            addLog(tap, QStringLiteral("Error opening device: ") + opened.error);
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

QCoro::Task<bool> HidCommunicationProtocol::_sendCommandNoWait(CmdType command,
                                                               QByteArray payload) {
    addLog(tap, QStringLiteral("Send command: ") + cmdTypeText(command));
    const bool opened = co_await open();
    if (!opened) {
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

    const std::shared_ptr<HidHandle> handle = owner->deviceModel.device->handle;
    if (!handle) {
        addLog(sendTap(tap), QStringLiteral("Send command error: Device is not open."));
        co_return false;
    }
    QByteArray report;
    report.reserve(frame.size() + 1);
    report.append('\0'); // report number: the device does not number its reports
    report.append(frame);
    const HidWriteResult written = co_await handle->write(std::move(report));
    if (!written.ok) {
        addLog(sendTap(tap), QStringLiteral("Send command error: ") + written.error);
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> HidCommunicationProtocol::_sendCommand(CmdType command, QByteArray payload) {
    const bool sent = co_await _sendCommandNoWait(command, std::move(payload));
    if (!sent) {
        co_return false;
    }
    const bool acknowledged = co_await _waitForAck();
    co_return acknowledged;
}

QCoro::Task<bool> HidCommunicationProtocol::_waitForAck() {
    const QByteArray reply = co_await _rectData();
    co_return !reply.isEmpty() && static_cast<quint8>(reply.at(0)) == 1;
}

QCoro::Task<QByteArray> HidCommunicationProtocol::_rectData() {
    addLog(tap, QStringLiteral("Waiting for device response..."));
    const bool opened = co_await open();
    if (!opened) {
        co_return QByteArray();
    }
    const std::shared_ptr<HidHandle> handle = owner->deviceModel.device->handle;
    for (int retry = 3; retry >= 0; --retry) {
        // read afresh for every attempt: a changed setting applies to the next read
        const ConfigNotifier* config = ConfigNotifier::instance();
        const int length = static_cast<int>(
            std::clamp<qint64>(config->receivePacketLength, 0, std::numeric_limits<int>::max()));
        const int timeout = static_cast<int>(
            std::clamp<qint64>(config->receiveTimeout, 0, std::numeric_limits<int>::max()));
        const HidReadResult result = co_await handle->read(length, timeout);
        switch (result.status) {
        case HidReadResult::Status::Ok:
            addLog(sendTap(tap), _uint8ListToHex(result.data));
            co_return result.data;
        case HidReadResult::Status::Timeout:
            addLog(sendTap(tap), QStringLiteral("Receive timeout"));
            co_await QCoro::sleepFor(timingSettings().readRetryPause);
            break;
        case HidReadResult::Status::Error:
            addLog(sendTap(tap), QStringLiteral("Rect Error: ") + result.error);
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

QCoro::Task<QString> HidCommunicationProtocol::getDeviceVersion() {
    addLog(tap, QStringLiteral("Get Device Version"));
    const bool sent = co_await _sendCommandNoWait(CmdType::hidCmdGetFirmwaerVersion, QByteArray());
    if (!sent) {
        co_return QStringLiteral("0.0");
    }
    const QByteArray reply = co_await _rectData();
    if (reply.isEmpty()) {
        co_return QStringLiteral("0.0");
    }
    co_return _extractUntilNull(reply);
}

QCoro::Task<bool> HidCommunicationProtocol::setBootloaderMode() {
    addLog(tap, QStringLiteral("Set bootloader mode"));
    const bool sent = co_await _sendCommandNoWait(CmdType::hidCmdJumpToBl, QByteArray());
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

    // Taken once: a firmware file loaded during the write does not change what is written.
    const QByteArray image = config->firmwareData;
    if (image.isEmpty()) {
        addLog(tap, QStringLiteral("Firmware file is empty."));
        co_return false;
    }
    if (chunkSize < 1 || blockSize < 1 || chunkSize > maxFrameLength - 2) {
        addLog(tap, QStringLiteral("Invalid packet or block size: chunk %1 bytes, block %2 bytes.")
                        .arg(chunkSize)
                        .arg(blockSize));
        co_return false;
    }

    const qint64 length = image.size();
    const qint64 blocks = length / blockSize + (length % blockSize != 0 ? 1 : 0);
    for (qint64 i = 0; i < blocks; ++i) {
        const qint64 blockStart = blockSize * i;
        // Every block is sent whole: when the image does not end on a block boundary (the block
        // size changed after it was loaded), the last block is completed with zeros.
        for (qint64 offset = 0; offset < blockSize; offset += chunkSize) {
            const qint64 end = offset + std::min(chunkSize, blockSize - offset);
            const qint64 imageLeft = std::max<qint64>(0, length - blockStart - offset);
            QByteArray chunk = image.mid(blockStart + offset, std::min(end - offset, imageLeft));
            chunk.append(QByteArray(static_cast<qsizetype>(end - offset - chunk.size()), '\0'));
            const bool acknowledged =
                co_await _sendCommand(CmdType::usbHidBlTrans, std::move(chunk));
            if (!acknowledged) {
                co_return false;
            }
            // the share of the image itself acknowledged so far; zero fill beyond it adds nothing
            const qint64 done = blockStart + std::min(end, length - blockStart);
            owner->deviceModel.progress = static_cast<double>(done) / static_cast<double>(length);
            owner->notifyChanged();
        }
        const bool programmed = co_await _sendCommand(CmdType::usbHidBlProg, QByteArray());
        if (!programmed) {
            addLog(tap, QStringLiteral("Send usbHidBlProg failed after block %1.").arg(i));
            co_return false;
        }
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
