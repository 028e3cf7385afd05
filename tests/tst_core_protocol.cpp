// The bootloader protocol against the simulated DORV: the bytes on the wire, the log entries of
// every path, replies, time-outs and retries, the operations, the image write, and the
// discipline of one device's operations and of its handle.

#include "common/hid_communication_protocol.h"
#include "common/hid_io.h"
#include "support/devices.h"

#include <QEventLoop>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <memory>

using namespace testsupport;

namespace {

// Turns a list of ints into a QByteArray one byte per value. Each value is narrowed to char, so
// values from 0 to 255 come out as those bytes; for example, {0x00, 0xC1} gives the two bytes 0x00
// and 0xC1.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray result;
    for (int value : values) {
        result.append(static_cast<char>(value));
    }
    return result;
}

// Copies the simulator's byte vector into a QByteArray of the same length, so it can be compared
// with QByteArray expectations; an empty vector gives an empty array.
QByteArray toBytes(const std::vector<uint8_t>& data) {
    return QByteArray(reinterpret_cast<const char*>(data.data()),
                      static_cast<qsizetype>(data.size()));
}

// Builds an image of `length` pseudo-random bytes. The generator is seeded with the length, so two
// calls with the same length give the same bytes, and a failing run repeats with the same image.
QByteArray randomImage(qsizetype length) {
    QByteArray image(length, '\0');
    QRandomGenerator generator(static_cast<quint32>(length));
    for (char& byte : image) {
        // bounded(256) yields 0..255, so every byte value can appear in the image.
        byte = static_cast<char>(generator.bounded(256));
    }
    return image;
}

/// "0xAB,0xCD,..." written out independently of the code under test.
QString dumpOf(const QByteArray& data) {
    QStringList parts;
    for (char byte : data) {
        // The detour through quint8 keeps bytes above 0x7F at two digits: 0xAA prints as "0xAA"
        // rather than a sign-extended value. Unlike the protocol's own dump, this one never cuts
        // long data short.
        parts.append(QString::asprintf("0x%02X", static_cast<unsigned>(static_cast<quint8>(byte))));
    }
    return parts.join(QLatin1Char(','));
}

// The dump expected for an acknowledgement: a 64-byte reply whose byte 0 is 1 and whose other 63
// bytes are zero.
QString ackDump() {
    return dumpOf(bytes({1}) + QByteArray(63, '\0'));
}

/// Compares log lines; an expected line ending in '*' only has to match up to there (texts that
/// the simulated hidapi supplies).
bool linesMatch(const QStringList& actual, const QStringList& expected) {
    // Lists of different lengths never match. For each line, a trailing '*' is removed by
    // chopped(1) and the rest is compared as a prefix; for example, "Error: *" matches "Error:
    // Failed to open".
    if (actual.size() != expected.size()) {
        return false;
    }
    for (qsizetype i = 0; i < actual.size(); ++i) {
        const QString& want = expected.at(i);
        const bool ok = want.endsWith(QLatin1Char('*')) ? actual.at(i).startsWith(want.chopped(1))
                                                        : actual.at(i) == want;
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Calls QCOMPARE only after linesMatch has failed, so a mismatch is reported with both lists in
// full. A plain QCOMPARE would reject the wildcard lines even when they match. The do/while(false)
// wrapper makes the macro act as one statement after an if.
#define COMPARE_LINES(actual, expected)                                                            \
    do {                                                                                           \
        const QStringList actualLines = (actual);                                                  \
        const QStringList expectedLines = (expected);                                              \
        if (!linesMatch(actualLines, expectedLines)) {                                             \
            QCOMPARE(actualLines, expectedLines);                                                  \
        }                                                                                          \
    } while (false)

// The expected form of a log line under the simulated device's own tag: the tag, a '|', then the
// message.
QString tapLine(const QString& message) {
    return dorvTap() + QLatin1Char('|') + message;
}
// The same for the tag under which the tests find the dumped frames, replies, time-outs and send
// or receive errors.
QString sendLine(const QString& message) {
    return dorvSendTap() + QLatin1Char('|') + message;
}

} // namespace

// Each test attaches simulated devices with hidsim, makes a holder for one of them, runs protocol
// calls synchronously through QCoro::waitFor, and then checks the reports written to the device
// and the log entries. init() resets the simulator, the settings and the logs before every test;
// cleanup() drains the holder and requires that no handle is left open.
class TestCoreProtocol : public QObject {
    Q_OBJECT

    int _deviceId = -1;
    // The holder of the device under test. cleanup() waits for it to go idle and then drops it,
    // and the handle-closing tests check that dropping it closes the device.
    DeviceHolder _holder;
    // The connection made by onFirstLog(). It is disconnected when it fires and again in
    // cleanup(), so a hook left unfired cannot run during a later test.
    QMetaObject::Connection _logHook;

    /// A DORV already in its bootloader with its holder; the holder makes no HID traffic of its
    /// own (a bootloader device's version comes from the table of remembered versions).
    void useBootloaderDevice(std::chrono::microseconds latency = {}) {
        // The second argument makes the simulated device start in its bootloader, and the holder
        // is made for the bootloader path.
        hidsim::DeviceConfig config = dorv("/dev/hidraw-sim0", true);
        // The default latency of zero makes the simulator answer at once.
        config.latency = latency;
        _deviceId = hidsim::attach(config);
        _holder = makeHolder(config.bootloaderPath);
        QVERIFY(_holder);
        // The tests that use this helper rely on the holder's model having isEl set for this
        // device.
        QVERIFY(_holder->deviceModel.isEl);
        // The logs are cleared after the holder is made, so the log comparisons in a test see only
        // the entries of the call under test.
        LogsNotifiter::instance()->clearLogs();
    }

    /// A DORV in its application mode; the holder's version query starts at once.
    void useApplicationDevice(const std::string& version = "1.00:B0000001") {
        hidsim::DeviceConfig config = dorv();
        // The device sends this text back as its answer to the version query; versionQuery() feeds
        // in its own answers through this argument.
        config.applicationVersion = version;
        _deviceId = hidsim::attach(config);
        _holder = makeHolder(config.applicationPath);
        QVERIFY(_holder);
    }

    /// Runs `action` once, when an entry with this message is first added to the log (entries
    /// may come several at a time).
    template<typename Action> void onFirstLog(const QString& message, Action action) {
        // The counter starts at the current log size, so entries added before the hook was made
        // never trigger it. It is a shared_ptr because the mutable lambda is copied into the
        // connection, and each copy must see the same count.
        auto seen = std::make_shared<qsizetype>(LogsNotifiter::instance()->size());
        _logHook = connect(LogsNotifiter::instance(), &LogsNotifiter::changed, this,
                           [this, message, action, seen]() mutable {
                               const LogsView logs = LogsNotifiter::instance()->logs();
                               // Scans only the entries added since the last signal, because one
                               // signal can bring several entries at once.
                               for (qsizetype i = *seen; i < logs.size(); ++i) {
                                   if (logs.at(i).log == message) {
                                       // The hook disconnects before running the action. If the
                                       // action adds log entries, the re-entrant signal then finds
                                       // no hook, so the action runs only once.
                                       disconnect(_logHook);
                                       action();
                                       return;
                                   }
                               }
                               *seen = logs.size();
                           });
    }

    QList<int> commandCodes() const {
        QList<int> codes;
        for (const QByteArray& report : reports()) {
            // Byte 0 of each written report is the report ID (0x00 in every expected report), so
            // the command code is byte 1.
            codes.append(static_cast<quint8>(report.at(1)));
        }
        return codes;
    }

    QList<QByteArray> reports() const {
        QList<QByteArray> result;
        // Returns every report written to the device under test, in order, with the leading
        // report-ID byte.
        for (const auto& report : hidsim::writtenReports(_deviceId)) {
            result.append(toBytes(report));
        }
        return result;
    }

private slots:
    void initTestCase() {
        // Automatic polling is turned off, so the only holders are the ones the tests make.
        DevicesNotifier::setAutomaticPolling(false);
        setTimingSettings(fastTiming());
        // A QVERIFY failure in initTestCase stops the whole run, so no test starts before
        // waitForBuiltInImage() has succeeded.
        QVERIFY(waitForBuiltInImage());
    }

    void init() {
        // Each test starts with a fresh simulator and fresh protocol settings, and with an empty
        // table of remembered versions, which versionQuery() and the query-cutting tests inspect.
        hidsim::reset();
        resetProtocolConfig(1000);
        LogsNotifiter::instance()->clearLogs();
        oldVersion().clear();
    }

    void cleanup() {
        // Disconnects any hook left unfired first, so it cannot fire while the holder's remaining
        // work is drained.
        disconnect(_logHook);
        if (_holder) {
            // Lets any operation still running finish before the holder is dropped.
            waitIdle(_holder);
        }
        _holder.reset();
        // a handle is released once nothing holds its entry; the next test starts from none
        QTRY_COMPARE(hidsim::openHandles(), 0);
    }

    // --- frames and reports ----------------------------------------------------------------

    void framesOnTheWire_data() {
        // Each row gives a command, its expected name in the log, a payload, the frame length
        // setting, the expected dump and the exact report. The report is the frame behind a 0x00
        // report ID, so a 64-byte frame gives a 65-byte report.
        QTest::addColumn<int>("command");
        QTest::addColumn<QString>("commandText");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<qint64>("packetLength");
        QTest::addColumn<QString>("dump");
        QTest::addColumn<QByteArray>("report");

        // Zero-fills `head` up to `length` bytes; every call here passes a head no longer than
        // that.
        const auto padded = [](QByteArray head, qsizetype length) {
            head.append(QByteArray(length - head.size(), '\0'));
            return head;
        };
        // Bytes 1..62 exactly fill a 64-byte frame: command code, length byte and 62 data bytes.
        QByteArray chunk62;
        for (int i = 1; i <= 62; ++i) {
            chunk62.append(static_cast<char>(i));
        }
        // The first byte, 0xAA, differs from the 0x5A fill, so the cut dump shows which bytes it
        // keeps: code 0xC1, length 0xC6 (198), then 0xAA.
        QByteArray chunk198(198, '\x5A');
        chunk198[0] = '\xAA';

        QTest::addRow("version query: code, zero length, zeros")
            << 0x10 << "CmdType.hidCmdGetFirmwaerVersion" << QByteArray() << qint64(64)
            << "0x10,0x00" << padded(bytes({0x00, 0x10, 0x00}), 65);
        QTest::addRow("write address: length byte 0 although four bytes follow")
            << 0xC0 << "CmdType.usbHidBlParaRst" << bytes({0x00, 0x00, 0x08, 0x00}) << qint64(64)
            << "0xC0,0x00,0x00,0x00,0x08,0x00"
            << padded(bytes({0x00, 0xC0, 0x00, 0x00, 0x00, 0x08, 0x00}), 65);
        // Here the frame is filled, so the dump lists all 64 bytes.
        QTest::addRow("full default chunk: all 64 bytes dumped")
            << 0xC1 << "CmdType.usbHidBlTrans" << chunk62 << qint64(64)
            << dumpOf(bytes({0xC1, 62}) + chunk62) << bytes({0x00, 0xC1, 62}) + chunk62;
        QTest::addRow("short chunk: zero fill not dumped")
            << 0xC1 << "CmdType.usbHidBlTrans" << bytes({1, 2, 3}) << qint64(64)
            << "0xC1,0x03,0x01,0x02,0x03" << padded(bytes({0x00, 0xC1, 3, 1, 2, 3}), 65);
        // The frame is 2 + 198 = 200 bytes, more than the 64 a dump lists in full, so only three
        // bytes are shown and then the total.
        QTest::addRow("200-byte frames: long dump cut after three bytes")
            << 0xC1 << "CmdType.usbHidBlTrans" << chunk198 << qint64(200)
            << "0xC1,0xC6,0xAA,... 200 bytes" << bytes({0x00, 0xC1, 198}) + chunk198;
        QTest::addRow("program") << 0xC2 << "CmdType.usbHidBlProg" << QByteArray() << qint64(64)
                                 << "0xC2,0x00" << padded(bytes({0x00, 0xC2}), 65);
        QTest::addRow("verify") << 0xC3 << "CmdType.usbHidBlVerify" << QByteArray() << qint64(64)
                                << "0xC3,0x00" << padded(bytes({0x00, 0xC3}), 65);
        QTest::addRow("reset") << 0x01 << "CmdType.usbHidResetMcu" << QByteArray() << qint64(64)
                               << "0x01,0x00" << padded(bytes({0x00, 0x01}), 65);
        // With 8-byte frames the report is 9 bytes long.
        QTest::addRow("jump to bootloader, 8-byte frames")
            << 0x02 << "CmdType.hidCmdJumpToBl" << QByteArray() << qint64(8) << "0x02,0x00"
            << padded(bytes({0x00, 0x02}), 9);
        // Two header bytes plus two payload bytes fill the 4-byte frame exactly, so the 5-byte
        // report has no padding.
        QTest::addRow("payload filling the frame exactly")
            << 0xC1 << "CmdType.usbHidBlTrans" << bytes({7, 8}) << qint64(4)
            << "0xC1,0x02,0x07,0x08" << bytes({0x00, 0xC1, 2, 7, 8});
    }

    void framesOnTheWire() {
        QFETCH(int, command);
        QFETCH(QString, commandText);
        QFETCH(QByteArray, payload);
        QFETCH(qint64, packetLength);
        QFETCH(QString, dump);
        QFETCH(QByteArray, report);

        // The frame length is set after the holder is made, and the send picks it up.
        useBootloaderDevice();
        ConfigNotifier::instance()->sendPacketLength = packetLength;
        // _sendCommandNoWait writes the frame and reads no reply. The row therefore expects
        // exactly one report and two entries: the command's name under the device tag and the dump
        // under the send tag.
        const bool sent = QCoro::waitFor(
            _holder->protocol->_sendCommandNoWait(static_cast<CmdType>(command), payload));

        QVERIFY(sent);
        QCOMPARE(reports(), QList<QByteArray>{report});
        QCOMPARE(logLines(), (QStringList{tapLine(QStringLiteral("Send command: ") + commandText),
                                          sendLine(dump)}));
    }

    void framesThatDoNotFitAreNotWritten_data() {
        // A frame needs two header bytes plus the payload; for example, 63 + 2 = 65 does not fit
        // 64. Frame lengths below 2 are refused, and so is 1 << 40. A payload above 255 is refused
        // even when the frame is long enough (256 + 2 ≤ 512), because the length byte cannot count
        // it.
        QTest::addColumn<int>("command");
        QTest::addColumn<int>("payloadLength");
        QTest::addColumn<qint64>("packetLength");
        QTest::addColumn<QString>("error");

        QTest::addRow("chunk one byte too long")
            << 0xC1 << 63 << qint64(64) << "Payload of 63 bytes does not fit a frame of 64 bytes";
        QTest::addRow("write address in a 5-byte frame")
            << 0xC0 << 4 << qint64(5) << "Payload of 4 bytes does not fit a frame of 5 bytes";
        QTest::addRow("frame shorter than its header")
            << 0xC3 << 0 << qint64(1) << "Invalid send packet length: 1";
        QTest::addRow("zero frame length")
            << 0xC3 << 0 << qint64(0) << "Invalid send packet length: 0";
        QTest::addRow("negative frame length")
            << 0xC3 << 0 << qint64(-7) << "Invalid send packet length: -7";
        QTest::addRow("absurd frame length")
            << 0xC3 << 0 << (qint64(1) << 40) << "Invalid send packet length: 1099511627776";
        QTest::addRow("chunk longer than the length byte counts")
            << 0xC1 << 256 << qint64(512)
            << "Payload of 256 bytes does not fit a frame's length byte (at most 255 bytes)";
    }

    void framesThatDoNotFitAreNotWritten() {
        QFETCH(int, command);
        QFETCH(int, payloadLength);
        QFETCH(qint64, packetLength);
        QFETCH(QString, error);

        useBootloaderDevice();
        ConfigNotifier::instance()->sendPacketLength = packetLength;
        const auto cmd = static_cast<CmdType>(command);
        const bool sent =
            QCoro::waitFor(_holder->protocol->_sendCommand(cmd, QByteArray(payloadLength, '\x01')));

        QVERIFY(!sent);
        QVERIFY(reports().isEmpty());
        QCOMPARE(logLines(),
                 (QStringList{tapLine(QStringLiteral("Send command: ") + cmdTypeText(cmd)),
                              sendLine(QStringLiteral("Send command error: ") + error)}));
    }

    void hexDump_data() {
        // Up to 64 bytes are dumped in full. Beyond that, only the first three bytes are shown,
        // followed by "... N bytes". No bytes give an empty text.
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("dump");

        // The first three bytes get distinct values so that the cut dump shows it keeps the
        // leading bytes.
        QByteArray hundred(100, '\0');
        hundred[0] = 1;
        hundred[1] = 2;
        hundred[2] = 3;
        QTest::addRow("no bytes") << QByteArray() << "";
        QTest::addRow("upper-case digits, two each")
            << bytes({0x0A, 0xFF, 0x00}) << "0x0A,0xFF,0x00";
        QTest::addRow("64 bytes in full")
            << QByteArray(64, '\x11') << dumpOf(QByteArray(64, '\x11'));
        QTest::addRow("65 bytes cut") << QByteArray(65, '\x11') << "0x11,0x11,0x11,... 65 bytes";
        QTest::addRow("100 bytes cut") << hundred << "0x01,0x02,0x03,... 100 bytes";
    }

    void hexDump() {
        QFETCH(QByteArray, data);
        QFETCH(QString, dump);
        // The dump helper is called on its own, with no device involved.
        QCOMPARE(HidCommunicationProtocol::_uint8ListToHex(data), dump);
    }

    // --- replies ---------------------------------------------------------------------------

    void replies_data() {
        // Verify (0xC3) gets the row's fault. Rows with an injected report use the NoReply fault,
        // so that the simulator stays silent and the test's own report is the only reply. A reply
        // counts as an acknowledgement only when byte 0 is 1, whatever follows.
        QTest::addColumn<int>("fault");
        QTest::addColumn<QByteArray>("injected");
        QTest::addColumn<bool>("acknowledged");
        QTest::addColumn<QStringList>("afterFrame");

        using hidsim::FaultKind;
        const QString waiting = tapLine(QStringLiteral("Waiting for device response..."));
        const QString timeout = sendLine(QStringLiteral("Receive timeout"));
        // Byte 0 is 1 and every other byte is 0x55, so the reply is accepted whatever comes after
        // byte 0.
        QByteArray ackWithNoise(64, '\x55');
        ackWithNoise[0] = 1;
        QByteArray two(64, '\0');
        two[0] = 2;

        QTest::addRow("acknowledged") << int(FaultKind::None) << QByteArray() << true
                                      << QStringList{waiting, sendLine(ackDump())};
        QTest::addRow("not acknowledged")
            << int(FaultKind::Nack) << QByteArray() << false
            << QStringList{waiting, sendLine(dumpOf(QByteArray(64, '\0')))};
        QTest::addRow("garbage") << int(FaultKind::Garbage) << QByteArray() << false
                                 << QStringList{waiting, sendLine(dumpOf(QByteArray(64, '\x55')))};
        QTest::addRow("byte 0 is 1 whatever follows")
            << int(FaultKind::NoReply) << ackWithNoise << true
            << QStringList{waiting, sendLine(dumpOf(ackWithNoise))};
        QTest::addRow("byte 0 is 2") << int(FaultKind::NoReply) << two << false
                                     << QStringList{waiting, sendLine(dumpOf(two))};
        // With no reply, the read times out four times, each with its own entry, and the command
        // then returns false.
        QTest::addRow("no reply: four time-outs")
            << int(FaultKind::NoReply) << QByteArray() << false
            << QStringList{waiting, timeout, timeout, timeout, timeout};
        QTest::addRow("read error: no retry")
            << int(FaultKind::ReadError) << QByteArray() << false
            << QStringList{waiting, sendLine(QStringLiteral(
                                        "Rect Error: Failed to receive input report. Error: *"))};
        // The write error names 65 bytes: the 64-byte frame plus the report ID. Because the frame
        // never went out, nothing is read and no "Waiting" entry appears.
        QTest::addRow("write error: nothing read")
            << int(FaultKind::WriteError) << QByteArray() << false
            << QStringList{sendLine(
                   QStringLiteral("Send command error: Failed to write 65 bytes. Error: *"))};
    }

    void replies() {
        QFETCH(int, fault);
        QFETCH(QByteArray, injected);
        QFETCH(bool, acknowledged);
        QFETCH(QStringList, afterFrame);

        useBootloaderDevice();
        // A 50 ms time-out keeps the four-time-out row short.
        ConfigNotifier::instance()->receiveTimeout = 50;
        // In this test the fault is set on the first verify command (0xC3).
        hidsim::setFault(_deviceId, {static_cast<hidsim::FaultKind>(fault), 0xC3, 0, 1});
        if (!injected.isEmpty()) {
            // The reply is injected only once the protocol is waiting, after the frame is written.
            // A report that arrives before the command is dropped as stale, as
            // reportsFromBeforeACommandDoNotAnswerIt() shows.
            onFirstLog(QStringLiteral("Waiting for device response..."), [this, injected] {
                hidsim::injectInputReport(_deviceId,
                                          std::vector<uint8_t>(injected.cbegin(), injected.cend()));
            });
        }

        const bool result =
            QCoro::waitFor(_holder->protocol->_sendCommand(CmdType::usbHidBlVerify, QByteArray()));

        QCOMPARE(result, acknowledged);
        COMPARE_LINES(logLines(),
                      (QStringList{tapLine(QStringLiteral("Send command: CmdType.usbHidBlVerify")),
                                   sendLine(QStringLiteral("0xC3,0x00"))} +
                       afterFrame));
    }

    void readErrorOnSecondAttemptEndsAtOnce() {
        useBootloaderDevice();
        ConfigNotifier::instance()->receiveTimeout = 50;
        // After the first time-out the device is detached, so the second read attempt fails with a
        // read error.
        onFirstLog(QStringLiteral("Receive timeout"), [this] { hidsim::detach(_deviceId); });

        const QByteArray reply = QCoro::waitFor(_holder->protocol->_rectData());

        // The read error ends the read at once with an empty reply: there is no further time-out
        // and no retry after it.
        QVERIFY(reply.isEmpty());
        COMPARE_LINES(logLines(),
                      (QStringList{tapLine(QStringLiteral("Waiting for device response...")),
                                   sendLine(QStringLiteral("Receive timeout")),
                                   sendLine(QStringLiteral(
                                       "Rect Error: Failed to receive input report. Error: *"))}));
    }

    void settingsAreReadAfreshForEachAttempt() {
        useBootloaderDevice();
        ConfigNotifier::instance()->receiveTimeout = 50;
        const QByteArray report = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) + QByteArray(54, '\x0B');
        // The reply length setting is changed between the two attempts. The second attempt then
        // takes only the first 8 bytes of the 64-byte report, which shows that it reads the
        // setting again rather than keeping the value from the first attempt.
        onFirstLog(QStringLiteral("Receive timeout"), [this, report] {
            ConfigNotifier::instance()->receivePacketLength = 8;
            hidsim::injectInputReport(_deviceId,
                                      std::vector<uint8_t>(report.cbegin(), report.cend()));
        });

        const QByteArray reply = QCoro::waitFor(_holder->protocol->_rectData());

        QCOMPARE(reply, report.left(8));
        QCOMPARE(logLines(), (QStringList{tapLine(QStringLiteral("Waiting for device response...")),
                                          sendLine(QStringLiteral("Receive timeout")),
                                          sendLine(dumpOf(report.left(8)))}));
    }

    void replyIsCollectedAcrossReports() {
        useBootloaderDevice();
        // The handle is opened first, and the reads that follow are not preceded by a command, so
        // the injected reports are there for them to read.
        QVERIFY(QCoro::waitFor(_holder->protocol->open()));
        for (int k = 1; k <= 3; ++k) {
            hidsim::injectInputReport(_deviceId, std::vector<uint8_t>(30, static_cast<uint8_t>(k)));
        }

        const QByteArray first = QCoro::waitFor(_holder->protocol->_rectData());
        // One reply is 64 bytes, taken from three 30-byte reports: 30 + 30 + the first 4 bytes of
        // the third report.
        QCOMPARE(first, QByteArray(30, '\x01') + QByteArray(30, '\x02') + QByteArray(4, '\x03'));

        // the rest of the report that completed the reply is dropped
        hidsim::injectInputReport(_deviceId, std::vector<uint8_t>(64, 9));
        // The next read starts with a fresh report; the other 26 bytes of the third report do not
        // appear in it.
        const QByteArray second = QCoro::waitFor(_holder->protocol->_rectData());
        QCOMPARE(second, QByteArray(64, '\x09'));
    }

    void openIsDoneOnceAndRetried_data() {
        // refusals is the number of opens that fail, windowMs the time allowed for retrying them,
        // and version the version the holder should end with. Three refusals inside a 500 ms
        // window are overcome; endless refusals with a 60 ms window give up and leave "0.0".
        QTest::addColumn<int>("refusals");
        QTest::addColumn<int>("windowMs");
        QTest::addColumn<QString>("version");

        QTest::addRow("opens first time") << 0 << 500 << "1.00:B0000001";
        QTest::addRow("node not accessible yet: retried") << 3 << 500 << "1.00:B0000001";
        QTest::addRow("never accessible: gives up") << 1000000 << 60 << "0.0";
    }

    void openIsDoneOnceAndRetried() {
        QFETCH(int, refusals);
        QFETCH(int, windowMs);
        QFETCH(QString, version);

        TimingSettings timing = fastTiming();
        timing.openRetryWindow = std::chrono::milliseconds(windowMs);
        setTimingSettings(timing);
        // An application-mode device, so making the holder starts the version query, which opens
        // the device.
        const int id = hidsim::attach(dorv());
        if (refusals > 0) {
            hidsim::setFault(id, {hidsim::FaultKind::OpenFails, -1, 0, refusals});
        }
        _holder = makeHolder("/dev/hidraw-sim0");
        waitIdle(_holder);
        // The long retry window is put back to the fast timing only after the query has finished,
        // because the open uses the window while it retries.
        setTimingSettings(fastTiming());

        QCOMPARE(_holder->deviceModel.version, version);
        // Collects every entry under the device tag that mentions opening, in either case.
        const QStringList opening =
            logMessages(dorvTap()).filter(QStringLiteral("open"), Qt::CaseInsensitive);
        if (version == QStringLiteral("0.0")) {
            // Giving up leaves exactly one open error and no handle open.
            QCOMPARE(opening.size(), 1);
            QVERIFY2(opening.first().startsWith(QStringLiteral(
                         "Error opening device: Failed to open hid device. Error: ")),
                     qPrintable(opening.first()));
            QCOMPARE(hidsim::openHandles(), 0);
        } else {
            // Successful retries leave no entry at all.
            QVERIFY2(opening.isEmpty(), qPrintable(opening.join(QLatin1Char('\n'))));
            // later commands find the handle open and do not open again
            QCOMPARE(hidsim::openHandles(), 1);
            QVERIFY(QCoro::waitFor(_holder->protocol->open()));
            QCOMPARE(hidsim::openHandles(), 1);
        }
    }

    void accessDeniedNamesTheFix_data() {
        QTest::addColumn<bool>("denied"); // else the device is simply not there
        QTest::addRow("node without access") << true;
        QTest::addRow("device gone") << false;
    }

    void accessDeniedNamesTheFix() {
        QFETCH(bool, denied);

        TimingSettings timing = fastTiming();
        timing.openRetryWindow = std::chrono::milliseconds(60);
        setTimingSettings(timing);
        // The scope guard restores the fast timing even when a QVERIFY below returns early.
        const auto restore = qScopeGuard([] { setTimingSettings(fastTiming()); });
        hidsim::DeviceConfig config = dorv("/dev/hidraw-sim0", true);
        _deviceId = hidsim::attach(config);
        // In this test the fault is set to make every open attempt fail.
        hidsim::setFault(_deviceId, {hidsim::FaultKind::OpenFails, -1, 0, 1000000});
        _holder = makeHolder(config.bootloaderPath);
        QVERIFY(_holder);
        if (!denied) {
            // In the "device gone" row, the node is removed, so the open fails because the device
            // is missing, not because access is refused.
            hidsim::detach(_deviceId);
        }
        LogsNotifiter::instance()->clearLogs();

        QVERIFY(!QCoro::waitFor(_holder->protocol->open()));

        const QString path = QString::fromStdString(config.bootloaderPath);
        const QString refused = QStringLiteral("Error opening device: Failed to open hid device. "
                                               "Error: Failed to open a device with "
                                               "path '%1': Permission denied")
                                    .arg(path);
        const QString hint =
            QStringLiteral("Access to %1 is denied. Install the udev rule 60-dorv.rules (it comes "
                           "with the package, and is in packaging/ of the sources) into "
                           "/etc/udev/rules.d, then unplug the device and plug it in again.")
                .arg(path);
        const QStringList messages = logMessages(dorvTap());
        // Only a refusal whose text reports a denied permission earns the second entry, which
        // names the udev rule to install.
        if (denied) {
            QCOMPARE(messages, (QStringList{refused, hint}));
        } else {
            QCOMPARE(messages.size(), 1);
            QVERIFY2(!messages.first().contains(QStringLiteral("denied")),
                     qPrintable(messages.first()));
        }
    }

    void openWaitsOnlyForTheListedDevice_data() {
        // Per the rows, 0x005C is the product ID of the device that came back, and 0x005D that of
        // another device.
        QTest::addColumn<int>("productId");      // of the device that turns up under the path
        QTest::addColumn<bool>("duringTheOpen"); // else before the command
        QTest::addColumn<bool>("opened");

        QTest::addRow("another device took the path over") << 0x005D << false << false;
        QTest::addRow("another device takes the path over during the open")
            << 0x005D << true << false;
        QTest::addRow("the same device came back") << 0x005C << false << true;
    }

    void openWaitsOnlyForTheListedDevice() {
        QFETCH(int, productId);
        QFETCH(bool, duringTheOpen);
        QFETCH(bool, opened);

        TimingSettings timing = fastTiming();
        // The 2000 ms window leaves time for the newcomer to appear while the open is still
        // retrying.
        timing.openRetryWindow = std::chrono::milliseconds(2000);
        setTimingSettings(timing);
        const auto restore = qScopeGuard([] { setTimingSettings(fastTiming()); });
        hidsim::DeviceConfig config = dorv("/dev/hidraw-sim0", true);
        _deviceId = hidsim::attach(config);
        _holder = makeHolder(config.bootloaderPath);
        QVERIFY(_holder);
        // gone before the first command opens it
        hidsim::detach(_deviceId);
        hidsim::DeviceConfig newcomer = config;
        newcomer.productId = static_cast<uint16_t>(productId);
        int other = duringTheOpen ? 0 : hidsim::attach(newcomer);
        // The verify is started before the during-the-open attach, so in that row the newcomer
        // turns up while the open is under way.
        auto verify = _holder->verifyFirmware();
        if (duringTheOpen) {
            other = hidsim::attach(newcomer);
        }

        // The open succeeds only when the device under the path has the listed product ID.
        QCOMPARE(QCoro::waitFor(verify), opened);
        // On success the newcomer receives exactly one report, the verify frame; a foreign device
        // receives nothing.
        QCOMPARE(hidsim::writtenReports(other).size(), size_t(opened ? 1 : 0));
        // A refused newcomer ends the open with exactly one open error.
        if (!opened) {
            QCOMPARE(logMessages(dorvTap())
                         .filter(QStringLiteral("Error opening device: Failed to open hid device. "
                                                "Error: "))
                         .size(),
                     1);
        }
    }

    void deviceBackUnderItsPathIsOpenedAfresh() {
        // unplugged and plugged in again between two polls: the registry keeps the holder
        useBootloaderDevice();
        QVERIFY(QCoro::waitFor(_holder->verifyFirmware()));
        hidsim::detach(_deviceId);
        // The device is attached again under the same path.
        const int back = hidsim::attach(dorv("/dev/hidraw-sim0", true));

        // the handle of the device that left fails once, and is then given up
        QVERIFY(!QCoro::waitFor(_holder->verifyFirmware()));
        // After the failure, the next operation opens the device afresh and succeeds.
        QVERIFY(QCoro::waitFor(_holder->verifyFirmware()));
        QVERIFY(QCoro::waitFor(_holder->setLocaladdress()));
        // Both frames sent after the failure, verify and write address, reach the re-attached
        // device.
        QCOMPARE(hidsim::writtenReports(back).size(), size_t(2));
        QTRY_COMPARE(hidsim::openHandles(), 1);
    }

    void reportsFromBeforeACommandDoNotAnswerIt_data() {
        // In both rows an acknowledgement is waiting before a command that cannot succeed. The
        // test checks that the command does not take it as its answer.
        QTest::addColumn<bool>("surplusAck"); // else an acknowledgement waits before verify

        QTest::addRow("refused verify, an acknowledgement already waiting") << false;
        QTest::addRow("write address answered twice, first chunk lost") << true;
    }

    void reportsFromBeforeACommandDoNotAnswerIt() {
        QFETCH(bool, surplusAck);

        useBootloaderDevice();
        ConfigNotifier* config = ConfigNotifier::instance();
        config->receiveTimeout = 50;
        // 512 bytes in 256-byte blocks.
        config->sRamSize = 256;
        config->firmwareData = randomImage(512);
        const std::vector<uint8_t> ack = [] {
            std::vector<uint8_t> report(64, 0);
            report[0] = 1;
            return report;
        }();
        bool result = true;
        if (surplusAck) {
            // The write address gets two acknowledgements, so one is left waiting. The first chunk
            // then gets no reply, and the waiting acknowledgement must not stand in as its answer.
            hidsim::setFault(_deviceId, {hidsim::FaultKind::DoubleReply, 0xC0, 0, 1});
            hidsim::addFault(_deviceId, {hidsim::FaultKind::NoReply, 0xC1, 0, 1});
            QVERIFY(QCoro::waitFor(_holder->setLocaladdress()));
            result = QCoro::waitFor(_holder->writeFirmware());
            // Because no block was completed, nothing was programmed.
            QVERIFY(hidsim::flash(_deviceId).empty());
        } else {
            hidsim::setFault(_deviceId, {hidsim::FaultKind::Nack, 0xC3, 0, 1});
            QVERIFY(QCoro::waitFor(_holder->protocol->open()));
            // The acknowledgement is injected after the open and before the verify, which the
            // simulator refuses.
            hidsim::injectInputReport(_deviceId, ack);
            result = QCoro::waitFor(_holder->verifyFirmware());
        }

        QVERIFY(!result);
        const QStringList dropped = logMessages(dorvTap()).filter(
            QStringLiteral("Dropped a report that came before the command: "));
        // Each row drops exactly one report, the stray acknowledgement, and dumps it in the entry.
        QCOMPARE(dropped, QStringList{QStringLiteral("Dropped a report that came before the "
                                                     "command: ") +
                                      dumpOf(QByteArray(reinterpret_cast<const char*>(ack.data()),
                                                        static_cast<qsizetype>(ack.size())))});
    }

    void jobEndingAfterItsThreadResumesNothing() {
        // A device job that is still under way when the thread that awaits it ends (the program
        // quitting during a read) must not deliver its result to that thread's objects, which
        // are gone: their memory may belong to someone else by then. Here it belongs to the next
        // thread's objects, as the system hands the next thread the stack (and thread-local
        // storage) of the one that ended.
        useBootloaderDevice();
        QVERIFY(QCoro::waitFor(_holder->protocol->open()));
        // The raw handles are kept so that reads can be started on them directly, outside any
        // operation.
        const std::shared_ptr<HidHandle> slowRead = _holder->deviceModel.device->handle;
        hidsim::DeviceConfig second = dorv("/dev/hidraw-sim2", true);
        hidsim::attach(second);
        const DeviceHolder other = makeHolder(second.bootloaderPath);
        QVERIFY(other && QCoro::waitFor(other->protocol->open()));
        const std::shared_ptr<HidHandle> quickRead = other->deviceModel.device->handle;

        // resumed: set when the coroutine of the ended thread goes on, anywhere
        std::atomic<bool> resumed{false};
        // Runs `work` on a new thread's event loop through a context object moved to that thread.
        // `lifetimeMs` later the loop quits, and the caller blocks in wait() until the thread has
        // ended; `work` is held by reference, and it outlives the wait.
        const auto runInThread = [](const std::function<void()>& work, int lifetimeMs) {
            QThread thread;
            QObject context;
            context.moveToThread(&thread);
            thread.start();
            QMetaObject::invokeMethod(&context, [&work, lifetimeMs] {
                work();
                QTimer::singleShot(lifetimeMs, [] { QThread::currentThread()->quit(); });
            });
            thread.wait();
        };
        // nothing answers: the read runs its full 400 ms, long after its thread has ended
        runInThread(
            [&] {
                // The coroutine is started and its Task is not kept. The flag can only become true
                // if the coroutine goes on after its 400 ms read.
                [](std::shared_ptr<HidHandle> h, std::atomic<bool>& flag) -> QCoro::Task<> {
                    co_await h->read(64, 400);
                    flag = true;
                }(slowRead, resumed);
            },
            0);
        // By now the first thread has ended, while its read still has about 350 ms to run.
        QTest::qWait(50);
        // the next thread awaits a device job too, and keeps its event loop turning until well
        // after the first read has ended
        runInThread(
            [&] {
                [](std::shared_ptr<HidHandle> h) -> QCoro::Task<> {
                    co_await h->read(64, 10);
                }(quickRead);
            },
            800);

        // The slow read ended while the second thread was alive, yet its coroutine did not go on.
        QVERIFY(!resumed.load());
        // the coroutine that can never go on keeps its handle open: start the next test afresh
        hidsim::reset();
    }

    void gateClosesWhenItsThreadFinishes_data() {
        QTest::addColumn<bool>("eventLoop");
        QTest::addRow("thread that ran its event loop") << true;
        QTest::addRow("thread whose work returned without one") << false;
    }

    void gateClosesWhenItsThreadFinishes() {
        // Once a thread has finished, what a device job still hands back to it is dropped at
        // once: by then nothing of the thread is left to run it. The thread's own storage is
        // not what closes the gate (it may be let go of after wait() has returned, or corrupt
        // the heap when it destroys an object then).
        QFETCH(bool, eventLoop);
        std::shared_ptr<hid_detail::ResumeGate> gate;
        bool oneGatePerThread = false;
        // The thread asks for its gate twice; getting the same object both times shows there is
        // one gate per thread.
        std::unique_ptr<QThread> thread(QThread::create([&] {
            gate = hid_detail::resumeGate();
            oneGatePerThread = hid_detail::resumeGate() == gate;
            // The optional event loop quits on its first turn, so both ways of ending a thread are
            // covered.
            if (eventLoop) {
                QEventLoop loop;
                QTimer::singleShot(0, &loop, &QEventLoop::quit);
                loop.exec();
            }
        }));
        thread->start();
        // The gate is posted to only after wait() has returned, so the thread is certainly
        // finished.
        QVERIFY(thread->wait());
        QVERIFY(gate && oneGatePerThread);

        auto work = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = work;
        // The only owner of `work` is moved into the posted lambda. If the gate drops the lambda
        // at once, the weak pointer expires, which shows the work was destroyed rather than
        // queued.
        gate->post([work = std::move(work)] { ++*work; });
        QVERIFY2(watch.expired(), "the work was queued for a thread that had finished");
        // the application's thread keeps a gate of its own, open
        QVERIFY(hid_detail::resumeGate() != gate && !hid_detail::resumeGate()->isClosed());
    }

    void resumptionLeftUndeliveredKeepsItsCoroutine_data() {
        QTest::addColumn<bool>("delivered");
        QTest::addRow("delivered") << true;
        QTest::addRow("its receiver went first") << false;
    }
    void resumptionLeftUndeliveredKeepsItsCoroutine() {
        // A device job's answer is posted to the awaiting thread. When the receiver goes before
        // the event is delivered (the program quitting with a query under way), Qt drops the
        // event: the coroutine must then be kept, not lost (a leak, with everything it holds)
        // nor destroyed on whichever thread dropped it.
        QFETCH(bool, delivered);
        auto context = std::make_unique<QObject>();
        // The gate delivers to `context`, which lives on this thread.
        hid_detail::ResumeGate gate(context.get());
        const int before = hid_detail::parkedCount().load();
        // The noop coroutine does nothing when resumed, so the only visible effect is whether the
        // handle ends up parked.
        gate.resumeLater(std::noop_coroutine());
        if (delivered) {
            // processEvents() delivers the posted resumption before the receiver goes. In the
            // other row the receiver is deleted first, Qt drops the event, and the coroutine is
            // expected to be parked, raising the count by one.
            QCoreApplication::processEvents();
        }
        gate.close();
        context.reset();
        QCOMPARE(hid_detail::parkedCount().load(), before + (delivered ? 0 : 1));
    }

    void recordWithoutEntryDoesNothing() {
        // A holder made from a default DeviceModel, which has no entry.
        auto holder = DevicesModelNotifiter::create(DeviceModel());
        QCOMPARE(holder->deviceModel.version, QStringLiteral("0.0")); // the failed query's answer
        // Opening fails and reading gives an empty reply, without any device behind the record.
        QVERIFY(!QCoro::waitFor(holder->protocol->open()));
        QVERIFY(QCoro::waitFor(holder->protocol->_rectData()).isEmpty());
        waitIdle(holder);
        // the tag of a record without an entry is made of zeros
        const QString tap = QStringLiteral("0x0000:0x0000:0x0000:0x0000");
        // The version query gets as far as waiting for the reply, and only these three entries
        // appear under the zero tag.
        QCOMPARE(logMessages(tap),
                 (QStringList{QStringLiteral("Get Device Version"),
                              QStringLiteral("Send command: CmdType.hidCmdGetFirmwaerVersion"),
                              QStringLiteral("Waiting for device response...")}));
    }

    // --- operations ------------------------------------------------------------------------

    void versionQuery_data() {
        // The answer's text runs up to the first zero byte. With no zero byte, all 64 bytes are
        // kept. Bytes above 127 keep their codes, so 0xE9 becomes U+00E9.
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("version");

        QTest::addRow("text up to the zero byte") << QByteArray("1.02:7") << "1.02:7";
        QTest::addRow("no zero byte: every byte")
            << QByteArray(64, 'A') << QString(64, QLatin1Char('A'));
        QTest::addRow("zero byte first: empty text") << QByteArray() << "";
        QTest::addRow("bytes above 127 as the same character codes")
            << QByteArray("1.0\xE9") << QStringLiteral("1.0\u00E9");
    }

    void versionQuery() {
        QFETCH(QByteArray, answer);
        QFETCH(QString, version);

        useApplicationDevice(answer.toStdString());
        waitIdle(_holder);

        // The answer is stored in the model and in the table of remembered versions, under the
        // application path.
        QCOMPARE(_holder->deviceModel.version, version);
        QCOMPARE(oldVersion().value(QStringLiteral("/dev/hidraw-sim0")), version);
        // The query is the first report: report ID 0x00, code 0x10, length 0.
        QCOMPARE(toBytes(hidsim::writtenReports(_deviceId).at(0)).left(3),
                 bytes({0x00, 0x10, 0x00}));
        QCOMPARE(logMessages(dorvTap()),
                 (QStringList{QStringLiteral("Get Device Version"),
                              QStringLiteral("Send command: CmdType.hidCmdGetFirmwaerVersion"),
                              QStringLiteral("Waiting for device response...")}));
    }

    void versionQueryFailures_data() {
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("waits");

        // An unanswered query waits once and then reports "0.0". A refused write never reaches the
        // wait.
        QTest::addRow("no answer") << int(hidsim::FaultKind::NoReply) << 1;
        QTest::addRow("write refused: nothing read") << int(hidsim::FaultKind::WriteError) << 0;
    }

    void versionQueryFailures() {
        QFETCH(int, fault);
        QFETCH(int, waits);

        ConfigNotifier::instance()->receiveTimeout = 30;
        const int id = hidsim::attach(dorv());
        hidsim::setFault(id, {static_cast<hidsim::FaultKind>(fault), 0x10, 0, 1});
        _holder = makeHolder("/dev/hidraw-sim0");
        waitIdle(_holder);

        // Either failure stores "0.0", both in the model and in the table of remembered versions.
        QCOMPARE(_holder->deviceModel.version, QStringLiteral("0.0"));
        QCOMPARE(oldVersion().value(QStringLiteral("/dev/hidraw-sim0")), QStringLiteral("0.0"));
        QCOMPARE(logMessages(dorvTap()).count(QStringLiteral("Waiting for device response...")),
                 waits);
    }

    void bootloaderRequestDrainsUntilSilence() {
        useApplicationDevice();
        waitIdle(_holder);
        LogsNotifiter::instance()->clearLogs();
        // two stray reports are already waiting: each is read, dumped and dropped
        hidsim::injectInputReport(_deviceId, std::vector<uint8_t>(64, 0x21));
        hidsim::injectInputReport(_deviceId, std::vector<uint8_t>(64, 0x22));
        QSignalSpy registryChanges(DevicesNotifier::instance(), &DevicesNotifier::changed);

        QCoro::waitFor(_holder->setBootLoader());

        // they came before the request, so they are dropped before it is written
        const QString dropped = QStringLiteral("Dropped a report that came before the command: ");
        const QString waiting = tapLine(QStringLiteral("Waiting for device response..."));
        // Each stray report is dropped with its full dump. The final read then ends in an error
        // entry, matched only up to "Rect Error: ".
        COMPARE_LINES(logLines(),
                      (QStringList{tapLine(QStringLiteral("Set bootloader mode")),
                                   tapLine(QStringLiteral("Send command: CmdType.hidCmdJumpToBl")),
                                   sendLine(QStringLiteral("0x02,0x00")),
                                   tapLine(dropped + dumpOf(QByteArray(64, '\x21'))),
                                   tapLine(dropped + dumpOf(QByteArray(64, '\x22'))), waiting,
                                   sendLine(QStringLiteral("Rect Error: *"))}));
        // The last written report is the jump request: 0x00, 0x02, length 0.
        QCOMPARE(toBytes(hidsim::writtenReports(_deviceId).back()).left(3),
                 bytes({0x00, 0x02, 0x00}));
        QCOMPARE(registryChanges.count(), 1); // the holder left the registry
    }

    void bootloaderRequestThatCannotBeSentEndsFalse() {
        useApplicationDevice();
        waitIdle(_holder);
        // In this test the fault is set to refuse the write of the first jump request (0x02).
        hidsim::setFault(_deviceId, {hidsim::FaultKind::WriteError, 0x02, 0, 1});
        LogsNotifiter::instance()->clearLogs();

        // A refused write returns false and never starts waiting for a reply.
        QVERIFY(!QCoro::waitFor(_holder->protocol->setBootloaderMode()));
        QCOMPARE(logMessages(dorvTap()).count(QStringLiteral("Waiting for device response...")), 0);
    }

    void writeAddress_data() {
        // The address is sent as four bytes, most significant first. Only the low 32 bits are
        // kept, so -1 becomes FF FF FF FF.
        QTest::addColumn<qint64>("address");
        QTest::addColumn<QByteArray>("payload");

        QTest::addRow("default 0x0800") << qint64(0x0800) << bytes({0x00, 0x00, 0x08, 0x00});
        QTest::addRow("most significant byte first")
            << qint64(0x12345678) << bytes({0x12, 0x34, 0x56, 0x78});
        QTest::addRow("negative: low 32 bits") << qint64(-1) << bytes({0xFF, 0xFF, 0xFF, 0xFF});
    }

    void writeAddress() {
        QFETCH(qint64, address);
        QFETCH(QByteArray, payload);

        useBootloaderDevice();
        ConfigNotifier::instance()->firmwareWriteAddress = address;

        QVERIFY(QCoro::waitFor(_holder->setLocaladdress()));
        QCOMPARE(reports().size(), 1);
        // Report ID, code 0xC0, length byte 0, then the four address bytes.
        QCOMPARE(reports().at(0).left(7), bytes({0x00, 0xC0, 0x00}) + payload);
        // The simulator's flash address shows that the device decoded the same value.
        QCOMPARE(hidsim::flashAddress(_deviceId), static_cast<uint32_t>(address));
        QCOMPARE(logMessages(dorvSendTap()).first(), dumpOf(bytes({0xC0, 0x00}) + payload));
    }

    void imageWrite_data() {
        // packetLength sets the chunk size (packetLength − 2), blockSize is the sRamSize setting,
        // and each image is a whole number of blocks. For example, 257 gives the largest chunk,
        // 255 bytes, so a 510-byte block takes two chunks.
        QTest::addColumn<qint64>("packetLength");
        QTest::addColumn<qint64>("blockSize");
        QTest::addColumn<int>("imageLength");

        QTest::addRow("three default blocks") << qint64(64) << qint64(5120) << 15360;
        QTest::addRow("one block of one chunk") << qint64(64) << qint64(62) << 62;
        QTest::addRow("chunks wider than the block") << qint64(200) << qint64(100) << 300;
        QTest::addRow("largest chunk the length byte counts") << qint64(257) << qint64(510) << 1020;
    }

    void imageWrite() {
        QFETCH(qint64, packetLength);
        QFETCH(qint64, blockSize);
        QFETCH(int, imageLength);

        useBootloaderDevice();
        ConfigNotifier* config = ConfigNotifier::instance();
        config->sendPacketLength = packetLength;
        config->sRamSize = blockSize;
        const QByteArray image = randomImage(imageLength);
        config->firmwareData = image;
        QList<double> progress;
        QObject recording;
        // Records the progress value at every change signal of the holder.
        connect(_holder.get(), &DevicesModelNotifiter::changed, &recording,
                [&] { progress.append(_holder->deviceModel.progress); });

        QVERIFY(QCoro::waitFor(_holder->setLocaladdress()));
        QVERIFY(QCoro::waitFor(_holder->writeFirmware()));
        QVERIFY(QCoro::waitFor(_holder->verifyFirmware()));

        // Two header bytes per frame, so 64-byte frames carry 62-byte chunks.
        const qint64 chunk = packetLength - 2;
        // Ceiling divisions: 5120-byte blocks in 62-byte chunks take (5120 + 61) / 62 = 83 chunks.
        const qint64 blocks = (imageLength + blockSize - 1) / blockSize;
        const qint64 chunksPerBlock = (blockSize + chunk - 1) / chunk;
        QByteArray expectedFlash = image;
        // Zero padding up to whole blocks. Every row here is an exact number of blocks, so nothing
        // is appended.
        expectedFlash.append(QByteArray(blocks * blockSize - imageLength, '\0'));
        QCOMPARE(toBytes(hidsim::flash(_deviceId)), expectedFlash);

        // Progress starts at 0.0, moves once per chunk to the bytes sent over the image length,
        // and ends at 1.0. In the 200-byte row, chunks are cut at the 100-byte block, giving 0,
        // 1/3, 2/3, 1, 1.
        QList<double> expectedProgress{0.0};
        for (qint64 i = 0; i < blocks; ++i) {
            for (qint64 j = 0; j < chunksPerBlock; ++j) {
                const qint64 end = std::min((j + 1) * chunk, blockSize);
                expectedProgress.append(double(std::min<qint64>(blockSize * i + end, imageLength)) /
                                        double(imageLength));
            }
        }
        expectedProgress.append(1.0);
        QCOMPARE(progress, expectedProgress);

        int transfers = 0;
        int programs = 0;
        // Counts transfer frames (0xC1) and program frames (0xC2) by byte 1, behind the report ID.
        for (const QByteArray& report : reports()) {
            transfers += report.at(1) == '\xC1' ? 1 : 0;
            programs += report.at(1) == '\xC2' ? 1 : 0;
        }
        QCOMPARE(transfers, blocks * chunksPerBlock);
        QCOMPARE(programs, blocks);
        // The negative lookahead keeps every entry that is neither a command line nor a "Waiting"
        // line, leaving the operation's own steps.
        const QStringList steps = logMessages(dorvTap()).filter(
            QRegularExpression(QStringLiteral("^(?!Send command: |Waiting for device response)")));
        QCOMPARE(steps, (QStringList{QStringLiteral("Writing firmware..."),
                                     QStringLiteral("Firmware write complete."),
                                     QStringLiteral("Verifying firmware...")}));
    }

    void defaultImageWriteCounts() {
        // 15 360 bytes in 5120-byte blocks: 83 chunks per block (82 of 62 bytes, one of 36)
        useBootloaderDevice();
        ConfigNotifier::instance()->firmwareData = randomImage(15360);
        double first = -1;
        QObject recording;
        connect(_holder.get(), &DevicesModelNotifiter::changed, &recording, [&] {
            if (first < 0 && _holder->deviceModel.progress > 0) {
                first = _holder->deviceModel.progress;
            }
        });

        QVERIFY(QCoro::waitFor(_holder->writeFirmware()));

        const QList<QByteArray> sent = reports();
        // 3 × 83 = 249 transfers plus 3 programs. There is no address frame, because writeFirmware
        // is called on its own here.
        QCOMPARE(sent.size(), 249 + 3);
        // Index 82 is the 83rd chunk of the first block; its length byte holds 5120 − 82 × 62 =
        // 36.
        QCOMPARE(sent.at(82).at(2), char(36)); // the 83rd chunk of a block carries 36 bytes
        // The 84th report programs the first block.
        QCOMPARE(sent.at(83).at(1), '\xC2');
        // The first positive progress value follows the first 62-byte chunk.
        QCOMPARE(first, 62.0 / 15360.0);
    }

    void imageWriteFailures_data() {
        // onCommand counts frames with the given code from 0, and the fourth fault field is 1 in
        // every row. With 768 bytes in 256-byte blocks there are 5 chunks per block, so chunk 6 is
        // the second chunk of block 2: progress stops at 256 + 62. A refused write on chunk 3
        // leaves 3 × 62 = 186.
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("onCommand");
        QTest::addColumn<QStringList>("ownEntries");
        QTest::addColumn<double>("progressLeft");

        using hidsim::FaultKind;
        const QString writing = QStringLiteral("Writing firmware...");
        // 768 bytes in blocks of 256, chunks of 62 (5 per block)
        QTest::addRow("chunk 6 not acknowledged")
            << int(FaultKind::Nack) << 0xC1 << 6 << QStringList{writing} << (256.0 + 62.0) / 768.0;
        QTest::addRow("chunk 0 never answered")
            << int(FaultKind::NoReply) << 0xC1 << 0 << QStringList{writing} << 0.0;
        QTest::addRow("program of the first block refused")
            << int(FaultKind::Nack) << 0xC2 << 0
            << QStringList{writing, QStringLiteral("Send usbHidBlProg failed after block 1.")}
            << 256.0 / 768.0;
        // All chunks of the third block were sent before its program frame was refused, so
        // progress is already 1.0 when the failure comes.
        QTest::addRow("program of the third block refused")
            << int(FaultKind::Nack) << 0xC2 << 2
            << QStringList{writing, QStringLiteral("Send usbHidBlProg failed after block 3.")}
            << 1.0;
        QTest::addRow("chunk write refused by hidapi")
            << int(FaultKind::WriteError) << 0xC1 << 3 << QStringList{writing} << 186.0 / 768.0;
    }

    void imageWriteFailures() {
        QFETCH(int, fault);
        QFETCH(int, code);
        QFETCH(int, onCommand);
        QFETCH(QStringList, ownEntries);
        QFETCH(double, progressLeft);

        useBootloaderDevice();
        // A 50 ms time-out keeps the unanswered-chunk row short.
        ConfigNotifier::instance()->receiveTimeout = 50;
        ConfigNotifier::instance()->sRamSize = 256;
        ConfigNotifier::instance()->firmwareData = randomImage(768);
        hidsim::setFault(_deviceId, {static_cast<hidsim::FaultKind>(fault), code, onCommand, 1});

        QVERIFY(!QCoro::waitFor(_holder->writeFirmware()));

        const QStringList own = logMessages(dorvTap()).filter(
            QRegularExpression(QStringLiteral("^(?!Send command: |Waiting for device response)")));
        // A failed write logs no completion entry; only a refused program frame adds its own
        // entry.
        QCOMPARE(own, ownEntries);
        QCOMPARE(_holder->deviceModel.progress, progressLeft);
    }

    void writeStopsBetweenBlocks_data() {
        // beforeTheWrite asks for the stop before writeFirmware starts. Otherwise the request
        // comes from the reply script while block 1 is being programmed.
        QTest::addColumn<bool>("beforeTheWrite");
        QTest::addColumn<int>("blocksProgrammed");
        QTest::addColumn<QString>("entry");
        // blocks counted from 1, as the failure page counts them
        QTest::addRow("asked while the first block is being programmed")
            << false << 1 << "Firmware write stopped on request after block 1.";
        QTest::addRow("asked before the write")
            << true << 0 << "Firmware write stopped on request before block 1.";
    }

    void writeStopsBetweenBlocks() {
        QFETCH(bool, beforeTheWrite);
        QFETCH(int, blocksProgrammed);
        QFETCH(QString, entry);

        useBootloaderDevice();
        ConfigNotifier* config = ConfigNotifier::instance();
        config->sRamSize = 256;
        const QByteArray image = randomImage(768);
        config->firmwareData = image;
        QVERIFY(QCoro::waitFor(_holder->setLocaladdress()));
        if (beforeTheWrite) {
            // The request made here, before the call, is still honoured when the write starts.
            _holder->requestWriteStop();
        } else {
            // asked by the time the device has programmed block 0, before it answers; the write
            // runs on the device's worker, and so does this script
            hidsim::setReplyScript(_deviceId, [holder = _holder.get()](const auto& frame) {
                // Frames given to the script start with the command code, without the report ID.
                if (frame.at(0) == 0xC2) {
                    holder->requestWriteStop();
                }
                std::vector<uint8_t> ack(64, 0);
                ack[0] = 1;
                // The script's return value is the list of reports sent back; here one
                // acknowledgement for every frame.
                return std::vector<std::vector<uint8_t>>{ack};
            });
        }

        QVERIFY(!QCoro::waitFor(_holder->writeFirmware()));

        // the block under way is finished and programmed whole; nothing after it is sent
        QCOMPARE(toBytes(hidsim::flash(_deviceId)), image.left(256 * blocksProgrammed));
        const QList<int> codes = commandCodes();
        // 256-byte blocks of 62-byte chunks take 5 transfers each.
        QCOMPARE(codes.count(0xC1), 5 * blocksProgrammed);
        QCOMPARE(codes.count(0xC2), blocksProgrammed);
        QCOMPARE(logMessages(dorvTap()).last(), entry);
    }

    void imageWriteRefusals_data() {
        // The chunk is packetLength − 2, so 2 gives 0, 1 gives −1 and 1 << 20 gives 1048574. A
        // chunk of 510 is longer than the length byte counts. Blocks must be positive and at most
        // 64 MiB. The image must fill whole blocks: 700 bytes in 256-byte blocks leaves a partial
        // third block.
        QTest::addColumn<qint64>("packetLength");
        QTest::addColumn<qint64>("blockSize");
        QTest::addColumn<int>("imageLength");
        QTest::addColumn<QString>("entry");

        QTest::addRow("empty image")
            << qint64(64) << qint64(5120) << 0 << "Firmware file is empty.";
        QTest::addRow("frame without room for data")
            << qint64(2) << qint64(5120) << 5120
            << "Invalid packet or block size: chunk 0 bytes, block 5120 bytes.";
        QTest::addRow("zero block size")
            << qint64(64) << qint64(0) << 5120
            << "Invalid packet or block size: chunk 62 bytes, block 0 bytes.";
        QTest::addRow("negative block size")
            << qint64(64) << qint64(-256) << 5120
            << "Invalid packet or block size: chunk 62 bytes, block -256 bytes.";
        QTest::addRow("frame shorter than its header")
            << qint64(1) << qint64(5120) << 5120
            << "Invalid packet or block size: chunk -1 bytes, block 5120 bytes.";
        QTest::addRow("frame beyond any report")
            << (qint64(1) << 20) << qint64(5120) << 5120
            << "Invalid packet or block size: chunk 1048574 bytes, block 5120 bytes.";
        QTest::addRow("chunk longer than the length byte counts")
            << qint64(512) << qint64(5100) << 5100
            << "Invalid packet or block size: chunk 510 bytes, block 5100 bytes.";
        QTest::addRow("block larger than 64 MiB")
            << qint64(64) << (qint64(1) << 31) << 5120
            << "Invalid packet or block size: chunk 62 bytes, block 2147483648 bytes.";
        QTest::addRow("block size changed after the image was loaded")
            << qint64(64) << (qint64(1) << 20) << 100
            << "Cannot write the firmware: the image of 100 bytes does not fill whole blocks of "
               "1048576 bytes (the block size was changed after the image was loaded).";
        QTest::addRow("image ends inside a block")
            << qint64(64) << qint64(256) << 700
            << "Cannot write the firmware: the image of 700 bytes does not fill whole blocks of "
               "256 bytes (the block size was changed after the image was loaded).";
    }

    void imageWriteRefusals() {
        QFETCH(qint64, packetLength);
        QFETCH(qint64, blockSize);
        QFETCH(int, imageLength);
        QFETCH(QString, entry);

        useBootloaderDevice();
        ConfigNotifier* config = ConfigNotifier::instance();
        config->sendPacketLength = packetLength;
        config->sRamSize = blockSize;
        config->firmwareData = randomImage(imageLength);
        // Progress is set to 0.5 beforehand, to show that a refusal resets it to 0.0 and emits
        // exactly one change.
        _holder->deviceModel.progress = 0.5;
        QSignalSpy changes(_holder.get(), &DevicesModelNotifiter::changed);

        QVERIFY(!QCoro::waitFor(_holder->writeFirmware()));

        QVERIFY(reports().isEmpty());
        QCOMPARE(changes.count(), 1);
        QCOMPARE(_holder->deviceModel.progress, 0.0);
        // Only the start entry and the refusal are logged, and nothing is written.
        QCOMPARE(logLines(),
                 (QStringList{tapLine(QStringLiteral("Writing firmware...")), tapLine(entry)}));
    }

    void imageIsTakenOnceAtTheStart() {
        useBootloaderDevice();
        ConfigNotifier* config = ConfigNotifier::instance();
        config->sRamSize = 256;
        const QByteArray image = randomImage(512);
        config->firmwareData = image;
        // a new image arriving mid-write changes nothing of this write
        onFirstLog(QStringLiteral("Send command: CmdType.usbHidBlProg"),
                   [config] { config->firmwareData = QByteArray(512, '\x77'); });

        QVERIFY(QCoro::waitFor(_holder->writeFirmware()));
        // The flash holds the image as it was when the write began.
        QCOMPARE(toBytes(hidsim::flash(_deviceId)), image);
    }

    void verifyAndReboot_data() {
        QTest::addColumn<bool>("reboot");
        QTest::addColumn<bool>("nack");

        QTest::addRow("verify acknowledged") << false << false;
        QTest::addRow("verify refused") << false << true;
        QTest::addRow("reboot acknowledged") << true << false;
        QTest::addRow("reboot refused") << true << true;
    }

    void verifyAndReboot() {
        QFETCH(bool, reboot);
        QFETCH(bool, nack);

        useBootloaderDevice();
        // The reboot is command 0x01 and the verify 0xC3; each is sent alone with length 0.
        const int code = reboot ? 0x01 : 0xC3;
        if (nack) {
            hidsim::setFault(_deviceId, {hidsim::FaultKind::Nack, code, 0, 1});
        }
        const bool result = QCoro::waitFor(reboot ? _holder->protocol->rebootDevice()
                                                  : _holder->protocol->verifyFirmware());

        // The result follows the acknowledgement only.
        QCOMPARE(result, !nack);
        QCOMPARE(reports().size(), 1);
        QCOMPARE(reports().at(0).left(3), bytes({0x00, code, 0x00}));
        QCOMPARE(logMessages(dorvTap()).first(), reboot ? QStringLiteral("Rebooting device...")
                                                        : QStringLiteral("Verifying firmware..."));
    }

    void resetDeviceLeavesTheRegistry() {
        useBootloaderDevice();
        QSignalSpy registryChanges(DevicesNotifier::instance(), &DevicesNotifier::changed);
        QCoro::waitFor(_holder->resetDevice());
        // The holder leaves the registry once.
        QCOMPARE(registryChanges.count(), 1);
        QCOMPARE(reports().size(), 1);
        // The simulator returns to application mode on its own time, hence the QTRY.
        QTRY_COMPARE(hidsim::mode(_deviceId), hidsim::Mode::Application);
    }

    // --- one device, one operation at a time ------------------------------------------------

    void operationsOfOneDeviceRunInStartOrder() {
        useApplicationDevice();
        // started while the version query is still opening the device: the first of them cuts
        // the query short before it is written, the rest wait for each other
        auto verify = _holder->verifyFirmware();
        auto reboot = _holder->resetDevice();
        auto address = _holder->setLocaladdress();
        QCoro::waitFor(address);

        // The cut query stores no version, in the model or in the table.
        QCOMPARE(_holder->deviceModel.version, QString());
        QVERIFY(!oldVersion().contains(QStringLiteral("/dev/hidraw-sim0")));
        const QStringList steps = logMessages(dorvTap()).filter(
            QRegularExpression(QStringLiteral("^(?!Waiting for device response)")));
        QCOMPARE(steps,
                 (QStringList{QStringLiteral("Get Device Version"),
                              QStringLiteral("Send command: CmdType.hidCmdGetFirmwaerVersion"),
                              QStringLiteral("Version query stopped: the device is needed for "
                                             "another operation."),
                              QStringLiteral("Verifying firmware..."),
                              QStringLiteral("Send command: CmdType.usbHidBlVerify"),
                              QStringLiteral("Rebooting device..."),
                              QStringLiteral("Send command: CmdType.usbHidResetMcu"),
                              QStringLiteral("Send command: CmdType.usbHidBlParaRst")}));
        // every command's reply was read by that command: each was read before the next went out
        const QStringList wire = logMessages(dorvSendTap());
        // Six entries, alternating frame and reply. A frame dump stays under 30 characters (the
        // address frame's is 29), while a full 64-byte reply dump is 319.
        QCOMPARE(wire.size(), 6);
        for (qsizetype i = 0; i < wire.size(); i += 2) {
            QVERIFY2(wire.at(i).size() < 30 && wire.at(i + 1).size() > 100,
                     qPrintable(wire.join(QLatin1Char('\n'))));
        }
        // Three reports: the version query was logged as a command but never written.
        QCOMPARE(reports().size(), 3);
    }

    void userOperationCutsTheVersionQueryShort_data() {
        // Either a 30 s read time-out with a short pause, or a 20 ms time-out followed by a 30 s
        // pause. Each row puts the query in one of its two waits.
        QTest::addColumn<int>("receiveTimeout");
        QTest::addColumn<int>("pauseMs");

        // either wait would hold the bootloader request back for a minute and more
        QTest::addRow("while the read waits") << 30000 << 10;
        QTest::addRow("in the pause after a time-out") << 20 << 30000;
    }

    void userOperationCutsTheVersionQueryShort() {
        QFETCH(int, receiveTimeout);
        QFETCH(int, pauseMs);

        TimingSettings timing = fastTiming();
        timing.readRetryPause = std::chrono::milliseconds(pauseMs);
        setTimingSettings(timing);
        const auto restore = qScopeGuard([] { setTimingSettings(fastTiming()); });
        ConfigNotifier::instance()->receiveTimeout = receiveTimeout;
        hidsim::DeviceConfig config = dorv();
        _deviceId = hidsim::attach(config);
        // The version query never gets an answer for the whole test.
        hidsim::setFault(_deviceId, {hidsim::FaultKind::NoReply, 0x10, 0, 1000});
        _holder = makeHolder(config.applicationPath);
        QVERIFY(_holder);
        QTRY_VERIFY(
            logMessages(dorvTap()).contains(QStringLiteral("Waiting for device response...")));
        // In the pause row, the test waits for the first time-out so that the request arrives
        // during the pause.
        if (pauseMs > 1000) {
            QTRY_VERIFY(logMessages(dorvSendTap()).contains(QStringLiteral("Receive timeout")));
        }

        bool written = false;
        // The callback reports whether the jump request was written; the test waits for that
        // before the device's switch.
        auto request = _holder->setBootLoader([&written](bool ok) { written = ok; });
        QTRY_VERIFY(written);
        QTRY_COMPARE(hidsim::mode(_deviceId), hidsim::Mode::Bootloader);
        QCoro::waitFor(request);

        // Only the query and the jump request went out.
        QCOMPARE(commandCodes(), (QList<int>{0x10, 0x02}));
        QVERIFY(logMessages(dorvTap()).contains(
            QStringLiteral("Version query stopped: the device is needed for another operation.")));
        QCOMPARE(_holder->deviceModel.version, QString());
        QVERIFY(!oldVersion().contains(QString::fromStdString(config.applicationPath)));
    }

    // --- handles ----------------------------------------------------------------------------

    void handleClosesWhenNothingHoldsTheEntry() {
        useApplicationDevice();
        waitIdle(_holder);
        // The finished version query left the device open.
        QCOMPARE(hidsim::openHandles(), 1);

        _holder.reset();
        // Dropping the last holder closes the handle, possibly later, hence the QTRY.
        QTRY_COMPARE(hidsim::openHandles(), 0);
    }

    void operationInFlightKeepsItsDeviceOpen() {
        useBootloaderDevice();
        ConfigNotifier::instance()->receiveTimeout = 100;
        // The unanswered verify keeps the operation running through four 100 ms time-outs.
        hidsim::setFault(_deviceId, {hidsim::FaultKind::NoReply, 0xC3, 0, 1});
        auto verify = _holder->verifyFirmware();
        QTRY_COMPARE(hidsim::openHandles(), 1);
        std::weak_ptr<DevicesModelNotifiter> watcher = _holder;

        _holder.reset();
        // The running verify keeps the holder alive after the test's own reference is gone, and
        // its handle stays open.
        QVERIFY(!watcher.expired());
        QCOMPARE(hidsim::openHandles(), 1);

        QVERIFY(!QCoro::waitFor(verify));
        QCOMPARE(logMessages(dorvSendTap()).count(QStringLiteral("Receive timeout")), 4);
        // Once the verify has failed, the holder is freed and its handle closes.
        QTRY_VERIFY(watcher.expired());
        QTRY_COMPARE(hidsim::openHandles(), 0);
    }
};

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestCoreProtocol)
#include "tst_core_protocol.moc"
