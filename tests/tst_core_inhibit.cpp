// The login manager's sleep inhibitor while firmware is written, against a private bus with a
// stand-in login manager in this process: what is asked for, that one lock serves every update,
// that it is released at the end, and what happens where there is no login manager.

#include "support/devices.h"
#include "support/run_until.h"

#include "store/device_update.h"
#include "store/logs_notifiter.h"
#include "store/sleep_inhibitor.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusUnixFileDescriptor>
#include <QProcess>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace {

const QString loginService = QStringLiteral("org.freedesktop.login1");
const QString loginPath = QStringLiteral("/org/freedesktop/login1");

/// Stands in for the login manager's Manager object: each Inhibit gives the write end of a new
/// pipe, so that the read end tells when every copy of the descriptor is closed.
class StandInLogin : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~StandInLogin() override {
        for (const int end : std::as_const(readEnds)) {
            ::close(end);
        }
    }

    QStringList calls; ///< "what|why|mode" per call
    QList<int> readEnds;

    /// Whether the lock of call `index` has been released: its pipe has no writer left.
    bool released(int index) const {
        char byte = 0;
        return ::read(readEnds.at(index), &byte, 1) == 0;
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode) {
        Q_UNUSED(who);
        calls.append(what + QLatin1Char('|') + why + QLatin1Char('|') + mode);
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            return {};
        }
        readEnds.append(ends[0]);
        QDBusUnixFileDescriptor given(ends[1]); // a copy travels; ours closes below
        ::close(ends[1]);
        return given;
    }
};

} // namespace

class TstCoreInhibit : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void oneLockWhileHeld();
    void anUpdateHoldsTheLock();
    void withoutLoginManagerTheUpdateGoesOn();

private:
    QProcess _bus;
    std::unique_ptr<StandInLogin> _login;
};

void TstCoreInhibit::initTestCase() {
    // a private bus stands in for the system bus, before anything connects to it
    _bus.start(QStringLiteral("dbus-daemon"),
               {QStringLiteral("--session"), QStringLiteral("--nofork"),
                QStringLiteral("--print-address=1")});
    if (!_bus.waitForStarted()) {
        QSKIP("dbus-daemon is not installed");
    }
    QVERIFY(_bus.waitForReadyRead(10000));
    const QByteArray address = _bus.readLine().trimmed();
    QVERIFY(!address.isEmpty());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);

    QDBusConnection standIn =
        QDBusConnection::connectToBus(QString::fromLatin1(address), QStringLiteral("stand-in"));
    QVERIFY(standIn.isConnected());
    _login = std::make_unique<StandInLogin>();
    QVERIFY(standIn.registerObject(loginPath, _login.get(), QDBusConnection::ExportAllSlots));
    QVERIFY(standIn.registerService(loginService));
    QVERIFY(testsupport::waitForBuiltInImage());
    testsupport::resetProtocolConfig(200);
    setTimingSettings(testsupport::fastTiming());
}

void TstCoreInhibit::cleanupTestCase() {
    QDBusConnection::disconnectFromBus(QStringLiteral("stand-in"));
    _bus.kill();
    _bus.waitForFinished();
}

void TstCoreInhibit::oneLockWhileHeld() {
    const qsizetype before = _login->calls.size();
    SleepInhibitor::Hold first = SleepInhibitor::hold(QStringLiteral("test"));
    SleepInhibitor::Hold second = SleepInhibitor::hold(QStringLiteral("test"));
    QTRY_VERIFY(SleepInhibitor::isHeld());
    QCOMPARE(_login->calls.mid(before),
             QStringList{QStringLiteral("sleep:shutdown:idle|Updating DORV firmware|block")});
    const int index = int(_login->calls.size() - 1);

    first.reset();
    QVERIFY(SleepInhibitor::isHeld());
    QVERIFY(!_login->released(index));
    second.reset();
    QVERIFY(!SleepInhibitor::isHeld());
    QTRY_VERIFY(_login->released(index));
}

void TstCoreInhibit::anUpdateHoldsTheLock() {
    hidsim::reset();
    hidsim::attach(testsupport::dorv("/dev/hidraw-sim0", true));
    const DeviceHolder holder = testsupport::makeHolder("/dev/hidraw-sim0-bl");
    QVERIFY(holder);
    const qsizetype before = _login->calls.size();
    DeviceUpdate update(holder);
    bool heldWhileWriting = false;
    connect(holder.get(), &DevicesModelNotifiter::changed, this, [&heldWhileWriting, &update] {
        if (update.isWriting() && SleepInhibitor::isHeld()) {
            heldWhileWriting = true;
        }
    });
    QCoro::waitFor(update.run());
    QCOMPARE(_login->calls.size(), before + 1);
    QVERIFY(heldWhileWriting);
    QVERIFY(!SleepInhibitor::isHeld());
    QTRY_VERIFY(_login->released(int(before)));
    hidsim::reset();
}

void TstCoreInhibit::withoutLoginManagerTheUpdateGoesOn() {
    QVERIFY(QDBusConnection(QStringLiteral("stand-in")).unregisterService(loginService));
    LogsNotifiter::instance()->clearLogs();
    const QString said = QStringLiteral("Sleep and shutdown cannot be held off during the update");
    const auto told = [&said] {
        return testsupport::logMessages(QStringLiteral("test")).filter(said).size();
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        SleepInhibitor::Hold hold = SleepInhibitor::hold(QStringLiteral("test"));
        QVERIFY(hold);
        QTRY_COMPARE(told(), 1); // once, however often
        QVERIFY(!SleepInhibitor::isHeld());
    }
}

QTEST_GUILESS_MAIN(TstCoreInhibit)
#include "tst_core_inhibit.moc"
