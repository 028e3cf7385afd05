// Where the log goes besides the console: every entry to standard error through the dorv.log
// category (off the user-interface thread, silenced by the logging rules), and each update
// attempt's entries to a file of its own in the state directory, from the window's Start or the
// device list's update to the result page or dialog, the ten newest kept.

#include "support/screens.h"
#include "support/update_flow.h"

#include "common/app_exit.h"
#include "common/hid_communication_protocol.h"
#include "common/update_failure.h"
#include "my_custom_dialog.h"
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

namespace {

constexpr int flowTimeout = 15000;

/// What reaches the message handler through the dorv.log category, and on which threads.
struct Captured {
    std::mutex mutex;
    QStringList lines;
    bool onMainThread = false;
};
Captured& captured() {
    static Captured instance;
    return instance;
}
QtMessageHandler previousHandler = nullptr;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (context.category && QByteArray(context.category) == "dorv.log") {
        std::lock_guard lock(captured().mutex);
        captured().lines.append(message);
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

    void standardErrorHasEveryLine() {
        auto* store = LogsNotifiter::instance();
        store->addLog(QStringLiteral("Devices"), QStringLiteral("Found device: DORV"));
        // a write's entries come in batches from the device's worker
        const int id = hidsim::attach(testsupport::dorv("/dev/hidraw-sim0", true));
        ConfigNotifier::instance()->sRamSize = 256;
        ConfigNotifier::instance()->firmwareData = image(512);
        const DeviceHolder holder = testsupport::makeHolder("/dev/hidraw-sim0-bl");
        QVERIFY(holder);
        QVERIFY(QCoro::waitFor(holder->writeFirmware()));
        QCOMPARE(hidsim::flash(id).size(), size_t(512));
        store->addLog(QString(), QStringLiteral("last"));

        QVERIFY(store->flushWrites());
        const QStringList lines = takeCaptured();
        QVERIFY(lines.size() > 40);
        QCOMPARE(lines, storeLines());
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
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("lastOfTheWrite");
        QTest::addRow("completed") << false << "/completed"
                                   << "Firmware write complete.";
        QTest::addRow("failed") << true << "/updatefail"
                                << "Send usbHidBlProg failed after block 1.";
    }
    void updateWindowKeepsItsAttemptInAFile() {
        QFETCH(bool, refused);
        QFETCH(QString, page);
        QFETCH(QString, lastOfTheWrite);

        const int id = hidsim::attach(updateflow::dorv(true));
        if (refused) {
            hidsim::setFault(id, {hidsim::FaultKind::Nack, 0xC2, 0, 1});
        }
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
        QCOMPARE(lines, storeLines().mid(first, lines.size()));
        QCOMPARE(lines.filter(lastOfTheWrite).size(), 1);
        QVERIFY(lines.filter(QStringLiteral("the attempt")).isEmpty());
        QCOMPARE(storeLines()
                     .mid(first + lines.size())
                     .filter(QStringLiteral("after the attempt"))
                     .size(),
                 1);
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

        // nothing else logs meanwhile: the file holds exactly the attempt
        const QStringList files = updateLogs();
        QCOMPARE(files.size(), 1);
        const QStringList lines = fileLines(QDir(logDirectory()).filePath(files.first()));
        QCOMPARE(lines, storeLines().mid(first, last - first));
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
