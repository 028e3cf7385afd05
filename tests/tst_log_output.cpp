// Where the log goes besides the console, off the user-interface thread: standard error through
// the dorv.log category (silenced by the logging rules) with the dumps of reports under
// dorv.log.wire (off by default), and each update attempt's entries to a file of its own in the
// state directory, from the window's Start or the device list's update to the result page or
// dialog, the ten newest kept within a limit of room. Both show a write's routine traffic as one
// line per block; the file keeps the last reports before a failure as they were.

#include "support/screens.h"
#include "support/update_flow.h"

#include "common/app_exit.h"
#include "common/crc32.h"
#include "common/hid_communication_protocol.h"
#include "common/int_extensions.h"
#include "common/update_failure.h"
#include "my_custom_dialog.h"
#include "store/log_writer.h"
#include "store/logs_notifiter.h"
#include "widgets/update_progress_dialog.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <mutex>

Q_DECLARE_METATYPE(hidsim::Fault)

namespace {

constexpr int flowTimeout = 15000;

/// What reaches the message handler through the dorv.log categories, and on which threads.
struct Captured {
    std::mutex mutex;
    QStringList lines;
    QStringList wire;
    bool onMainThread = false;
};
Captured& captured() {
    static Captured instance;
    return instance;
}
QtMessageHandler previousHandler = nullptr;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QByteArray category(context.category ? context.category : "");
    if (category == "dorv.log" || category == "dorv.log.wire") {
        std::lock_guard lock(captured().mutex);
        (category == "dorv.log" ? captured().lines : captured().wire).append(message);
        captured().onMainThread =
            captured().onMainThread ||
            QThread::currentThread() == QCoreApplication::instance()->thread();
        QVERIFY(type == QtInfoMsg);
        return;
    }
    previousHandler(type, context, message);
}

QStringList takeCaptured() {
    std::lock_guard lock(captured().mutex);
    QStringList lines = captured().lines;
    captured().lines.clear();
    return lines;
}

QStringList takeCapturedWire() {
    std::lock_guard lock(captured().mutex);
    QStringList lines = captured().wire;
    captured().wire.clear();
    return lines;
}

/// A line whose message is the dump of a report, nothing before it.
bool isDump(const QString& line) {
    static const QRegularExpression dump(
        QStringLiteral("\\] 0x[0-9A-F]{2}(,0x[0-9A-F]{2})*(,\\.\\.\\. \\d+ bytes)?$"));
    return dump.match(line).hasMatch();
}

QStringList dumpsOf(const QStringList& lines) {
    QStringList dumps;
    std::copy_if(lines.cbegin(), lines.cend(), std::back_inserter(dumps), isDump);
    return dumps;
}

bool isBlockLine(const QString& line) {
    static const QRegularExpression block(
        QStringLiteral("^\\[[0-9:]{8}\\] \\[[^\\]]*\\] Block \\d+ at "));
    return block.match(line).hasMatch();
}

bool isReplayHeader(const QString& line) {
    return line.contains(QStringLiteral("] The last ")) &&
           line.endsWith(QStringLiteral(" reports sent and received before the failure:"));
}

/// An entry of a write's routine traffic: what the block lines stand for outside the process.
bool isTraffic(const QString& line) {
    static const QRegularExpression routine(
        QStringLiteral("\\] (Send command: CmdType\\.usbHidBl(Trans|Prog)|Waiting for device "
                       "response\\.\\.\\.)$"));
    return isDump(line) || routine.match(line).hasMatch();
}

/// The line of block `block` of `image` as written to the device list's default address.
QString blockText(const QByteArray& image, qint64 blockSize, qint64 block, qint64 bytes,
                  qint64 chunks, bool acknowledged) {
    const qint64 start = block * blockSize;
    const QString length = bytes == blockSize
                               ? QString::number(bytes)
                               : QStringLiteral("%1 of %2").arg(bytes).arg(blockSize);
    return QStringLiteral("[0x2B73:0x005C:0xFFC0:0x0001] Block %1 at %2: %3 bytes, %4 chunks, "
                          "CRC-32 %5, %6")
        .arg(block + 1) // a user reads blocks counted from 1
        .arg(toHexString(ConfigNotifier::instance()->firmwareWriteAddress + start, 8), length)
        .arg(chunks)
        .arg(toHexString(crc32(image.constData() + start, bytes), 8),
             acknowledged ? QStringLiteral("acknowledged") : QStringLiteral("not acknowledged"));
}

/// The lines that leave the process, checked against the store's: `out` without its block lines
/// and replay headers is the store's lines in order, less some of the routine traffic, and
/// nothing else is left out. Returns the block lines without their time.
QStringList checkSummary(const QStringList& out, const QStringList& store) {
    QStringList blocks;
    qsizetype next = 0;
    qsizetype replayed = 0; // lines left of reports written again before a failure
    for (const QString& line : out) {
        if (isBlockLine(line)) {
            blocks.append(line.mid(11));
            continue;
        }
        if (isReplayHeader(line)) {
            replayed = line.section(QLatin1Char(' '), -8, -8).toInt();
            continue;
        }
        if (replayed > 0) {
            --replayed;
            if (!isDump(line) || !store.contains(line)) {
                qWarning("not a report of the store's: %s", qPrintable(line));
                return {QStringLiteral("not a report")};
            }
            continue;
        }
        const qsizetype found = store.indexOf(line, next);
        if (found < 0) {
            qWarning("not a line of the store, or out of order: %s", qPrintable(line));
            return {QStringLiteral("out of order")};
        }
        for (qsizetype i = next; i < found; ++i) {
            if (!isTraffic(store.at(i))) {
                qWarning("left out: %s", qPrintable(store.at(i)));
                return {QStringLiteral("left out")};
            }
        }
        next = found + 1;
    }
    return blocks;
}

/// Every entry of the store as its line.
QStringList storeLines() {
    QStringList lines;
    for (const LogsModel& entry : LogsNotifiter::instance()->logs()) {
        lines.append(logLineText(entry));
    }
    return lines;
}

QStringList fileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

QByteArray image(qsizetype size) {
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = char(i * 7 + 3);
    }
    return bytes;
}

} // namespace

class TestLogOutput : public QObject {
    Q_OBJECT

    QTemporaryDir _state;
    QByteArray _builtInImage;

    QString logDirectory() const { return _state.filePath(QStringLiteral("dorv-updater")); }
    QStringList updateLogs() const {
        return QDir(logDirectory())
            .entryList({QStringLiteral("update-*.log")}, QDir::Files, QDir::Name);
    }

private slots:
    void initTestCase() {
        QVERIFY(_state.isValid());
        qputenv("XDG_STATE_HOME", _state.path().toUtf8());
        previousHandler = qInstallMessageHandler(capture);
        updateflow::useShortWaits();
        setAppExitHandler([](int) {});
        QVERIFY(testsupport::waitForBuiltInImage());
        _builtInImage = ConfigNotifier::instance()->firmwareData;
    }
    void init() {
        QVERIFY(updateflow::emptyRegistry());
        clearBootloaderWait();
        ConfigNotifier::instance()->sRamSize = 5120;
        ConfigNotifier::instance()->firmwareData = _builtInImage;
        LogsNotifiter::instance()->clearLogs();
        QVERIFY(LogsNotifiter::instance()->flushWrites());
        takeCaptured();
        QDir(logDirectory()).removeRecursively();
    }
    void cleanup() {
        QLoggingCategory::setFilterRules({});
        hidsim::reset();
        DevicesNotifier::instance()->clearDevices();
    }
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void standardErrorCarriesTheLogWithoutDumps_data() {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<bool>("log");
        QTest::addColumn<bool>("wire");
        QTest::addRow("by default") << QString() << true << false;
        QTest::addRow("dumps turned on") << "dorv.log.wire=true" << true << true;
        QTest::addRow("dumps alone") << "dorv.log=false\ndorv.log.wire=true" << false << true;
    }
    void standardErrorCarriesTheLogWithoutDumps() {
        QFETCH(QString, rules);
        QFETCH(bool, log);
        QFETCH(bool, wire);
        QLoggingCategory::setFilterRules(rules);
        auto* store = LogsNotifiter::instance();
        store->addLog(QStringLiteral("Devices"), QStringLiteral("Found device: DORV"));
        // a write's entries come in batches from the device's worker; its version step and the
        // write address go through the user-interface thread
        const int id = hidsim::attach(testsupport::dorv("/dev/hidraw-sim0", true));
        ConfigNotifier::instance()->sRamSize = 256;
        const QByteArray written = image(512);
        ConfigNotifier::instance()->firmwareData = written;
        const DeviceHolder holder = testsupport::makeHolder("/dev/hidraw-sim0-bl");
        QVERIFY(holder);
        QVERIFY(QCoro::waitFor(holder->setLocaladdress()));
        QVERIFY(QCoro::waitFor(holder->writeFirmware()));
        QCOMPARE(hidsim::flash(id).size(), size_t(512));
        store->addLog(QString(), QStringLiteral("last"));

        QVERIFY(store->flushWrites());
        const QStringList lines = takeCaptured();
        const QStringList dumps = takeCapturedWire();
        const QStringList all = storeLines();
        // every dump, those of the write's chunks too, and nothing else under its category
        const QStringList storeDumps = dumpsOf(all);
        QCOMPARE(dumps, wire ? storeDumps : QStringList());
        QVERIFY(storeDumps.size() > 20);
        if (!log) {
            QCOMPARE(lines, QStringList());
        } else {
            QCOMPARE(dumpsOf(lines), QStringList());
            QCOMPARE(checkSummary(lines, all),
                     QStringList({blockText(written, 256, 0, 256, 5, true),
                                  blockText(written, 256, 1, 256, 5, true)}));
            QCOMPARE(lines.last(), all.last());
            QVERIFY(lines.size() < all.size() / 3);
        }
        std::lock_guard lock(captured().mutex);
        QVERIFY(!captured().onMainThread);
    }

    void loggingRulesSilenceIt() {
        QLoggingCategory::setFilterRules(QStringLiteral("dorv.log=false"));
        LogsNotifiter::instance()->addLog(QStringLiteral("t"), QStringLiteral("quiet"));
        QVERIFY(LogsNotifiter::instance()->flushWrites());
        QCOMPARE(takeCaptured(), QStringList());

        QLoggingCategory::setFilterRules({});
        LogsNotifiter::instance()->addLog(QStringLiteral("t"), QStringLiteral("heard"));
        QVERIFY(LogsNotifiter::instance()->flushWrites());
        QCOMPARE(takeCaptured().size(), 1);
    }

    void updateWindowKeepsItsAttemptInAFile_data() {
        QTest::addColumn<hidsim::Fault>("fault");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("lastOfTheWrite");
        // the last block's line: its number, bytes and chunks sent, acknowledged or not
        QTest::addColumn<QList<qint64>>("lastBlock");
        QTest::addColumn<bool>("acknowledged");
        QTest::addColumn<int>("replayed");  ///< reports written as they were before the failure
        const qint64 blocks = 40960 / 5120; // the built-in image
        QTest::addRow("completed")
            << hidsim::Fault{} << "/completed"
            << "Firmware write complete." << QList<qint64>{blocks - 1, 5120, 83} << true << 0;
        QTest::addRow("program refused")
            << hidsim::Fault{hidsim::FaultKind::Nack, 0xC2, 0, 1} << "/updatefail"
            << "Send usbHidBlProg failed after block 1." << QList<qint64>{0, 5120, 83} << false
            << LogWriter::heldReports;
        // chunk 100 is the 18th of block 1
        QTest::addRow("chunk refused")
            << hidsim::Fault{hidsim::FaultKind::Nack, 0xC1, 100, 1} << "/updatefail"
            << "Writing firmware..." << QList<qint64>{1, 18 * 62, 18} << false
            << LogWriter::heldReports;
        // the first read that times out brings out the five chunks before it and the frame
        QTest::addRow("no reply") << hidsim::Fault{hidsim::FaultKind::NoReply, 0xC1, 5, 1}
                                  << "/updatefail"
                                  << "Receive timeout" << QList<qint64>{0, 6 * 62, 6} << false
                                  << 11;
    }
    void updateWindowKeepsItsAttemptInAFile() {
        QFETCH(hidsim::Fault, fault);
        QFETCH(QString, page);
        QFETCH(QString, lastOfTheWrite);
        QFETCH(QList<qint64>, lastBlock);
        QFETCH(bool, acknowledged);
        QFETCH(int, replayed);

        const int id = hidsim::attach(updateflow::dorv(true));
        hidsim::setFault(id, fault);
        updateflow::AppWindow app;
        QVERIFY(QTest::qWaitForWindowExposed(&app.window));
        auto* window = app.top<MyCustomDialog>();
        QTRY_VERIFY(window && window->startTarget());
        auto* store = LogsNotifiter::instance();
        store->addLog(QStringLiteral("Test"), QStringLiteral("before the attempt"));
        const qsizetype first = store->size();

        updateflow::tap(updateflow::findButton(window->footer(), QStringLiteral("Start")));
        QTRY_COMPARE_WITH_TIMEOUT(app.stack(), QStringList({"/home", page}), flowTimeout);
        store->addLog(QStringLiteral("Test"), QStringLiteral("after the attempt"));
        QVERIFY(store->flushWrites());
        QTRY_VERIFY(!app.navigator->findChildren<QPropertyAnimation*>().size());

        const QStringList files = updateLogs();
        QCOMPARE(files.size(), 1);
        QVERIFY2(QRegularExpression(
                     QStringLiteral(
                         "^update-\\d{8}-\\d{6}(\\.\\d{3})?-0x2B73-0x005C-0xFFC0-0x0001\\.log$"))
                     .match(files.first())
                     .hasMatch(),
                 qPrintable(files.first()));
        // the attempt's entries from Start on, up to the result page (the reboot that the
        // completion page does not wait for may still be logging when it shows); where the file
        // is is said in it too
        const QStringList lines = fileLines(QDir(logDirectory()).filePath(files.first()));
        const QString where = QStringLiteral("[Log] This update's log is written to ") +
                              QDir(logDirectory()).filePath(files.first());
        QCOMPARE(lines.filter(where).size(), 1);
        const QStringList all = storeLines().mid(first);
        const QStringList blocks = checkSummary(lines, all);
        QCOMPARE(blocks.size(), lastBlock[0] + 1);
        for (qint64 block = 0; block < lastBlock[0]; ++block) {
            QCOMPARE(blocks.at(block), blockText(_builtInImage, 5120, block, 5120, 83, true));
        }
        QCOMPARE(blocks.last(), blockText(_builtInImage, 5120, lastBlock[0], lastBlock[1],
                                          lastBlock[2], acknowledged));
        QVERIFY(!lines.filter(lastOfTheWrite).isEmpty());
        // the commands around the write, their dumps included, are there as they were
        QCOMPARE(lines.filter(QStringLiteral("[send]] 0xC0,0x00,")).size(), 1);
        QCOMPARE(lines.filter(QStringLiteral("[send]] 0xC3,0x00")).size(), acknowledged ? 1 : 0);
        QVERIFY(lines.filter(QStringLiteral("the attempt")).isEmpty());
        QVERIFY(!all.mid(all.indexOf(lines.last()))
                     .filter(QStringLiteral("after the attempt"))
                     .isEmpty());

        // before a failure: the reports before it, as they were, straight before what followed
        const QStringList headers = lines.filter(QRegularExpression(
            QStringLiteral("The last \\d+ reports sent and received before the failure:$")));
        QCOMPARE(headers.size(), replayed > 0 ? 1 : 0);
        if (replayed > 0) {
            QVERIFY(headers.first().endsWith(
                QStringLiteral("] The last %1 reports sent and received before the failure:")
                    .arg(replayed)));
            const qsizetype at = lines.indexOf(headers.first());
            const QStringList held = lines.mid(at + 1, replayed);
            // the next line of the store's that the file has: the block's line stands between
            qsizetype after = at + 1 + replayed;
            while (after < lines.size() && isBlockLine(lines.at(after))) {
                ++after;
            }
            // the file may end there (a chunk refused: the block's line is the write's last)
            const QStringList before =
                dumpsOf(after < lines.size() ? all.mid(0, all.indexOf(lines.at(after))) : all);
            QCOMPARE(held, before.mid(before.size() - replayed));
        }
    }

    void deviceListDialogsKeepTheirAttemptInAFile() {
        const int id = hidsim::attach(screens::dorv(0, true));
        screens::ScreenHost host([] { return new QWidget; });
        QVERIFY(host.exposed());
        const DeviceHolder holder = screens::waitForHolderAt(screens::dorv(0, true).bootloaderPath);
        QVERIFY(holder);
        ConfigNotifier::instance()->firmwareData = image(10240);
        auto* store = LogsNotifiter::instance();
        const qsizetype first = store->size();

        showUpdateProgressDialog(holder);
        QTRY_VERIFY_WITH_TIMEOUT(host.dialog(QStringLiteral("updateCompletedDialog")), flowTimeout);
        const qsizetype last = store->size();
        QVERIFY(store->flushWrites());
        QCOMPARE(hidsim::flash(id).size(), size_t(10240));

        // nothing else logs meanwhile: the file holds exactly the attempt, from its first line on
        const QStringList files = updateLogs();
        QCOMPARE(files.size(), 1);
        const QStringList lines = fileLines(QDir(logDirectory()).filePath(files.first()));
        const QStringList attempt = storeLines().mid(first, last - first);
        QCOMPARE(lines.first(), attempt.first());
        QCOMPARE(checkSummary(lines, attempt),
                 QStringList({blockText(image(10240), 5120, 0, 5120, 83, true),
                              blockText(image(10240), 5120, 1, 5120, 83, true)}));
        QCOMPARE(lines.filter(QStringLiteral("] Verifying firmware...")).size(), 1);
        QCOMPARE(lines.filter(QStringLiteral("[Log] This update's log is written to ")).size(), 1);
        Global::pop();
    }

    void onlyTheTenNewestAreKept() {
        QVERIFY(QDir().mkpath(logDirectory()));
        const QDir dir(logDirectory());
        // older attempts, one of them the second in its second, and a file that is no log
        QStringList older;
        for (int i = 0; i < 11; ++i) {
            older << QStringLiteral("update-20200101-0000%1-0x2B73-0x005C-0xFFC0-0x0001.log")
                         .arg(i, 2, 10, QLatin1Char('0'));
        }
        older << QStringLiteral("update-20200101-000010.002-0x2B73-0x005C-0xFFC0-0x0001.log");
        for (const QString& name : older + QStringList{QStringLiteral("notes.txt")}) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }

        auto* store = LogsNotifiter::instance();
        store->startUpdateLog(QStringLiteral("0x2B73:0x005C:0xFFC0:0x0001"));
        store->addLog(QStringLiteral("t"), QStringLiteral("in the file"));
        store->finishUpdateLog();
        QVERIFY(store->flushWrites());

        const QStringList kept = updateLogs();
        QCOMPARE(kept.size(), LogsNotifiter::keptUpdateLogs);
        // the new one and the nine newest before it, the second of one second after the first
        QCOMPARE(kept.mid(0, 9), older.mid(3));
        QVERIFY(!kept.last().startsWith(QStringLiteral("update-2020")));
        QVERIFY(dir.exists(QStringLiteral("notes.txt")));
    }

    void updateFileStaysWithinItsLimit_data() {
        QTest::addColumn<int>("failingBlock"); // -1: none
        QTest::addRow("completed") << -1;
        QTest::addRow("failure past the limit") << 390;
    }
    void updateFileStaysWithinItsLimit() {
        QFETCH(int, failingBlock);
        // no other holder of the device asks it for its version meanwhile
        DevicesNotifier::setAutomaticPolling(false);
        const auto polling = qScopeGuard([] {
            DevicesNotifier::setAutomaticPolling(true);
            DevicesNotifier::instance()->getHidDevices(); // and on by itself again
        });
        // a block per chunk: some 120 bytes of file for every 62 of the image
        const qint64 fileBytes = 32 << 10;
        const int blocks = 400;
        const int id = hidsim::attach(testsupport::dorv("/dev/hidraw-sim0", true));
        if (failingBlock >= 0) {
            hidsim::setFault(id, {hidsim::FaultKind::Nack, 0xC2, failingBlock, 1});
        }
        ConfigNotifier::instance()->sRamSize = 62;
        const QByteArray written = image(62 * blocks);
        ConfigNotifier::instance()->firmwareData = written;
        auto* store = LogsNotifiter::instance();
        store->setUpdateLogLimitsForTests(fileBytes, 1 << 20);
        const auto restore = qScopeGuard([store] { store->setUpdateLogLimitsForTests(0, 0); });
        const DeviceHolder holder = testsupport::makeHolder("/dev/hidraw-sim0-bl");
        QVERIFY(holder);
        testsupport::waitIdle(holder);
        const qsizetype first = store->size();
        store->startUpdateLog(QStringLiteral("0x2B73:0x005C:0xFFC0:0x0001"));
        QCOMPARE(QCoro::waitFor(holder->writeFirmware()), failingBlock < 0);
        store->finishUpdateLog();
        QVERIFY(store->flushWrites());

        const QStringList files = updateLogs();
        QCOMPARE(files.size(), 1);
        const QString path = QDir(logDirectory()).filePath(files.first());
        QVERIFY(QFileInfo(path).size() <= fileBytes);
        const QStringList lines = fileLines(path);
        const QStringList notice = lines.filter(
            QStringLiteral("[Log] This file has reached its limit of %1 bytes").arg(fileBytes));
        QCOMPARE(notice.size(), 1);
        // what came before the limit is whole, in order; then only a failure's lines
        const qsizetype at = lines.indexOf(notice.first());
        const QStringList blockLines = checkSummary(lines.mid(0, at), storeLines().mid(first));
        QVERIFY(blockLines.size() > 100);
        QCOMPARE(blockLines.last(), blockText(written, 62, blockLines.size() - 1, 62, 1, true));
        const QStringList rest = lines.mid(at + 1);
        QCOMPARE(rest.size(), failingBlock < 0 ? 0 : LogWriter::heldReports + 2);
        if (failingBlock >= 0) {
            QVERIFY(isReplayHeader(rest.first()));
            // four reports a block: the chunk, the program command and their replies
            const QStringList all = storeLines();
            const QStringList writeDumps = dumpsOf(
                all.mid(all.indexOf(QRegularExpression(QStringLiteral("Writing firmware")))));
            QCOMPARE(rest.mid(1, LogWriter::heldReports),
                     writeDumps.mid(4 * failingBlock + 4 - LogWriter::heldReports,
                                    LogWriter::heldReports));
            QVERIFY(rest.last().endsWith(blockText(written, 62, failingBlock, 62, 1, false)));
        }
    }

    void oldUpdateLogsGoWhenTheyTakeTooMuchRoom_data() {
        QTest::addColumn<int>("older");    // files of 10 KiB each, before the new one
        QTest::addColumn<int>("totalKiB"); // the limit of them all; 16 KiB for the new one
        QTest::addColumn<int>("kept");     // older files kept, the newest of them
        QTest::addRow("room for all") << 5 << 1024 << 5;
        QTest::addRow("room for three") << 5 << 48 << 3;
        QTest::addRow("room for three and a bit") << 5 << 55 << 3;
        QTest::addRow("room for none") << 2 << 16 << 0;
        QTest::addRow("count first") << 12 << 1024 << LogsNotifiter::keptUpdateLogs - 1;
    }
    void oldUpdateLogsGoWhenTheyTakeTooMuchRoom() {
        QFETCH(int, older);
        QFETCH(int, totalKiB);
        QFETCH(int, kept);
        QVERIFY(QDir().mkpath(logDirectory()));
        const QDir dir(logDirectory());
        QStringList names;
        for (int i = 0; i < older; ++i) {
            names << QStringLiteral("update-20200101-0000%1-0x2B73-0x005C-0xFFC0-0x0001.log")
                         .arg(i, 2, 10, QLatin1Char('0'));
            QFile file(dir.filePath(names.last()));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(QByteArray(10 << 10, 'x')), qint64(10 << 10));
        }
        auto* store = LogsNotifiter::instance();
        store->setUpdateLogLimitsForTests(16 << 10, qint64(totalKiB) << 10);
        const auto restore = qScopeGuard([store] { store->setUpdateLogLimitsForTests(0, 0); });
        store->startUpdateLog(QStringLiteral("0x2B73:0x005C:0xFFC0:0x0001"));
        store->finishUpdateLog();
        QVERIFY(store->flushWrites());

        const QStringList left = updateLogs();
        QCOMPARE(left.size(), kept + 1);
        QCOMPARE(left.mid(0, kept), names.mid(older - kept));
        QVERIFY(!left.last().startsWith(QStringLiteral("update-2020")));
    }

    void unwritableStateDirectoryIsLogged() {
        // a file where the directory would be
        QFile blocker(_state.filePath(QStringLiteral("blocked")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        qputenv("XDG_STATE_HOME", blocker.fileName().toUtf8());
        const auto restore =
            qScopeGuard([this] { qputenv("XDG_STATE_HOME", _state.path().toUtf8()); });

        auto* store = LogsNotifiter::instance();
        store->startUpdateLog(QStringLiteral("0x2B73:0x005C:0xFFC0:0x0001"));
        store->addLog(QStringLiteral("t"), QStringLiteral("the update goes on"));
        store->finishUpdateLog();
        QVERIFY(store->flushWrites());

        QTRY_VERIFY(store->logs().last().tap == QStringLiteral("Log"));
        QCOMPARE(store->logs().last().log,
                 QStringLiteral("Could not make the directory %1 for the update log.")
                     .arg(blocker.fileName() + QStringLiteral("/dorv-updater")));
        store->addLog(QStringLiteral("t"), QStringLiteral("and the log too"));
        QCOMPARE(store->logs().last().log, QStringLiteral("and the log too"));
    }

    void stateDirectoryFollowsTheXdgRule_data() {
        QTest::addColumn<QByteArray>("value"); // empty: unset
        QTest::addColumn<QString>("directory");
        const QString fallback = QDir::homePath() + QStringLiteral("/.local/state/dorv-updater");
        QTest::addRow("set") << QByteArray("/var/tmp/state") << "/var/tmp/state/dorv-updater";
        QTest::addRow("unset") << QByteArray() << fallback;
        QTest::addRow("relative: ignored") << QByteArray("state") << fallback;
    }
    void stateDirectoryFollowsTheXdgRule() {
        QFETCH(QByteArray, value);
        QFETCH(QString, directory);
        const auto restore =
            qScopeGuard([this] { qputenv("XDG_STATE_HOME", _state.path().toUtf8()); });
        if (value.isEmpty()) {
            qunsetenv("XDG_STATE_HOME");
        } else {
            qputenv("XDG_STATE_HOME", value);
        }
        QCOMPARE(LogsNotifiter::updateLogDirectory(), directory);
    }
};

QTEST_MAIN(TestLogOutput)
#include "tst_log_output.moc"
