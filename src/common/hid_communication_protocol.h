#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

class DevicesModelNotifiter;

/// The bootloader protocol's commands with the code byte that goes into byte 0 of a frame.
enum class CmdType : quint8 {
    usbHidBlParaRst = 0xC0,
    usbHidBlTrans = 0xC1,
    usbHidBlProg = 0xC2,
    usbHidBlVerify = 0xC3,
    usbHidResetMcu = 0x01,
    hidCmdJumpToBl = 0x02,
    hidCmdGetFirmwaerVersion = 0x10,
};

/// "CmdType." followed by the value's name, as the log shows it.
QString cmdTypeText(CmdType command);

/// Carries the bootloader commands between the program and one device, and logs every step
/// under the device tag. Every operation completes later on the user-interface thread; only the
/// hidapi calls themselves run on worker threads.
class HidCommunicationProtocol {
public:
    explicit HidCommunicationProtocol(DevicesModelNotifiter* owner);

    /// The holder that owns this object.
    DevicesModelNotifiter* owner;
    /// vid:pid:usagePage:usage, each by toHexString with four digits.
    QString tap;

    /// True when the device's entry is open after the call.
    QCoro::Task<bool> open();
    /// Frames and writes one command; true when the report was handed to hidapi. Reads nothing.
    QCoro::Task<bool> _sendCommandNoWait(CmdType command, QByteArray payload);
    /// _sendCommandNoWait, then _waitForAck() when the write succeeded.
    QCoro::Task<bool> _sendCommand(CmdType command, QByteArray payload);
    /// Reads one reply; true when its byte 0 is 1.
    QCoro::Task<bool> _waitForAck();
    /// One reply of receivePacketLength bytes, up to four attempts; empty when nothing came.
    QCoro::Task<QByteArray> _rectData();

    /// The log's dump of a byte array: 0xC0,0x00,... or, past 64 bytes, "0x01,0x02,0x03,... N
    /// bytes".
    static QString _uint8ListToHex(const QByteArray& bytes);
    /// The bytes before the first zero byte, one character per byte.
    static QString _extractUntilNull(const QByteArray& bytes);

    /// The device's version text, or "0.0" when it cannot be read.
    QCoro::Task<QString> getDeviceVersion();
    /// Sends the jump to the bootloader and drains replies until the device stops answering.
    QCoro::Task<bool> setBootloaderMode();
    /// Sends the firmware write address; true when acknowledged.
    QCoro::Task<bool> sendRstCommand();
    /// Writes the image taken at the start, block by block; true when every command was
    /// acknowledged.
    QCoro::Task<bool> writeFirmware();
    /// True when the device acknowledges the verify command.
    QCoro::Task<bool> verifyFirmware();
    /// True when the device acknowledges the reset command.
    QCoro::Task<bool> rebootDevice();

    /// The frame of one command for the given frame length, or an empty array when the payload
    /// does not fit (or the length is below 2).
    static QByteArray buildFrame(CmdType command, const QByteArray& payload, qint64 frameLength);
};
