// The device registry against the simulated DORV: enumeration and the hid_exit rule, the filter,
// found and lost devices with their log entries and announcements, the list operations, the
// holders' version steps, and the automatic poll. Cycles are driven by hand (the automatic poll
// is switched off) except where the poll itself is tested.

#include "common/hid_communication_protocol.h"
#include "support/devices.h"

#include <QSignalSpy>
#include <QTest>

using namespace testsupport;

namespace {

// Identity of one simulated device; attachDevice lays these fields over the defaults from dorv(),
// and name becomes the product string, so it is also the name the registry lists.
struct SimDevice {
    const char* name;
    uint16_t vendorId;
    uint16_t productId;
    uint16_t usagePage;
    const char* path;
};

// a table of attached devices, in attach (and so enumeration) order
const SimDevice dorv5C{"DORV", 0x2B73, 0x005C, 0xFFC0, "/dev/hidraw-r0"};
// Differs from dorv5C only in vendor id, so the default vendor list drops it and only the "another
// vendor" row lists it.
const SimDevice otherVendor{"Other vendor", 0x1234, 0x005C, 0xFFC0, "/dev/hidraw-r2"};
// Its product id 0x005D is in the default product list but its usage page is not, so only the
// "another usage page" row and the unfiltered row list it.
const SimDevice otherPage{"Other page", 0x2B73, 0x005D, 0x0001, "/dev/hidraw-r4"};
// Passes the default filter like dorv5C, so the "defaults" row expects both, in attach order.
const SimDevice dorv5F{"DORV 5F", 0x2B73, 0x005F, 0xFFC0, "/dev/hidraw-r6"};
// Product id 0x0060 lies outside the default product list {0x5C..0x5F}, so only the unfiltered row
// lists it.
const SimDevice otherProduct{"Other product", 0x2B73, 0x0060, 0xFFC0, "/dev/hidraw-r8"};

// Starts from dorv() for the device's path and overwrites product string, vendor id, product id
// and usage page. It returns the simulator's id, which detach, mode, setFault and writtenReports
// take. The name goes through Latin-1 into a wide string, so names must stay within Latin-1.
int attachDevice(const SimDevice& device, bool inBootloader = false) {
    hidsim::DeviceConfig config = dorv(device.path, inBootloader);
    config.applicationProduct = QString::fromLatin1(device.name).toStdWString();
    config.vendorId = device.vendorId;
    config.productId = device.productId;
    config.usagePage = device.usagePage;
    return hidsim::attach(config);
}

// Keeps the registry's order, so comparing against a QStringList checks which devices are listed
// and in what order.
QStringList names(const QList<DeviceHolder>& holders) {
    QStringList result;
    for (const DeviceHolder& holder : holders) {
        result.append(holder->deviceModel.name);
    }
    return result;
}

// Builds expected log messages: prefix "Found device: " with {"DORV", "DORV 5F"} gives {"Found
// device: DORV", "Found device: DORV 5F"}.
QStringList prefixed(const QString& prefix, const QStringList& texts) {
    QStringList result;
    for (const QString& text : texts) {
        result.append(prefix + text);
    }
    return result;
}

// The registry is a process-wide singleton, so its list outlives each test; cleanup() empties it
// before the next one.
DevicesNotifier* registry() {
    return DevicesNotifier::instance();
}

// Blocks on the coroutine until one enumeration cycle has finished. With automatic polling
// switched off, this is the only way a cycle runs.
void runCycle() {
    QCoro::waitFor(registry()->getHidDevices());
}

} // namespace

// Every test shares the registry, config, log and simulator singletons. init() resets them, and
// cleanup() waits for holders and handles to finish, so no test sees another's devices.
class TestCoreRegistry : public QObject {
    Q_OBJECT

    /// Every holder the registry listed during the test, lost ones too: a holder that left the
    /// list may still be opening its device, and must be done before the next test attaches
    /// another device under the same path.
    QList<std::weak_ptr<DevicesModelNotifiter>> _seen;
    // Connection that feeds _seen. cleanup() disconnects it before clearDevices(), so the handler
    // does not run while the list is being emptied.
    QMetaObject::Connection _watch;

private slots:
    // Polling is turned off before anything else so that no timer-driven cycle runs between the
    // hand-driven ones. Every test needs waitForBuiltInImage() to succeed first.
    void initTestCase() {
        DevicesNotifier::setAutomaticPolling(false);
        setTimingSettings(fastTiming());
        QVERIFY(waitForBuiltInImage());
    }

    // Detaches all simulated devices, resets the protocol config and clears the log, so
    // logMessages() only sees entries from this test.
    void init() {
        hidsim::reset();
        resetProtocolConfig(1000);
        LogsNotifiter::instance()->clearLogs();
        _seen.clear();
        // On each change, appends every holder listed at that moment. Duplicates are harmless
        // because cleanup only locks and waits on each weak pointer.
        _watch = connect(registry(), &DevicesNotifier::changed, this, [this] {
            for (const DeviceHolder& holder : registry()->devices()) {
                _seen.append(holder);
            }
        });
    }

    // Polling is switched off again because the poll test turns it on. The order matters: stop
    // recording, empty the list, wait for each surviving holder, then wait until the simulator
    // reports no open handle.
    void cleanup() {
        DevicesNotifier::setAutomaticPolling(false);
        disconnect(_watch);
        registry()->clearDevices();
        for (const std::weak_ptr<DevicesModelNotifiter>& seen : std::as_const(_seen)) {
            // Holders already destroyed are skipped. A holder still alive may still be busy with
            // its device, so it is waited on before the path can be reused.
            if (const DeviceHolder holder = seen.lock()) {
                waitIdle(holder);
            }
        }
        // every handle is closed once its holder is gone
        QTRY_COMPARE(hidsim::openHandles(), 0);
    }

    // Must stay the first test: nothing may have been opened before it in this process.
    void hidapiIsReleasedOnlyWhileNothingWasEverOpened() {
        // The "ever opened" flag is process-wide, so this only holds while no earlier test has
        // opened an entry.
        QVERIFY(!hidAnyEntryEverOpened());
        attachDevice(dorv5C);
        // Before any open, each enumeration ends with a hid_exit call, which gives two calls after
        // two enumerations.
        QVERIFY(enumerateEntry(dorv5C.path));
        QVERIFY(enumerateEntry(dorv5C.path));
        QCOMPARE(hidsim::hidExitCalls(), 2);

        DeviceHolder holder = makeHolder(dorv5C.path); // enumerates once more, then opens
        waitIdle(holder);
        // The enumeration inside makeHolder adds the third call. After the open, later
        // enumerations add none.
        QCOMPARE(hidsim::hidExitCalls(), 3);
        QVERIFY(hidAnyEntryEverOpened());
        QVERIFY(enumerateEntry(dorv5C.path));
        QCOMPARE(hidsim::hidExitCalls(), 3);

        // and still none after the entry was closed again: "ever opened" is for good
        holder.reset();
        // Waits until dropping the last holder has closed the handle, so the next check runs with
        // nothing open.
        QTRY_COMPARE(hidsim::openHandles(), 0);
        QVERIFY(enumerateEntry(dorv5C.path));
        QCOMPARE(hidsim::hidExitCalls(), 3);
    }

    // Non-ASCII wide strings and a non-default usage check that every field survives the
    // conversion from the simulator's record into HidEntry.
    void enumerationCopiesEveryField() {
        hidsim::DeviceConfig config = dorv("/dev/hidraw-fields");
        config.serialNumber = L"S\u00E9R-1";
        config.manufacturer = L"M\u00E4ker";
        config.applicationProduct = L"DORV \u00DC";
        config.usage = 0x0002;
        hidsim::attach(config);

        const std::shared_ptr<HidEntry> entry = enumerateEntry("/dev/hidraw-fields");
        QVERIFY(entry);
        QCOMPARE(entry->path, QByteArray("/dev/hidraw-fields"));
        QCOMPARE(entry->vendor_id, quint16(0x2B73));
        QCOMPARE(entry->product_id, quint16(0x005C));
        QCOMPARE(entry->usage_page, quint16(0xFFC0));
        QCOMPARE(entry->usage, quint16(0x0002));
        QCOMPARE(entry->serial_number, QStringLiteral("S\u00E9R-1"));
        QCOMPARE(entry->manufacturer_string, QStringLiteral("M\u00E4ker"));
        QCOMPARE(entry->product_string, QStringLiteral("DORV \u00DC"));

        // DeviceModel takes its id from the path and its name from the product string. It shares
        // the entry pointer rather than a copy, and starts with an empty version and zero
        // progress.
        const DeviceModel model(entry);
        QCOMPARE(model.id, QStringLiteral("/dev/hidraw-fields"));
        QCOMPARE(model.name, QStringLiteral("DORV \u00DC"));
        QCOMPARE(model.usage, qint64(2));
        QCOMPARE(model.version, QString());
        QCOMPARE(model.progress, 0.0);
        QVERIFY(!model.isEl);
        QCOMPARE(model.device, entry);
    }

    // The first row needs a surrogate pair in QString, so a conversion that handled only 16-bit
    // units would corrupt it.
    void wideStringsKeepWholeCharacters_data() {
        QTest::addColumn<QString>("product");
        QTest::addColumn<bool>("isEl");

        QTest::addRow("beyond 16 bits") << QString::fromUcs4(U"DORV \U0001F680 2") << false;
        // cut to 16 bits, these would read "Bootloader"
        QTest::addRow("no bootloader in disguise")
            << QString::fromUcs4(U"\U00010042\U0001006F\U0001006F\U00010074\U0001006C"
                                 U"\U0001006F\U00010061\U00010064\U00010065\U00010072")
            << false;
        // A supplementary character before the word must not stop bootloader detection in the
        // converted name.
        QTest::addRow("a real bootloader")
            << QString::fromUcs4(U"DORV \U0001F680 Bootloader") << true;
    }

    // The same text goes into both the product string and the serial number, so both wide-string
    // conversions are checked to round-trip exactly.
    void wideStringsKeepWholeCharacters() {
        QFETCH(QString, product);
        QFETCH(bool, isEl);

        hidsim::DeviceConfig config = dorv("/dev/hidraw-wide");
        config.applicationProduct = product.toStdWString();
        config.serialNumber = product.toStdWString();
        hidsim::attach(config);

        const std::shared_ptr<HidEntry> entry = enumerateEntry("/dev/hidraw-wide");
        QVERIFY(entry);
        QCOMPARE(entry->product_string, product);
        QCOMPARE(entry->serial_number, product);
        const DeviceModel model(entry);
        QCOMPARE(model.name, product);
        QCOMPARE(model.isEl, isEl);
    }

    // Bootloader detection ignores case, and an empty product string counts as not a bootloader.
    void recordsAndTheirEquality_data() {
        QTest::addColumn<QString>("product");
        QTest::addColumn<bool>("isEl");

        QTest::addRow("bootloader in any case") << "DORV BootLoader" << true;
        QTest::addRow("upper case") << "BOOTLOADER" << true;
        QTest::addRow("application") << "DORV" << false;
        QTest::addRow("no product string") << "" << false;
    }

    // Builds a HidEntry by hand, without the simulator, to check DeviceModel construction and
    // operator== directly.
    void recordsAndTheirEquality() {
        QFETCH(QString, product);
        QFETCH(bool, isEl);

        auto entry = std::make_shared<HidEntry>();
        entry->path = "/dev/hidraw9";
        entry->vendor_id = 0x2B73;
        entry->product_id = 0x005C;
        entry->usage_page = 0xFFC0;
        entry->product_string = product;
        const DeviceModel model(entry);
        QCOMPARE(model.isEl, isEl);

        // equal by vid, pid and path only
        auto otherPageEntry = std::make_shared<HidEntry>(*entry);
        // Usage page and product string both differ from the original, yet the two models still
        // compare equal.
        otherPageEntry->usage_page = 0x0001;
        otherPageEntry->product_string = QStringLiteral("something else");
        QVERIFY(model == DeviceModel(otherPageEntry));
        auto otherPathEntry = std::make_shared<HidEntry>(*entry);
        otherPathEntry->path = "/dev/hidraw10";
        QVERIFY(!(model == DeviceModel(otherPathEntry)));
        auto otherProductEntry = std::make_shared<HidEntry>(*entry);
        otherProductEntry->product_id = 0x005D;
        QVERIFY(!(model == DeviceModel(otherProductEntry)));

        // A default-constructed model has zero numeric fields, empty strings and no entry.
        const DeviceModel empty;
        QCOMPARE(empty.vid + empty.pid + empty.usagePage + empty.usage, qint64(0));
        QVERIFY(empty.name.isEmpty() && empty.version.isEmpty() && empty.id.isEmpty());
        QVERIFY(!empty.isEl && !empty.device);
    }

    // --- the filter -------------------------------------------------------------------------

    void filterDecidesWhatIsListed_data() {
        // Each row gives the filter switch, the accepted vendors, products and usage pages, and
        // the names expected in the list.
        QTest::addColumn<bool>("filter");
        QTest::addColumn<QList<qint64>>("vendors");
        QTest::addColumn<QList<qint64>>("products");
        QTest::addColumn<QList<qint64>>("pages");
        QTest::addColumn<QStringList>("listed");

        // Traced through the five attached devices: dorv5C passes; otherVendor fails on vendor;
        // otherPage fails on page; dorv5F passes; otherProduct fails on product 0x60. That leaves
        // {"DORV", "DORV 5F"}.
        const QList<qint64> vendors{0x2B73};
        const QList<qint64> products{0x5C, 0x5D, 0x5E, 0x5F};
        const QList<qint64> pages{0xFFC0};
        QTest::addRow("defaults") << true << vendors << products << pages
                                  << QStringList{"DORV", "DORV 5F"};
        // With the filter off the lists are ignored, so all five devices are listed in attach
        // order.
        QTest::addRow("filter off: every entry")
            << false << vendors << products << pages
            << QStringList{"DORV", "Other vendor", "Other page", "DORV 5F", "Other product"};
        QTest::addRow("another vendor")
            << true << QList<qint64>{0x1234} << products << pages << QStringList{"Other vendor"};
        QTest::addRow("another usage page")
            << true << vendors << products << QList<qint64>{0x0001} << QStringList{"Other page"};
        // An empty product list accepts nothing. With nothing found, the row also expects no
        // changed signal.
        QTest::addRow("no product accepted")
            << true << vendors << QList<qint64>{} << pages << QStringList{};
    }

    void filterDecidesWhatIsListed() {
        QFETCH(bool, filter);
        QFETCH(QList<qint64>, vendors);
        QFETCH(QList<qint64>, products);
        QFETCH(QList<qint64>, pages);
        QFETCH(QStringList, listed);

        // Attaching in table order makes enumeration order match the order of the expected names.
        for (const SimDevice& device : {dorv5C, otherVendor, otherPage, dorv5F, otherProduct}) {
            attachDevice(device);
        }
        ConfigNotifier* config = ConfigNotifier::instance();
        // The config is written before the cycle and is read while the cycle runs.
        config->isFilter = filter;
        config->vendorId = vendors;
        config->productId = products;
        config->usagePages = pages;
        QSignalSpy changes(registry(), &DevicesNotifier::changed);

        runCycle();

        QCOMPARE(names(registry()->devices()), listed);
        // Each listed device gives exactly one "Found device" log entry, in list order.
        QCOMPARE(logMessages(QStringLiteral("Devices")),
                 prefixed(QStringLiteral("Found device: "), listed));
        // One cycle announces its finds at most once, and stays silent when nothing was found.
        QCOMPARE(changes.count(), listed.isEmpty() ? 0 : 1);
    }

    // A holder listed under one filter is lost when a later cycle runs under a stricter one,
    // without any device being detached.
    void filterIsReadAfreshEachCycle() {
        for (const SimDevice& device : {dorv5C, otherVendor, otherPage, dorv5F, otherProduct}) {
            attachDevice(device);
        }
        ConfigNotifier::instance()->isFilter = false;
        runCycle();
        const QList<DeviceHolder> before = registry()->devices();
        QCOMPARE(before.size(), 5);
        // Clears the first cycle's five "Found" entries so only the second cycle's messages are
        // compared.
        LogsNotifiter::instance()->clearLogs();
        QSignalSpy changes(registry(), &DevicesNotifier::changed);

        ConfigNotifier::instance()->isFilter = true;
        runCycle();

        // The three devices the filter now drops are logged as lost, in the order they were
        // listed.
        QCOMPARE(logMessages(QStringLiteral("Devices")),
                 prefixed(QStringLiteral("Lost device: "),
                          {"Other vendor", "Other page", "Other product"}));
        QCOMPARE(changes.count(), 1);
        // the holders that still pass are the same objects
        QCOMPARE(registry()->devices(), (QList<DeviceHolder>{before.at(0), before.at(3)}));
    }

    // --- found and lost ---------------------------------------------------------------------

    void foundAndLostAcrossCycles() {
        QSignalSpy changes(registry(), &DevicesNotifier::changed);
        runCycle();
        QCOMPARE(changes.count(), 0); // nothing found, nothing lost: silence

        // The simulator id is kept so this device can be detached later.
        const int first = attachDevice(dorv5C);
        attachDevice(dorv5F);
        runCycle();
        QCOMPARE(names(registry()->devices()), (QStringList{"DORV", "DORV 5F"}));
        QCOMPARE(changes.count(), 1);

        // An unchanged cycle adds neither a signal nor a log entry; the two entries are still the
        // first cycle's "Found" lines.
        runCycle();
        QCOMPARE(changes.count(), 1);
        QCOMPARE(logMessages(QStringLiteral("Devices")).size(), 2);

        // one lost and one found in the same cycle: one announcement
        LogsNotifiter::instance()->clearLogs();
        hidsim::detach(first);
        const SimDevice third{"DORV 5E", 0x2B73, 0x005E, 0xFFC0, "/dev/hidraw-r10"};
        attachDevice(third);
        runCycle();
        QCOMPARE(names(registry()->devices()), (QStringList{"DORV 5F", "DORV 5E"}));
        // Within one cycle, the find is logged before the loss.
        QCOMPARE(logMessages(QStringLiteral("Devices")),
                 (QStringList{"Found device: DORV 5E", "Lost device: DORV"}));
        QCOMPARE(changes.count(), 2);

        // nothing listed at all (hidapi gives no list): every holder is lost
        hidsim::reset();
        runCycle();
        QVERIFY(registry()->devices().isEmpty());
        // mid(2) skips the found/lost pair from the previous step. The remaining holders are lost
        // in list order.
        QCOMPARE(logMessages(QStringLiteral("Devices")).mid(2),
                 (QStringList{"Lost device: DORV 5F", "Lost device: DORV 5E"}));
        QCOMPARE(changes.count(), 3);
    }

    void oneInterfaceWithTwoUsagePagesIsOneDevice() {
        // Both usage pages are accepted, so both entries on the shared path pass the filter.
        ConfigNotifier::instance()->usagePages = {0xFFC0, 0x0001};
        const int first = attachDevice(dorv5C);
        const int second = attachDevice({"DORV second page", 0x2B73, 0x005C, 0x0001, dorv5C.path});
        runCycle();

        // The two entries share a path and become one holder, built from the entry enumerated
        // first.
        QCOMPARE(registry()->devices().size(), 1);
        const DeviceHolder holder = registry()->devices().first();
        QCOMPARE(holder->deviceModel.usagePage, qint64(0xFFC0)); // made from the first entry
        QCOMPARE(logMessages(QStringLiteral("Devices")), QStringList{"Found device: DORV"});

        // either entry keeps the device listed
        QSignalSpy changes(registry(), &DevicesNotifier::changed);
        hidsim::detach(first);
        runCycle();
        QCOMPARE(registry()->devices(), QList<DeviceHolder>{holder});
        // The second entry still shows the path, so nothing is lost and nothing is announced.
        QCOMPARE(changes.count(), 0);
        hidsim::detach(second);
        runCycle();
        QVERIFY(registry()->devices().isEmpty());
        // Only when neither entry is present is the device lost, giving one announcement.
        QCOMPARE(changes.count(), 1);
    }

    void newIdentityOnAKnownPathIsANewDevice() {
        // The path stays enumerated throughout, so the old holder is never lost.
        const int first = attachDevice(dorv5C);
        runCycle();
        const DeviceHolder old = registry()->devices().first();

        hidsim::detach(first);
        attachDevice({"DORV 5D", 0x2B73, 0x005D, 0xFFC0, dorv5C.path});
        // The new entry differs by product id, so it is not equal to the old model and is appended
        // as a second holder.
        runCycle();

        // lost goes by path alone, so the old holder stays beside the new one
        QCOMPARE(names(registry()->devices()), (QStringList{"DORV", "DORV 5D"}));
        QCOMPARE(registry()->devices().first(), old);
        QCOMPARE(logMessages(QStringLiteral("Devices")),
                 (QStringList{"Found device: DORV", "Found device: DORV 5D"}));
    }

    void versionQueryStartsBeforeTheDeviceIsAnnounced() {
        attachDevice(dorv5C);
        runCycle();

        // logLines() gives whole "tag|message" lines, so the version query's two lines can be
        // ordered against the "Devices" entry.
        const QStringList lines = logLines();
        QVERIFY(lines.size() >= 3);
        QCOMPARE(lines.mid(0, 3),
                 (QStringList{dorvTap() + "|Get Device Version",
                              dorvTap() + "|Send command: CmdType.hidCmdGetFirmwaerVersion",
                              "Devices|Found device: DORV"}));
        const DeviceHolder holder = registry()->devices().first();
        waitIdle(holder);
        // After waitIdle the version the simulated device replied with has been stored in the
        // model.
        QCOMPARE(holder->deviceModel.version, QStringLiteral("1.00:B0000001"));
    }

    void clearedDevicesAreFoundAgain() {
        const int first = attachDevice(dorv5C);
        const int second = attachDevice(dorv5F);
        runCycle();
        const QList<DeviceHolder> before = registry()->devices();
        for (const DeviceHolder& holder : before) {
            // Lets each version query finish before the list is cleared, so the count of written
            // reports is settled.
            waitIdle(holder);
        }
        QSignalSpy changes(registry(), &DevicesNotifier::changed);

        // clearDevices() announces once, even though it removes two holders.
        registry()->clearDevices();
        QCOMPARE(changes.count(), 1);
        QVERIFY(registry()->devices().isEmpty());
        QCOMPARE(before.size(), 2); // devices() gave a copy

        LogsNotifiter::instance()->clearLogs();
        runCycle();
        const QList<DeviceHolder> after = registry()->devices();
        QCOMPARE(logMessages(QStringLiteral("Devices")),
                 (QStringList{"Found device: DORV", "Found device: DORV 5F"}));
        QCOMPARE(after.size(), 2);
        // The next cycle finds both devices again but builds new holders for them.
        QVERIFY(after.at(0) != before.at(0) && after.at(1) != before.at(1));
        for (const DeviceHolder& holder : after) {
            waitIdle(holder);
        }
        // a fresh version step per new holder: two queries per device on the wire
        for (int id : {first, second}) {
            // One version query came from the cleared holder and one from its replacement.
            QCOMPARE(hidsim::writtenReports(id).size(), size_t(2));
        }
    }

    void removeDeviceAnnouncesEvenWhenAbsent() {
        attachDevice(dorv5C);
        attachDevice(dorv5F);
        runCycle();
        const QList<DeviceHolder> listed = registry()->devices();
        QSignalSpy changes(registry(), &DevicesNotifier::changed);

        // Removing a listed holder drops just that holder and announces once.
        registry()->removeDevice(listed.at(0));
        QCOMPARE(registry()->devices(), QList<DeviceHolder>{listed.at(1)});
        QCOMPARE(changes.count(), 1);

        // Removing the same holder again changes nothing in the list but still emits changed.
        registry()->removeDevice(listed.at(0));
        QCOMPARE(registry()->devices(), QList<DeviceHolder>{listed.at(1)});
        QCOMPARE(changes.count(), 2);

        // a removed holder still works
        waitIdle(listed.at(0));
        QCOMPARE(listed.at(0)->deviceModel.version, QStringLiteral("1.00:B0000001"));
    }

    // --- versions of bootloader devices -----------------------------------------------------

    void bootloaderDeviceShowsTheRememberedVersion_data() {
        // readFirst: start in application mode and read the version before switching. samePath:
        // the bootloader reappears under the path that was read. versionFails: that read gets no
        // reply. version: the text the bootloader holder is expected to show.
        QTest::addColumn<bool>("readFirst");
        QTest::addColumn<bool>("samePath");
        QTest::addColumn<bool>("versionFails");
        QTest::addColumn<QString>("version");

        QTest::addRow("never read") << false << false << false << "0.0:0";
        QTest::addRow("back under the path that was read")
            << true << true << false << "1.00:B0000001";
        QTest::addRow("back under a new path") << true << false << false << "0.0:0";
        QTest::addRow("a failed read is remembered too") << true << true << true << "0.0";
    }

    void bootloaderDeviceShowsTheRememberedVersion() {
        QFETCH(bool, readFirst);
        QFETCH(bool, samePath);
        QFETCH(bool, versionFails);
        QFETCH(QString, version);

        // a path of its own per row: the table of versions lives as long as the process
        const std::string path = std::string("/dev/hidraw-v-") + QTest::currentDataTag();
        // Without readFirst the device starts out in bootloader mode, so no version was ever read
        // for it.
        hidsim::DeviceConfig config = dorv(path, !readFirst);
        // The product string contains "BootLoader", so the bootloader entry's model has isEl set.
        config.bootloaderProduct = L"DORV BootLoader";
        config.bootloaderDelay = std::chrono::milliseconds(20);
        if (samePath) {
            // Only in samePath rows does the bootloader take over the application's path;
            // otherwise the config's own bootloader path stays.
            config.bootloaderPath = path;
        }
        const int id = hidsim::attach(config);
        // The receive timeout the failing row's version read waits out before giving up.
        ConfigNotifier::instance()->receiveTimeout = 50;
        if (versionFails) {
            // Injects a NoReply fault with these parameters, so the version read gets no reply.
            hidsim::setFault(id, {hidsim::FaultKind::NoReply, 0x10, 0, 1});
        }

        if (readFirst) {
            runCycle();
            const DeviceHolder application = registry()->devices().first();
            waitIdle(application); // the version has been read before the switch
            QCoro::waitFor(application->setBootLoader());
            QVERIFY(registry()->devices().isEmpty()); // the request took it out of the list
            // Retries until the simulator reports the device in bootloader mode, so the next cycle
            // enumerates the bootloader entry.
            QTRY_COMPARE(hidsim::mode(id), hidsim::Mode::Bootloader);
        }
        // Counts the reports written so far, so any query the bootloader holder sent would show
        // up.
        const size_t reportsBefore = hidsim::writtenReports(id).size();
        runCycle();

        QCOMPARE(registry()->devices().size(), 1);
        const DeviceHolder bootloader = registry()->devices().first();
        QVERIFY(bootloader->deviceModel.isEl);
        // Traced through the rows: a path read before shows what was stored for it, including the
        // failed read's result; a path never read shows the default text.
        QCOMPARE(bootloader->deviceModel.version, version);
        QCOMPARE(hidsim::writtenReports(id).size(), reportsBefore); // asked nothing
    }

    // --- the automatic poll -----------------------------------------------------------------

    void pollRearmsItselfAfterEachCycle() {
        // With polling on, each cycle schedules the next one, so the rest of the test never calls
        // runCycle itself.
        DevicesNotifier::setAutomaticPolling(true);
        runCycle(); // arms the next one

        attachDevice(dorv5C);
        // Retries until a timer-driven cycle has listed the newly attached device.
        QTRY_COMPARE(names(registry()->devices()), QStringList{"DORV"});
        // Detaches everything, so a later automatic cycle must lose the device.
        hidsim::reset();
        QTRY_VERIFY(registry()->devices().isEmpty());
        // The polled cycles log exactly one find and one loss, with no repeats.
        QCOMPARE(logMessages(QStringLiteral("Devices")),
                 (QStringList{"Found device: DORV", "Lost device: DORV"}));
    }
};

// Runs the tests without a GUI application, with the event loop that QTRY, QSignalSpy and the poll
// timer need.
QTEST_GUILESS_MAIN(TestCoreRegistry)
#include "tst_core_registry.moc"
