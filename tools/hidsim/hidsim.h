#pragma once

// Test-facing control of the simulated DORV. The same library implements the hidapi C functions
// (hid_init, hid_enumerate, hid_open_path, hid_write, hid_read, ...) over the devices attached
// here, so the program's unchanged HID code talks to it. All functions are thread-safe.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace hidsim {

enum class Mode { Application, Bootloader, Gone };

struct DeviceConfig {
    uint16_t vendorId = 0x2B73;
    uint16_t productId = 0x005C;
    uint16_t usagePage = 0xFFC0;
    uint16_t usage = 0x0001;
    std::wstring manufacturer = L"DORV";
    std::wstring serialNumber = L"SIM0001";
    std::wstring applicationProduct = L"DORV";
    std::wstring bootloaderProduct = L"DORV Bootloader";
    std::string applicationPath = "/dev/hidraw-sim0";
    /// Path in the bootloader; equal to applicationPath models a kernel that reuses the node.
    std::string bootloaderPath = "/dev/hidraw-sim1";
    bool startInBootloader = false;
    /// Version text the application answers before anything was programmed.
    std::string applicationVersion = "1.00:B0000001";
    /// Time from the jump command until the bootloader shows up in the enumeration.
    std::chrono::milliseconds bootloaderDelay{300};
    /// Time from the reset command until the application shows up again.
    std::chrono::milliseconds resetDelay{300};
    /// Delay of every reply (and of accepting every report), like a full-speed USB frame.
    std::chrono::microseconds latency{0};
    /// Input report length the device sends.
    size_t inputReportLength = 64;
};

/// What the device does wrong, counted per command it receives.
enum class FaultKind {
    None,
    NoReply,          ///< command `onCommand` (0-based count of commands of `code`) gets no reply
    Nack,             ///< ... is answered with byte 0 = 0
    WriteError,       ///< ... hid_write fails
    ReadError,        ///< after that command, hid_read fails (unplug)
    Garbage,          ///< ... is answered with a report whose byte 0 is 0x55
    NeverReturns,     ///< the jump to the bootloader makes the device vanish for good
    OpenFails,        ///< hid_open_path fails `count` times before succeeding
};

struct Fault {
    FaultKind kind = FaultKind::None;
    int code = -1;     ///< command code the fault applies to; -1 for any command
    int onCommand = 0; ///< 0-based index among the commands of that code
    int count = 1;     ///< how many consecutive matching commands (or open attempts) fail
};

/// Removes every device and fault and clears every record.
void reset();
/// Attaches a device; returns its id.
int attach(const DeviceConfig& config);
/// Unplugs a device: gone from the enumeration; its open handles fail on read and write.
void detach(int id);
void setFault(int id, const Fault& fault);
void setLatency(int id, std::chrono::microseconds latency);

Mode mode(int id);
/// Every output report hid_write received for this device, report-number byte included.
std::vector<std::vector<uint8_t>> writtenReports(int id);
/// The flash as programmed: image bytes from the write address on.
std::vector<uint8_t> flash(int id);
/// The address the last write-address command set.
uint32_t flashAddress(int id);
/// Counts of calls, for tests of the open/close discipline.
int openHandles();
int hidExitCalls();
/// Queues an unsolicited input report on the device's open handles.
void injectInputReport(int id, const std::vector<uint8_t>& report);

} // namespace hidsim
