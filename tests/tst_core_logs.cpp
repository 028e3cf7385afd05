// The log store: order and texts of what goes in, in every form an entry is kept; local time of
// day across changes of the zone's offset; announcements; clearing; the bound on its length.

#include "common/hid_communication_protocol.h"
#include "store/logs_notifiter.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

#include <ctime>

namespace {

/// "0xAB,0xCD,..." written out independently of the code under test.
QString dumpOf(const QByteArray& data) {
    // Each byte becomes "0x" and two upper-case digits, joined by commas with no spaces. For
    // example, bytes 01 AB give "0x01,0xAB".
    QStringList parts;
    for (char byte : data) {
        parts.append(QString::asprintf("0x%02X", unsigned(quint8(byte))));
    }
    return parts.join(QLatin1Char(','));
}

QByteArray pattern(qsizetype size, int seed) {
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i) {
        // The values run from 1 to 251, so a trailing-zero trim cannot hide anything. With seed 5
        // the first bytes are 6, 43 and 80.
        bytes[i] = char((i * 37 + seed) % 251 + 1); // never zero
    }
    return bytes;
}

qint64 utc(int year, int month, int day, int hour, int minute, int msec = 0) {
    // The milliseconds are added to the minute, so msec 59999 gives hh:mm:59.999. Every call here
    // stays within the same day.
    return QDateTime(QDate(year, month, day), QTime(hour, minute).addMSecs(msec), QTimeZone::utc())
        .toMSecsSinceEpoch();
}

} // namespace

class TstCoreLogs : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void entriesKeepTheirOrderAndTexts();
    void entriesReadBackAsTheyWereAdded_data();
    void entriesReadBackAsTheyWereAdded();
    void batchesLargerThanASegmentKeepTheirPlace();
    void stampIsLocalTime();
    void timeOfDayFollowsTheZonesOffset_data();
    void timeOfDayFollowsTheZonesOffset();
    void announcementsAreSynchronous_data();
    void announcementsAreSynchronous();
    void clearStartsANewGeneration();
    void oldestEntriesGoFirst();
};

void TstCoreLogs::initTestCase() {
    // A zone away from UTC, so that a stamp in universal time cannot pass for local time, whose
    // offset changes twice a year at 2:07 local time: in the middle of a quarter of an hour.
    qputenv("TZ", "XST-05:30XDT-06:30,M3.5.0/2:07,M10.5.0/3:07");
#ifdef Q_OS_WIN
    // The C runtime reads TZ only on tzset, so the new zone takes effect only after this call.
    _tzset();
#else
    tzset();
#endif
    const int offset = QDateTime::currentDateTime().offsetFromUtc();
    QVERIFY2(offset == 5 * 3600 + 1800 || offset == 6 * 3600 + 1800,
             "the test zone did not take effect");
}

void TstCoreLogs::init() {
    // Each test starts from an empty store, because the store is a single shared instance.
    LogsNotifiter::instance()->clearLogs();
}

void TstCoreLogs::cleanup() {
    // The entry limit is put back to 0 after every test, so the limit that oldestEntriesGoFirst
    // sets does not affect tests that run later.
    LogsNotifiter::instance()->setEntryLimitForTests(0);
}

void TstCoreLogs::entriesKeepTheirOrderAndTexts() {
    auto* store = LogsNotifiter::instance();
    // Far more entries than fit in one millisecond, so many share a time stamp.
    constexpr int count = 2000;
    for (int i = 0; i < count; ++i)
        store->addLog(QStringLiteral("tag%1").arg(i % 3), QStringLiteral("message %1").arg(i));
    // An entry with an empty tag and an empty text must still be stored and read back empty.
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

void TstCoreLogs::entriesReadBackAsTheyWereAdded_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("offset"); // for image slices
    QTest::addColumn<QString>("expected");

    // These are 64 bytes: 0x01 then 63 zeros. The expected dump shows all of them, trailing zeros
    // included.
    const QByteArray ack = QByteArray(1, '\x01') + QByteArray(63, '\0');
    const QByteArray image = pattern(600, 5);
    const auto frame = [&](int code, int offset, int length) {
        // A chunk frame is the command code, the data length, then that slice of the image.
        return QByteArray(1, char(code)) + QByteArray(1, char(length)) + image.mid(offset, length);
    };

    QTest::addRow("a fixed text") << "text" << QByteArray("Waiting for device response...") << 0
                                  << "Waiting for device response...";
    QTest::addRow("a text of its own, not only Latin-1")
        << "text" << QStringLiteral("Found device: DORV \u00DC\u65E5 \U0001F50C").toUtf8() << 0
        << QStringLiteral("Found device: DORV \u00DC\u65E5 \U0001F50C");
    QTest::addRow("a fixed text's beginning is a text of its own")
        << "text" << QByteArray("Receive timeout!") << 0 << "Receive timeout!";
    QTest::addRow("a reply ending in zeros: every byte shown") << "dump" << ack << 0 << dumpOf(ack);
    QTest::addRow("zeros only") << "dump" << QByteArray(64, '\0') << 0
                                << dumpOf(QByteArray(64, '\0'));
    QTest::addRow("no bytes") << "dump" << QByteArray() << 0 << "";
    // Past 64 bytes, a dump shows the first three bytes and then the total count.
    QTest::addRow("past 64 bytes: three and the count")
        << "dump" << pattern(65, 9) << 0 << dumpOf(pattern(3, 9)) + ",... 65 bytes";
    QTest::addRow("past 64 bytes, zeros first")
        << "dump" << QByteArray(100, '\0') << 0 << "0x00,0x00,0x00,... 100 bytes";
    QTest::addRow("a report dropped before a command")
        << "dropped" << ack << 0 << "Dropped a report that came before the command: " + dumpOf(ack);
    QTest::addRow("a chunk's frame from the image")
        << "image" << image << 62 << dumpOf(frame(0xC1, 62, 62));
    // The frame has 200 data bytes plus the code and length bytes, 202 in all, so it is shortened
    // the same way.
    QTest::addRow("a chunk longer than a dump shows")
        << "image" << image << 300 << dumpOf(frame(0xC1, 300, 200).left(3)) + ",... 202 bytes";
}

void TstCoreLogs::entriesReadBackAsTheyWereAdded() {
    QFETCH(QString, form);
    QFETCH(QByteArray, bytes);
    QFETCH(int, offset);
    QFETCH(QString, expected);

    // made as a write's worker makes them, then taken into the store
    LogSegment batch;
    const QString tag = QStringLiteral("0x2B73:0x005C:0xFFC0:0x0001[send]");
    const quint16 tagIndex = batch.tagIndex(tag);
    // 15:30:00.250 UTC plus 5:30 is 21:00:00.250 local. Lines show whole seconds, so "21:00:00".
    const qint64 stamp = utc(2024, 1, 6, 15, 30, 250); // 21:00:00.250 standard time
    if (form == QLatin1String("text")) {
        batch.addMessage(stamp, tagIndex, QString::fromUtf8(bytes));
    } else if (form == QLatin1String("dump")) {
        batch.addDump(stamp, tagIndex, bytes.constData(), bytes.size());
    } else if (form == QLatin1String("dropped")) {
        batch.addDump(stamp, tagIndex, bytes.constData(), bytes.size(), LogText::DroppedReport);
    } else {
        // The lengths match the data rows: 200 bytes for the slice at 300, and 62 for the slice at
        // 62.
        const qsizetype length = offset == 300 ? 200 : 62;
        batch.addImageDump(stamp, tagIndex, 0xC1, bytes, offset, length);
    }
    auto* store = LogsNotifiter::instance();
    // This entry comes first, so the batch's entry has to land at index 1, not 0.
    store->addLog(QStringLiteral("Devices"), QStringLiteral("before"));
    store->addBatch(batch);
    if (form == QLatin1String("text")) {
        // the same text through addLog reads the same
        store->addLog(tag, QString::fromUtf8(bytes));
        // Entry 2 is the addLog copy that follows the batch.
        QCOMPARE(store->at(2).log, expected);
    }

    const LogsModel entry = store->at(1);
    QCOMPARE(entry.log, expected);
    QCOMPARE(entry.tap, tag);
    QCOMPARE(entry.stamp, stamp);
    const QString line = logLineText(entry);
    QCOMPARE(line, QStringLiteral("[21:00:00] [") + tag + QStringLiteral("] ") + expected);
    // the writer's lines (standard error, files) are the console's, in UTF-8
    QByteArray written;
    // This writes the batch's entry 0 as one UTF-8 line ending in '\n'.
    batch.appendLine(0, written);
    QCOMPARE(QString::fromUtf8(written), line + QLatin1Char('\n'));
    // a frame through the protocol's own dump reads the same
    if (form != QLatin1String("text") && form != QLatin1String("dropped")) {
        // The frame is rebuilt from the same slice, so the protocol's own hex dump can be checked
        // against the store's text.
        const QByteArray shown = form == QLatin1String("image")
                                     ? QByteArray(1, '\xC1') + char(offset == 300 ? 200 : 62) +
                                           bytes.mid(offset, offset == 300 ? 200 : 62)
                                     : bytes;
        QCOMPARE(HidCommunicationProtocol::_uint8ListToHex(shown), expected);
    }
}

void TstCoreLogs::batchesLargerThanASegmentKeepTheirPlace() {
    auto* store = LogsNotifiter::instance();
    // Each batch is 100 entries over one segment, so taking it in must span a segment boundary.
    const qsizetype big = LogsNotifiter::segmentCapacity + 100;
    LogSegment first;
    const quint16 a = first.tagIndex(QStringLiteral("a"));
    for (qsizetype i = 0; i < big; ++i) {
        first.addMessage(i, a, QString::number(i));
    }
    store->addLog(QStringLiteral("single"), QStringLiteral("one"));
    store->addBatch(first);
    store->addLog(QStringLiteral("single"), QStringLiteral("two"));
    store->addBatch(first);

    // The layout is: 0 "one", then 1 to big for the first batch, then 1 + big "two", then the
    // second batch from 2 + big.
    QCOMPARE(store->size(), 2 * big + 2);
    QCOMPARE(store->at(0).log, QStringLiteral("one"));
    // The indices checked sit on both sides of the first segment boundary and at the batch's last
    // entry.
    for (const qsizetype i : {qsizetype(0), LogsNotifiter::segmentCapacity - 2,
                              LogsNotifiter::segmentCapacity - 1, big - 1}) {
        QCOMPARE(store->at(1 + i).log, QString::number(i));
        QCOMPARE(store->at(1 + i).tap, QStringLiteral("a"));
        QCOMPARE(store->at(2 + big + i).log, QString::number(i));
    }
    QCOMPARE(store->at(1 + big).log, QStringLiteral("two"));
    QCOMPARE(store->at(1 + big).tap, QStringLiteral("single"));
    QCOMPARE(store->logs().last().log, QString::number(big - 1));
}

void TstCoreLogs::stampIsLocalTime() {
    auto* store = LogsNotifiter::instance();
    const QDateTime before = QDateTime::currentDateTime();
    store->addLog(QStringLiteral("Devices"), QStringLiteral("Found device: DORV"));
    const QDateTime after = QDateTime::currentDateTime();

    const QDateTime stamp = store->logs().constLast().time();
    // The stamp must carry the same time spec and offset as the local clock, not UTC.
    QCOMPARE(stamp.timeSpec(), before.timeSpec());
    QCOMPARE(stamp.offsetFromUtc(), before.offsetFromUtc());
    // the stamp keeps milliseconds; the clocks read around it may fall in the same one
    QVERIFY(before.addMSecs(-1) <= stamp && stamp <= after);
    QVERIFY(logLineText(store->logs().constLast())
                .startsWith(QLatin1Char('[') + stamp.toString(QStringLiteral("HH:mm:ss")) +
                            QStringLiteral("] [Devices] ")));
}

void TstCoreLogs::timeOfDayFollowsTheZonesOffset_data() {
    QTest::addColumn<qint64>("stamp");
    QTest::addColumn<QString>("time");

    // the offset changes at 20:37 UTC on both days (2:07 standard and 3:07 summer time)
    const qint64 spring = utc(2024, 3, 30, 20, 37);
    const qint64 autumn = utc(2024, 10, 26, 20, 37);
    // 20:36:59 UTC plus 5:30 is 02:06:59, and one millisecond later the clock jumps to 03:07:00.
    QTest::addRow("a second before summer time") << spring - 1000 << "02:06:59";
    QTest::addRow("the last moment of standard time") << spring - 1 << "02:06:59";
    QTest::addRow("summer time's first moment") << spring << "03:07:00";
    QTest::addRow("within the same quarter of an hour") << spring + 5 * 60000 << "03:12:00";
    QTest::addRow("the last moment of summer time") << autumn - 1 << "03:06:59";
    QTest::addRow("back to standard time") << autumn << "02:07:00";
    // 18:30 UTC plus 5:30 rolls over to midnight of the next day.
    QTest::addRow("winter") << utc(2024, 1, 15, 18, 30) << "00:00:00";
    // 17:29:59.999 UTC plus 6:30 is 23:59:59.999. Seconds are cut off, not rounded, so it is not
    // shown as midnight.
    QTest::addRow("summer") << utc(2024, 7, 1, 17, 29, 59999) << "23:59:59";
    // The stamp is -500 ms. Local time is 05:29:59.500, which must be cut down to 05:29:59, not
    // rounded up to 05:30:00.
    QTest::addRow("before 1970") << utc(1969, 12, 31, 23, 59, 59500) << "05:29:59";
}

void TstCoreLogs::timeOfDayFollowsTheZonesOffset() {
    QFETCH(qint64, stamp);
    QFETCH(QString, time);

    QCOMPARE(QDateTime::fromMSecsSinceEpoch(stamp).toString(QStringLiteral("HH:mm:ss")), time);
    // The same stamp is formatted three ways: by Qt, by logLineText on an entry built from text,
    // stamp and tag, and by a segment's written line. All three must agree.
    QCOMPARE(logLineText({QStringLiteral("m"), stamp, QStringLiteral("t")}),
             QLatin1Char('[') + time + QStringLiteral("] [t] m"));
    LogSegment segment;
    // The fixed text ReceiveTimeout is written as "Receive timeout".
    segment.addText(stamp, segment.tagIndex(QStringLiteral("t")), LogText::ReceiveTimeout);
    QByteArray written;
    segment.appendLine(0, written);
    QCOMPARE(written,
             (QLatin1Char('[') + time + QStringLiteral("] [t] Receive timeout\n")).toUtf8());
}

void TstCoreLogs::announcementsAreSynchronous_data() {
    QTest::addColumn<int>("entriesBefore");
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("entriesAfter");

    // Every change, a batch of several entries included, must be announced exactly once.
    QTest::addRow("add to empty") << 0 << "add" << 1;
    QTest::addRow("add to non-empty") << 3 << "add" << 4;
    QTest::addRow("a batch of three, announced once") << 3 << "batch" << 6;
    QTest::addRow("clear non-empty") << 3 << "clear" << 0;
    // Clearing an empty store still announces, once.
    QTest::addRow("clear already empty") << 0 << "clear" << 0;
}

void TstCoreLogs::announcementsAreSynchronous() {
    QFETCH(int, entriesBefore);
    QFETCH(QString, change);
    QFETCH(int, entriesAfter);

    auto* store = LogsNotifiter::instance();
    for (int i = 0; i < entriesBefore; ++i)
        store->addLog(QStringLiteral("t"), QString::number(i));

    // What an observer sees at the moment of the announcement.
    QList<qsizetype> sizesSeen;
    // The store and the test share a thread, so this lambda runs inside the changing call. It
    // records the size an observer sees at that moment.
    const auto connection = connect(store, &LogsNotifiter::changed, this,
                                    [&] { sizesSeen.append(store->logs().size()); });
    if (change == QLatin1String("clear")) {
        store->clearLogs();
    } else if (change == QLatin1String("batch")) {
        LogSegment batch;
        for (int i = 0; i < 3; ++i)
            batch.addMessage(i, batch.tagIndex(QStringLiteral("t")), QStringLiteral("b"));
        store->addBatch(batch);
    } else {
        store->addLog(QStringLiteral("t"), QStringLiteral("new"));
    }
    disconnect(connection);

    // There is exactly one announcement, and the size seen is already the new one.
    QCOMPARE(sizesSeen, QList<qsizetype>{entriesAfter});
    QCOMPARE(store->logs().size(), entriesAfter);
}

void TstCoreLogs::clearStartsANewGeneration() {
    auto* store = LogsNotifiter::instance();
    const quint64 start = store->generation();

    store->addLog(QStringLiteral("t"), QStringLiteral("a"));
    store->addLog(QStringLiteral("t"), QStringLiteral("b"));
    // Adding entries never moves the generation.
    QCOMPARE(store->generation(), start);

    store->clearLogs();
    QCOMPARE(store->generation(), start + 1);
    // Each clear counts, even one on a store that is already empty.
    store->clearLogs();
    QCOMPARE(store->generation(), start + 2);

    store->addLog(QStringLiteral("t"), QStringLiteral("c"));
    QCOMPARE(store->logs().size(), 1);
    QCOMPARE(store->logs().constFirst().log, QStringLiteral("c"));
    QCOMPARE(store->generation(), start + 2);
}

void TstCoreLogs::oldestEntriesGoFirst() {
    auto* store = LogsNotifiter::instance();
    // The limit is two segments; five segments and ten entries more are added.
    const qsizetype limit = 2 * LogsNotifiter::segmentCapacity;
    store->setEntryLimitForTests(limit);
    const qsizetype total = 5 * LogsNotifiter::segmentCapacity + 10;
    for (qsizetype i = 0; i < total; ++i) {
        store->addLog(QStringLiteral("t"), QString::number(i));
    }

    // never more than the limit, never the newest, and what stays is in order to the end
    QVERIFY(store->size() <= limit);
    // The store keeps at most the limit and drops less than one segment below it. Together these
    // bound how much trimming may remove.
    QVERIFY(store->size() > limit - LogsNotifiter::segmentCapacity);
    QCOMPARE(store->droppedCount(), total - store->size());
    // Entry i holds the text i, so the first entry kept must be the number of entries dropped.
    QCOMPARE(store->at(0).log, QString::number(store->droppedCount()));
    QCOMPARE(store->logs().last().log, QString::number(total - 1));
    const LogsModel notice = store->droppedNotice();
    // The notice uses the tag "Log" and starts with the dropped count.
    QCOMPARE(notice.tap, QStringLiteral("Log"));
    QVERIFY2(notice.log.startsWith(QString::number(store->droppedCount()) +
                                   QStringLiteral(" older entries were dropped")),
             qPrintable(notice.log));
    // what is written out in one go says so first
    const LogSnapshot snapshot = store->snapshot();
    // The snapshot's segments together hold exactly the entries kept, with the notice flagged in
    // front.
    QVERIFY(snapshot.notice);
    qsizetype kept = 0;
    for (const auto& segment : snapshot.segments) {
        kept += segment->size();
    }
    QCOMPARE(kept, store->size());

    store->clearLogs();
    // Clearing also resets the dropped count, so the next snapshot has no notice.
    QCOMPARE(store->droppedCount(), 0);
    QVERIFY(!store->snapshot().notice);
}

QTEST_GUILESS_MAIN(TstCoreLogs)
#include "tst_core_logs.moc"
