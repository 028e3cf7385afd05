// Every fault the device can show, at every step of an update from the update window: the page
// it ends on, the sentence on the failure page, the reason in the log, never a success over an
// incomplete flash, and an end within the waits the flow allows.

#include "support/update_flow.h"

#include "common/app_exit.h"
#include "common/hid_communication_protocol.h"
#include "common/update_failure.h"
#include "my_custom_dialog.h"
#include "store/config_notifiter.h"
#include "store/devices_notifiter.h"
#include "store/logs_notifiter.h"

#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QTest>

using namespace updateflow;
using hidsim::FaultKind;

namespace {

// three blocks of 256 bytes in chunks of 62: five chunks a block, fifteen in all
constexpr int blockSize = 256;
constexpr int imageSize = 3 * blockSize;
constexpr int receiveTimeoutMs = 100;
constexpr int retryPauseMs = 10;

QByteArray faultTableImage() {
    QByteArray image(imageSize, '\0');
    for (int i = 0; i < imageSize; ++i) {
        image[i] = char(0x21 + (i * 13) % 91);
    }
    return image;
}

QString send(const QString& message) {
    return testsupport::dorvSendTap() + QLatin1Char('|') + message;
}

/// The log line that shows the fault, as it follows the failing command.
QString signatureOf(FaultKind fault) {
    switch (fault) {
    case FaultKind::NoReply:
        return send(QStringLiteral("Receive timeout"));
    case FaultKind::Nack:
        return send(HidCommunicationProtocol::_uint8ListToHex(QByteArray(64, '\0')));
    case FaultKind::Garbage:
        return send(HidCommunicationProtocol::_uint8ListToHex(QByteArray(64, '\x55')));
    case FaultKind::ShortReply:
        return send(QStringLiteral("Incomplete reply, 32 of 64 bytes: "));
    case FaultKind::WriteError:
        return send(QStringLiteral("Send command error: Failed to write 65 bytes. Error: "));
    case FaultKind::ReadError:
        return send(QStringLiteral("Rect Error: Failed to receive input report. Error: "));
    default:
        return {};
    }
}

/// The log lines from the last "Send command: " of `command` up to the next command.
QStringList linesAfterCommand(const QString& command) {
    const QStringList lines = testsupport::logLines();
    const QString sent = testsupport::dorvTap() + QStringLiteral("|Send command: ") + command;
    const qsizetype from = lines.lastIndexOf(sent);
    if (from < 0) {
        return {};
    }
    // the device's own lines up to its next command; other tags (the registry, a placeholder's
    // version query) may come in between, in any order with the device's
    QStringList after;
    for (qsizetype i = from + 1; i < lines.size(); ++i) {
        if (!lines.at(i).startsWith(testsupport::dorvTap())) {
            continue;
        }
        if (lines.at(i).contains(QStringLiteral("|Send command: "))) {
            break;
        }
        after.append(lines.at(i));
    }
    return after;
}

bool hasLineStartingWith(const QStringList& lines, const QString& head) {
    return std::any_of(lines.cbegin(), lines.cend(),
                       [&](const QString& line) { return line.startsWith(head); });
}

} // namespace

class TestUpdateFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void faultAtEveryStep_data();
    void faultAtEveryStep();

private:
    std::unique_ptr<AppWindow> app;
};

void TestUpdateFaults::initTestCase() {
    useShortWaits();
    ConfigNotifier* config = ConfigNotifier::instance();
    config->receiveTimeout = receiveTimeoutMs;
    TimingSettings timing = timingSettings();
    timing.readRetryPause = std::chrono::milliseconds(retryPauseMs);
    setTimingSettings(timing);
    setAppExitHandler([](int) {});
    QVERIFY(testsupport::waitForBuiltInImage());
    config->sRamSize = blockSize;
    config->firmwareData = faultTableImage();
}

void TestUpdateFaults::init() {
    QVERIFY(emptyRegistry());
    clearBootloaderWait();
    setUpdateFailureReason({});
    LogsNotifiter::instance()->clearLogs();
    app = std::make_unique<AppWindow>();
    QVERIFY(QTest::qWaitForWindowExposed(&app->window));
}

void TestUpdateFaults::cleanup() {
    clearBootloaderWait();
    QTRY_VERIFY(app->navigator->findChildren<QPropertyAnimation*>().isEmpty());
    app.reset();
    hidsim::reset();
    DevicesNotifier::instance()->clearDevices();
}

void TestUpdateFaults::faultAtEveryStep_data() {
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("onCommand");
    QTest::addColumn<QString>("command"); // as the log names it
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("reason"); // on the failure page
    QTest::addColumn<QString>("signature");

    struct Fault {
        FaultKind kind;
        const char* name;
        bool lost;     // the link fails rather than the device answering wrongly
        bool answers;  // something arrives, but it is no acknowledgement
        bool shortens; // the answer is cut short
    };
    const Fault faults[] = {
        {FaultKind::NoReply, "no reply", false, false, false},
        {FaultKind::Nack, "refusal", false, true, false},
        {FaultKind::Garbage, "garbage", false, true, false},
        {FaultKind::ShortReply, "short reply", false, false, true},
        {FaultKind::WriteError, "write error", true, false, false},
        {FaultKind::ReadError, "unplug", true, false, false},
    };
    struct Step {
        const char* name;
        int code;
        int onCommand;
        const char* command;
        int block; // counted from 1; 0 outside the image write
    };
    const Step steps[] = {
        {"version query", 0x10, 0, "CmdType.hidCmdGetFirmwaerVersion", 0},
        {"jump", 0x02, 0, "CmdType.hidCmdJumpToBl", 0},
        {"write address", 0xC0, 0, "CmdType.usbHidBlParaRst", 0},
        {"first chunk", 0xC1, 0, "CmdType.usbHidBlTrans", 1},
        {"middle chunk", 0xC1, 7, "CmdType.usbHidBlTrans", 2},
        {"last chunk", 0xC1, 14, "CmdType.usbHidBlTrans", 3},
        {"first program", 0xC2, 0, "CmdType.usbHidBlProg", 1},
        {"last program", 0xC2, 2, "CmdType.usbHidBlProg", 3},
        {"verify", 0xC3, 0, "CmdType.usbHidBlVerify", 0},
        {"reset", 0x01, 0, "CmdType.usbHidResetMcu", 0},
    };
    const QString completed = QStringLiteral("/completed");
    const QString failed = QStringLiteral("/updatefail");
    const QString lost = QStringLiteral("The connection to the device was lost.");

    for (const Step& step : steps) {
        for (const Fault& fault : faults) {
            const QString code = QString::fromLatin1(step.name);
            QString page = failed;
            QString reason;
            QString signature = signatureOf(fault.kind);
            if (code == QLatin1String("version query")) {
                // the version is only shown; the update goes on, unless the device is gone
                page = fault.kind == FaultKind::ReadError ? QStringLiteral("/nodevcie") : completed;
            } else if (code == QLatin1String("jump")) {
                if (fault.shortens) {
                    page = completed; // the jump has no answer to cut short
                    signature.clear();
                } else if (fault.kind == FaultKind::WriteError) {
                    reason = QStringLiteral(
                        "The device did not take the request to switch to update mode.");
                } else {
                    reason = QStringLiteral("The device did not come back in update mode.");
                }
            } else if (code == QLatin1String("write address")) {
                reason = fault.lost
                             ? lost
                             : QStringLiteral("The device did not accept the write address.");
            } else if (step.block > 0) {
                reason = fault.lost      ? QStringLiteral("The connection to the device was lost "
                                                               "during block %1.")
                         : fault.answers ? QStringLiteral("The device refused block %1.")
                                         : QStringLiteral("The device stopped answering during "
                                                          "block %1.");
                reason = reason.arg(step.block);
            } else if (code == QLatin1String("verify")) {
                reason = fault.lost
                             ? lost
                             : QStringLiteral("The device did not confirm the verification.");
            } else {
                page = completed; // the completion page does not wait for the reboot
            }
            QTest::addRow("%s at the %s", fault.name, step.name)
                << int(fault.kind) << step.code << step.onCommand
                << QString::fromLatin1(step.command) << page << reason << signature;
        }
    }
}

void TestUpdateFaults::faultAtEveryStep() {
    QFETCH(int, fault);
    QFETCH(int, code);
    QFETCH(int, onCommand);
    QFETCH(QString, command);
    QFETCH(QString, page);
    QFETCH(QString, reason);
    QFETCH(QString, signature);

    const int id = hidsim::attach(dorv());
    hidsim::setFault(id, {FaultKind(fault), code, onCommand, 1});
    auto* window = app->top<MyCustomDialog>();
    QVERIFY(window);
    if (code == 0x10) {
        // Start once the fault has shown in the log (a query still waiting is cut short)
        QTRY_VERIFY(hasLineStartingWith(linesAfterCommand(command), signature));
        if (FaultKind(fault) == FaultKind::ReadError) {
            QTRY_VERIFY(DevicesNotifier::instance()->devices().isEmpty());
        }
    } else {
        QTRY_VERIFY(window->startTarget());
        testsupport::waitIdle(DevicesNotifier::instance()->devices().first());
    }
    QCoreApplication::processEvents();

    tap(findButton(window->footer(), QStringLiteral("Start")));

    // the longest the flow can take here: the bootloader wait, or the four read attempts of two
    // commands, with room for a slow machine
    const auto attempts = 4 * (receiveTimeoutMs + retryPauseMs);
    const int bound = int(timingSettings().bootloaderWait.count()) + 2 * attempts + 20000;
    QTRY_COMPARE_WITH_TIMEOUT(app->stack(), QStringList({"/home", page}), bound);

    QCOMPARE(updateFailureReason(), reason);
    const QList<int> codes = commandCodes(hidsim::writtenReports(id));
    if (page == QLatin1String("/completed")) {
        const QByteArray image = faultTableImage();
        QCOMPARE(hidsim::flash(id), std::vector<uint8_t>(image.cbegin(), image.cend()));
    } else {
        // never rebooted into what may be half an image
        QVERIFY(!codes.contains(0x01));
        QVERIFY(!isBootloaderWaitPending());
    }
    if (!signature.isEmpty()) {
        QTRY_VERIFY2(hasLineStartingWith(linesAfterCommand(command), signature),
                     qPrintable(linesAfterCommand(command).join(QLatin1Char('\n'))));
        // one command waits for its reply at most four times
        QVERIFY(linesAfterCommand(command).count(send(QStringLiteral("Receive timeout"))) <= 4);
    }
    if (command == QLatin1String("CmdType.usbHidBlProg") && page == QLatin1String("/updatefail")) {
        // the log names the refused block by the number the failure page gives it
        const QString block =
            QRegularExpression(QStringLiteral("block (\\d+)\\.$")).match(reason).captured(1);
        QVERIFY(!block.isEmpty());
        const QString entry =
            testsupport::dorvTap() +
            QStringLiteral("|Send usbHidBlProg failed after block %1.").arg(block);
        QVERIFY2(testsupport::logLines().contains(entry), qPrintable(entry));
    }
}

QTEST_MAIN(TestUpdateFaults)
#include "tst_update_faults.moc"
