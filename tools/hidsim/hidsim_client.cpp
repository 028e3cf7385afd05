// libhidsim-client.so: the hidapi C functions the programs call, forwarded to hidsim-broker at
// the socket named by DORV_SIM_BROKER, so that several processes share its simulated devices.
// Return conventions are those of the simulator (hidsim.h); a broker that cannot be reached
// looks like a machine without devices, and a handle whose broker went away like an unplugged
// device.

#include "hidsim_wire.h"

#include <hidapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace hidsim::wire;

// One open handle is one broker connection, closed by hid_close. `nonblocking` mirrors the last
// setting the broker accepted, so that hid_read can choose how long to wait. `lastError` is
// replaced by every read and write answer. `info` is fetched on first use and freed in hid_close.
struct hid_device_ {
    int fd = -1;
    bool nonblocking = false;
    std::wstring lastError = L"Success";
    hid_device_info* info = nullptr;
};

namespace {

// Guards globalError and interned.
std::mutex globalMutex;
std::wstring& globalError() {
    // Allocated and never deleted, so it outlives static destruction and hid_error still works in
    // code that runs at exit.
    static auto* text = new std::wstring(L"Success");
    return *text;
}
std::set<std::wstring>& interned() {
    // Elements of a std::set never move, so the c_str() of each text stays valid for the life of
    // the process. Equal texts share one entry, so the set grows only with distinct texts.
    static auto* texts = new std::set<std::wstring>; // pointers handed out stay valid
    return *texts;
}

void setGlobalError(const std::wstring& text) {
    std::lock_guard lock(globalMutex);
    globalError() = text;
}

// Each call makes a new connection. Returns -1 when DORV_SIM_BROKER is unset or too long for
// sun_path, or when socket or connect fails.
int connectBroker() {
    const char* path = std::getenv("DORV_SIM_BROKER");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path == nullptr || std::strlen(path) >= sizeof address.sun_path) {
        return -1;
    }
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Sends `request` and receives its answer into `answer`; false when the broker is gone.
bool exchange(int fd, const Writer& request, std::vector<uint8_t>& answer) {
    // A negative fd fails here, so an unreachable broker takes the same path as one that went
    // away.
    if (fd < 0 || ::send(fd, request.bytes.data(), request.bytes.size(), MSG_NOSIGNAL) !=
                      ssize_t(request.bytes.size())) {
        return false;
    }
    // Sized for the largest message before recv, then shrunk to what arrived.
    answer.resize(maxMessage);
    const ssize_t got = ::recv(fd, answer.data(), answer.size(), 0);
    // 0 means the broker closed the connection.
    if (got <= 0) {
        return false;
    }
    answer.resize(size_t(got));
    return true;
}

// malloc'd, so that freeInfo's free matches, as it does for the caller's hid_free_enumeration.
wchar_t* duplicate(const std::wstring& text) {
    auto* copy = static_cast<wchar_t*>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
    std::wmemcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

char* duplicate(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// calloc leaves next and every field not sent on the wire zero. Fields are read in the order
// writeInfo writes them, and bus_type is always USB.
hid_device_info* readInfo(Reader& in) {
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    info->path = duplicate(in.text());
    info->vendor_id = in.number<uint16_t>();
    info->product_id = in.number<uint16_t>();
    info->serial_number = duplicate(in.wide());
    info->release_number = in.number<uint16_t>();
    info->manufacturer_string = duplicate(in.wide());
    info->product_string = duplicate(in.wide());
    info->usage_page = in.number<uint16_t>();
    info->usage = in.number<uint16_t>();
    info->interface_number = in.number<int32_t>();
    info->bus_type = HID_API_BUS_USB;
    return info;
}

// Frees the whole list by following next; a null list does nothing.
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

// Shared by hid_read and hid_read_timeout; ms < 0 makes the broker wait without end, in slices.
// The result is the broker's count, and at most `length` bytes are copied.
int readLength(hid_device* dev, unsigned char* data, size_t length, int ms) {
    if (dev == nullptr) {
        return -1;
    }
    Writer request;
    request.number(uint8_t('R')).number(uint32_t(length)).number(int32_t(ms));
    std::vector<uint8_t> answer;
    if (!exchange(dev->fd, request, answer)) {
        // A broker that went away reads as an unplugged device: -1.
        dev->lastError = L"hid_read: the simulator is gone";
        return -1;
    }
    Reader in(answer.data(), answer.size());
    const int result = in.number<int32_t>();
    const std::vector<uint8_t> report = in.data();
    dev->lastError = in.wide();
    if (!report.empty() && data != nullptr) {
        std::memcpy(data, report.data(), std::min(report.size(), length));
    }
    return result;
}

} // namespace

// Nothing to set up: each enumeration and open makes its own connection.
int HID_API_EXPORT HID_API_CALL hid_init(void) {
    return 0;
}

int HID_API_EXPORT HID_API_CALL hid_exit(void) {
    return 0;
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                  unsigned short product_id) {
    // Enumeration uses a connection that is closed as soon as the answer arrives.
    const int fd = connectBroker();
    Writer request;
    request.number(uint8_t('E')).number(uint16_t(vendor_id)).number(uint16_t(product_id));
    std::vector<uint8_t> answer;
    const bool ok = exchange(fd, request, answer);
    if (fd >= 0) {
        ::close(fd);
    }
    if (!ok) {
        // An unreachable broker looks like a machine without devices.
        setGlobalError(L"No HID devices found in the system.");
        return nullptr;
    }
    Reader in(answer.data(), answer.size());
    const uint32_t count = in.number<uint32_t>();
    hid_device_info* head = nullptr;
    hid_device_info** tail = &head;
    // in.ok() stops early when the answer ran short. The tail pointer appends entries in the
    // broker's order.
    for (uint32_t i = 0; i < count && in.ok(); ++i) {
        *tail = readInfo(in);
        tail = &(*tail)->next;
    }
    if (head == nullptr) {
        setGlobalError(L"No HID devices found in the system.");
    }
    return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
    freeInfo(devs);
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
    // On success this connection becomes the handle and stays open until hid_close.
    const int fd = connectBroker();
    Writer request;
    request.number(uint8_t('O')).text(path != nullptr ? path : "");
    std::vector<uint8_t> answer;
    if (!exchange(fd, request, answer)) {
        if (fd >= 0) {
            ::close(fd);
        }
        setGlobalError(L"hid_open_path: device not found");
        return nullptr;
    }
    Reader in(answer.data(), answer.size());
    const bool opened = in.number<int32_t>() != 0;
    const int error = in.number<int32_t>();
    const std::wstring text = in.wide();
    // The broker's errno is restored, so a caller sees the failure (such as EACCES) and
    // hid_error(NULL) gives its text.
    if (!opened) {
        ::close(fd);
        setGlobalError(text);
        errno = error;
        return nullptr;
    }
    auto* dev = new hid_device;
    dev->fd = fd;
    return dev;
}

// Opens the first entry that matches the serial, or the first of all for a null serial. Each
// attempt uses its own connection, and the list is freed either way.
HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id,
                                                 unsigned short product_id,
                                                 const wchar_t* serial_number) {
    hid_device_info* list = hid_enumerate(vendor_id, product_id);
    hid_device* dev = nullptr;
    for (hid_device_info* i = list; i != nullptr && dev == nullptr; i = i->next) {
        if (serial_number == nullptr || std::wcscmp(serial_number, i->serial_number) == 0) {
            dev = hid_open_path(i->path);
        }
    }
    hid_free_enumeration(list);
    return dev;
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data,
                                          size_t length) {
    if (dev == nullptr) {
        return -1;
    }
    Writer request;
    // Null data sends an empty report, which the broker hands to hid_write with length 0.
    request.number(uint8_t('W')).data(data, data != nullptr ? length : 0);
    std::vector<uint8_t> answer;
    if (!exchange(dev->fd, request, answer)) {
        dev->lastError = L"hid_write: the simulator is gone";
        return -1;
    }
    Reader in(answer.data(), answer.size());
    const int result = in.number<int32_t>();
    dev->lastError = in.wide();
    return result;
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data,
                                                 size_t length, int milliseconds) {
    return readLength(dev, data, length, milliseconds);
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
    // Blocking mode sends -1, which the broker takes as waiting without end.
    return readLength(dev, data, length, dev != nullptr && dev->nonblocking ? 0 : -1);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock) {
    if (dev == nullptr) {
        return -1;
    }
    Writer request;
    request.number(uint8_t('N')).number(int32_t(nonblock));
    std::vector<uint8_t> answer;
    if (!exchange(dev->fd, request, answer)) {
        return -1;
    }
    Reader in(answer.data(), answer.size());
    const int result = in.number<int32_t>();
    // The local flag changes only when the broker accepted the setting.
    if (result == 0) {
        dev->nonblocking = nonblock != 0;
    }
    return result;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
    if (dev == nullptr) {
        return;
    }
    ::close(dev->fd); // the broker closes its handle when the connection ends
    // freeInfo does nothing when info was never fetched.
    freeInfo(dev->info);
    delete dev;
}

namespace {
// `which` selects as the broker does: 0 manufacturer, 1 product, 2 serial. The text is cut to
// maxlen - 1 characters plus NUL; with maxlen 4, "DORV" becomes "DOR". A null buffer or maxlen 0
// reports success without writing.
int deviceString(hid_device* dev, wchar_t* string, size_t maxlen, int which) {
    if (dev == nullptr) {
        return -1;
    }
    Writer request;
    request.number(uint8_t('S')).number(int32_t(which));
    std::vector<uint8_t> answer;
    if (!exchange(dev->fd, request, answer)) {
        return -1;
    }
    Reader in(answer.data(), answer.size());
    const int result = in.number<int32_t>();
    const std::wstring text = in.wide();
    if (result < 0 || string == nullptr || maxlen == 0) {
        return result < 0 ? -1 : 0;
    }
    const size_t count = std::min(text.size(), maxlen - 1);
    std::wmemcpy(string, text.c_str(), count);
    string[count] = L'\0';
    return 0;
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

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_get_device_info(hid_device* dev) {
    if (dev == nullptr) {
        return nullptr;
    }
    // Cached once fetched; after a failed fetch this returns null and the next call asks again.
    if (dev->info == nullptr) {
        Writer request;
        request.number(uint8_t('I'));
        std::vector<uint8_t> answer;
        if (exchange(dev->fd, request, answer)) {
            Reader in(answer.data(), answer.size());
            if (in.number<uint32_t>() == 1) {
                dev->info = readInfo(in);
            }
        }
    }
    return dev->info;
}

// Returns an interned copy, so the pointer stays valid after the handle is closed or its lastError
// changes.
HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
    std::lock_guard lock(globalMutex);
    return interned().insert(dev != nullptr ? dev->lastError : globalError()).first->c_str();
}
