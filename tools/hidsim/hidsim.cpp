// The simulated DORV: the hidapi C functions over devices kept in memory.
//
// Everything sits behind one lock. Time-driven changes (a device coming back from its jump or
// reset) are applied lazily by advance() at the start of every call, so no thread of our own is
// needed; blocking reads wait on one condition variable until a report is due or something
// changed.

#include "hidsim.h"

#include <hidapi.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#ifdef __linux__
#include <sys/prctl.h>
#endif

using Clock = std::chrono::steady_clock;

namespace {

// An input report waiting in one handle's queue; readAt-style gating by readyAt lets a write's
// latency delay the reply without any timer thread, because readLocked only hands it over once the
// clock has passed readyAt.
struct QueuedReport {
    Clock::time_point readyAt;
    std::vector<uint8_t> bytes;
};

} // namespace

// The opaque hidapi handle.
struct hid_device_ {
    int deviceId = 0;        // 0 once reset() orphaned the handle
    uint64_t generation = 0; // the device's generation when opened; a vanish makes it stale
    uint64_t epoch = 0;      // reset() count when opened
    // Set by hid_set_nonblocking; only hid_read looks at it, turning it into a zero timeout, while
    // hid_read_timeout uses its own timeout argument.
    bool nonblocking = false;
    // Reports in delivery order; readLocked only ever looks at the front, so a later report never
    // overtakes an earlier one even if its readyAt is sooner. reset() empties it.
    std::deque<QueuedReport> queue;
    // Points into State::texts, so it stays valid after later errors; null reads back as "Success"
    // from hid_error.
    const wchar_t* lastError = nullptr;
    hid_device_info* info = nullptr; // for hid_get_device_info, freed by hid_close
};

namespace hidsim {
namespace {

// command codes, as the device firmware knows them
constexpr uint8_t kCmdWriteAddress = 0xC0;
constexpr uint8_t kCmdChunk = 0xC1;
constexpr uint8_t kCmdProgram = 0xC2;
constexpr uint8_t kCmdVerify = 0xC3;
// Reset and jump are the two commands that make the device vanish: jump from application mode,
// reset from bootloader mode.
constexpr uint8_t kCmdReset = 0x01;
constexpr uint8_t kCmdJump = 0x02;
constexpr uint8_t kCmdVersion = 0x10;

// First byte of a reply; the rest of the report is zero-filled up to inputReportLength.
constexpr uint8_t kAck = 1;
constexpr uint8_t kNack = 0;
// Fills every byte of the report delivered for a Garbage fault.
constexpr uint8_t kGarbage = 0x55;

// firmware image header, read from the flash after a reset
constexpr size_t kBaseAddressOffset = 308;
constexpr size_t kInfoTableOffset = 312;
constexpr size_t kHeaderEnd = 316;
// Upper bounds on the texts; shorter texts end at a zero byte.
constexpr size_t kVersionTextLength = 4;
constexpr size_t kBuildTextLength = 8;

// A fault fires on matching commands whose zero-based index lies in [onCommand, onCommand +
// count); onCommand 2 with count 1 fires on the third matching command only.
struct ArmedFault {
    Fault fault;
    int seen = 0; // matching commands (or open attempts) since the fault was set
};

// One simulated device. It stays in State::devices after it vanishes, so tests can still query its
// flash and written reports.
struct Device {
    int id = 0;
    DeviceConfig config;
    Mode mode = Mode::Application;
    // Set only while Gone with a return pending; advance() switches mode to returnMode once this
    // time has passed.
    std::optional<Clock::time_point> returnAt; // when a jump or reset ends
    Mode returnMode = Mode::Application;
    // Bumped by every vanish; handles remember the value they opened with, so a device that comes
    // back is a new incarnation they cannot reach.
    uint64_t generation = 1;
    std::string version;
    std::vector<uint8_t> flash;
    // Only recorded for tests; the bytes in flash are always stored from offset 0 whatever the
    // address.
    uint32_t flashAddress = 0;
    // Where the next program command copies pendingBlock; it only grows until the next
    // write-address command clears it.
    size_t programOffset = 0;
    // Payloads of chunk commands collected until a program command writes them.
    std::vector<uint8_t> pendingBlock;
    // Full reports as written, report ID byte included, kept only when config.recordReports is
    // set.
    std::vector<std::vector<uint8_t>> written;
    std::vector<ArmedFault> faults;
    // When set, the reports it returns replace the device's own answers to each command.
    ReplyScript script;
};

// All simulator state; every field is read or written only with mutex held.
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Device>> devices; // attach order
    // Handles from before a reset() stay here until closed, so hid_close can still free them.
    std::set<hid_device*> handles;                // every handle not yet closed
    // Bumped by reset(); handles with an older epoch get no reports, fail liveDevice and are left
    // out of openHandles.
    uint64_t epoch = 1;
    // Starts at 1 and only grows, so ids are never reused and the 0 that reset() puts in orphaned
    // handles never matches a device.
    int nextId = 1;
    int hidExitCalls = 0;
    // What hid_error(nullptr) returns; null reads as "Success".
    const wchar_t* globalError = nullptr;
    std::set<std::wstring> texts; // interned error texts: pointers handed out stay valid
    // Called under the mutex after a program or reset command, so it must not call back into any
    // function here that takes the lock.
    FlashObserver flashObserver;
};

// Never destroyed: the program's worker threads may still call in while the process exits.
State& state() {
    // A function-local static is initialised once even with concurrent first calls.
    static State* instance = new State;
    return *instance;
}

// A real device's reply wakes a hidraw reader the moment it arrives. Our sleeps and timed waits
// stand in for that, so the threads that run them are given the finest timer slack: with the
// default 50 us every simulated report would arrive late by that much.
void tightenTimerSlack() {
#ifdef __linux__
    // thread_local makes the prctl run once per thread; the slack is given in nanoseconds and
    // applies only to the calling thread.
    thread_local const bool tightened = [] {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        return true;
    }();
    (void)tightened;
#endif
}

// std::set returns the existing node for an equal text, and set nodes never move, so the c_str
// pointer stays valid for the life of the state; texts is never cleared, not even by reset().
const wchar_t* intern(State& s, std::wstring text) {
    return s.texts.insert(std::move(text)).first->c_str();
}

// Linear search in attach order; nullptr for an unknown id, including the 0 of orphaned handles.
Device* findDevice(State& s, int id) {
    for (auto& device : s.devices) {
        if (device->id == id) {
            return device.get();
        }
    }
    return nullptr;
}

// Applies due returns lazily, so it must run under the lock before any decision that depends on a
// device's mode. Example: a jump at t with bootloaderDelay 100 ms sets returnAt to t+100 ms; the
// first call at or after that moment flips mode to Bootloader. The generation is not touched here,
// so handles opened before the vanish stay stale.
void advance(State& s) {
    const auto now = Clock::now();
    for (auto& device : s.devices) {
        if (device->returnAt && *device->returnAt <= now) {
            device->mode = device->returnMode;
            device->returnAt.reset();
        }
    }
}

// A Gone device yields the application path, so callers filter Gone devices out first.
const std::string& currentPath(const Device& device) {
    return device.mode == Mode::Bootloader ? device.config.bootloaderPath
                                           : device.config.applicationPath;
}

const std::wstring& currentProduct(const Device& device) {
    return device.mode == Mode::Bootloader ? device.config.bootloaderProduct
                                           : device.config.applicationProduct;
}

// Checks set membership without dereferencing, so closed or foreign pointers are rejected before
// anything touches them.
bool isHandle(const State& s, hid_device* dev) {
    return dev != nullptr && s.handles.count(dev);
}

// The device a handle talks to, when it is still there in the same incarnation.
Device* liveDevice(State& s, hid_device* dev) {
    // A handle is live only if its epoch, device id and generation all still match a device that
    // is not Gone.
    if (dev->epoch != s.epoch) {
        return nullptr;
    }
    Device* device = findDevice(s, dev->deviceId);
    if (device == nullptr || device->mode == Mode::Gone || device->generation != dev->generation) {
        return nullptr;
    }
    return device;
}

// Leaves the enumeration; handles opened so far go stale. A nullopt return time means for good.
void vanish(State& s, Device& device, std::optional<Clock::duration> returnAfter, Mode returnMode) {
    device.mode = Mode::Gone;
    // This bump is what cuts off every handle opened so far, both in liveDevice and in deliver.
    ++device.generation;
    // Cleared first so that a vanish without return time, as from detach, also cancels a return
    // already pending.
    device.returnAt.reset();
    if (returnAfter) {
        device.returnAt = Clock::now() + *returnAfter;
        device.returnMode = returnMode;
    }
    // Wakes blocked readers so they notice the disconnect instead of waiting out their timeout.
    s.changed.notify_all();
}

// Every open handle gets its own copy of each input report, as with hidraw.
void deliver(State& s, const Device& device, const std::vector<uint8_t>& report,
             Clock::time_point readyAt) {
    // The same epoch, id and generation test as liveDevice, so a handle opened before a vanish
    // never receives reports from the device's next incarnation.
    for (hid_device* dev : s.handles) {
        if (dev->epoch == s.epoch && dev->deviceId == device.id &&
            dev->generation == device.generation) {
            dev->queue.push_back({readyAt, report});
        }
    }
    // Wakes readers so they can recompute their wake time from the new queue front.
    s.changed.notify_all();
}

// At least one byte, so report[0] exists even when inputReportLength is 0.
std::vector<uint8_t> reply(const Device& device, uint8_t first) {
    std::vector<uint8_t> report(std::max<size_t>(1, device.config.inputReportLength), 0);
    report[0] = first;
    return report;
}

// The version text is truncated to the report length and padded with zeros; "1.2:abc" in a 64-byte
// report fills 7 bytes followed by 57 zeros, with no terminator when the text fills the report.
std::vector<uint8_t> versionReply(const Device& device) {
    std::vector<uint8_t> report(std::max<size_t>(1, device.config.inputReportLength), 0);
    std::copy_n(device.version.begin(), std::min(device.version.size(), report.size()),
                report.begin());
    return report;
}

// Little-endian; the caller must ensure offset + 3 is in range. Bytes 00 10 00 08 give 0x08001000.
uint32_t readLe32(const std::vector<uint8_t>& bytes, size_t offset) {
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 |
           uint32_t(bytes[offset + 2]) << 16 | uint32_t(bytes[offset + 3]) << 24;
}

// ASCII tab through carriage return and space, plus the bytes 0x85 and 0xA0.
bool isWhiteSpace(uint8_t c) {
    return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0;
}

// A text of the image header: `length` bytes at the address stored at table slot `slot`,
// ending at the first zero byte, white space trimmed. Empty when any address is out of range.
std::string imageText(const std::vector<uint8_t>& image, size_t slot, size_t length) {
    // Both header words must be inside the image before they are read.
    if (image.size() < kHeaderEnd) {
        return {};
    }
    // Header words hold absolute addresses; subtracting the base turns them into flash offsets,
    // computed in int64_t so an address below the base goes negative instead of wrapping. Example:
    // base 0x08000000 and table 0x08000200 give table offset 512.
    const int64_t base = readLe32(image, kBaseAddressOffset);
    const int64_t table = int64_t(readLe32(image, kInfoTableOffset)) - base;
    const int64_t size = int64_t(image.size());
    if (table < 0 || table + int64_t(slot + 4) > size || table + int64_t(length) > size) {
        return {};
    }
    // The table slot holds another absolute address, converted the same way and checked so that
    // all `length` bytes lie inside the image.
    const int64_t text = int64_t(readLe32(image, size_t(table) + slot)) - base;
    if (text < 0 || text + int64_t(length) > size) {
        return {};
    }
    std::string result;
    // Stops at the first zero byte, so a text shorter than `length` is zero-terminated in the
    // image.
    for (size_t i = 0; i < length && image[size_t(text) + i] != 0; ++i) {
        result.push_back(char(image[size_t(text) + i]));
    }
    // Trims both ends; an all-space text yields first >= last and so an empty string.
    const auto first = std::find_if_not(result.begin(), result.end(),
                                        [](char c) { return isWhiteSpace(uint8_t(c)); });
    const auto last = std::find_if_not(result.rbegin(), result.rend(), [](char c) {
                          return isWhiteSpace(uint8_t(c));
                      }).base();
    return first < last ? std::string(first, last) : std::string();
}

// "<version>:<build>" of the image in the flash, or nothing when the header leads nowhere.
std::optional<std::string> flashVersion(const std::vector<uint8_t>& flash) {
    const std::string version = imageText(flash, 0, kVersionTextLength);
    const std::string build = imageText(flash, 4, kBuildTextLength);
    // Only when both are empty; one readable text still gives a result such as "1.20:" with an
    // empty build.
    if (version.empty() && build.empty()) {
        return std::nullopt;
    }
    return version + ":" + build;
}

void notifyFlash(State& s, const Device& device) {
    if (s.flashObserver) {
        s.flashObserver(device.id, device.flash);
    }
}

// Counts the command against every armed fault of its code and gives the first that fires.
FaultKind matchCommandFault(Device& device, uint8_t code) {
    FaultKind fired = FaultKind::None;
    for (auto& armed : device.faults) {
        const Fault& f = armed.fault;
        // Open faults have their own counter in openFaultFires, so commands never advance them.
        if (f.kind == FaultKind::None || f.kind == FaultKind::OpenFails) {
            continue;
        }
        // A NeverReturns fault with no code applies to the jump command; any other negative code
        // matches every command.
        const int faultCode = (f.kind == FaultKind::NeverReturns && f.code < 0) ? kCmdJump : f.code;
        if (faultCode >= 0 && faultCode != code) {
            continue;
        }
        // Every matching fault counts the command even after an earlier one fired, so all windows
        // advance together.
        const int index = armed.seen++;
        if (fired == FaultKind::None && index >= f.onCommand && index < f.onCommand + f.count) {
            fired = f.kind;
        }
    }
    return fired;
}

// Counts an open attempt against every OpenFails fault; onCommand 0 with count 2 makes the first
// two opens fail and the third succeed.
bool openFaultFires(Device& device) {
    bool fired = false;
    for (auto& armed : device.faults) {
        if (armed.fault.kind != FaultKind::OpenFails) {
            continue;
        }
        const int index = armed.seen++;
        if (index >= armed.fault.onCommand && index < armed.fault.onCommand + armed.fault.count) {
            fired = true;
        }
    }
    return fired;
}

// In application mode only the version and jump commands are understood; everything else is
// NACKed.
void runApplicationCommand(State& s, Device& device, const std::vector<uint8_t>& frame,
                           Clock::time_point readyAt, FaultKind fault) {
    switch (frame[0]) {
    case kCmdVersion:
        deliver(s, device, versionReply(device), readyAt);
        break;
    case kCmdJump:
        // no acknowledgement: the device simply drops off the bus
        vanish(s, device,
               fault == FaultKind::NeverReturns
                   ? std::nullopt
                   : std::optional<Clock::duration>(device.config.bootloaderDelay),
               Mode::Bootloader);
        break;
    default:
        deliver(s, device, reply(device, kNack), readyAt);
        break;
    }
}

// frame is the written report without its report ID byte, so frame[0] is the command code.
void runBootloaderCommand(State& s, Device& device, const std::vector<uint8_t>& frame,
                          Clock::time_point readyAt, FaultKind fault) {
    // Bytes beyond a short frame read as 0 instead of out of range.
    const auto at = [&](size_t i) -> uint8_t { return i < frame.size() ? frame[i] : 0; };
    switch (frame[0]) {
    case kCmdWriteAddress:
        // byte 1 is 0 on this command although the address follows
        device.flashAddress =
            uint32_t(at(2)) << 24 | uint32_t(at(3)) << 16 | uint32_t(at(4)) << 8 | uint32_t(at(5));
        // A write-address starts a new image, so the flash and any half-filled block are
        // discarded.
        device.flash.clear();
        device.programOffset = 0;
        device.pendingBlock.clear();
        deliver(s, device, reply(device, kAck), readyAt);
        break;
    case kCmdChunk: {
        // the length comes from the host, so check it against the frame it arrived in
        const size_t length = at(1);
        if (2 + length > frame.size()) {
            deliver(s, device, reply(device, kNack), readyAt);
            break;
        }
        device.pendingBlock.insert(device.pendingBlock.end(), frame.begin() + 2,
                                   frame.begin() + 2 + std::ptrdiff_t(length));
        deliver(s, device, reply(device, kAck), readyAt);
        break;
    }
    case kCmdProgram: {
        // The flash grows to the end of the block, new bytes set to 0xFF before the copy;
        // programming an empty block only yields an ACK.
        const size_t end = device.programOffset + device.pendingBlock.size();
        if (device.flash.size() < end) {
            device.flash.resize(end, 0xFF);
        }
        std::copy(device.pendingBlock.begin(), device.pendingBlock.end(),
                  device.flash.begin() + std::ptrdiff_t(device.programOffset));
        device.programOffset = end;
        device.pendingBlock.clear();
        deliver(s, device, reply(device, kAck), readyAt);
        // The observer runs after the ACK is queued, still under the lock.
        notifyFlash(s, device);
        break;
    }
    // Acknowledged without comparing anything against the flash.
    case kCmdVerify:
        deliver(s, device, reply(device, kAck), readyAt);
        break;
    case kCmdReset:
        // the acknowledgement is on its way before the device drops off the bus
        deliver(s, device, reply(device, kAck), readyAt);
        // An unreadable header keeps the previous version, so the device reports its old version
        // after it returns.
        if (auto version = flashVersion(device.flash)) {
            device.version = *version;
        }
        // Notified before the vanish, while the device is still in bootloader mode.
        notifyFlash(s, device);
        vanish(s, device,
               fault == FaultKind::NeverReturns
                   ? std::nullopt
                   : std::optional<Clock::duration>(device.config.resetDelay),
               Mode::Application);
        break;
    default:
        deliver(s, device, reply(device, kNack), readyAt);
        break;
    }
}

// Errors are interned so the pointer hid_error hands out stays valid however many errors follow.
void setHandleError(State& s, hid_device* dev, const wchar_t* text) {
    dev->lastError = intern(s, text);
}

void setGlobalError(State& s, const wchar_t* text) {
    s.globalError = intern(s, text);
}

// malloc'd because freeInfo releases these strings with std::free; nullptr when the allocation
// fails.
wchar_t* duplicate(const std::wstring& text) {
    auto* copy = static_cast<wchar_t*>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr) {
        std::wmemcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

char* duplicate(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

// calloc zeroes every field not set below; a failed string allocation leaves that field null,
// which freeInfo tolerates since std::free accepts null.
hid_device_info* makeInfo(const Device& device) {
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    if (info == nullptr) {
        return nullptr;
    }
    info->path = duplicate(currentPath(device));
    info->vendor_id = device.config.vendorId;
    info->product_id = device.config.productId;
    info->serial_number = duplicate(device.config.serialNumber);
    info->release_number = 0x0100;
    info->manufacturer_string = duplicate(device.config.manufacturer);
    info->product_string = duplicate(currentProduct(device));
    info->usage_page = device.config.usagePage;
    info->usage = device.config.usage;
    info->interface_number = 0;
    info->next = nullptr;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

// Walks the whole next chain, freeing each node with the strings makeInfo allocated; a null list
// does nothing.
void freeInfo(hid_device_info* info) {
    while (info != nullptr) {
        hid_device_info* next = info->next;
        std::free(info->path);
        std::free(info->serial_number);
        std::free(info->manufacturer_string);
        std::free(info->product_string);
        std::free(info);
        info = next;
    }
}

// The caller holds the mutex. The first non-Gone device in attach order whose current path equals
// `path` is opened; a null path never matches.
hid_device* openLocked(State& s, const char* path) {
    advance(s);
    Device* found = nullptr;
    if (path != nullptr) {
        for (auto& device : s.devices) {
            if (device->mode != Mode::Gone && currentPath(*device) == path) {
                found = device.get();
                break;
            }
        }
    }
    if (found == nullptr) {
        setGlobalError(s, L"hid_open_path: device not found");
        return nullptr;
    }
    // Open faults are counted only when a device matched the path, so failed lookups do not use up
    // their window.
    if (openFaultFires(*found)) {
        // what hidapi's hidraw backend reports when open(2) fails with EACCES
        const std::string text = "Failed to open a device with path '" + std::string(path) +
                                 "': " + std::strerror(EACCES);
        setGlobalError(s, std::wstring(text.begin(), text.end()).c_str());
        errno = EACCES;
        return nullptr;
    }
    // The handle is bound to the device's current generation and the current epoch, so any later
    // vanish or reset() makes it stale.
    auto* dev = new hid_device;
    dev->deviceId = found->id;
    dev->generation = found->generation;
    dev->epoch = s.epoch;
    s.handles.insert(dev);
    return dev;
}

// The caller holds `lock`, which is released while waiting. milliseconds 0 polls, a negative value
// waits without limit, a positive one is a timeout.
int readLocked(State& s, std::unique_lock<std::mutex>& lock, hid_device* dev, unsigned char* data,
               size_t length, int milliseconds) {
    if (!isHandle(s, dev) || (data == nullptr && length > 0)) {
        setGlobalError(s, L"hid_read_timeout: invalid handle or buffer");
        return -1;
    }
    // Negative timeouts are clamped only to build a valid deadline, which is then never used.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, milliseconds));
    for (;;) {
        advance(s);
        const auto now = Clock::now();
        // Only the front is considered, keeping the delivery order even if a later report became
        // ready sooner.
        if (!dev->queue.empty() && dev->queue.front().readyAt <= now) {
            const std::vector<uint8_t> report = std::move(dev->queue.front().bytes);
            dev->queue.pop_front();
            // Excess bytes are dropped; a 64-byte report read into an 8-byte buffer returns 8.
            const size_t n = std::min(length, report.size());
            std::copy_n(report.begin(), n, data);
            return int(n);
        }
        // reports already on their way are handed over before the vanish shows
        if (dev->queue.empty() && liveDevice(s, dev) == nullptr) {
            setHandleError(s, dev, L"hid_read_timeout: device disconnected");
            return -1;
        }
        // The timeout is checked only after a ready report and a disconnect, so a zero timeout
        // still returns a report that is due.
        if (milliseconds == 0 || (milliseconds > 0 && now >= deadline)) {
            return 0;
        }
        // Sleeps until the earlier of the deadline and the front report's readyAt; with no
        // deadline and an empty queue it waits for any notification, such as a delivery, vanish,
        // reset, attach or close.
        std::optional<Clock::time_point> wake;
        if (milliseconds > 0) {
            wake = deadline;
        }
        if (!dev->queue.empty()) {
            wake = wake ? std::min(*wake, dev->queue.front().readyAt) : dev->queue.front().readyAt;
        }
        if (wake) {
            tightenTimerSlack();
            s.changed.wait_until(lock, *wake);
        } else {
            s.changed.wait(lock);
        }
        // The handle may have been closed and freed while waiting; the membership test touches no
        // field of it.
        if (!isHandle(s, dev)) {
            return -1; // closed under our feet
        }
    }
}

// Truncates to maxlen - 1 characters plus a terminator and still returns 0: "Widget" with maxlen 4
// gives "Wid".
int copyString(const std::wstring& text, wchar_t* string, size_t maxlen) {
    if (string == nullptr || maxlen == 0) {
        return -1;
    }
    const size_t n = std::min(text.size(), maxlen - 1);
    std::wmemcpy(string, text.c_str(), n);
    string[n] = L'\0';
    return 0;
}

} // namespace

// ---- test-facing control ----

void reset() {
    // Devices are destroyed, but handles are kept and orphaned so their owners can still close
    // them; texts and nextId survive, so old error pointers stay valid and ids never repeat.
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.devices.clear();
    for (hid_device* dev : s.handles) {
        dev->deviceId = 0;
        dev->queue.clear();
    }
    ++s.epoch;
    s.hidExitCalls = 0;
    s.globalError = nullptr;
    s.flashObserver = nullptr;
    // Blocked readers wake, find their epoch outdated and return -1 as disconnected.
    s.changed.notify_all();
}

// The version starts as config.applicationVersion and changes only when a reset command finds a
// readable header in the flash.
int attach(const DeviceConfig& config) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto device = std::make_unique<Device>();
    device->id = s.nextId++;
    device->config = config;
    device->mode = config.startInBootloader ? Mode::Bootloader : Mode::Application;
    device->version = config.applicationVersion;
    const int id = device->id;
    s.devices.push_back(std::move(device));
    s.changed.notify_all();
    return id;
}

// The device stays in the list as Gone with no return time, so its flash and written reports can
// still be read.
void detach(int id) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (Device* device = findDevice(s, id)) {
        vanish(s, *device, std::nullopt, Mode::Gone);
    }
}

// Replaces every armed fault and restarts counting; a None fault just clears them.
void setFault(int id, const Fault& fault) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (Device* device = findDevice(s, id)) {
        device->faults.clear();
        if (fault.kind != FaultKind::None) {
            device->faults.push_back({fault, 0});
        }
    }
}

// Appends, so earlier faults take precedence when several fire on the same command.
void addFault(int id, const Fault& fault) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (Device* device = findDevice(s, id); device != nullptr && fault.kind != FaultKind::None) {
        device->faults.push_back({fault, 0});
    }
}

// Read by hid_write when a write starts; a write already sleeping keeps the latency it began with.
void setLatency(int id, std::chrono::microseconds latency) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (Device* device = findDevice(s, id)) {
        device->config.latency = latency;
    }
}

// advance() first, so a return that is due shows up; an unknown id reads as Gone.
Mode mode(int id) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    advance(s);
    const Device* device = findDevice(s, id);
    return device != nullptr ? device->mode : Mode::Gone;
}

std::string path(int id) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    advance(s);
    const Device* device = findDevice(s, id);
    return device != nullptr && device->mode != Mode::Gone ? currentPath(*device) : std::string();
}

// No advance() needed: the version changes at the reset command, not at the return.
std::string applicationVersion(int id) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const Device* device = findDevice(s, id);
    return device != nullptr ? device->version : std::string();
}

std::vector<std::vector<uint8_t>> writtenReports(int id) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const Device* device = findDevice(s, id);
    return device != nullptr ? device->written : std::vector<std::vector<uint8_t>>();
}

std::vector<uint8_t> flash(int id) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const Device* device = findDevice(s, id);
    return device != nullptr ? device->flash : std::vector<uint8_t>();
}

uint32_t flashAddress(int id) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const Device* device = findDevice(s, id);
    return device != nullptr ? device->flashAddress : 0;
}

// Only handles of the current epoch count; orphaned ones from before a reset() are still in the
// set but left out.
int openHandles() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return int(std::count_if(s.handles.begin(), s.handles.end(),
                             [&](hid_device* dev) { return dev->epoch == s.epoch; }));
}

int hidExitCalls() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.hidExitCalls;
}

// Ready at once, bypassing the latency, and dropped when the device is Gone.
void injectInputReport(int id, const std::vector<uint8_t>& report) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (const Device* device = findDevice(s, id); device != nullptr && device->mode != Mode::Gone) {
        deliver(s, *device, report, Clock::now());
    }
}

void setReplyScript(int id, ReplyScript script) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (Device* device = findDevice(s, id)) {
        device->script = std::move(script);
    }
}

// reset() clears the observer again.
void setFlashObserver(FlashObserver observer) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.flashObserver = std::move(observer);
}

} // namespace hidsim

// ---- the hidapi C functions ----

using namespace hidsim;

// Nothing to set up: the state is created on first use.
int HID_API_EXPORT HID_API_CALL hid_init(void) {
    return 0;
}

// Only counted for tests; open handles and devices are left as they are.
int HID_API_EXPORT HID_API_CALL hid_exit(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.hidExitCalls;
    return 0;
}

// A zero vendor or product id matches any; the list is built in attach order and must be released
// with hid_free_enumeration.
struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                  unsigned short product_id) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    advance(s);
    hid_device_info* head = nullptr;
    hid_device_info* tail = nullptr;
    for (const auto& device : s.devices) {
        if (device->mode == Mode::Gone ||
            (vendor_id != 0 && vendor_id != device->config.vendorId) ||
            (product_id != 0 && product_id != device->config.productId)) {
            continue;
        }
        hid_device_info* info = makeInfo(*device);
        if (info == nullptr) {
            continue;
        }
        (tail != nullptr ? tail->next : head) = info;
        tail = info;
    }
    if (head == nullptr) {
        setGlobalError(s, L"No HID devices found in the system.");
    }
    return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
    freeInfo(devs);
}

// The first matching device in attach order is opened through its path, so open faults apply as
// with hid_open_path; a null serial number matches any.
HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id,
                                                 unsigned short product_id,
                                                 const wchar_t* serial_number) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    advance(s);
    for (const auto& device : s.devices) {
        if (device->mode != Mode::Gone && device->config.vendorId == vendor_id &&
            device->config.productId == product_id &&
            (serial_number == nullptr || device->config.serialNumber == serial_number)) {
            return openLocked(s, currentPath(*device).c_str());
        }
    }
    setGlobalError(s, L"hid_open: device not found");
    return nullptr;
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return openLocked(s, path);
}

// Runs one command: the report is checked, the device's latency slept out, the command executed or
// replaced by a fault, and the replies queued for every live handle of the device.
int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data,
                                          size_t length) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    advance(s);
    if (!isHandle(s, dev)) {
        setGlobalError(s, L"hid_write: invalid handle");
        return -1;
    }
    // The device has only report 0, so byte 0 must be the report ID 0 and byte 1 is the command
    // code.
    if (data == nullptr || length == 0 || data[0] != 0) {
        setHandleError(s, dev, L"hid_write: the device has no numbered reports (report 0 only)");
        return -1;
    }
    Device* device = liveDevice(s, dev);
    if (device == nullptr) {
        setHandleError(s, dev, L"hid_write: No such device");
        return -1;
    }
    std::vector<uint8_t> report(data, data + length);
    // A write of the report ID alone counts as code 0 and reaches the default branch with an empty
    // frame, which is NACKed.
    const uint8_t code = length > 1 ? data[1] : 0;
    // Faults are counted before the sleep, so a command is counted even if the device vanishes
    // during it.
    const FaultKind fault = matchCommandFault(*device, code);
    // A write error records nothing and queues no reply.
    if (fault == FaultKind::WriteError) {
        setHandleError(s, dev, L"hid_write: Broken pipe");
        return -1;
    }

    // The host controller takes one frame to send the report, and the reply is readable one
    // frame after that. Both are deadlines counted from the moment the write began, so a late
    // wake-up of this thread does not delay the reply as well.
    const auto latency = device->config.latency;
    // Example with latency 125 us: a write starting at t returns at t + 125 us and its reply
    // becomes readable at t + 250 us.
    const auto sentAt = Clock::now() + latency;
    if (latency.count() > 0) {
        // The lock is released while sleeping so other threads keep running; the handle may be
        // closed or the device gone by the time it is retaken, hence the checks after.
        lock.unlock();
        tightenTimerSlack();
        std::this_thread::sleep_until(sentAt);
        lock.lock();
        advance(s);
        if (!isHandle(s, dev) || (device = liveDevice(s, dev)) == nullptr) {
            if (isHandle(s, dev)) {
                setHandleError(s, dev, L"hid_write: No such device");
            }
            return -1;
        }
    }

    // Recorded only once the write survived the sleep, report ID included.
    if (device->config.recordReports) {
        device->written.push_back(report);
    }
    const std::vector<uint8_t> frame(report.begin() + 1, report.end());
    const auto readyAt = sentAt + latency;
    switch (fault) {
    // NoReply, Nack, Garbage and ReadError skip the command entirely, so the flash and mode stay
    // unchanged.
    case FaultKind::NoReply:
        break;
    case FaultKind::Nack:
        deliver(s, *device, reply(*device, kNack), readyAt);
        break;
    case FaultKind::Garbage:
        deliver(
            s, *device,
            std::vector<uint8_t>(std::max<size_t>(1, device->config.inputReportLength), kGarbage),
            readyAt);
        break;
    case FaultKind::ReadError:
        // The device vanishes for good; readers get their queued reports first and then -1.
        vanish(s, *device, std::nullopt, Mode::Gone);
        break;
    default: {
        // the answers the command gives, reshaped afterwards by a reply fault
        std::vector<size_t> before;
        for (hid_device* other : s.handles) {
            before.push_back(other->queue.size());
        }
        if (frame.empty()) {
            deliver(s, *device, reply(*device, kNack), readyAt);
        } else if (device->mode == Mode::Bootloader) {
            runBootloaderCommand(s, *device, frame, readyAt, fault);
        } else {
            runApplicationCommand(s, *device, frame, readyAt, fault);
        }
        // The command's effects on flash and mode stay; only its queued answers are cut back and
        // the script's added. After a jump or reset the generation has moved on, so the script's
        // answers reach no handle opened before.
        if (device->script) {
            // the device's own answers give way to the script's
            size_t i = 0;
            for (hid_device* other : s.handles) {
                other->queue.resize(before[i++]);
            }
            for (const auto& answer : device->script(frame)) {
                deliver(s, *device, answer, readyAt);
            }
        } else if (fault == FaultKind::ShortReply || fault == FaultKind::DoubleReply) {
            size_t i = 0;
            for (hid_device* other : s.handles) {
                const size_t queued = before[i++];
                for (size_t k = queued; k < other->queue.size(); ++k) {
                    auto& bytes = other->queue[k].bytes;
                    if (fault == FaultKind::ShortReply) {
                        bytes.resize(std::max<size_t>(1, bytes.size() / 2));
                    }
                }
                if (fault == FaultKind::DoubleReply && other->queue.size() > queued) {
                    other->queue.push_back(other->queue[queued]);
                }
            }
        }
        break;
    }
    }
    // The full length is returned, report ID included, even for faults that produce no reply.
    return int(length);
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data,
                                                 size_t length, int milliseconds) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    return readLocked(s, lock, dev, data, length, milliseconds);
}

// Non-blocking handles poll and others wait without limit; an invalid handle falls through to
// readLocked, which rejects it.
int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    const int milliseconds = isHandle(s, dev) && dev->nonblocking ? 0 : -1;
    return readLocked(s, lock, dev, data, length, milliseconds);
}

// Fails only for an unknown handle; stale handles can still change mode.
int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!isHandle(s, dev)) {
        setGlobalError(s, L"hid_set_nonblocking: invalid handle");
        return -1;
    }
    dev->nonblocking = nonblock != 0;
    return 0;
}

namespace {
/// Requests the simulated device does not answer: -1, with the reason as the handle's error.
int unsupported(hid_device* dev, const wchar_t* reason) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (isHandle(s, dev)) {
        setHandleError(s, dev, reason);
    }
    return -1;
}
} // namespace

// The report is ignored; only the handle's error is set.
int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device* dev, const unsigned char*,
                                                        size_t) {
    return unsupported(dev, L"hid_send_feature_report: not supported by the device");
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device* dev, unsigned char*, size_t) {
    return unsupported(dev, L"hid_get_feature_report: not supported by the device");
}

int HID_API_EXPORT HID_API_CALL hid_get_input_report(hid_device* dev, unsigned char*, size_t) {
    return unsupported(dev, L"hid_get_input_report: not supported by the device");
}

// An unknown pointer is ignored. Erasing before the delete lets woken readers see the handle is
// gone, and the info from hid_get_device_info is freed with it.
void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!isHandle(s, dev)) {
        return;
    }
    s.handles.erase(dev);
    freeInfo(dev->info);
    delete dev;
    s.changed.notify_all();
}

namespace {

// One string of the device behind an open handle, -1 when it is gone.
int deviceString(hid_device* dev, wchar_t* string, size_t maxlen, int which) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    advance(s);
    if (!isHandle(s, dev)) {
        return -1;
    }
    const Device* device = liveDevice(s, dev);
    if (device == nullptr) {
        setHandleError(s, dev, L"hid_get_string: No such device");
        return -1;
    }
    const std::wstring& text = which == 0   ? device->config.manufacturer
                               : which == 1 ? currentProduct(*device)
                                            : device->config.serialNumber;
    return copyString(text, string, maxlen);
}

} // namespace

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device* dev, wchar_t* string,
                                                    size_t maxlen) {
    return deviceString(dev, string, maxlen, 0);
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    return deviceString(dev, string, maxlen, 1);
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* dev, wchar_t* string,
                                                     size_t maxlen) {
    return deviceString(dev, string, maxlen, 2);
}

// Built on the first successful call and cached in the handle, so later calls return the same info
// even after the device changed mode or vanished; a failure is not cached.
struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_get_device_info(hid_device* dev) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    advance(s);
    if (!isHandle(s, dev)) {
        return nullptr;
    }
    if (dev->info == nullptr) {
        if (const Device* device = liveDevice(s, dev)) {
            dev->info = makeInfo(*device);
        } else {
            setHandleError(s, dev, L"hid_get_device_info: No such device");
        }
    }
    return dev->info;
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (isHandle(s, dev)) {
        setHandleError(s, dev, L"hid_get_indexed_string: not supported by the device");
    }
    return -1;
}

// A null handle asks for the global error; any returned pointer is either a literal or interned,
// so it stays valid.
HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (dev == nullptr) {
        return s.globalError != nullptr ? s.globalError : L"Success";
    }
    if (!isHandle(s, dev)) {
        return L"hid_error: invalid handle";
    }
    return dev->lastError != nullptr ? dev->lastError : L"Success";
}

// Reports the version of the hidapi header this simulator was built against.
HID_API_EXPORT const struct hid_api_version* HID_API_CALL hid_version(void) {
    static const hid_api_version version{HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
                                         HID_API_VERSION_PATCH};
    return &version;
}

HID_API_EXPORT const char* HID_API_CALL hid_version_str(void) {
    return HID_API_VERSION_STR;
}
