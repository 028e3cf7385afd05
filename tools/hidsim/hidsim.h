#pragma once

// Test-facing control of the simulated DORV. The same library implements the hidapi C functions
// (hid_init, hid_enumerate, hid_open_path, hid_write, hid_read, ...) over the devices attached
// here, so the program's unchanged HID code talks to it. All functions are thread-safe: one lock
// guards the whole simulator, and blocking reads wait on a condition variable, never on an event
// loop. Time is steady_clock time: delays and latencies pass whether or not anyone is calling.
//
// hidapi conventions of the simulator (see README.md for the device side):
//  - hid_write returns the length written, -1 on failure (vanished or unplugged device, a report
//    whose first byte is not the report number 0, a WriteError fault).
//  - hid_read / hid_read_timeout return the length of the report handed over (the whole report,
//    cut to the buffer), 0 when none is ready within the time-out (at once in non-blocking mode),
//    -1 once the device has vanished and every report already on its way has been read.
//  - hid_error(handle) returns the handle's last error text, L"Success" when it has had none;
//    hid_error(NULL) the same for the last error of a call without a handle (open, enumerate).
//    The texts stay valid for the life of the process.

#include <chrono>
#include <cstdint>
#include <functional>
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
    /// Keeps every output report for writtenReports(); off for long runs, where the record
    /// would grow without end.
    bool recordReports = true;
};

/// What the device does wrong, counted per command it receives. Commands are counted from the
/// moment the fault is set (setFault / addFault), across mode changes, failed writes included.
enum class FaultKind {
    None,
    NoReply,      ///< command `onCommand` (0-based count of commands of `code`) is ignored: no
                  ///< effect, no reply (the report is still recorded)
    Nack,         ///< ... is not carried out and is answered with byte 0 = 0
    WriteError,   ///< ... hid_write fails (-1) and the device never sees the report
    ReadError,    ///< after that command, hid_read fails (unplug): the device is detached
    Garbage,      ///< ... is not carried out and is answered with a report of 0x55 bytes
    NeverReturns, ///< the jump to the bootloader makes the device vanish for good (code -1
                  ///< means the jump 0x02; code 0x01 makes the reset never come back instead)
    OpenFails,    ///< hid_open_path fails `count` times before succeeding, as a hidraw node
                  ///< this user may not open: errno EACCES and hidapi's text for it (open attempts
                  ///< on the device are counted instead of commands; `code` is ignored)
    ShortReply,   ///< ... is carried out, but its answer is only half an input report long
    DoubleReply,  ///< ... is carried out and answered twice
};

struct Fault {
    FaultKind kind = FaultKind::None;
    int code = -1;     ///< command code the fault applies to; -1 for any command
    int onCommand = 0; ///< 0-based index among the commands of that code
    int count = 1;     ///< how many consecutive matching commands (or open attempts) fail
};

/// Removes every device and fault and clears every record, counter and the flash observer.
/// Handles still open become dead (reads and writes fail) but stay valid for hid_close.
void reset();
/// Attaches a device; returns its id. Ids are unique and never reused, not even after reset().
int attach(const DeviceConfig& config);
/// Unplugs a device: gone from the enumeration; its open handles fail on read and write.
void detach(int id);
/// Replaces the device's faults by this one (FaultKind::None clears them).
void setFault(int id, const Fault& fault);
/// Adds a fault beside those already set; when several match one command, the first set wins.
void addFault(int id, const Fault& fault);
void setLatency(int id, std::chrono::microseconds latency);

/// Gone while the device is away (jumping, resetting, detached) or unknown.
Mode mode(int id);
/// The path the device is listed under now (empty while it is gone).
std::string path(int id);
/// The version text the application answers now (changes when a reset boots a new image).
std::string applicationVersion(int id);
/// Every output report hid_write received for this device, report-number byte included.
std::vector<std::vector<uint8_t>> writtenReports(int id);
/// The flash as programmed: image bytes from the write address on. A write-address command
/// erases it; every program command appends the pending block at the running offset.
std::vector<uint8_t> flash(int id);
/// The address the last write-address command set.
uint32_t flashAddress(int id);
/// Counts of calls, for tests of the open/close discipline (both since the last reset()).
int openHandles();
int hidExitCalls();
/// Queues an unsolicited input report on the device's open handles (readable at once).
void injectInputReport(int id, const std::vector<uint8_t>& report);

/// Replaces the device's answers: called (under the simulator's lock; it must not call back
/// into the simulator) for every command the device carries out, with the frame, after the
/// command had its effect. The reports it returns are queued in place of the device's own
/// answers; none means no answer. An empty function gives the device its own answers back.
using ReplyScript =
    std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t>& frame)>;
void setReplyScript(int id, ReplyScript script);

/// Called whenever a block is programmed and when a reset boots the programmed image, with the
/// device id and its flash. Runs under the simulator's lock: it must not call back into it.
using FlashObserver = std::function<void(int id, const std::vector<uint8_t>& flash)>;
void setFlashObserver(FlashObserver observer);

} // namespace hidsim
