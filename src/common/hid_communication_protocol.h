#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

class CancelToken;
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

/// How the last acknowledged command failed, for telling a user why an update stopped.
enum class CommandFailure {
    None,     ///< the command was acknowledged
    Refused,  ///< a reply came whose byte 0 is not 1
    NoAnswer, ///< no reply within the read attempts
    Lost,     ///< the device could not be opened, written or read: unplugged, or the link failed
};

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

    /// How the last command sent with _sendCommand failed; None after an acknowledgement.
    CommandFailure lastFailure = CommandFailure::None;
    /// The block (counted from 0) in which the last writeFirmware failed; -1 when it did not fail
    /// inside a block.
    qint64 failedBlock = -1;

    /// True when the device's entry is open after the call. A device whose node this user may
    /// not open is logged with the node and how to grant access.
    QCoro::Task<bool> open();
    /// Frames and writes one command; true when the report was handed to hidapi. Reads nothing.
    /// Reports that were waiting before the write are dropped (and logged), so that only what
    /// arrives afterwards can answer it. With a `cancel` token that is set by the time the device
    /// is open, nothing is written and the result is false. A payload longer than the frame or
    /// than its length byte can count (255) is not written: false.
    QCoro::Task<bool> _sendCommandNoWait(CmdType command, QByteArray payload,
                                         const CancelToken* cancel = nullptr);
    /// _sendCommandNoWait, then _waitForAck() when the write succeeded.
    QCoro::Task<bool> _sendCommand(CmdType command, QByteArray payload);
    /// Reads one reply; true when its byte 0 is 1.
    QCoro::Task<bool> _waitForAck();
    /// One reply of receivePacketLength bytes, up to four attempts; empty when nothing came. With
    /// a `cancel` token, setting it ends the wait (read or pause) early with an empty result.
    QCoro::Task<QByteArray> _rectData(std::shared_ptr<CancelToken> cancel = {});

    /// The log's dump of a byte array: 0xC0,0x00,... or, past 64 bytes, "0x01,0x02,0x03,... N
    /// bytes".
    static QString _uint8ListToHex(const QByteArray& bytes);
    /// The bytes before the first zero byte, one character per byte.
    static QString _extractUntilNull(const QByteArray& bytes);

    /// The device's version text, or "0.0" when it cannot be read. Setting `cancel` stops the
    /// query early (also "0.0").
    QCoro::Task<QString> getDeviceVersion(std::shared_ptr<CancelToken> cancel = {});
    /// Sends the jump to the bootloader and drains replies until the device stops answering.
    /// `requestWritten`, when given, learns right after the write whether the jump went out.
    QCoro::Task<bool> setBootloaderMode(std::function<void(bool)> requestWritten = {});
    /// Sends the firmware write address; true when acknowledged.
    QCoro::Task<bool> sendRstCommand();
    /// Writes the image taken at the start, block by block; true when every command was
    /// acknowledged. Refuses (false, nothing sent) what imageWriteProblem() refuses.
    QCoro::Task<bool> writeFirmware();
    /// True when the device acknowledges the verify command.
    QCoro::Task<bool> verifyFirmware();
    /// True when the device acknowledges the reset command.
    QCoro::Task<bool> rebootDevice();

    /// The frame of one command for the given frame length, or an empty array when the payload
    /// does not fit (or the length is below 2, or the payload is longer than 255 bytes).
    static QByteArray buildFrame(CmdType command, const QByteArray& payload, qint64 frameLength);

private:
    /// Set by _rectData when the device could not be opened or read, as opposed to not answering.
    bool _readFailed = false;
};
