// hidsim-broker SOCKET: one set of simulated DORVs (described by the DORV_SIM_* variables, as
// for libhidsim-preload.so) shared by every process that loads libhidsim-client.so with
// DORV_SIM_BROKER=SOCKET. Each connection is one open handle of the simulator here, so the
// devices behave as hidraw nodes do for several processes: every open handle receives every
// input report, and commands from any handle act on the one flash. It runs until it is killed.

#include "hidsim_wire.h"

#include <hidapi.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace hidsim::wire;

namespace {

// Writes one enumeration entry in the field order that readInfo in libhidsim-client.so reads back;
// a null path goes out as empty text.
void writeInfo(Writer& out, const hid_device_info* info) {
    out.text(info->path != nullptr ? info->path : "")
        .number(uint16_t(info->vendor_id))
        .number(uint16_t(info->product_id))
        .wide(info->serial_number)
        .number(uint16_t(info->release_number))
        .wide(info->manufacturer_string)
        .wide(info->product_string)
        .number(uint16_t(info->usage_page))
        .number(uint16_t(info->usage))
        .number(int32_t(info->interface_number));
}

// With SOCK_SEQPACKET one send is one message, so the client's single recv gets the whole answer.
// MSG_NOSIGNAL turns a write to a closed client into an error instead of a SIGPIPE that would end
// the broker. A partial send counts as failure.
bool send(int fd, const Writer& out) {
    return ::send(fd, out.bytes.data(), out.bytes.size(), MSG_NOSIGNAL) ==
           ssize_t(out.bytes.size());
}

// A zero time-out poll: true only on hang-up or a socket error, not merely because another request
// is readable.
bool peerGone(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

/// hid_read_timeout, waiting for ever (ms < 0) in slices so that a client that died is noticed.
int readFor(int fd, hid_device* dev, unsigned char* data, size_t length, int ms) {
    // Finite waits, including 0 for non-blocking reads, go straight to the simulator.
    if (ms >= 0) {
        return hid_read_timeout(dev, data, length, ms);
    }
    // A report (>0) or a failure (-1) ends the loop; after a hang-up the last slice's 0 is
    // returned, and sending that answer then fails, which ends serve.
    for (;;) {
        const int got = hid_read_timeout(dev, data, length, 100);
        if (got != 0 || peerGone(fd)) {
            return got;
        }
    }
}

// Serves one connection on its own thread, one answer message per request message, in order. `dev`
// is the connection's only handle, opened by 'O' and closed when the connection ends.
void serve(int fd) {
    std::vector<uint8_t> message(maxMessage);
    hid_device* dev = nullptr;
    for (;;) {
        const ssize_t got = ::recv(fd, message.data(), message.size(), 0);
        if (got <= 0) {
            break; // the client closed the handle, or died
        }
        Reader in(message.data(), size_t(got));
        Writer out;
        switch (in.number<uint8_t>()) {
        // The count goes first, so the client knows how many entries to read.
        case 'E': {
            const auto vid = in.number<uint16_t>();
            const auto pid = in.number<uint16_t>();
            hid_device_info* list = hid_enumerate(vid, pid);
            uint32_t count = 0;
            for (hid_device_info* i = list; i != nullptr; i = i->next) {
                ++count;
            }
            out.number(count);
            for (hid_device_info* i = list; i != nullptr; i = i->next) {
                writeInfo(out, i);
            }
            hid_free_enumeration(list);
            break;
        }
        // A connection opens at most once: a second 'O' reports the open handle as success without
        // looking at the path. errno is cleared first, so a failure that sets none reports 0.
        case 'O': {
            const std::string path = in.text();
            if (dev == nullptr) {
                errno = 0;
                dev = hid_open_path(path.c_str());
            }
            // The answer carries the opened flag, the errno (such as EACCES from an OpenFails
            // fault) and hid_error(NULL)'s text.
            out.number(int32_t(dev != nullptr)).number(int32_t(dev != nullptr ? 0 : errno));
            out.wide(dev != nullptr ? L"Success" : hid_error(nullptr));
            break;
        }
        case 'W': {
            const std::vector<uint8_t> report = in.data();
            const int result = dev != nullptr ? hid_write(dev, report.data(), report.size()) : -1;
            out.number(int32_t(result)).wide(dev != nullptr ? hid_error(dev) : L"not open");
            break;
        }
        case 'R': {
            // The report is held to half of maxMessage, leaving room in the same answer message
            // for the result and the error text.
            const auto length = std::min<size_t>(in.number<uint32_t>(), maxMessage / 2);
            const auto ms = in.number<int32_t>();
            std::vector<uint8_t> data(length);
            const int result = dev != nullptr ? readFor(fd, dev, data.data(), length, ms) : -1;
            // Only the bytes actually read are sent; a result of 0 or -1 sends an empty report.
            out.number(int32_t(result)).data(data.data(), result > 0 ? size_t(result) : 0);
            out.wide(dev != nullptr ? hid_error(dev) : L"not open");
            break;
        }
        case 'N': {
            const auto nonblocking = in.number<int32_t>();
            out.number(int32_t(dev != nullptr ? hid_set_nonblocking(dev, nonblocking) : -1));
            break;
        }
        case 'S': {
            // Zeroed, so that a failed call or a missing handle still sends an empty string.
            wchar_t text[256] = {};
            const auto which = in.number<int32_t>();
            int result = -1;
            if (dev != nullptr) {
                // Any value other than 0 or 1 reads the serial number.
                result = which == 0   ? hid_get_manufacturer_string(dev, text, 256)
                         : which == 1 ? hid_get_product_string(dev, text, 256)
                                      : hid_get_serial_number_string(dev, text, 256);
            }
            out.number(int32_t(result)).wide(text);
            break;
        }
        case 'I': {
            const hid_device_info* info = dev != nullptr ? hid_get_device_info(dev) : nullptr;
            out.number(uint32_t(info != nullptr));
            if (info != nullptr) {
                writeInfo(out, info);
            }
            break;
        }
        // An unknown request still gets an empty answer, so the client's recv returns instead of
        // waiting.
        default:
            break;
        }
        // A failed send means the client is gone.
        if (!send(fd, out)) {
            break;
        }
    }
    if (dev != nullptr) {
        hid_close(dev);
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hidsim-broker SOCKET\n");
        return 64;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL.
    if (std::strlen(argv[1]) >= sizeof address.sun_path) {
        std::fprintf(stderr, "hidsim-broker: socket path too long\n");
        return 64;
    }
    std::strcpy(address.sun_path, argv[1]);
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ::unlink(argv[1]);
    // The path was unlinked first because bind fails on an existing file, such as one left by a
    // broker that was killed.
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        std::perror("hidsim-broker");
        return 1;
    }
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // An interrupted accept is retried; any other failure ends the broker.
            if (errno == EINTR) {
                continue;
            }
            std::perror("hidsim-broker: accept");
            return 1;
        }
        // Threads are detached and never joined; every thread reaches the one simulator through
        // the hidapi calls.
        std::thread(serve, client).detach();
    }
}
