// Claims on a device between processes: a second process of this test holds one while the test
// tries its own. The same executable started with --hold plays that process.

#include "common/device_claim.h"
#include "common/hid_io.h"
#include "store/logs_notifiter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds a HidEntry in which only the serial number and the path vary; the vendor and product ids
// are the same for every entry, so the table below tells claims apart by serial and path alone.
HidEntry entryOf(const QString& serial, const QString& path) {
    HidEntry entry;
    entry.serial_number = serial;
    entry.path = path.toLocal8Bit();
    entry.vendor_id = 0x2B73;
    entry.product_id = 0x005C;
    return entry;
}

// Any name other than "exclusive", including an empty or misspelt one, gives a shared claim.
DeviceClaim::Kind kindOf(const QString& name) {
    return name == QLatin1String("exclusive") ? DeviceClaim::Kind::exclusive
                                              : DeviceClaim::Kind::shared;
}

/// --hold KIND SERIAL PATH: takes the claim, says "held" or "refused", keeps it until its
/// standard input closes or it is killed.
int holdClaim(int argc, char** argv) {
    // The arguments are read by index: 0 is the program, 1 is --hold, 2 the kind, 3 the serial and
    // 4 the path; value() gives an empty string for any that are missing.
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto claim =
        DeviceClaim::take(entryOf(args.value(3), args.value(4)), kindOf(args.value(2)));
    // The answer is flushed at once because Holder::start blocks in waitForReadyRead until this
    // line reaches the pipe.
    std::puts(claim ? "held" : "refused");
    std::fflush(stdout);
    // The parent never writes to or closes this stdin, so the loop blocks and `claim` stays alive
    // until Holder::kill ends the process.
    while (std::getchar() != EOF) {
    }
    return 0;
}

/// Another process holding (or refused) a claim.
class Holder {
public:
    // Starts this same executable in --hold mode. It returns false only if the child did not start
    // or said nothing within 60 s; otherwise the child's first line is kept as the answer.
    bool start(const QString& kind, const QString& serial, const QString& path) {
        _process.setProgram(QCoreApplication::applicationFilePath());
        _process.setArguments({QStringLiteral("--hold"), kind, serial, path});
        _process.start();
        // it answers as soon as it has tried; the limit only guards against a hang
        if (!_process.waitForStarted(60000) || !_process.waitForReadyRead(60000)) {
            return false;
        }
        // The newline is trimmed, so answer() is exactly "held" or "refused".
        _answer = QString::fromLatin1(_process.readLine()).trimmed();
        return true;
    }
    QString answer() const { return _answer; }
    qint64 pid() const { return _process.processId(); }
    /// SIGKILL, as a crash or the OOM killer would end it, then waits until it has gone.
    void kill() {
        _process.kill();
        // Waiting here lets the child's process fully end before the caller retries the claim; the
        // test relies on the claim being free right after kill() returns.
        _process.waitForFinished(60000);
    }
    // A failed QVERIFY returns early from a test, so the destructor kills a child that is still
    // running; otherwise it would hold its claim into the next row.
    ~Holder() {
        if (_process.state() != QProcess::NotRunning) {
            kill();
        }
    }

private:
    QProcess _process;
    QString _answer;
};

// Formats the holder the way a refusal is expected to name it: the executable's file name and the
// pid, e.g. "tst_core_device_claim (process 4242)".
QString expectedHolder(qint64 pid) {
    return QStringLiteral("%1 (process %2)")
        .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName())
        .arg(pid);
}

} // namespace

class TestDeviceClaim : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test function and every data row. Replacing _dir deletes the previous
    // directory with its lock files. The child started by Holder inherits DORV_LOCK_DIR from this
    // environment, so both processes use the same directory.
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
        qputenv("DORV_LOCK_DIR", _dir->path().toLocal8Bit());
    }

    void claimsOfTwoProcesses_data() {
        QTest::addColumn<QString>("heldKind");
        QTest::addColumn<QString>("heldSerial");
        QTest::addColumn<QString>("heldPath");
        QTest::addColumn<QString>("wantedKind");
        QTest::addColumn<QString>("wantedSerial");
        QTest::addColumn<QString>("wantedPath");
        // taken is whether this process gets its claim. onlyShortHolders is whether the refusal
        // came only from shared holders.
        QTest::addColumn<bool>("taken");
        QTest::addColumn<bool>("onlyShortHolders");

        const QString a = QStringLiteral("/dev/hidraw-a");
        const QString b = QStringLiteral("/dev/hidraw-b");
        const QString sim1 = QStringLiteral("SIM1");
        const QString sim2 = QStringLiteral("SIM2");
        const QString ex = QStringLiteral("exclusive");
        const QString sh = QStringLiteral("shared");
        QTest::addRow("version query meets an update")
            << ex << sim1 << a << sh << sim1 << a << false << false;
        QTest::addRow("update meets an update")
            << ex << sim1 << a << ex << sim1 << a << false << false;
        // This is the only row where a refusal is put down to shared holders alone: an exclusive
        // request meets a shared one.
        QTest::addRow("update meets a version query")
            << sh << sim1 << a << ex << sim1 << a << false << true;
        QTest::addRow("two version queries") << sh << sim1 << a << sh << sim1 << a << true << false;
        // The same serial under another path is still refused, and so is the same path under
        // another serial, so a match on either one blocks.
        QTest::addRow("same serial under a new node, as after the jump")
            << ex << sim1 << a << ex << sim1 << b << false << false;
        QTest::addRow("a node taken over by another device")
            << ex << sim1 << a << ex << sim2 << a << false << false;
        // With empty serials only the paths differ, yet the claim is still refused.
        QTest::addRow("no serial numbers, two nodes")
            << ex << QString() << a << ex << QString() << b << false << false;
        // The request is granted only when both the serial and the path differ, or when both
        // claims are shared.
        QTest::addRow("another device") << ex << sim1 << a << ex << sim2 << b << true << false;
    }

    void claimsOfTwoProcesses() {
        QFETCH(QString, heldKind);
        QFETCH(QString, heldSerial);
        QFETCH(QString, heldPath);
        QFETCH(QString, wantedKind);
        QFETCH(QString, wantedSerial);
        QFETCH(QString, wantedPath);
        QFETCH(bool, taken);
        QFETCH(bool, onlyShortHolders);

        Holder holder;
        QVERIFY(holder.start(heldKind, heldSerial, heldPath));
        QCOMPARE(holder.answer(), QStringLiteral("held"));
        const HidEntry wanted = entryOf(wantedSerial, wantedPath);
        const bool heldForUpdate = heldKind == QLatin1String("exclusive");
        // For example, "update meets a version query" is refused but only by a short holder, so
        // blocked is false and refusal.holder must stay empty.
        const bool blocked = !taken && !onlyShortHolders;

        DeviceClaim::Refusal refusal;
        {
            const auto claim = DeviceClaim::take(wanted, kindOf(wantedKind), &refusal);
            QCOMPARE(bool(claim), taken);
        }
        QCOMPARE(refusal.onlyShortHolders, onlyShortHolders);
        QCOMPARE(refusal.holder, blocked ? expectedHolder(holder.pid()) : QString());
        if (blocked) {
            QCOMPARE(DeviceClaim::busyText(refusal.holder),
                     QStringLiteral("This DORV is being updated by %1.")
                         .arg(expectedHolder(holder.pid())));
        }
        // updatedElsewhere names the other process only when it holds an exclusive claim that
        // blocks this one; a blocking shared holder gives an empty string.
        QCOMPARE(DeviceClaim::updatedElsewhere(wanted),
                 heldForUpdate && blocked ? expectedHolder(holder.pid()) : QString());

        // the kernel lets a killed holder's claim go at once: no stale lock
        holder.kill();
        // The temporary claim returned here is released at the end of the statement, before
        // updatedElsewhere is asked.
        QVERIFY(DeviceClaim::take(wanted, DeviceClaim::Kind::exclusive) != nullptr);
        QCOMPARE(DeviceClaim::updatedElsewhere(wanted), QString());
    }

    void claimsInOneProcessShare() {
        const HidEntry device = entryOf(QStringLiteral("SIM1"), QStringLiteral("/dev/hidraw-a"));
        {
            // the registry's version query runs while this process updates the device
            const auto update = DeviceClaim::take(device, DeviceClaim::Kind::exclusive);
            QVERIFY(update);
            // Inside one process a second exclusive claim on the same device is granted while the
            // first is still alive.
            QVERIFY(DeviceClaim::take(device, DeviceClaim::Kind::exclusive));
            const auto query = DeviceClaim::take(device, DeviceClaim::Kind::shared);
            QVERIFY(query);
            Holder other;
            QVERIFY(other.start(QStringLiteral("shared"), QStringLiteral("SIM1"),
                                QStringLiteral("/dev/hidraw-a")));
            // While this process holds any claim on the device, another process is refused even a
            // shared one.
            QCOMPARE(other.answer(), QStringLiteral("refused"));
        }
        {
            // an update waits for this process's own short command to end
            const auto query = DeviceClaim::take(device, DeviceClaim::Kind::shared);
            DeviceClaim::Refusal refusal;
            // Order matters here: a shared claim taken first makes this process's own exclusive
            // request fail with onlyShortHolders. In the block above, an exclusive claim taken
            // first admitted a later shared one.
            QVERIFY(!DeviceClaim::take(device, DeviceClaim::Kind::exclusive, &refusal));
            QVERIFY(refusal.onlyShortHolders);
        }
        // Both scopes have ended and every claim of this process is gone, so another process now
        // gets an exclusive claim.
        Holder after;
        QVERIFY(after.start(QStringLiteral("exclusive"), QStringLiteral("SIM1"),
                            QStringLiteral("/dev/hidraw-a")));
        QCOMPARE(after.answer(), QStringLiteral("held"));
    }

    void claimAddsTheNodeAfterTheJump() {
        const auto claim =
            DeviceClaim::take(entryOf(QStringLiteral("SIM1"), QStringLiteral("/dev/hidraw-a")),
                              DeviceClaim::Kind::exclusive);
        QVERIFY(claim);
        // addNode extends the held claim to a second path, so requests for that path are refused
        // whatever serial they carry.
        QVERIFY(claim->addNode("/dev/hidraw-b"));
        Holder other;
        // another device that later shows up under the bootloader's node is not written to
        QVERIFY(other.start(QStringLiteral("shared"), QStringLiteral("SIM9"),
                            QStringLiteral("/dev/hidraw-b")));
        QCOMPARE(other.answer(), QStringLiteral("refused"));
    }

    void lockFileThatIsNoPlainFileCountsAsHeld_data() {
        QTest::addColumn<QString>("kind");
        QTest::addRow("symbolic link") << QStringLiteral("symlink");
        QTest::addRow("second hard link") << QStringLiteral("hardlink");
        QTest::addRow("directory") << QStringLiteral("directory");
    }

    void lockFileThatIsNoPlainFileCountsAsHeld() {
        QFETCH(QString, kind);
        // The entry has an empty path. The lock file name is built the way the claim builds it,
        // "dorv-" plus identityOf(device) plus ".lock", inside the lock directory.
        const HidEntry device = entryOf(QStringLiteral("SIM1"), QString());
        const QString lockFile =
            QDir(_dir->path())
                .filePath(QStringLiteral("dorv-%1.lock").arg(DeviceClaim::identityOf(device)));
        // The test checks this file after the failed take, to prove that the claim wrote nothing
        // through the link.
        const QString target = _dir->filePath(QStringLiteral("precious"));
        {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("keep me");
        }
        const QByteArray from = QFile::encodeName(target);
        const QByteArray to = QFile::encodeName(lockFile);
        if (kind == QLatin1String("symlink")) {
            QCOMPARE(::symlink(from.constData(), to.constData()), 0);
        } else if (kind == QLatin1String("hardlink")) {
            QCOMPARE(::link(from.constData(), to.constData()), 0);
        } else {
            QVERIFY(QDir().mkdir(lockFile));
        }

        DeviceClaim::Refusal refusal;
        // A symbolic link, a second hard link or a directory at the lock path counts as a claim
        // held by a named holder, not as a lock file to open.
        QVERIFY(!DeviceClaim::take(device, DeviceClaim::Kind::exclusive, &refusal));
        QVERIFY(!refusal.holder.isEmpty());
        QVERIFY(!refusal.onlyShortHolders);
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep me"));
    }

    void unusableLockDirectoryIsLoggedOnce() {
        // The variable points to a subdirectory that does not exist, so no lock file can be
        // created.
        qputenv("DORV_LOCK_DIR", _dir->filePath(QStringLiteral("missing")).toLocal8Bit());
        // The log is cleared so that only messages from the two takes below are counted.
        LogsNotifiter::instance()->clearLogs();
        const HidEntry device = entryOf(QStringLiteral("SIM1"), QStringLiteral("/dev/hidraw-a"));
        // not fatal: the update goes on without a lock
        QVERIFY(DeviceClaim::take(device, DeviceClaim::Kind::exclusive));
        QVERIFY(DeviceClaim::take(device, DeviceClaim::Kind::shared));
        int mentions = 0;
        for (qsizetype i = 0; i < LogsNotifiter::instance()->size(); ++i) {
            // contains() adds 0 or 1 per entry. Two takes must produce exactly one mention of the
            // directory.
            mentions += LogsNotifiter::instance()->at(i).log.contains(QStringLiteral("missing"));
        }
        QCOMPARE(mentions, 1);
    }

private:
    std::unique_ptr<QTemporaryDir> _dir;
};

int main(int argc, char** argv) {
    // The --hold check comes before QTest sees the arguments, so a child started by Holder never
    // runs the tests itself.
    if (argc >= 2 && qstrcmp(argv[1], "--hold") == 0) {
        return holdClaim(argc, argv);
    }
    QCoreApplication app(argc, argv);
    TestDeviceClaim test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_core_device_claim.moc"
