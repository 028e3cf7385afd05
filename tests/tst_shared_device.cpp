// Two of our programs on one DORV, as two processes on one hidraw node: the simulated device
// lives in hidsim-broker and every program reaches it through libhidsim-client.so. The first
// program updates the device; the second, started while the first holds it, must leave it
// alone, and the flash must end up holding the first program's image. "dorv-flash" is the real
// executable; "window" is this test's executable started with --window, which runs the update
// window as the program does (offscreen) and presses "Start" once the device is listed.

#include "my_app.h"
#include "my_custom_dialog.h"
#include "navigator.h"
#include "store/devices_notifiter.h"
#include "support/run_until.h"
#include "widgets/windows_button.h"
#include "window_manager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <memory>

#include <signal.h>

namespace {

/// A limit only against a hang: the slowest run here takes a few seconds.
constexpr int runLimitMs = 120000;

/// The sanitiser's runtime when this test (and so the programs) is built with it: it must be
/// loaded before the simulator.
QString sanitizerRuntime() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) {
        return {};
    }
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const qsizetype at = line.indexOf('/');
        if (at >= 0 && line.contains("libasan")) {
            return QString::fromLocal8Bit(line.mid(at));
        }
    }
    return {};
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// The built-in image as the device holds it: zero-filled to whole blocks of 5120 bytes.
QByteArray writtenImage() {
    QByteArray image = fileBytes(QStringLiteral(DORV_FIRMWARE_IMAGE_FILE));
    image.append((5120 - image.size() % 5120) % 5120, '\0');
    return image;
}

QList<QJsonObject> eventsIn(const QByteArray& out) {
    QList<QJsonObject> list;
    for (const QByteArray& line : out.split('\n')) {
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject()) {
            list.append(document.object());
        }
    }
    return list;
}

/// --window: the update window on the shared device. Prints "writing" once a block has been
/// written, then "refused <sentence>" when "Start" was refused, else "end <route>" with the
/// failure page's reason when it ends there.
int runWindow(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    WindowManager::instance()->attach(&window);
    Navigator* navigator = MyApp::buildRoot(&window);
    window.resize(600, 260);
    window.show();
    const auto say = [](const QString& line) {
        std::puts(qPrintable(line));
        std::fflush(stdout);
    };
    const auto updateWindow = [navigator] {
        for (MyCustomDialog* page : navigator->findChildren<MyCustomDialog*>()) {
            return page;
        }
        return static_cast<MyCustomDialog*>(nullptr);
    };
    // the device listed and the "Start" button acting on it
    if (!testsupport::runUntil(
            [&] {
                MyCustomDialog* page = updateWindow();
                return page && page->startTarget() &&
                       (page->startTarget()->deviceModel.isEl ||
                        !page->startTarget()->updatedElsewhere().isEmpty() ||
                        !page->startTarget()->deviceModel.version.isEmpty());
            },
            runLimitMs)) {
        say(QStringLiteral("end no device"));
        return 0;
    }
    MyCustomDialog* page = updateWindow();
    for (WindowsButton* button : page->footer()->findChildren<WindowsButton*>()) {
        if (button->label() == QLatin1String("Start")) {
            QTest::mouseClick(button, Qt::LeftButton);
        }
    }
    bool writing = false;
    testsupport::runUntil(
        [&] {
            const QString top = navigator->stackNames().value(navigator->stackNames().size() - 1);
            if (page->busyLabel() && navigator->stackNames().size() == 1) {
                return true;
            }
            if (!writing) {
                for (const DeviceHolder& holder : DevicesNotifier::instance()->devices()) {
                    if (holder->deviceModel.progress > 0) {
                        writing = true;
                        say(QStringLiteral("writing"));
                    }
                }
            }
            return top != QLatin1String("/home") && top != QLatin1String("/progress");
        },
        runLimitMs);
    if (page->busyLabel()) {
        say(QStringLiteral("refused ") + page->busyLabel()->text());
    } else {
        const QString top = navigator->stackNames().value(navigator->stackNames().size() - 1);
        say(QStringLiteral("end ") + top);
    }
    return 0;
}

/// One of our programs on the shared device.
class Program {
public:
    explicit Program(const QProcessEnvironment& env) { _process.setProcessEnvironment(env); }
    ~Program() {
        if (_process.state() != QProcess::NotRunning) {
            ::kill(pid_t(_process.processId()), SIGCONT);
            _process.kill();
            _process.waitForFinished(runLimitMs);
        }
    }

    void start(const QString& role) {
        _role = role;
        if (role == QLatin1String("window")) {
            _process.setProgram(QCoreApplication::applicationFilePath());
            _process.setArguments({QStringLiteral("--window")});
        } else {
            _process.setProgram(QStringLiteral(DORV_FLASH_PROGRAM));
            _process.setArguments({QStringLiteral("update"), QStringLiteral("--json"),
                                   QStringLiteral("--wait"), QStringLiteral("30")});
        }
        _process.start();
        _process.waitForStarted(runLimitMs);
        _pid = _process.processId();
    }

    /// Waits until the program writes a block: a progress event of dorv-flash, "writing" of the
    /// window.
    bool waitForWriting() {
        for (;;) {
            for (const QJsonObject& event : eventsIn(_out)) {
                if (event.value(QStringLiteral("event")).toString() == QLatin1String("progress")) {
                    return true;
                }
            }
            if (_out.split('\n').contains("writing")) {
                return true;
            }
            if (_process.state() == QProcess::NotRunning ||
                !_process.waitForReadyRead(runLimitMs)) {
                _out += _process.readAllStandardOutput();
                return false;
            }
            _out += _process.readAllStandardOutput();
        }
    }
    /// Holds the program where it is, the claims it holds included.
    void pause() { ::kill(pid_t(_process.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(_process.processId()), SIGCONT); }
    void killHard() {
        _process.kill(); // SIGKILL: no handler of ours runs
        _process.waitForFinished(runLimitMs);
    }
    int finish() {
        if (!_process.waitForFinished(runLimitMs)) {
            return -1;
        }
        _out += _process.readAllStandardOutput();
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
    }
    qint64 pid() const { return _pid; }
    /// "<program> (process <pid>)", as a claim names its holder.
    QString claimName() const {
        const QString program = _role == QLatin1String("window")
                                    ? QFileInfo(QCoreApplication::applicationFilePath()).fileName()
                                    : QStringLiteral("dorv-flash");
        return QStringLiteral("%1 (process %2)").arg(program).arg(_pid);
    }
    /// The window's last line: "refused ..." or "end <route>".
    QString windowResult() const {
        const QList<QByteArray> lines = _out.trimmed().split('\n');
        return QString::fromUtf8(lines.isEmpty() ? QByteArray() : lines.last());
    }
    QString output() const { return QString::fromUtf8(_out); }
    QList<QJsonObject> events() const { return eventsIn(_out); }
    QString errors() { return QString::fromUtf8(_process.readAllStandardError()); }

private:
    QProcess _process;
    QByteArray _out;
    qint64 _pid = 0;
    QString _role;
};

} // namespace

class TestSharedDevice : public QObject {
    Q_OBJECT
private slots:
    void secondProgramLeavesTheDeviceAlone_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("serialNumber");
        QTest::addColumn<bool>("killFirst"); // SIGKILL while it writes

        const QString flash = QStringLiteral("dorv-flash");
        const QString window = QStringLiteral("window");
        QTest::addRow("window + window") << window << window << true << false;
        QTest::addRow("window + dorv-flash") << window << flash << true << false;
        QTest::addRow("dorv-flash + window") << flash << window << true << false;
        QTest::addRow("dorv-flash + dorv-flash") << flash << flash << true << false;
        QTest::addRow("dorv-flash + dorv-flash, no serial number")
            << flash << flash << false << false;
        QTest::addRow("holder killed mid-write") << flash << flash << true << true;
    }

    void secondProgramLeavesTheDeviceAlone() {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, serialNumber);
        QFETCH(bool, killFirst);

        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString socket = work.filePath(QStringLiteral("sim"));
        const QString dump = work.filePath(QStringLiteral("flash.bin"));
        QVERIFY(QDir().mkpath(work.filePath(QStringLiteral("locks"))));

        QProcessEnvironment brokerEnv = QProcessEnvironment::systemEnvironment();
        brokerEnv.insert(QStringLiteral("DORV_SIM_DEVICES"), QStringLiteral("1"));
        brokerEnv.insert(QStringLiteral("DORV_SIM_LATENCY_US"), QStringLiteral("1000"));
        brokerEnv.insert(QStringLiteral("DORV_SIM_FLASH_DUMP"), dump);
        brokerEnv.insert(QStringLiteral("DORV_SIM_NO_SERIAL"),
                         serialNumber ? QStringLiteral("0") : QStringLiteral("1"));
        QProcess broker;
        broker.setProcessEnvironment(brokerEnv);
        broker.start(QStringLiteral(DORV_HIDSIM_BROKER), {socket});
        QVERIFY(broker.waitForStarted(runLimitMs));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), runLimitMs);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "TERM"}) {
            env.remove(QLatin1String(name));
        }
        const QString runtime = sanitizerRuntime();
        env.insert(QStringLiteral("LD_PRELOAD"),
                   (runtime.isEmpty() ? QString() : runtime + QLatin1Char(':')) +
                       QStringLiteral(DORV_HIDSIM_CLIENT));
        env.insert(QStringLiteral("DORV_SIM_BROKER"), socket);
        env.insert(QStringLiteral("DORV_LOCK_DIR"), work.filePath(QStringLiteral("locks")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), work.filePath(QStringLiteral("state")));

        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        Program firstProgram(env);
        firstProgram.start(first);
        // a block is programmed: the first program writes
        QVERIFY2(firstProgram.waitForWriting(), qPrintable(firstProgram.errors()));

        Program secondProgram(env);
        if (killFirst) {
            firstProgram.killHard();
            secondProgram.start(second);
            const int status = secondProgram.finish();
            QVERIFY2(status == 0, qPrintable(secondProgram.output().right(2000)));
            QCOMPARE(fileBytes(dump).toHex(), writtenImage().toHex());
            broker.kill();
            broker.waitForFinished(runLimitMs);
            return;
        }

        // held still, the first program keeps its claim for as long as the second one runs
        firstProgram.pause();
        secondProgram.start(second);
        const int secondStatus = secondProgram.finish();
        firstProgram.resume();
        const int firstStatus = firstProgram.finish();
        const QString busy =
            QStringLiteral("This DORV is being updated by %1.").arg(firstProgram.claimName());
        if (first == QLatin1String("window")) {
            QCOMPARE(firstProgram.windowResult(), QStringLiteral("end /completed"));
        } else {
            QCOMPARE(firstStatus, 0);
        }
        if (second == QLatin1String("window")) {
            QCOMPARE(secondProgram.windowResult(), QStringLiteral("refused ") + busy);
        } else {
            QCOMPARE(secondStatus, 3);
            bool busyReported = false;
            for (const QJsonObject& event : secondProgram.events()) {
                if (event.value(QStringLiteral("result")).toString() == QLatin1String("busy") &&
                    event.value(QStringLiteral("event")).toString() == QLatin1String("error")) {
                    QCOMPARE(event.value(QStringLiteral("message")).toString(), busy);
                    busyReported = true;
                }
            }
            QVERIFY(busyReported);
        }
        // nothing of the second program's reached the flash
        QCOMPARE(fileBytes(dump).toHex(), writtenImage().toHex());
        broker.kill();
        broker.waitForFinished(runLimitMs);
    }
};

int main(int argc, char** argv) {
    if (argc >= 2 && qstrcmp(argv[1], "--window") == 0) {
        return runWindow(argc, argv);
    }
    QCoreApplication app(argc, argv);
    TestSharedDevice test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shared_device.moc"
