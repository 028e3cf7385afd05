// Two of our programs on one DORV, as two processes on one hidraw node: the simulated device
// lives in hidsim-broker and every program reaches it through libhidsim-client.so. The first
// program updates the device; the second, started while the first holds it, must leave it
// alone, and the flash must end up holding the first program's image.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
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

    void startFlash() {
        _process.setProgram(QStringLiteral(DORV_FLASH_PROGRAM));
        _process.setArguments({QStringLiteral("update"), QStringLiteral("--json"),
                               QStringLiteral("--wait"), QStringLiteral("30")});
        _process.start();
        _process.waitForStarted(runLimitMs);
        _pid = _process.processId();
    }

    /// Waits until the program has printed an event with this `key` and `value`.
    bool waitForEvent(const QString& key, const QString& value) {
        for (;;) {
            for (const QJsonObject& event : eventsIn(_out)) {
                if (event.value(key).toString() == value) {
                    return true;
                }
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
    QString output() const { return QString::fromUtf8(_out); }
    QList<QJsonObject> events() const { return eventsIn(_out); }
    QString errors() { return QString::fromUtf8(_process.readAllStandardError()); }

private:
    QProcess _process;
    QByteArray _out;
    qint64 _pid = 0;
};

} // namespace

class TestSharedDevice : public QObject {
    Q_OBJECT
private slots:
    void secondProgramLeavesTheDeviceAlone_data() {
        QTest::addColumn<bool>("serialNumber");
        QTest::addColumn<bool>("killFirst"); // SIGKILL while it writes

        QTest::addRow("dorv-flash + dorv-flash") << true << false;
        QTest::addRow("dorv-flash + dorv-flash, no serial number") << false << false;
        QTest::addRow("holder killed mid-write") << true << true;
    }

    void secondProgramLeavesTheDeviceAlone() {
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

        Program first(env);
        first.startFlash();
        // a block is programmed: the first program writes
        QVERIFY2(first.waitForEvent(QStringLiteral("event"), QStringLiteral("progress")),
                 qPrintable(first.errors()));

        Program second(env);
        if (killFirst) {
            first.killHard();
            second.startFlash();
            const int status = second.finish();
            QVERIFY2(status == 0, qPrintable(second.output().right(2000)));
            QCOMPARE(fileBytes(dump).toHex(), writtenImage().toHex());
            broker.kill();
            broker.waitForFinished(runLimitMs);
            return;
        }

        // held still, the first program keeps its claim for as long as the second one runs
        first.pause();
        second.startFlash();
        const int secondStatus = second.finish();
        first.resume();
        QCOMPARE(first.finish(), 0);
        QCOMPARE(secondStatus, 3);
        bool busyReported = false;
        for (const QJsonObject& event : second.events()) {
            if (event.value(QStringLiteral("result")).toString() == QLatin1String("busy") &&
                event.value(QStringLiteral("event")).toString() == QLatin1String("error")) {
                QCOMPARE(event.value(QStringLiteral("message")).toString(),
                         QStringLiteral("This DORV is being updated by dorv-flash (process %1).")
                             .arg(first.pid()));
                busyReported = true;
            }
        }
        QVERIFY(busyReported);
        // nothing of the second program's reached the flash
        QCOMPARE(fileBytes(dump).toHex(), writtenImage().toHex());
        broker.kill();
        broker.waitForFinished(runLimitMs);
    }
};

QTEST_GUILESS_MAIN(TestSharedDevice)

#include "tst_shared_device.moc"
