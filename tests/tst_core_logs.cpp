#include "store/logs_notifiter.h"

#include <QSignalSpy>
#include <QTest>

#include <ctime>

class TstCoreLogs : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void entriesKeepTheirOrderAndTexts();
    void stampIsLocalTime();
    void announcementsAreSynchronous_data();
    void announcementsAreSynchronous();
    void clearStartsANewGeneration();
};

void TstCoreLogs::initTestCase() {
    // A zone away from UTC, so that a stamp in universal time cannot pass for local time.
    qputenv("TZ", "XST-05:30");
#ifdef Q_OS_WIN
    _tzset();
#else
    tzset();
#endif
    QVERIFY2(QDateTime::currentDateTime().offsetFromUtc() == 5 * 3600 + 1800,
             "the test zone did not take effect");
}

void TstCoreLogs::init() {
    LogsNotifiter::instance()->clearLogs();
}

void TstCoreLogs::entriesKeepTheirOrderAndTexts() {
    auto* store = LogsNotifiter::instance();
    // Far more entries than fit in one microsecond, so many share a time stamp.
    constexpr int count = 2000;
    for (int i = 0; i < count; ++i)
        store->addLog(QStringLiteral("tag%1").arg(i % 3), QStringLiteral("message %1").arg(i));
    store->addLog(QString(), QString());

    const LogsView logs = store->logs();
    QCOMPARE(logs.size(), count + 1);
    for (int i = 0; i < count; ++i) {
        QCOMPARE(logs.at(i).log, QStringLiteral("message %1").arg(i));
        QCOMPARE(logs.at(i).tap, QStringLiteral("tag%1").arg(i % 3));
        if (i > 0)
            QVERIFY(logs.at(i - 1).stamp <= logs.at(i).stamp);
    }
    QVERIFY(logs.last().log.isEmpty());
    QVERIFY(logs.last().tap.isEmpty());
}

void TstCoreLogs::stampIsLocalTime() {
    auto* store = LogsNotifiter::instance();
    const QDateTime before = QDateTime::currentDateTime();
    store->addLog(QStringLiteral("Devices"), QStringLiteral("Found device: DORV"));
    const QDateTime after = QDateTime::currentDateTime();

    const QDateTime stamp = store->logs().constLast().time();
    QCOMPARE(stamp.timeSpec(), before.timeSpec());
    QCOMPARE(stamp.offsetFromUtc(), before.offsetFromUtc());
    QVERIFY(before <= stamp && stamp <= after);
}

void TstCoreLogs::announcementsAreSynchronous_data() {
    QTest::addColumn<int>("entriesBefore");
    QTest::addColumn<bool>("clear");
    QTest::addColumn<int>("entriesAfter");

    QTest::addRow("add to empty") << 0 << false << 1;
    QTest::addRow("add to non-empty") << 3 << false << 4;
    QTest::addRow("clear non-empty") << 3 << true << 0;
    QTest::addRow("clear already empty") << 0 << true << 0;
}

void TstCoreLogs::announcementsAreSynchronous() {
    QFETCH(int, entriesBefore);
    QFETCH(bool, clear);
    QFETCH(int, entriesAfter);

    auto* store = LogsNotifiter::instance();
    for (int i = 0; i < entriesBefore; ++i)
        store->addLog(QStringLiteral("t"), QString::number(i));

    // What an observer sees at the moment of the announcement.
    QList<qsizetype> sizesSeen;
    const auto connection = connect(store, &LogsNotifiter::changed, this,
                                    [&] { sizesSeen.append(store->logs().size()); });
    if (clear)
        store->clearLogs();
    else
        store->addLog(QStringLiteral("t"), QStringLiteral("new"));
    disconnect(connection);

    QCOMPARE(sizesSeen, QList<qsizetype>{entriesAfter});
    QCOMPARE(store->logs().size(), entriesAfter);
}

void TstCoreLogs::clearStartsANewGeneration() {
    auto* store = LogsNotifiter::instance();
    const quint64 start = store->generation();

    store->addLog(QStringLiteral("t"), QStringLiteral("a"));
    store->addLog(QStringLiteral("t"), QStringLiteral("b"));
    QCOMPARE(store->generation(), start);

    store->clearLogs();
    QCOMPARE(store->generation(), start + 1);
    store->clearLogs();
    QCOMPARE(store->generation(), start + 2);

    store->addLog(QStringLiteral("t"), QStringLiteral("c"));
    QCOMPARE(store->logs().size(), 1);
    QCOMPARE(store->logs().constFirst().log, QStringLiteral("c"));
    QCOMPARE(store->generation(), start + 2);
}

QTEST_GUILESS_MAIN(TstCoreLogs)
#include "tst_core_logs.moc"
