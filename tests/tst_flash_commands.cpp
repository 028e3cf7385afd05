// dorv-flash as a script runs it: the real executable, without a display, on simulated DORVs
// (the simulator preloaded in place of hidapi), judged by its exit status, what it prints and
// what ends up in each device's flash.

#include "support/core_images.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace core_images;

namespace {

// What one finished run leaves behind. The status is -1 when the run died of a signal, because
// then no exit code exists. Both streams are decoded as UTF-8 after the process has ended.
struct Outcome {
    int status = -1;
    bool diedOfSignal = false;
    QString out;
    QString err;
};

/// The sanitiser's runtime when this test (and so the program) is built with it: it must be
/// loaded before the simulator.
QString sanitizerRuntime() {
    // The test and the program are built alike, so this process's own memory map shows whether a
    // sanitiser runtime is in use. Where /proc cannot be read, the result is empty and only the
    // simulator is preloaded.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) {
        return {};
    }
    // In each maps line, the mapped file's path starts at the first '/'. The first line that names
    // libasan gives the runtime's full path, from that slash to the end of the line.
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const qsizetype at = line.indexOf('/');
        if (at >= 0 && line.contains("libasan")) {
            return QString::fromLocal8Bit(line.mid(at));
        }
    }
    return {};
}

/// The environment of a run: no display at all, the simulator preloaded, and `variables`.
QProcessEnvironment environment(const QStringList& variables) {
    // Starting from the test's own environment keeps PATH and the library paths, so the program
    // and its preloads are still found.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without these variables the program sees neither a display nor a terminal, as under a script
    // or a service.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "TERM"}) {
        env.remove(QLatin1String(name));
    }
    const QString runtime = sanitizerRuntime();
    // A runtime that was found goes first, joined by ':', giving "<runtime>:<simulator>". Without
    // one, LD_PRELOAD holds the simulator alone.
    env.insert(QStringLiteral("LD_PRELOAD"),
               (runtime.isEmpty() ? QString() : runtime + QLatin1Char(':')) +
                   QStringLiteral(DORV_HIDSIM_PRELOAD));
    // Each "NAME=value" splits at its first '=' only, so "DORV_SIM_FAULT=nack:0xC1:100" keeps
    // "nack:0xC1:100" whole. A name already set in the inherited environment is overwritten.
    for (const QString& variable : variables) {
        env.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    }
    return env;
}

/// Waits as long as the slowest row needs (a device that never returns: 10 s), with room to
/// spare on a slow machine.
constexpr int runLimitMs = 120000;

// Waits up to runLimitMs. A run still going by then is killed and awaited again, so the exit
// status and both streams are final before they are read. A killed run reports CrashExit, so it
// counts as died of a signal with status -1.
Outcome finish(QProcess& process) {
    Outcome outcome;
    if (!process.waitForFinished(runLimitMs)) {
        process.kill();
        process.waitForFinished();
    }
    outcome.diedOfSignal = process.exitStatus() == QProcess::CrashExit;
    outcome.status = outcome.diedOfSignal ? -1 : process.exitCode();
    outcome.out = QString::fromUtf8(process.readAllStandardOutput());
    outcome.err = QString::fromUtf8(process.readAllStandardError());
    return outcome;
}

// One blocking run of the program with the given arguments and extra "NAME=value" settings.
Outcome runFlash(const QStringList& arguments, const QStringList& variables) {
    QProcess process;
    process.setProcessEnvironment(environment(variables));
    process.start(QStringLiteral(DORV_FLASH_PROGRAM), arguments);
    return finish(process);
}

// A file that cannot be opened reads as an empty array, the same as an empty file.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Appends zero bytes up to the next multiple of block. The outer % block leaves an exact multiple
// as it is. For example, 40000 bytes in blocks of 5120 leave 4160 over, so 960 zeros give 40960.
// With blocks of 1000 nothing is added. The caller's array is taken by value and is not changed.
QByteArray padded(QByteArray image, qsizetype block = 5120) {
    image.append(QByteArray((block - image.size() % block) % block, '\0'));
    return image;
}

} // namespace

// QtTest runs initTestCase once and init before each test function and each data row. commands
// then runs once per row that commands_data adds.
class TstFlashCommands : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void commands_data();
    void commands();
    void linksNeitherGuiNorWidgets();
    void interruptDuringWrite();
    void interruptWhileWaiting();

private:
    // Full path of a file in the directory made once for the whole run.
    QString path(const QString& name) const { return _files.filePath(name); }

    QTemporaryDir _files;                  ///< the images the rows write, made once
    std::unique_ptr<QTemporaryDir> _flash; ///< the devices' flash dumps, afresh for each row
    QByteArray _builtInFile;               ///< the built-in image's file
    QByteArray _builtIn;                   ///< the built-in image as the program writes it
    QByteArray _version210;                ///< an image of version 2.10, as written
};

// Builds every input file the rows name in braces, and the padded images that the flash checks
// compare against.
void TstFlashCommands::initTestCase() {
    QVERIFY(_files.isValid());
    // The built-in image's file comes from a path compiled into the test. It must not be empty,
    // because every "built-in" row compares the flash against it.
    const QByteArray builtIn = fileBytes(QStringLiteral(DORV_FIRMWARE_IMAGE_FILE));
    QVERIFY(!builtIn.isEmpty());
    _builtInFile = builtIn;
    // Padded to 5120 for interruptDuringWrite, which compares a partial dump with the start of
    // this.
    _builtIn = padded(builtIn);
    // v210.bin holds this image unpadded. The rows expect the padded form in a device's flash.
    const QByteArray version210 =
        makeImage(Layout{.size = 0x400, .base = 0x0800}, "2.10", "B0000210", true);
    _version210 = padded(version210);

    QList<QByteArray> broken = intelHex(builtIn, 0x0800).split('\n');
    broken[2][broken[2].size() - 2] = broken[2].at(broken[2].size() - 2) == '0' ? '1' : '0';
    // Intel HEX as other tools leave it: objcopy ends with a start segment address; an editor
    // may add a byte-order mark, blank lines, CR alone as line end, white space
    QByteArray objcopy = intelHex(builtIn, 0x0800);
    // lastIndexOf(':') finds the start of the final record. The type 03 record goes just before
    // it, as objcopy leaves it.
    objcopy.insert(objcopy.lastIndexOf(':'),
                   hexRecord(0x03, 0, QByteArray::fromHex("00000800")) + "\r\n");
    // A byte-order mark, then CR, a space and CR form a leading blank line that holds white space.
    QByteArray edited = "\xEF\xBB\xBF\r \r" + intelHex(builtIn, 0x0800);
    // Each CRLF becomes a space and CR, so every line carries trailing white space and ends in CR
    // alone.
    edited.replace("\r\n", " \r");
    // Each file is written once, and rows refer to it as "{name}". missing.bin is deliberately
    // never made.
    const QList<std::pair<QString, QByteArray>> files = {
        {QStringLiteral("firmware.hex"), intelHex(builtIn, 0x0800)},
        {QStringLiteral("objcopy.hex"), objcopy},
        {QStringLiteral("edited.hex"), edited},
        {QStringLiteral("commented.hex"), "; bench 3\r\n" + intelHex(builtIn, 0x0800)},
        {QStringLiteral("notes.bin"), "firmware for bench 3\n"},
        {QStringLiteral("plain.bin"), filler(6000)},
        {QStringLiteral("broken.hex"), broken.join('\n')},
        {QStringLiteral("at1000.hex"), intelHex(filler(6000), 0x1000)},
        {QStringLiteral("empty.bin"), QByteArray()},
        {QStringLiteral("v210.bin"), version210},
    };
    // Comparing the byte count stops the run at once if a file could not be written whole.
    for (const auto& [name, bytes] : files) {
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    }
}

void TstFlashCommands::init() {
    // Replacing the pointer destroys the previous directory together with its dumps. Otherwise a
    // "none" check could find a dump left by an earlier row.
    _flash = std::make_unique<QTemporaryDir>();
    QVERIFY(_flash->isValid());
}

void TstFlashCommands::commands_data() {
    QTest::addColumn<QStringList>("arguments"); // {name} stands for a file made in initTestCase
    QTest::addColumn<QStringList>("simulator"); // DORV_SIM_* settings
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("out");   // texts standard output must hold
    QTest::addColumn<QStringList>("err");   // texts standard error must hold
    QTest::addColumn<QStringList>("flash"); // per device: "image", "none", or "blocks N"
    QTest::addColumn<QString>("image");     // "image" means: "built-in" (in blocks of 5120 unless a
                                            // block size follows), "2.10" or "plain" (no header)

    using L = QStringList;
    // The version and build the simulated devices report unless DORV_SIM_VERSION sets another, as
    // the "list" and "update" rows show.
    const QString v1 = QStringLiteral("1.00:B0000001");
    // Most rows use two devices, so a command that wrongly wrote anything would leave a dump for
    // either one.
    const L two{"DORV_SIM_DEVICES=2"};
    const L none{"none", "none"};

    QTest::addRow("list") << L{"list"} << two << 0 << L{"/dev/hidraw-sim0", "/dev/hidraw-sim2",
                                                        "application",      v1,
                                                        "SIM0002",          "DORV"}
                          << L() << none << "built-in";
    QTest::addRow("list a device waiting in its bootloader")
        << L{"list"} << L{"DORV_SIM_DEVICES=1", "DORV_SIM_BOOTLOADER=1"} << 0
        << L{"/dev/hidraw-sim1", "bootloader  0.0", "DORV Bootloader"} << L() << L{"none"}
        << "built-in";
    // No simulator settings means no devices. An empty flash list means no dump is checked.
    QTest::addRow("list, nothing attached")
        << L{"list"} << L() << 2 << L() << L{"no matching device"} << L() << "built-in";
    QTest::addRow("list as JSON") << L{"list", "--json"} << two << 0
                                  << L{R"("path":"/dev/hidraw-sim2")", R"("mode":"application")"}
                                  << L() << none << "built-in";

    QTest::addRow("update the one device attached")
        << L{"update"} << L{"DORV_SIM_DEVICES=1", "DORV_SIM_LATENCY_US=200"} << 0
        << L{"sending it to its bootloader", "updated: " + v1 + " -> 0.00:SAMPLE00",
             "1 updated, 0 up to date, 0 failed."}
        << L() << L{"image"} << "built-in";
    QTest::addRow("update a device already in its bootloader")
        << L{"update", "-q"} << L{"DORV_SIM_DEVICES=1", "DORV_SIM_BOOTLOADER=1"} << 0
        << L{"1 updated"} << L() << L{"image"} << "built-in";
    QTest::addRow("update as JSON")
        << L{"update", "--json"} << L{"DORV_SIM_DEVICES=1"} << 0
        << L{R"("event":"progress")", R"("event":"end")", R"("exitStatus":0)"} << L() << L{"image"}
        << "built-in";
    // With two devices and neither named, the program exits with 64, the status the usage rows
    // also expect. Neither device is written.
    QTest::addRow("two attached, none named: nothing is written")
        << L{"update"} << two << 64 << L()
        << L{"2 matching devices", "/dev/hidraw-sim0", "/dev/hidraw-sim2", "--device"} << none
        << "built-in";
    QTest::addRow("--device picks one of two")
        << L{"update", "--device", "/dev/hidraw-sim2"} << two << 0 << L{"1 updated"} << L()
        << L{"none", "image"} << "built-in";
    QTest::addRow("--device that is not attached")
        << L{"update", "--device", "/dev/hidraw9"} << two << 2 << L()
        << L{"no matching device at /dev/hidraw9", "/dev/hidraw-sim0"} << none << "built-in";
    QTest::addRow("--all: three at once")
        << L{"update", "--all"} << L{"DORV_SIM_DEVICES=3", "DORV_SIM_LATENCY_US=200"} << 0
        << L{"3 updated, 0 up to date, 0 failed.", "SIM0001", "SIM0002", "SIM0003",
             "same serial number"}
        << L() << L{"image", "image", "image"} << "built-in";
    QTest::addRow("--all: three without serial numbers are counted")
        << L{"update", "--all"} << L{"DORV_SIM_DEVICES=3", "DORV_SIM_NO_SERIAL=1"} << 0
        << L{"3 updated", "paired by count", "decided by count"} << L()
        << L{"image", "image", "image"} << "built-in";
    QTest::addRow("--all: bootloaders back under the applications' paths")
        << L{"update", "--all"} << L{"DORV_SIM_DEVICES=2", "DORV_SIM_SAME_PATH=1"} << 0
        << L{"2 updated"} << L() << L{"image", "image"} << "built-in";
    // Only the first device fails. Its dump must hold exactly the first block, 5120 bytes, while
    // the second device holds the whole image, and the status is 1.
    QTest::addRow("--all: one refuses a chunk, the other is updated")
        << L{"update", "--all"} << L{"DORV_SIM_DEVICES=2", "DORV_SIM_FAULT=nack:0xC1:100"} << 1
        << L{"1 updated, 0 up to date, 1 failed."}
        << L{"/dev/hidraw-sim0 (SIM0001): update failed at write: The device refused block 2.",
             "left waiting in its bootloader"}
        << L{"blocks 1", "image"} << "built-in";

    // The comparison is per number, not per character: 9 is less than 10, so 2.9 counts as older
    // than 2.10.
    QTest::addRow("--if-newer: 2.9 is older than 2.10")
        << L{"update", "--if-newer", "--image", "{v210.bin}"}
        << L{"DORV_SIM_DEVICES=1", "DORV_SIM_VERSION=2.9:B0000009"} << 0
        << L{"updated: 2.9:B0000009 -> 2.10:B0000210"} << L() << L{"image"} << "2.10";
    QTest::addRow("--if-newer: 2.10 is as new")
        << L{"update", "--if-newer", "--image", "{v210.bin}"}
        << L{"DORV_SIM_DEVICES=1", "DORV_SIM_VERSION=2.10:B0000001"} << 0
        << L{"up to date", "0 updated, 1 up to date"} << L() << L{"none"} << "2.10";
    QTest::addRow("--if-newer: 10.0 is newer")
        << L{"update", "--if-newer", "--all", "--image", "{v210.bin}"}
        << L{"DORV_SIM_DEVICES=2", "DORV_SIM_VERSION=10.0:B0000001"} << 0
        << L{"0 updated, 2 up to date"} << L() << none << "2.10";

    // 40000 bytes is already a multiple of 1000, so "built-in 1000" expects the file unpadded.
    QTest::addRow("settings: the image filled to the block size given")
        << L{"update", "--block-size", "1000"} << L{"DORV_SIM_DEVICES=1"} << 0
        << L{"40000 bytes from 0x0800 in blocks of 1000", "1 updated"} << L() << L{"image"}
        << "built-in 1000";
    // The dump holds the bytes whatever address they were written at, so the flash check is the
    // same as for the default address.
    QTest::addRow("settings: a write address given wins over the image's header")
        << L{"update", "--address", "0x1000"} << L{"DORV_SIM_DEVICES=1"} << 0
        << L{"from 0x1000", "1 updated"} << L() << L{"image"} << "built-in";
    QTest::addRow("settings: a filter that leaves no device")
        << L{"update", "--pid", "0x0060"} << L{"DORV_SIM_DEVICES=1"} << 2 << L()
        << L{"no matching device (vendor 0x2B73, product 0x0060"} << L{"none"} << "built-in";
    QTest::addRow("an Intel HEX image is written as the image it describes")
        << L{"update", "--image", "{firmware.hex}"} << L{"DORV_SIM_DEVICES=1"} << 0
        << L{"1 updated"} << L() << L{"image"} << "built-in";
    // The device never returns after the jump to its bootloader, so nothing is written and its
    // flash stays "none".
    QTest::addRow("never back from the jump")
        << L{"update"} << L{"DORV_SIM_DEVICES=1", "DORV_SIM_FAULT=neverreturns:0x02:0"} << 1
        << L{"0 updated, 0 up to date, 1 failed."}
        << L{"/dev/hidraw-sim0 (SIM0001): update failed at bootloader: The device did not come "
             "back in update mode."}
        << L{"none"} << "built-in";
    // Here the image is already written in full before the restart fails, so the flash check
    // expects "image" even though the status is 1.
    QTest::addRow("never back from the restart")
        << L{"update"} << L{"DORV_SIM_DEVICES=1", "DORV_SIM_FAULT=neverreturns:0x01:0"} << 1 << L()
        << L{"update failed at restart", "did not come back in its application"} << L{"image"}
        << "built-in";
    QTest::addRow("no device") << L{"update"} << L() << 2 << L() << L{"no matching device"} << L()
                               << "built-in";
    // The device attaches 1.5 s after the start, well within the 30 s the program waits.
    QTest::addRow("--wait for a device plugged in later")
        << L{"update", "--wait", "30"} << L{"DORV_SIM_DEVICES=1", "DORV_SIM_ATTACH_DELAY_MS=1500"}
        << 0 << L{"Waiting up to 30 s", "1 updated"} << L() << L{"image"} << "built-in";
    QTest::addRow("--wait runs out") << L{"update", "--wait", "0.5"} << L() << 2 << L()
                                     << L{"no matching device"} << L() << "built-in";

    // Each malformed command line gets status 64 and the usage text on standard error. Nothing is
    // written to either device. The row name is the joined arguments, for example "usage: update
    // --block-size 0", and the empty list gives "usage: ".
    for (const L& wrong :
         {L(), L{"flash"}, L{"update", "--force"}, L{"update", "--all", "--device", "/dev/x"},
          L{"update", "--pid", "0x5C,abc"}, L{"update", "--block-size", "0"},
          L{"update", "-q", "-v"}, L{"info"}, L{"list", "--image", "a.bin"}}) {
        QTest::addRow("usage: %s", qPrintable(wrong.join(QLatin1Char(' '))))
            << wrong << two << 64 << L() << L{"Usage: dorv-flash", "--help"} << none << "built-in";
    }

    // Status 65 marks an image that cannot be used. The check happens before any device is
    // touched, so both stay "none".
    QTest::addRow("image: missing file")
        << L{"update", "--image", "{missing.bin}"} << two << 65 << L()
        << L{"cannot use the firmware file", "missing.bin", "No such file"} << none << "built-in";
    QTest::addRow("image: Intel HEX broken at line 3")
        << L{"update", "--image", "{broken.hex}"} << two << 65 << L()
        << L{"not valid Intel HEX: line 3 has a bad checksum"} << none << "built-in";
    QTest::addRow("image: Intel HEX from another address")
        << L{"update", "--image", "{at1000.hex}"} << two << 65 << L()
        << L{"from address 0x1000, but it would be written at 0x0800"} << none << "built-in";
    QTest::addRow("image: empty") << L{"update", "--image", "{empty.bin}"} << two << 65 << L()
                                  << L{"the image is empty"} << none << "built-in";
    // Intel HEX in the forms other tools leave it must be accepted and written as the image it
    // describes.
    for (const char* name : {"objcopy.hex", "edited.hex"}) {
        QTest::addRow("image: Intel HEX as %s", name)
            << L{"update", "--image", QStringLiteral("{%1}").arg(QLatin1String(name))}
            << L{"DORV_SIM_DEVICES=1"} << 0 << L{"1 updated"} << L() << L{"image"} << "built-in";
    }
    QTest::addRow("image: Intel HEX behind a comment line")
        << L{"update", "--image", "{commented.hex}"} << L{"DORV_SIM_DEVICES=1"} << 65 << L()
        << L{"not valid Intel HEX: line 1 does not start with ':'"} << L{"none"} << "built-in";
    QTest::addRow("image: text that is no Intel HEX")
        << L{"update", "--image", "{notes.bin}"} << L{"DORV_SIM_DEVICES=1"} << 65 << L()
        << L{"not valid Intel HEX: line 1"} << L{"none"} << "built-in";
    QTest::addRow("image: no version header")
        << L{"update", "--json", "--image", "{plain.bin}"} << L{"DORV_SIM_DEVICES=1"} << 65
        << L{R"("reason":"noHeader")"} << L{"carries no version header", "--no-header-check"}
        << L{"none"} << "built-in";
    QTest::addRow("image: no version header, written on request")
        << L{"update", "--no-header-check", "--image", "{plain.bin}"} << L{"DORV_SIM_DEVICES=1"}
        << 0 << L{"1 updated"} << L() << L{"image"} << "plain";

    // The info rows pass paths and attach no devices, so their empty flash lists check no dumps.
    // This row gives the compiled path directly, without braces.
    QTest::addRow("info: the built-in image's file")
        << L{"info", DORV_FIRMWARE_IMAGE_FILE} << L() << 0
        << L{"binary",
             "40000 bytes (written as 40960 bytes: 8 blocks of 5120)",
             "Header marker: yes",
             "0x0800, set by the header",
             "0.00",
             "SAMPLE00"}
        << L() << L() << "built-in";
    QTest::addRow("info: Intel HEX")
        << L{"info", "{firmware.hex}"} << L() << 0
        << L{"Intel HEX, from address 0x0800", "40000 bytes", "SAMPLE00"} << L() << L()
        << "built-in";
    QTest::addRow("info: broken Intel HEX") << L{"info", "{broken.hex}"} << L() << 65 << L()
                                            << L{"line 3 has a bad checksum"} << L() << "built-in";
    QTest::addRow("--help") << L{"--help"} << L() << 0 << L{"Usage: dorv-flash", "Exit status:"}
                            << L() << L() << "built-in";
    QTest::addRow("--version") << L{"--version"} << L() << 0
                               << L{"dorv-flash ", "built-in firmware image 0.00:SAMPLE00"} << L()
                               << L() << "built-in";
}

// Runs one row: it expands the file names, points the simulator's flash dumps into this row's
// directory, runs the program, then checks the status, the output and each device's flash.
void TstFlashCommands::commands() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, simulator);
    QFETCH(int, status);
    QFETCH(QStringList, out);
    QFETCH(QStringList, err);
    QFETCH(QStringList, flash);
    QFETCH(QString, image);

    // "{name}" becomes the path in the files directory: mid(1) drops '{' and chopped(1) drops '}'.
    // All other arguments stay as written.
    for (QString& argument : arguments) {
        if (argument.startsWith(QLatin1Char('{'))) {
            argument = path(argument.mid(1).chopped(1));
        }
    }
    // The checks below read device N's flash from flash-N.bin in this row's directory.
    simulator.append(QStringLiteral("DORV_SIM_FLASH_DUMP=") +
                     _flash->filePath(QStringLiteral("flash-%d.bin")));

    const Outcome outcome = runFlash(arguments, simulator);
    // Both streams are attached to every failure message, so a failing row shows what the program
    // printed.
    const QString shown =
        QStringLiteral("\n--- out:\n") + outcome.out + QStringLiteral("--- err:\n") + outcome.err;
    // A run that died of a signal fails here, before its status of -1 could be compared.
    QVERIFY2(!outcome.diedOfSignal, qPrintable(shown));
    QVERIFY2(outcome.status == status,
             qPrintable(QStringLiteral("status %1, expected %2").arg(outcome.status).arg(status) +
                        shown));
    // Each expected text only has to occur somewhere in the stream. Their order and any other text
    // are not checked.
    for (const QString& text : std::as_const(out)) {
        QVERIFY2(outcome.out.contains(text), qPrintable(text + shown));
    }
    for (const QString& text : std::as_const(err)) {
        QVERIFY2(outcome.err.contains(text), qPrintable(text + shown));
    }
    // standard error carries this program's own messages only, never a copy of the log
    if (err.isEmpty()) {
        QVERIFY2(outcome.err.isEmpty(), qPrintable(shown));
    }
    // In JSON mode every non-empty line of standard output must parse as a JSON object with an
    // "event" key. Output with no lines at all fails.
    if (arguments.contains(QLatin1String("--json"))) {
        // one object per line, nothing else
        const QStringList lines = outcome.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        for (const QString& line : lines) {
            const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
            QVERIFY2(document.isObject() && document.object().contains(QLatin1String("event")),
                     qPrintable(line));
        }
    }

    // The expected flash content follows the image column. "2.10" uses _version210. "plain" uses
    // filler(6000) padded to 5120, that is 10240 bytes. Anything else is the built-in file padded
    // to the number after the space: "built-in 1000" gives 1000, while a plain "built-in" yields 0
    // from toInt and falls back to 5120.
    const QByteArray written =
        image == QLatin1String("2.10") ? _version210
        : image == QLatin1String("plain")
            ? padded(filler(6000))
            : padded(_builtInFile, image.section(QLatin1Char(' '), 1).toInt() > 0
                                       ? image.section(QLatin1Char(' '), 1).toInt()
                                       : 5120);
    // Only the devices listed in the row are checked, by index.
    for (qsizetype device = 0; device < flash.size(); ++device) {
        const QString dump = _flash->filePath(QStringLiteral("flash-%1.bin").arg(device));
        const QString expected = flash.at(device);
        if (expected == QLatin1String("none")) {
            // "none" means the dump file must not exist at all. Even an empty dump would fail the
            // row.
            QVERIFY2(!QFile::exists(dump),
                     qPrintable(QStringLiteral("device %1 was written: ").arg(device) + shown));
        } else if (expected == QLatin1String("image")) {
            QVERIFY2(fileBytes(dump) == written,
                     qPrintable(QStringLiteral("device %1 does not hold the image").arg(device)));
        } else {
            // "blocks N" expects the dump to hold exactly the first N*5120 bytes of the expected
            // image; "blocks 1" means 5120 bytes. Comparing as hex makes QCOMPARE print a readable
            // difference.
            const qsizetype blocks = expected.section(QLatin1Char(' '), 1).toInt();
            QCOMPARE(fileBytes(dump).toHex(), written.left(blocks * 5120).toHex());
        }
    }
}

// objdump -p prints the dynamic section, where each NEEDED line names a shared library the program
// loads directly.
void TstFlashCommands::linksNeitherGuiNorWidgets() {
    QProcess objdump;
    objdump.start(QStringLiteral("objdump"),
                  {QStringLiteral("-p"), QStringLiteral(DORV_FLASH_PROGRAM)});
    // A missing or failing objdump skips the test instead of failing it.
    if (!objdump.waitForFinished(60000) || objdump.exitCode() != 0) {
        QSKIP("objdump is not available here");
    }
    QStringList needed;
    for (const QByteArray& line : objdump.readAllStandardOutput().split('\n')) {
        // simplified() collapses the padding, so "  NEEDED   libQt6Core.so.6" splits into exactly
        // two words.
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() == 2 && words[0] == "NEEDED") {
            needed.append(QString::fromLatin1(words[1]));
        }
    }
    // Requiring Qt Core shows the list was read at all. An empty list would otherwise pass the
    // checks below trivially.
    QVERIFY2(needed.contains(QLatin1String("libQt6Core.so.6")), qPrintable(needed.join(' ')));
    for (const QString& library : std::as_const(needed)) {
        QVERIFY2(!library.startsWith(QLatin1String("libQt6Gui")) &&
                     !library.startsWith(QLatin1String("libQt6Widgets")),
                 qPrintable(library));
    }
}

void TstFlashCommands::interruptDuringWrite() {
    // slow enough that the write is still running when the presses arrive: about half a minute
    // for the image, against the milliseconds it takes to deliver two signals; the stop comes
    // after the block under way, within a few seconds
    QProcess process;
    // 20000 µs per simulated transfer makes the write of the whole image take about half a minute.
    process.setProcessEnvironment(environment(
        {QStringLiteral("DORV_SIM_DEVICES=1"), QStringLiteral("DORV_SIM_LATENCY_US=20000"),
         QStringLiteral("DORV_SIM_FLASH_DUMP=") +
             _flash->filePath(QStringLiteral("flash-%d.bin"))}));
    process.start(QStringLiteral(DORV_FLASH_PROGRAM), {QStringLiteral("update")});
    QVERIFY(process.waitForStarted());
    QString out;
    QString err;
    // Polls in 100 ms steps until the text appears on the chosen stream, runLimitMs passes or the
    // process stops. It returns whether the text was seen. Output builds up in out and err across
    // calls, so the later checks see everything printed.
    const auto waitFor = [&process, &out, &err](const QString& text, bool onErr) {
        QElapsedTimer clock;
        clock.start();
        while (!(onErr ? err : out).contains(text) && clock.elapsed() < runLimitMs &&
               process.state() == QProcess::Running) {
            process.waitForReadyRead(100);
            out += QString::fromUtf8(process.readAllStandardOutput());
            err += QString::fromUtf8(process.readAllStandardError());
        }
        return (onErr ? err : out).contains(text);
    };
    // The first signal is sent only after writing has begun, so it lands during the write.
    QVERIFY2(waitFor(QStringLiteral("writing 40960 bytes"), false), qPrintable(out + err));
    ::kill(pid_t(process.processId()), SIGINT);
    // The first press only asks on standard error for a second one. Waiting for that message keeps
    // the second signal from arriving before the first has been handled.
    QVERIFY2(waitFor(QStringLiteral("Press Ctrl+C again"), true), qPrintable(out + err));
    ::kill(pid_t(process.processId()), SIGINT);

    // finish reads what is left after the program ends. Appending it keeps the output complete.
    const Outcome outcome = finish(process);
    out += outcome.out;
    err += outcome.err;
    // An update stopped on request ends with status 1, like a failed update, not with death by the
    // signal.
    QCOMPARE(outcome.status, 1);
    QVERIFY2(out.contains(QLatin1String("stopped  at write: The write was stopped on request.")),
             qPrintable(out));
    QVERIFY2(err.contains(QLatin1String("left waiting in its bootloader")), qPrintable(err));
    // whole blocks only, and fewer than all of them
    const QByteArray flash = fileBytes(_flash->filePath(QStringLiteral("flash-0.bin")));
    // The dump must be a whole number of 5120-byte blocks and shorter than the padded image.
    QVERIFY(flash.size() % 5120 == 0 && flash.size() < _builtIn.size());
    // The blocks that were written must match the start of the padded built-in image byte for
    // byte.
    QCOMPARE(flash.toHex(), _builtIn.left(flash.size()).toHex());
}

void TstFlashCommands::interruptWhileWaiting() {
    // nothing is being written: one press ends the program as an interrupt does, so that a
    // shell loop around it stops as well
    QProcess process;
    // With no devices attached, the program stays waiting until the signal arrives.
    process.setProcessEnvironment(environment({}));
    process.start(QStringLiteral(DORV_FLASH_PROGRAM),
                  {QStringLiteral("update"), QStringLiteral("--wait"), QStringLiteral("60")});
    QVERIFY(process.waitForStarted());
    QElapsedTimer clock;
    clock.start();
    QString out;
    // The signal is sent only once the program has said it is waiting, so it interrupts the wait
    // and not the start-up.
    while (!out.contains(QLatin1String("Waiting up to")) && clock.elapsed() < runLimitMs) {
        process.waitForReadyRead(100);
        out += QString::fromUtf8(process.readAllStandardOutput());
    }
    QVERIFY2(out.contains(QLatin1String("Waiting up to")), qPrintable(out));
    ::kill(pid_t(process.processId()), SIGINT);
    const Outcome outcome = finish(process);
    // died of signal means QProcess saw a crash exit and not an exit code. Standard error must
    // still carry the program's "interrupted" message.
    QVERIFY(outcome.diedOfSignal);
    QVERIFY2(outcome.err.contains(QLatin1String("interrupted")), qPrintable(outcome.err));
}

// The test runs under a core application with no GUI, so it needs no display, as the program does.
QTEST_GUILESS_MAIN(TstFlashCommands)
#include "tst_flash_commands.moc"
