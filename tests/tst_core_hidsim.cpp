// Sanity checks of the simulated DORV through the hidapi C API, so that the protocol tests can
// trust what it answers.

#include <hidsim.h>

#include <hidapi.h>

#include <QString>
#include <QTest>

#include <cstring>
#include <vector>

using hidsim::Mode;

namespace {

using Bytes = std::vector<uint8_t>;

// Each report written is one byte longer than this: a leading report number, then the 64-byte
// frame.
constexpr size_t kFrameLength = 64;

// Report number 0, then the frame: code, length byte, payload, zeros.
Bytes report(uint8_t code, const Bytes& payload = {}, int lengthByte = -1) {
    // For example, report(0x10) gives 65 bytes: 0, 0x10, length 0, then zeros. lengthByte lets a
    // caller send a length that differs from the payload size.
    Bytes bytes(kFrameLength + 1, 0);
    bytes[1] = code;
    bytes[2] = uint8_t(lengthByte >= 0 ? lengthByte : int(payload.size()));
    std::copy(payload.begin(), payload.end(), bytes.begin() + 3);
    return bytes;
}

// Returns what hid_write returns: 65 when the whole report went out, or -1.
int send(hid_device* dev, const Bytes& bytes) {
    return hid_write(dev, bytes.data(), bytes.size());
}

// Both markers are negative, so they cannot be confused with a byte value from 0 to 255.
constexpr int kReadFailed = -1;
constexpr int kNothing = -2;

// Byte 0 of the next report, kNothing when none arrives within the wait, kReadFailed on -1.
int firstByte(hid_device* dev, int milliseconds = 1000) {
    unsigned char buffer[1024];
    const int n = hid_read_timeout(dev, buffer, sizeof buffer, milliseconds);
    // A read of -1 maps to kReadFailed, 0 bytes to kNothing, and anything else to the first byte
    // as an unsigned value.
    return n < 0 ? kReadFailed : n == 0 ? kNothing : buffer[0];
}

// A null wide string from hidapi becomes an empty QString, so comparisons do not dereference null.
QString wide(const wchar_t* text) {
    return text ? QString::fromWCharArray(text) : QString();
}

// Short delays keep the jump and the reset quick, well within the default timeout of the QTRY_
// macros.
hidsim::DeviceConfig quickDevice() {
    hidsim::DeviceConfig config;
    config.bootloaderDelay = std::chrono::milliseconds(300);
    config.resetDelay = std::chrono::milliseconds(100);
    return config;
}

// An image of three 200-byte blocks whose header leads to the texts 2.01 and B0000077, with
// the base address 0x0800 so that every address differs from its offset.
Bytes layoutImage() {
    // The pattern changes with the offset, so a chunk that is lost or written to the wrong place
    // shows up in the flash comparison.
    Bytes image(600);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = uint8_t(i * 7 + 1);
    }
    // Writes the value low byte first: putLe32(308, 0x0800) stores 00 08 00 00 at offsets 308 to
    // 311.
    const auto putLe32 = [&](size_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            image[offset + size_t(i)] = uint8_t(value >> (8 * i));
        }
    };
    putLe32(308, 0x0800);
    // Subtracting the base 0x0800 from each stored address gives an offset: 0x0A00 leads to 0x200,
    // which holds 0x0A20 and 0x0A30, leading to 0x220 and 0x230.
    putLe32(312, 0x0800 + 0x200);
    putLe32(0x200, 0x0800 + 0x220);
    putLe32(0x204, 0x0800 + 0x230);
    // Both texts fit inside the 600 bytes: 0x230 is 560 and the serial ends at 568.
    std::memcpy(&image[0x220], "2.01", 4);
    std::memcpy(&image[0x230], "B0000077", 8);
    return image;
}

} // namespace

class TestHidsim : public QObject {
    Q_OBJECT

private slots:
    // Resetting on both sides keeps devices, faults, handles and the hid_exit count of one test
    // out of the next.
    void init() { hidsim::reset(); }
    void cleanup() { hidsim::reset(); }

    void enumerateOpenAndAskTheVersion();
    void jumpLeavesAndComesBackAsBootloader_data();
    void jumpLeavesAndComesBackAsBootloader();
    void bootloaderSessionProgramsTheFlash();
    void commandFaults_data();
    void commandFaults();
    void openFailsThenSucceeds();
    void neverReturnsFromTheJump();
};

void TestHidsim::enumerateOpenAndAskTheVersion() {
    // With no device attached, enumeration returns null, not an empty list.
    QVERIFY(hid_enumerate(0, 0) == nullptr);

    auto config = quickDevice();
    config.applicationVersion = "1.23:B0000042";
    const int id = hidsim::attach(config);

    hid_device_info* list = hid_enumerate(0, 0);
    QVERIFY(list != nullptr);
    QCOMPARE(QString(list->path), QString("/dev/hidraw-sim0"));
    QCOMPARE(list->vendor_id, 0x2B73);
    QCOMPARE(list->product_id, 0x005C);
    QCOMPARE(list->usage_page, 0xFFC0);
    QCOMPARE(wide(list->product_string), QString("DORV"));
    QVERIFY(list->next == nullptr);
    hid_free_enumeration(list);
    QVERIFY(hid_enumerate(0x1234, 0) == nullptr);

    QVERIFY(hid_open_path("/dev/hidraw-none") == nullptr);
    // hid_error(nullptr) reports the last failure of an open.
    QVERIFY(wide(hid_error(nullptr)).contains("not found"));

    hid_device* dev = hid_open_path("/dev/hidraw-sim0");
    QVERIFY(dev != nullptr);
    QCOMPARE(hidsim::openHandles(), 1);
    QCOMPARE(hid_set_nonblocking(dev, 1), 0);
    unsigned char buffer[1024];
    // In non-blocking mode an empty queue gives 0 at once instead of waiting.
    QCOMPARE(hid_read(dev, buffer, sizeof buffer), 0);

    Bytes numbered = report(0x10);
    numbered[0] = 1;
    // A report number other than 0 is rejected with -1 and sets an error text on the handle.
    QCOMPARE(send(dev, numbered), -1);
    QVERIFY(wide(hid_error(dev)) != "Success");

    // The count returned includes the report number byte, so it is 65, not 64.
    QCOMPARE(send(dev, report(0x10)), int(kFrameLength + 1));
    QCOMPARE(hid_read_timeout(dev, buffer, sizeof buffer, 1000), 64);
    // The reply is 64 bytes: "1.23:B0000042" is 13 characters, and bytes 13 to 63 are zeros, which
    // also ends the string for fromLatin1.
    QCOMPARE(QString::fromLatin1(reinterpret_cast<const char*>(buffer)), QString("1.23:B0000042"));
    QVERIFY(std::all_of(buffer + 13, buffer + 64, [](unsigned char b) { return b == 0; }));
    // The recorded report includes the leading report number 0.
    QCOMPARE(hidsim::writtenReports(id), std::vector<Bytes>{report(0x10)});

    // a report is handed over whole or cut to the buffer, never split over two reads
    hidsim::injectInputReport(id, Bytes{9, 8, 7, 6, 5, 4});
    // A 6-byte report read into 4 bytes returns 4 and ends with 6. The other two bytes are
    // dropped, so the next read finds nothing.
    QCOMPARE(hid_read(dev, buffer, 4), 4);
    QCOMPARE(buffer[3], 6);
    QCOMPARE(hid_read(dev, buffer, sizeof buffer), 0);

    hid_close(dev);
    QCOMPARE(hidsim::openHandles(), 0);

    // a handle that outlives reset() is dead but may still be closed
    hid_device* stale = hid_open_path("/dev/hidraw-sim0");
    QVERIFY(stale != nullptr);
    hid_exit();
    QCOMPARE(hidsim::hidExitCalls(), 1);
    hidsim::reset();
    // reset() sets the hid_exit counter to zero and drops the open-handle count even though
    // `stale` was never closed.
    QCOMPARE(hidsim::hidExitCalls(), 0);
    QCOMPARE(hidsim::openHandles(), 0);
    QCOMPARE(hid_read(stale, buffer, sizeof buffer), -1);
    hid_close(stale);
}

void TestHidsim::jumpLeavesAndComesBackAsBootloader_data() {
    QTest::addColumn<bool>("samePath");
    QTest::addRow("bootloader under a new node") << false;
    QTest::addRow("kernel reuses the node") << true;
}

void TestHidsim::jumpLeavesAndComesBackAsBootloader() {
    QFETCH(bool, samePath);
    auto config = quickDevice();
    if (samePath) {
        // Giving both modes one path models the kernel reusing the device node.
        config.bootloaderPath = config.applicationPath;
    }
    const int id = hidsim::attach(config);
    hid_device* app = hid_open_path(config.applicationPath.c_str());
    QVERIFY(app != nullptr);

    // 0x02 makes the application leave: the write still succeeds in full, but the device is Gone
    // at once, so reads and writes fail and enumeration is empty.
    QCOMPARE(send(app, report(0x02)), int(kFrameLength + 1));
    QCOMPARE(hidsim::mode(id), Mode::Gone);
    QCOMPARE(firstByte(app), kReadFailed);
    QCOMPARE(send(app, report(0x10)), -1);
    QVERIFY(hid_enumerate(0, 0) == nullptr);

    // The device comes back only after the 300 ms bootloaderDelay, so this comparison polls.
    QTRY_COMPARE(hidsim::mode(id), Mode::Bootloader);
    hid_device_info* list = hid_enumerate(0, 0);
    QVERIFY(list != nullptr);
    QCOMPARE(QString(list->path), QString::fromStdString(config.bootloaderPath));
    QCOMPARE(wide(list->product_string), QString("DORV Bootloader"));
    hid_free_enumeration(list);

    // the old handle belongs to the device that left, whatever path the new one has
    QCOMPARE(firstByte(app, 0), kReadFailed);
    hid_device* boot = hid_open_path(config.bootloaderPath.c_str());
    QVERIFY(boot != nullptr);
    QCOMPARE(send(boot, report(0x10)), int(kFrameLength + 1));
    // The bootloader answers 0x10 with byte 0 set to 0, which commandFaults reads as a nack.
    QCOMPARE(firstByte(boot), 0);
    hid_close(app);
    hid_close(boot);
}

void TestHidsim::bootloaderSessionProgramsTheFlash() {
    auto config = quickDevice();
    config.startInBootloader = true;
    const int id = hidsim::attach(config);
    hid_device* dev = hid_open_path(config.bootloaderPath.c_str());
    QVERIFY(dev != nullptr);

    const Bytes image = layoutImage();
    const size_t blockSize = 200;
    // 62 is 64 minus the code byte and the length byte. Each 200-byte block goes out as chunks of
    // 62, 62, 62 and 14 bytes.
    const size_t chunkSize = kFrameLength - 2;
    // The four bytes 00 00 08 00, read most significant first, give 0x0800, the address
    // flashAddress reports later.
    QCOMPARE(send(dev, report(0xC0, {0x00, 0x00, 0x08, 0x00}, 0)), int(kFrameLength + 1));
    QCOMPARE(firstByte(dev), 1);
    for (size_t block = 0; block < image.size(); block += blockSize) {
        for (size_t chunk = block; chunk < block + blockSize; chunk += chunkSize) {
            const size_t end = std::min(chunk + chunkSize, block + blockSize);
            // The result of send is not checked here; a failed write would show up as a missing
            // acknowledgement in the next line.
            send(dev, report(0xC1, Bytes(image.begin() + long(chunk), image.begin() + long(end))));
            QCOMPARE(firstByte(dev), 1);
        }
        // 0xC2 closes each 200-byte block, and 0xC3 follows once all three blocks are sent.
        send(dev, report(0xC2));
        QCOMPARE(firstByte(dev), 1);
    }
    send(dev, report(0xC3));
    QCOMPARE(firstByte(dev), 1);
    QCOMPARE(hidsim::flash(id), image);
    QCOMPARE(hidsim::flashAddress(id), 0x0800u);

    // the reset is acknowledged before the device drops off the bus
    send(dev, report(0x01));
    QCOMPARE(firstByte(dev), 1);
    // The second read fails because the device has dropped off the bus after the acknowledgement.
    QCOMPARE(firstByte(dev), kReadFailed);
    hid_close(dev);

    // After resetDelay the application starts from the new flash, so its version now comes from
    // the header built by layoutImage.
    QTRY_COMPARE(hidsim::mode(id), Mode::Application);
    dev = hid_open_path(config.applicationPath.c_str());
    QVERIFY(dev != nullptr);
    send(dev, report(0x10));
    unsigned char buffer[1024];
    QCOMPARE(hid_read_timeout(dev, buffer, sizeof buffer, 1000), 64);
    QCOMPARE(QString::fromLatin1(reinterpret_cast<const char*>(buffer)), QString("2.01:B0000077"));
    hid_close(dev);
}

void TestHidsim::commandFaults_data() {
    // three verify commands in the bootloader; per command what the host sees:
    // A ack, N byte 0 = 0, G garbage, T nothing within the wait, W write fails, R read fails
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("code");
    // code -1 matches any command. onCommand counts matching commands from 0, and count is how
    // many in a row are hit. For example, 0xC3/1/1 spoils only the second verify, giving "ANA".
    QTest::addColumn<int>("onCommand");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("seen");
    using K = hidsim::FaultKind;
    QTest::addRow("nack on the second verify") << int(K::Nack) << 0xC3 << 1 << 1 << "ANA";
    QTest::addRow("nack twice in a row") << int(K::Nack) << 0xC3 << 1 << 2 << "ANN";
    QTest::addRow("fault on any code counts all") << int(K::Nack) << -1 << 2 << 1 << "AAN";
    // 0xC2 is never sent in this loop, so the fault never fires.
    QTest::addRow("fault on another code") << int(K::Nack) << 0xC2 << 0 << 1 << "AAA";
    QTest::addRow("no reply") << int(K::NoReply) << 0xC3 << 1 << 1 << "ATA";
    QTest::addRow("garbage") << int(K::Garbage) << 0xC3 << 0 << 1 << "GAA";
    QTest::addRow("write error") << int(K::WriteError) << 0xC3 << 1 << 1 << "AWA";
    // After a read error the device is unplugged, so the third command already fails at the write.
    QTest::addRow("read error unplugs") << int(K::ReadError) << 0xC3 << 1 << 1 << "ARW";
}

void TestHidsim::commandFaults() {
    QFETCH(int, kind);
    QFETCH(int, code);
    QFETCH(int, onCommand);
    QFETCH(int, count);
    QFETCH(QString, seen);
    auto config = quickDevice();
    config.startInBootloader = true;
    const int id = hidsim::attach(config);
    hidsim::setFault(id, {hidsim::FaultKind(kind), code, onCommand, count});
    hid_device* dev = hid_open_path(config.bootloaderPath.c_str());
    QVERIFY(dev != nullptr);

    QString actual;
    for (int i = 0; i < 3; ++i) {
        // A failed write is recorded as W, and the read is skipped.
        if (send(dev, report(0xC3)) < 0) {
            actual += 'W';
            continue;
        }
        // A 200 ms wait keeps the no-reply row short. 0x55 is the byte this test expects as
        // garbage.
        const int first = firstByte(dev, 200);
        actual += first == 1             ? 'A'
                  : first == 0           ? 'N'
                  : first == 0x55        ? 'G'
                  : first == kNothing    ? 'T'
                  : first == kReadFailed ? 'R'
                                         : '?';
    }
    QCOMPARE(actual, seen);
    hid_close(dev);
}

void TestHidsim::openFailsThenSucceeds() {
    const auto config = quickDevice();
    const int id = hidsim::attach(config);
    // With count 2, the first two opens fail and the third succeeds.
    hidsim::setFault(id, {hidsim::FaultKind::OpenFails, -1, 0, 2});
    QVERIFY(hid_open_path(config.applicationPath.c_str()) == nullptr);
    QVERIFY(wide(hid_error(nullptr)) != "Success");
    QVERIFY(hid_open_path(config.applicationPath.c_str()) == nullptr);
    hid_device* dev = hid_open_path(config.applicationPath.c_str());
    QVERIFY(dev != nullptr);
    QCOMPARE(hidsim::openHandles(), 1);
    hid_close(dev);
}

void TestHidsim::neverReturnsFromTheJump() {
    auto config = quickDevice();
    config.bootloaderDelay = std::chrono::milliseconds(20);
    const int id = hidsim::attach(config);
    hidsim::setFault(id, {hidsim::FaultKind::NeverReturns, -1, 0, 1});
    hid_device* dev = hid_open_path(config.applicationPath.c_str());
    QVERIFY(dev != nullptr);
    send(dev, report(0x02));
    // 200 ms is ten times the 20 ms bootloaderDelay, so a device that was going to return would be
    // back by now.
    QTest::qWait(200);
    QCOMPARE(hidsim::mode(id), Mode::Gone);
    QVERIFY(hid_enumerate(0, 0) == nullptr);
    hid_close(dev);
}

// Provides a main that runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestHidsim)
#include "tst_core_hidsim.moc"
