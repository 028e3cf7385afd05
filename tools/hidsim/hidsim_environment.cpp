// Only in libhidsim-preload.so: attaches the simulated devices described by DORV_SIM_*
// environment variables when the library is loaded, so the unchanged program finds them.
// The variables are listed in README.md.

#include "hidsim.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns an empty string both when the variable is unset and when it is set to nothing, so
// callers cannot tell the two apart. Every DORV_SIM_* lookup in this file goes through here.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// A number in decimal or with a 0x prefix; `fallback` when unset or unreadable.
long number(const std::string& text, long fallback) {
    if (text.empty()) {
        return fallback;
    }
    char* end = nullptr;
    // Base 0 lets strtol take decimal, 0x hexadecimal and, by the same rule, a leading 0 as octal:
    // "0x10" gives 16, "010" gives 8.
    const long value = std::strtol(text.c_str(), &end, 0);
    // Any trailing character rejects the whole text, so "12ms" gives `fallback`, not 12. A value
    // beyond long's range comes back clamped by strtol, not as `fallback`.
    return (end != nullptr && *end == '\0') ? value : fallback;
}

std::wstring widen(const std::string& text) {
    // Each byte becomes one wchar_t, so only ASCII text keeps its meaning, as in the generated
    // serial numbers below.
    return std::wstring(text.begin(), text.end());
}

std::string lower(const std::string& text) {
    std::string result;
    for (char c : text) {
        // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative
        // values, which it does not accept.
        result.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    }
    return result;
}

// "no-reply", "no_reply" and "NoReply" all name the same fault
std::string faultName(const std::string& text) {
    std::string result;
    for (char c : lower(text)) {
        if (c != '-' && c != '_') {
            result.push_back(c);
        }
    }
    return result;
}

hidsim::FaultKind faultKind(const std::string& name) {
    using hidsim::FaultKind;
    // Compared in faultName's form, so "Write_Error" and "write-error" both give WriteError.
    const std::string n = faultName(name);
    if (n == "noreply") {
        return FaultKind::NoReply;
    }
    if (n == "nack") {
        return FaultKind::Nack;
    }
    if (n == "writeerror") {
        return FaultKind::WriteError;
    }
    if (n == "readerror") {
        return FaultKind::ReadError;
    }
    if (n == "garbage") {
        return FaultKind::Garbage;
    }
    if (n == "neverreturns") {
        return FaultKind::NeverReturns;
    }
    if (n == "openfails") {
        return FaultKind::OpenFails;
    }
    if (n == "shortreply") {
        return FaultKind::ShortReply;
    }
    if (n == "doublereply") {
        return FaultKind::DoubleReply;
    }
    // An unknown kind is only reported: addFaults still registers the resulting FaultKind::None
    // fault.
    std::fprintf(stderr, "hidsim: unknown fault kind '%s' ignored\n", name.c_str());
    return FaultKind::None;
}

// "kind:code:index[:count]", code "any" or -1 for every command; several separated by ",".
void addFaults(int id, const std::string& list) {
    // Example: "nack:0xC1:2:3,noreply:any:0" gives two faults: Nack for code 0xC1 with index 2 and
    // count 3, and NoReply for every command with index 0 and count 1. An empty list yields no
    // pieces, so nothing is added.
    std::stringstream faults(list);
    std::string one;
    while (std::getline(faults, one, ',')) {
        std::stringstream parts(one);
        std::string kind, code, index, count;
        // Missing fields stay empty, and number() turns them into its fallbacks: code -1, index 0,
        // count 1. So "garbage" alone becomes a Garbage fault for every command at index 0.
        std::getline(parts, kind, ':');
        std::getline(parts, code, ':');
        std::getline(parts, index, ':');
        std::getline(parts, count, ':');
        hidsim::Fault fault;
        fault.kind = faultKind(kind);
        // A code that is neither "any" nor a readable number also falls back to -1 and so applies
        // to every command.
        fault.code = lower(code) == "any" ? -1 : int(number(code, -1));
        fault.onCommand = int(number(index, 0));
        fault.count = int(number(count, 1));
        hidsim::addFault(id, fault);
    }
}

// Written beside the target and renamed over it, so a reader never sees half a dump.
void dumpFlash(const std::string& file, const std::vector<uint8_t>& flash) {
    const std::string temporary = file + ".tmp";
    {
        // The stream lives in its own block so that it is closed before the rename below.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(flash.data()), std::streamsize(flash.size()));
        // On a failed write the .tmp file stays behind and the target keeps its previous contents.
        if (!out) {
            std::fprintf(stderr, "hidsim: cannot write %s\n", temporary.c_str());
            return;
        }
    }
    std::rename(temporary.c_str(), file.c_str());
}

// "flash-%d.bin" names one file per device, %d its number from 0; without %d every device
// writes the one file.
std::string dumpFileOf(const std::string& pattern, int index) {
    // Only the first "%d" is replaced: "flash-%d.bin" with index 2 gives "flash-2.bin".
    const std::string::size_type at = pattern.find("%d");
    if (at == std::string::npos) {
        return pattern;
    }
    return pattern.substr(0, at) + std::to_string(index) + pattern.substr(at + 2);
}

void attachAll(const std::vector<hidsim::DeviceConfig>& configs, const std::string& faults,
               const std::string& dumpPattern) {
    // The index is the device's position in `configs`. This is the number DORV_SIM_FLASH_DUMP
    // files are named by, not the id hidsim::attach hands out.
    std::map<int, int> indexOf; // device id -> number in the environment
    // Devices are attached in order. With no configs nothing is attached and the fault list goes
    // unused.
    for (size_t i = 0; i < configs.size(); ++i) {
        const int id = hidsim::attach(configs[i]);
        indexOf[id] = int(i);
        // faults are meant for the first device
        if (i == 0) {
            addFaults(id, faults);
        }
    }
    // The observer is installed only after every device is attached, and only when a dump pattern
    // is set.
    if (!dumpPattern.empty()) {
        // The lambda holds its own copies of the pattern and the map, so it stays valid after this
        // call returns and after a delayed-attach thread ends.
        hidsim::setFlashObserver([dumpPattern, indexOf](int id, const std::vector<uint8_t>& flash) {
            const auto found = indexOf.find(id);
            // An id missing from the map, such as one attached by other code, dumps under number
            // 0.
            dumpFlash(dumpFileOf(dumpPattern, found != indexOf.end() ? found->second : 0), flash);
        });
    }
}

struct EnvironmentDevices {
    EnvironmentDevices() {
        // Unset, unreadable, zero or negative counts all make the loop below run zero times.
        const long count = number(env("DORV_SIM_DEVICES"), 0);
        const bool samePath = env("DORV_SIM_SAME_PATH") == "1";
        std::vector<hidsim::DeviceConfig> configs;
        for (long i = 0; i < count; ++i) {
            hidsim::DeviceConfig config;
            // Paths come in pairs. Device i gets /dev/hidraw-sim(2i) for the application and
            // /dev/hidraw-sim(2i+1) for the bootloader, so device 1 uses hidraw-sim2 and
            // hidraw-sim3.
            config.applicationPath = "/dev/hidraw-sim" + std::to_string(2 * i);
            config.bootloaderPath =
                samePath ? config.applicationPath : "/dev/hidraw-sim" + std::to_string(2 * i + 1);
            config.serialNumber = env("DORV_SIM_NO_SERIAL") == "1"
                                      ? std::wstring()
                                      : widen("SIM" + std::to_string(10001 + i).substr(1));
            // Only the exact text "1" switches this on, as with the other flag variables.
            config.startInBootloader = env("DORV_SIM_BOOTLOADER") == "1";
            // An empty or unset DORV_SIM_VERSION keeps the DeviceConfig's own default.
            if (const std::string version = env("DORV_SIM_VERSION"); !version.empty()) {
                config.applicationVersion = version;
            }
            // Each timing variable falls back to the DeviceConfig default, so an unreadable value
            // such as "fast" leaves that default in place. Latency is in microseconds and the two
            // delays in milliseconds.
            config.latency = std::chrono::microseconds(
                number(env("DORV_SIM_LATENCY_US"), long(config.latency.count())));
            config.bootloaderDelay = std::chrono::milliseconds(
                number(env("DORV_SIM_BOOTLOADER_DELAY_MS"), long(config.bootloaderDelay.count())));
            config.resetDelay = std::chrono::milliseconds(
                number(env("DORV_SIM_RESET_DELAY_MS"), long(config.resetDelay.count())));
            configs.push_back(config);
        }
        const long delay = number(env("DORV_SIM_ATTACH_DELAY_MS"), 0);
        // A zero, negative, unset or unreadable attach delay attaches the devices inside this
        // constructor, before the program's own code runs.
        if (delay <= 0) {
            attachAll(configs, env("DORV_SIM_FAULT"), env("DORV_SIM_FLASH_DUMP"));
            return;
        }
        // plugged in a while after the program started; the simulator is thread-safe
        std::thread([configs, delay, faults = env("DORV_SIM_FAULT"),
                     dump = env("DORV_SIM_FLASH_DUMP")] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            attachAll(configs, faults, dump);
        }).detach();
    }
};

// A namespace-scope object, so its constructor runs while the shared library is initialised. That
// constructor is what attaches the devices; nothing reads the object afterwards.
const EnvironmentDevices environmentDevices;

} // namespace
