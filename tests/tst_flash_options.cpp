// The command line of dorv-flash and its version order, without running anything.

#include "flash/flash_options.h"
#include "store/config_notifiter.h"

#include <QTest>

// Data-driven Qt test: each `_data` slot fills a table of named rows, and Qt runs the matching
// slot once per row, fetching the columns with QFETCH.
class TstFlashOptions : public QObject {
    Q_OBJECT

private slots:
    void arguments_data();
    void arguments();
    void versionOrder_data();
    void versionOrder();
};

void TstFlashOptions::arguments_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");     // a part of the error; empty: accepted
    QTest::addColumn<QStringList>("items"); // accepted: settings as "item=text", in order

    // Builds "number=text" from the enum's integer value, the same form that arguments() builds
    // from each accepted setting, so QCOMPARE can match the two lists.
    const auto item = [](ConfigType type, const char* text) {
        return QString::number(int(type)) + QLatin1Char('=') + QLatin1String(text);
    };
    QTest::addRow("update with every update option")
        << QStringList{"update", "--image", "fw.hex", "--all", "--if-newer", "--no-header-check",
                       "--wait", "2.5",     "--json", "-q"}
        << "" << QStringList();
    // The expected list puts the vendor ID before the product ID although --pid comes first on the
    // command line. The texts are kept verbatim, with their spaces, "0X" prefix and comma list,
    // and "--vid=value" is accepted as well as a separate value.
    QTest::addRow("settings in the configuration page's syntax, in order")
        << QStringList{"list",          "--pid",  "0x5c, 93",         "--vid=0X2b73",
                       "--address",     " 4096 ", "--block-size",     "0x1400",
                       "--send-length", "64",     "--receive-length", "1"}
        << ""
        << QStringList{item(ConfigType::vendorId, "0X2b73"),
                       item(ConfigType::productId, "0x5c, 93"),
                       item(ConfigType::firmwareWriteAddress, " 4096 "),
                       item(ConfigType::sRamSize, "0x1400"),
                       item(ConfigType::sendPacketLength, "64"),
                       item(ConfigType::receivePacketLength, "1")};
    // The file name after info is positional, so it produces no setting; only --address does.
    QTest::addRow("info takes its file")
        << QStringList{"info", "fw.bin", "--address", "0x800"} << ""
        << QStringList{item(ConfigType::firmwareWriteAddress, "0x800")};

    QTest::addRow("no command") << QStringList{"--all"} << "no command" << QStringList();
    QTest::addRow("unknown command")
        << QStringList{"flash"} << "unknown command 'flash'" << QStringList();
    // The error column is matched with contains(), so the option's bare name is enough to identify
    // the message.
    QTest::addRow("unknown option") << QStringList{"update", "--force"} << "force" << QStringList();
    QTest::addRow("option without its value")
        << QStringList{"update", "--device"} << "device" << QStringList();
    QTest::addRow("a device and all of them")
        << QStringList{"update", "--all", "--device", "/dev/hidraw0"} << "exclude each other"
        << QStringList();
    QTest::addRow("quiet and verbose")
        << QStringList{"update", "-q", "-v"} << "exclude each other" << QStringList();
    QTest::addRow("update option on list") << QStringList{"list", "--image", "fw.bin"}
                                           << "--image does not apply to list" << QStringList();
    QTest::addRow("the header check is the update's")
        << QStringList{"info", "fw.bin", "--no-header-check"}
        << "--no-header-check does not apply to info" << QStringList();
    QTest::addRow("info without its file")
        << QStringList{"info"} << "firmware file" << QStringList();
    QTest::addRow("a stray argument")
        << QStringList{"update", "fw.bin"} << "unexpected argument 'fw.bin'" << QStringList();
    QTest::addRow("not a number") << QStringList{"list", "--pid", "0x5C,abc"}
                                  << "--pid: 'abc' is not a number" << QStringList();
    // 0x10000 is 65536, one past the largest 16-bit value, so it fails the range check.
    QTest::addRow("a product ID beyond 16 bits")
        << QStringList{"list", "--pid", "0x10000"} << "--pid: 0x10000 is not between 0 and 65535"
        << QStringList();
    QTest::addRow("no block size")
        << QStringList{"update", "--block-size", "0"} << "--block-size" << QStringList();
    // The send-length rows check both limits: 5 is rejected below and 258 above, while 64 is
    // accepted in the settings row.
    QTest::addRow("reports too short for the write address")
        << QStringList{"update", "--send-length", "5"} << "--send-length" << QStringList();
    QTest::addRow("chunks longer than a frame counts")
        << QStringList{"update", "--send-length", "258"} << "--send-length" << QStringList();
    QTest::addRow("a negative wait")
        << QStringList{"update", "--wait", "-1"} << "--wait" << QStringList();
    QTest::addRow("a wait that is no number")
        << QStringList{"update", "--wait", "soon"} << "--wait" << QStringList();
}

void TstFlashOptions::arguments() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QFETCH(QStringList, items);

    // The parse result has two parts: options, which is empty on rejection, and error, the message
    // to show.
    const FlashParse parse = parseFlashArguments(arguments);
    // For a rejected row, the options must be absent and the message must hold the expected
    // fragment; the settings column is not checked.
    if (!error.isEmpty()) {
        QVERIFY(!parse.options);
        QVERIFY2(parse.error.contains(error), qPrintable(parse.error));
        return;
    }
    // For an accepted row, the error text is printed if the options are missing, so a wrong
    // rejection shows its reason.
    QVERIFY2(parse.options, qPrintable(parse.error));
    // The flag must be set exactly when "--no-header-check" appears among the arguments, which is
    // true only in the first row.
    QCOMPARE(parse.options->noHeaderCheck, arguments.contains(QLatin1String("--no-header-check")));
    QStringList settings;
    // Each setting is checked twice: its text must be accepted by the configuration store, and its
    // "type=text" form is collected for the ordered comparison below.
    for (const auto& [type, text] : parse.options->settings) {
        settings.append(QString::number(type) + QLatin1Char('=') + text);
        // what was accepted, the store takes
        QVERIFY(ConfigNotifier::instance()->updateValue(ConfigType(type), text));
    }
    QCOMPARE(settings, items);
}

void TstFlashOptions::versionOrder_data() {
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    QTest::addColumn<int>("order"); // -1, 0, 1; 2: not comparable

    // The text after ':' is a build tag that is ignored, so "1.05:B0000042" and "1.05:B0000099"
    // compare equal.
    QTest::addRow("equal, build numbers aside") << "1.05:B0000042"
                                                << "1.05:B0000099" << 0;
    QTest::addRow("numbers, not text: 1.10 after 1.9") << "1.10"
                                                       << "1.9:X" << 1;
    QTest::addRow("10.0 after 9.9") << "9.9"
                                    << "10.0" << -1;
    QTest::addRow("missing parts count as 0") << "1.0.0"
                                              << "1" << 0;
    QTest::addRow("leading zeros") << "1.00"
                                   << "1.0" << 0;
    QTest::addRow("a further part") << "1.2.1"
                                    << "1.2" << 1;
    // "0.00" and "0.0" compare equal because leading zeros are dropped, and the ":SAMPLE00" suffix
    // is ignored.
    QTest::addRow("an unreadable device: 0.0 before anything") << "0.0"
                                                               << "0.00:SAMPLE00" << 0;
    QTest::addRow("a letter in a part") << "1.0a"
                                        << "1.0" << 2;
    // ":" has nothing before the colon, so it has no version to compare.
    QTest::addRow("an image without version") << "1.0"
                                              << ":" << 2;
    QTest::addRow("an empty part") << "1..2"
                                   << "1.2" << 2;
}

void TstFlashOptions::versionOrder() {
    QFETCH(QString, left);
    QFETCH(QString, right);
    QFETCH(int, order);

    // The comparison is made in both directions. A valid result must be antisymmetric: for example
    // "9.9" against "10.0" gives -1 one way and 1 the other, and a row marked 2 must give no
    // result either way.
    const std::optional<int> forth = compareVersions(left, right);
    const std::optional<int> back = compareVersions(right, left);
    if (order == 2) {
        QVERIFY(!forth && !back);
        return;
    }
    QVERIFY(forth && back);
    QCOMPARE(*forth, order);
    QCOMPARE(*back, -order);
}

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TstFlashOptions)
#include "tst_flash_options.moc"
