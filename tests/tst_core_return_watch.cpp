// The watch that tells devices sent away which holder each came back as, when several wait at
// once: every returned device goes to one waiter only, serial numbers pair them whatever the
// order of return, and a holder a waiter declines stays free for the others. Registry cycles are
// run by hand.

#include "store/device_return_watch.h"
#include "support/devices.h"

#include <QTest>

using namespace testsupport;

namespace {

/// A device that was sent away: a record as the registry had it, with a serial number or none.
DeviceModel source(const char* path, const QString& serial) {
    auto entry = std::make_shared<HidEntry>();
    entry->path = path;
    entry->vendor_id = 0x2B73;
    entry->product_id = 0x005C;
    entry->usage_page = 0xFFC0;
    entry->product_string = QStringLiteral("DORV");
    entry->serial_number = serial;
    return DeviceModel(entry);
}

/// Attaches a DORV in its bootloader at `path`.
void attachBootloader(const std::string& path, const std::wstring& serial) {
    hidsim::DeviceConfig config = dorv(path, true);
    config.bootloaderPath = path;
    config.serialNumber = serial;
    hidsim::attach(config);
}

/// One registry cycle, then the turn of the event loop on which the watch answers.
void pollAndAnswer() {
    QCoro::waitFor(DevicesNotifier::instance()->getHidDevices());
    QCoreApplication::processEvents();
}

struct Answers {
    QStringList got; ///< "waiter:path:serial|count"

    DeviceReturnWatch::Handler waiter(const QString& name, bool takes = true) {
        return [this, name, takes](const DeviceHolder& back, bool bySerial) {
            got.append(name + QLatin1Char(':') + back->deviceModel.id + QLatin1Char(':') +
                       (bySerial ? QStringLiteral("serial") : QStringLiteral("count")));
            return takes;
        };
    }
};

} // namespace

class TstCoreReturnWatch : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        DevicesNotifier::setAutomaticPolling(false);
        setTimingSettings(fastTiming());
    }

    void init() {
        hidsim::reset();
        DevicesNotifier::instance()->clearDevices();
    }

    void eachReturnedDeviceGoesToOneWaiter() {
        Answers answers;
        DeviceReturnWatch* watch = DeviceReturnWatch::instance();
        watch->expect(source("/dev/a", {}), {}, true, answers.waiter(QStringLiteral("a")));
        watch->expect(source("/dev/b", {}), {}, true, answers.waiter(QStringLiteral("b")));

        attachBootloader("/dev/x", {});
        pollAndAnswer();
        QCOMPARE(answers.got, QStringList{"a:/dev/x:count"});
        pollAndAnswer(); // still listed, but already handed out
        QCOMPARE(answers.got, QStringList{"a:/dev/x:count"});
        QCOMPARE(watch->waiting(), 1);

        attachBootloader("/dev/y", {});
        pollAndAnswer();
        QCOMPARE(answers.got, (QStringList{"a:/dev/x:count", "b:/dev/y:count"}));
        QCOMPARE(watch->waiting(), 0);
    }

    void serialNumbersPairThemWhateverTheOrder() {
        Answers answers;
        DeviceReturnWatch* watch = DeviceReturnWatch::instance();
        watch->expect(source("/dev/a", QStringLiteral("S1")), {}, true,
                      answers.waiter(QStringLiteral("a")));
        watch->expect(source("/dev/b", QStringLiteral("S2")), {}, true,
                      answers.waiter(QStringLiteral("b")));

        attachBootloader("/dev/x", L"S2"); // b's device is back first
        pollAndAnswer();
        attachBootloader("/dev/y", L"S1");
        pollAndAnswer();
        QCOMPARE(answers.got, (QStringList{"b:/dev/x:serial", "a:/dev/y:serial"}));
    }

    void aDeclinedDeviceStaysFree() {
        Answers answers;
        DeviceReturnWatch* watch = DeviceReturnWatch::instance();
        // the first waiter has given up meanwhile (its own time ran out, say)
        watch->expect(source("/dev/a", {}), {}, true, answers.waiter(QStringLiteral("a"), false));
        watch->expect(source("/dev/b", {}), {}, true, answers.waiter(QStringLiteral("b")));

        attachBootloader("/dev/x", {});
        pollAndAnswer();
        QCoreApplication::processEvents(); // the check that follows a declined device
        QCOMPARE(answers.got, (QStringList{"a:/dev/x:count", "b:/dev/x:count"}));
        QCOMPARE(watch->waiting(), 0);
    }

    void devicesListedBeforeAreNotTaken() {
        attachBootloader("/dev/old", {});
        pollAndAnswer();
        Answers answers;
        DeviceReturnWatch* watch = DeviceReturnWatch::instance();
        const quint64 wait = watch->expect(source("/dev/a", {}), listedDeviceModels(), true,
                                           answers.waiter(QStringLiteral("a")));
        pollAndAnswer();
        QVERIFY(answers.got.isEmpty());
        watch->forget(wait);
        QCOMPARE(watch->waiting(), 0);
    }
};

QTEST_GUILESS_MAIN(TstCoreReturnWatch)
#include "tst_core_return_watch.moc"
