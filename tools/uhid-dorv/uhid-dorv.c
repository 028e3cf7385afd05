/* uhid-dorv: a DORV made through the kernel's uhid interface, so that the unchanged program and
 * the real hidapi talk to it through real hidraw nodes. Needs /dev/uhid (root). See README.md. */

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/uhid.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* command codes, as the device firmware knows them */
enum {
    /* Only WRITE_ADDRESS, CHUNK, PROGRAM, VERIFY and RESET are handled in bootloader mode, and
       only VERSION and JUMP in application mode. Any other code, in either mode, gets a NACK. */
    CMD_WRITE_ADDRESS = 0xC0,
    CMD_CHUNK = 0xC1,
    CMD_PROGRAM = 0xC2,
    CMD_VERIFY = 0xC3,
    CMD_RESET = 0x01,
    CMD_JUMP = 0x02,
    CMD_VERSION = 0x10,
};

/* The first byte of a reply report. A NACK reply is 64 zero bytes; a GARBAGE reply fills all 64
   bytes with 0x55. */
enum { ACK = 1, NACK = 0, GARBAGE = 0x55 };

/* Each mode has its own product id, so the host sees a different device after a jump or a reset. */
enum { VENDOR_ID = 0x2B73, APPLICATION_PID = 0x005C, BOOTLOADER_PID = 0x005D };

/* Both directions carry 64-byte reports without report numbers; hidraw hands an output report
 * over with the report-number byte 0x00 in front of the frame. */
enum { REPORT_LENGTH = 64 };

/* firmware image header, read from the flash after a reset */
enum {
    /* Offsets from the start of the flash buffer, i.e. from the write address. Two little-endian
       32-bit addresses sit at 308 and 312, so a header needs at least 316 bytes. */
    BASE_ADDRESS_OFFSET = 308,
    INFO_TABLE_OFFSET = 312,
    HEADER_END = 316,
    /* The most bytes taken for each text. The answer to a version query is "<version>:<build>",
       built from these two. */
    VERSION_TEXT_LENGTH = 4,
    BUILD_TEXT_LENGTH = 8,
};

/* one vendor collection (usage page 0xFFC0, usage 1): a 64-byte input and a 64-byte output */
static const uint8_t report_descriptor[] = {
    0x06, 0xC0, 0xFF, /* Usage Page (0xFFC0) */
    0x09, 0x01,       /* Usage (1) */
    0xA1, 0x01,       /* Collection (Application) */
    0x15, 0x00,       /*   Logical Minimum (0) */
    0x26, 0xFF, 0x00, /*   Logical Maximum (255) */
    0x75, 0x08,       /*   Report Size (8) */
    0x95, 0x40,       /*   Report Count (64) */
    0x09, 0x01,       /*   Usage (1) */
    0x81, 0x02,       /*   Input (Data, Variable, Absolute) */
    0x95, 0x40,       /*   Report Count (64) */
    0x09, 0x01,       /*   Usage (1) */
    0x91, 0x02,       /*   Output (Data, Variable, Absolute) */
    0xC0,             /* End Collection */
};

/* MODE_GONE lasts from a destroy until the next create. Output reports arriving then are not
   handled. */
enum mode { MODE_APPLICATION, MODE_BOOTLOADER, MODE_GONE };

/* fired_fault returns these values as int, with -1 for none, so they must stay non-negative. NACK,
   NO_REPLY and GARBAGE take the command's place; NEVER_RETURNS lets the command run but stops the
   device from coming back. */
enum fault_kind { FAULT_NACK, FAULT_NO_REPLY, FAULT_GARBAGE, FAULT_NEVER_RETURNS };

struct fault {
    enum fault_kind kind;
    int code; /* -1: every command */
    /* The 0-based number of the matching command where firing starts; `count` consecutive matches
       fire from there. */
    int index;
    int count;
    /* Grows on every matching command, inside the firing window or not. */
    int seen; /* matching commands so far */
};

enum { MAX_FAULTS = 8 };

struct dorv {
    int fd;
    enum mode mode;
    /* The mode the main loop recreates once return_at has passed. */
    enum mode return_mode;
    int64_t return_at; /* ms on the monotonic clock; -1: not coming back */
    /* Incremented by every create_device and built into `phys`. */
    unsigned generation;
    char phys[64];
    int64_t created_at;
    bool watching_node; /* looking for the hidraw node of the device just created */
    char node[64];      /* that node, once found */
    int64_t grant_at;   /* when to open the node to everyone; -1: not pending */
    char version[REPORT_LENGTH + 1];
    uint8_t* flash; /* from the write address on */
    size_t flash_length;
    uint32_t flash_address;
    /* Where the next PROGRAM copies the pending chunks; it advances by each block's length. */
    size_t program_offset;
    /* Chunk bytes collected since the last PROGRAM or WRITE_ADDRESS. */
    uint8_t* pending;
    size_t pending_length;
    const char* flash_path;
    int bootloader_delay_ms;
    int reset_delay_ms;
    int leave_delay_ms;
    int grant_after_ms; /* -1: the node keeps the kernel's mode */
    struct fault faults[MAX_FAULTS];
    int fault_count;
    /* Every output report that gets as far as fault matching, faulted ones included. `malformed`
       also counts reports that were still handled. */
    unsigned long commands;
    unsigned long malformed;
};

/* Set first thing in main; say() prints times relative to it. */
static int64_t start_ms;

static int64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void say(const char* format, ...) {
    const int64_t t = now_ms() - start_ms;
    va_list args;
    va_start(args, format);
    /* Seconds and milliseconds since start: t = 12345 prints "[   12.345] ". */
    fprintf(stderr, "[%5lld.%03lld] ", (long long)(t / 1000), (long long)(t % 1000));
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

static void* grow(void* block, size_t size) {
    /* A zero size is raised to 1 so realloc is never asked for 0 bytes. Any failure ends the
       process, so callers never get NULL. */
    void* bigger = realloc(block, size ? size : 1);
    if (!bigger) {
        say("out of memory");
        exit(1);
    }
    return bigger;
}

static const char* mode_name(enum mode mode) {
    switch (mode) {
    case MODE_APPLICATION:
        return "application";
    case MODE_BOOTLOADER:
        return "bootloader";
    case MODE_GONE:
        break;
    }
    return "gone";
}

/* uhid takes exactly one struct uhid_event per write. Only create_device exits on failure; the
   other callers go on after the logged message. */
static bool send_event(struct dorv* d, struct uhid_event* ev) {
    const ssize_t written = write(d->fd, ev, sizeof(*ev));
    if (written != (ssize_t)sizeof(*ev)) {
        say("uhid write failed: %s", written < 0 ? strerror(errno) : "short write");
        return false;
    }
    return true;
}

static void create_device(struct dorv* d, enum mode mode) {
    struct uhid_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.type = UHID_CREATE2;
    const bool bootloader = mode == MODE_BOOTLOADER;
    snprintf((char*)ev.u.create2.name, sizeof(ev.u.create2.name), "%s",
             bootloader ? "DORV Bootloader" : "DORV");
    /* The generation is bumped before the name is built, so the first device made has generation
       1. */
    ++d->generation;
    /* unique per device made, so that its hidraw node can be told from the ones before it */
    snprintf(d->phys, sizeof(d->phys), "uhid-dorv/%d/%u", (int)getpid(), d->generation);
    snprintf((char*)ev.u.create2.phys, sizeof(ev.u.create2.phys), "%s", d->phys);
    /* uniq is the same for both modes and every re-creation. */
    snprintf((char*)ev.u.create2.uniq, sizeof(ev.u.create2.uniq), "DORV0001");
    ev.u.create2.rd_size = sizeof(report_descriptor);
    memcpy(ev.u.create2.rd_data, report_descriptor, sizeof(report_descriptor));
    ev.u.create2.bus = BUS_USB;
    ev.u.create2.vendor = VENDOR_ID;
    ev.u.create2.product = bootloader ? BOOTLOADER_PID : APPLICATION_PID;
    ev.u.create2.version = 0x0100;
    if (!send_event(d, &ev)) {
        exit(1);
    }
    /* return_at is cleared so the main loop does not recreate the device. watching_node with an
       empty node starts the search for the new hidraw node. */
    d->mode = mode;
    d->return_at = -1;
    d->created_at = now_ms();
    d->watching_node = true;
    d->node[0] = '\0';
    say("created in %s mode (0x%04X:0x%04X \"%s\")", mode_name(mode), VENDOR_ID,
        (unsigned)ev.u.create2.product, (const char*)ev.u.create2.name);
}

/* The device drops off the bus; it comes back in `next` mode after `delay_ms`, or never. */
static void destroy_device(struct dorv* d, enum mode next, int delay_ms, bool never) {
    struct uhid_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.type = UHID_DESTROY;
    /* Even when the destroy event fails, the state below still moves to gone. */
    send_event(d, &ev);
    say("gone from %s mode%s%s", mode_name(d->mode), d->node[0] ? ", was " : "", d->node);
    d->mode = MODE_GONE;
    d->watching_node = false;
    /* A pending grant is dropped so a chmod never targets the vanished node. */
    d->grant_at = -1;
    d->return_mode = next;
    /* -1 keeps the main loop from ever recreating the device. */
    d->return_at = never ? -1 : now_ms() + delay_ms;
    if (never) {
        say("never coming back");
    }
}

/* The hidraw node of the device last made, from sysfs: /sys/class/hidraw/hidrawN whose HID
 * device has our phys. The node exists in /dev once the kernel has made it. */
static void look_for_node(struct dorv* d) {
    /* When /sys/class/hidraw cannot be opened, nothing is found this time and the 5-second limit
       below is not reached in this call. */
    DIR* dir = opendir("/sys/class/hidraw");
    if (!dir) {
        return;
    }
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strncmp(entry->d_name, "hidraw", 6) != 0) {
            continue;
        }
        char path[512];
        snprintf(path, sizeof(path), "/sys/class/hidraw/%s/device/uevent", entry->d_name);
        FILE* uevent = fopen(path, "r");
        if (!uevent) {
            continue;
        }
        char line[256];
        bool ours = false;
        while (fgets(line, sizeof(line), uevent)) {
            line[strcspn(line, "\n")] = '\0';
            /* A node counts as ours only when its HID_PHYS equals this generation's phys. Nodes
               left over from earlier generations therefore never match. */
            if (strncmp(line, "HID_PHYS=", 9) == 0 && strcmp(line + 9, d->phys) == 0) {
                ours = true;
            }
        }
        fclose(uevent);
        char node[64];
        struct stat st;
        snprintf(node, sizeof(node), "/dev/%.50s", entry->d_name);
        /* The sysfs entry can appear before the /dev node. The stat fails then, and the main loop
           retries about every millisecond. */
        if (ours && stat(node, &st) == 0) {
            snprintf(d->node, sizeof(d->node), "%s", node);
            d->watching_node = false;
            say("node %s ready %lld ms after creation (mode %04o, owner %u:%u)", d->node,
                (long long)(now_ms() - d->created_at), (unsigned)(st.st_mode & 07777),
                (unsigned)st.st_uid, (unsigned)st.st_gid);
            if (d->grant_after_ms >= 0) {
                /* Timed from creation, not from when the node was found. Created at 1000 ms with
                   grant_after 200 and found at 1050 gives grant_at 1200. If that moment has
                   already passed, the same loop turn grants it. */
                d->grant_at = d->created_at + d->grant_after_ms;
            }
            break;
        }
    }
    closedir(dir);
    /* After 5000 ms the search stops for this generation; the node stays empty and no grant is
       scheduled. */
    if (d->watching_node && now_ms() - d->created_at > 5000) {
        say("no hidraw node 5 s after creation");
        d->watching_node = false;
    }
}

/* What a udev rule would do, late: the node becomes readable and writable for everyone. */
static void grant_node(struct dorv* d) {
    /* Cleared before the chmod, so a failure is logged once and not retried on every loop turn. */
    d->grant_at = -1;
    if (chmod(d->node, 0666) != 0) {
        say("cannot open %s to everyone: %s", d->node, strerror(errno));
        return;
    }
    say("node %s open to everyone %lld ms after creation", d->node,
        (long long)(now_ms() - d->created_at));
}

static void send_report(struct dorv* d, const uint8_t* bytes, size_t length) {
    struct uhid_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.type = UHID_INPUT2;
    /* Always a full 64-byte report: a shorter input is zero-padded and a longer one cut. */
    ev.u.input2.size = REPORT_LENGTH;
    memcpy(ev.u.input2.data, bytes, length < REPORT_LENGTH ? length : REPORT_LENGTH);
    send_event(d, &ev);
}

static void reply(struct dorv* d, uint8_t first) {
    uint8_t report[REPORT_LENGTH];
    memset(report, first == GARBAGE ? GARBAGE : 0, sizeof(report));
    report[0] = first;
    send_report(d, report, sizeof(report));
}

static uint32_t read_le32(const uint8_t* bytes) {
    /* Little-endian: bytes 34 12 00 00 give 0x1234. */
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
           (uint32_t)bytes[3] << 24;
}

static bool is_space(uint8_t c) {
    /* ASCII 9 to 13 and space, plus 0x85 and 0xA0, which are white space in Latin-1. */
    return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0;
}

/* A text of the image header: `length` bytes at the address in table slot `slot`, up to the
 * first zero byte, white space trimmed. Empty when an address leads outside the image. */
static void image_text(const uint8_t* image, size_t size, size_t slot, size_t length, char* out) {
    out[0] = '\0';
    if (size < HEADER_END) {
        return;
    }
    /* Header addresses are absolute; subtracting the base turns them into buffer offsets. With
       base 0x08004000, a table address of 0x08004200 gives table offset 0x200. */
    const int64_t base = read_le32(image + BASE_ADDRESS_OFFSET);
    const int64_t table = (int64_t)read_le32(image + INFO_TABLE_OFFSET) - base;
    if (table < 0 || table + (int64_t)(slot + 4) > (int64_t)size ||
        table + (int64_t)length > (int64_t)size) {
        return;
    }
    /* Slot 0 of the table holds the version text's address and slot 4 the build text's, each
       turned into an offset the same way. */
    const int64_t text = (int64_t)read_le32(image + table + slot) - base;
    if (text < 0 || text + (int64_t)length > (int64_t)size) {
        return;
    }
    size_t n = 0;
    /* The text ends at the first zero byte or after `length` bytes, whichever comes first. */
    while (n < length && image[text + (int64_t)n] != 0) {
        ++n;
    }
    /* Leading and trailing white space is dropped: " 2.1 " gives "2.1". */
    size_t first = 0;
    while (first < n && is_space(image[text + (int64_t)first])) {
        ++first;
    }
    while (n > first && is_space(image[text + (int64_t)n - 1])) {
        --n;
    }
    /* `out` must hold length + 1 bytes, as both callers' buffers do. */
    memcpy(out, image + text + first, n - first);
    out[n - first] = '\0';
}

/* After a reset the application answers "<version>:<build>" of the image in its flash; the
 * previous version stays when the header leads nowhere. */
static void take_flash_version(struct dorv* d) {
    char version[VERSION_TEXT_LENGTH + 1];
    char build[BUILD_TEXT_LENGTH + 1];
    image_text(d->flash, d->flash_length, 0, VERSION_TEXT_LENGTH, version);
    image_text(d->flash, d->flash_length, 4, BUILD_TEXT_LENGTH, build);
    /* When both texts come out empty, the version from --version or the last reset stays. */
    if (version[0] || build[0]) {
        snprintf(d->version, sizeof(d->version), "%s:%s", version, build);
    }
}

/* Written beside the file and renamed over it, so that a reader never sees half a dump. */
static void dump_flash(const struct dorv* d) {
    /* Without --flash no dump is ever written. */
    if (!d->flash_path) {
        return;
    }
    char temporary[4096];
    snprintf(temporary, sizeof(temporary), "%s.tmp", d->flash_path);
    FILE* file = fopen(temporary, "wb");
    if (!file) {
        say("cannot write %s: %s", temporary, strerror(errno));
        return;
    }
    /* An empty flash still produces an empty file. */
    const size_t written = d->flash_length ? fwrite(d->flash, 1, d->flash_length, file) : 0;
    /* One message covers a failed close, a short write or a failed rename; errno shows whichever
       call set it last. */
    if (fclose(file) != 0 || written != d->flash_length || rename(temporary, d->flash_path) != 0) {
        say("cannot write %s: %s", d->flash_path, strerror(errno));
    }
}

/* Counts the command against every fault of its code and gives the first that fires, or -1. */
static int fired_fault(struct dorv* d, uint8_t code) {
    /* Every fault whose code matches advances its `seen`, even after an earlier fault has fired.
       Only the first firing fault in list order decides what happens. */
    int fired = -1;
    for (int i = 0; i < d->fault_count; ++i) {
        struct fault* f = &d->faults[i];
        int fault_code = f->code;
        /* neverreturns with code "any" counts only jumps. To keep the application from returning
           after a reset, give it code 1. */
        if (f->kind == FAULT_NEVER_RETURNS && fault_code < 0) {
            fault_code = CMD_JUMP;
        }
        if (fault_code >= 0 && fault_code != code) {
            continue;
        }
        const int index = f->seen++;
        /* Index 2 with count 3 fires when seen is 2, 3 or 4, i.e. on the third to fifth matching
           commands. */
        if (fired < 0 && index >= f->index && index < f->index + f->count) {
            fired = (int)f->kind;
        }
    }
    return fired;
}

/* `fault` is -1 or FAULT_NEVER_RETURNS here; output_report has already handled the other kinds. */
static void application_command(struct dorv* d, const uint8_t* frame, int fault) {
    switch (frame[0]) {
    case CMD_VERSION: {
        uint8_t report[REPORT_LENGTH] = {0};
        /* At most 64 bytes are copied, without a terminator when the version fills the report; the
           rest of the report stays zero. */
        memcpy(report, d->version, strnlen(d->version, sizeof(report)));
        send_report(d, report, sizeof(report));
        say("answered the version query: %s", d->version);
        break;
    }
    case CMD_JUMP:
        /* no acknowledgement: the device drops off the bus */
        say("jump to the bootloader");
        destroy_device(d, MODE_BOOTLOADER, d->bootloader_delay_ms, fault == FAULT_NEVER_RETURNS);
        break;
    default:
        reply(d, NACK);
        break;
    }
}

static void bootloader_command(struct dorv* d, const uint8_t* frame, size_t length, int fault) {
    switch (frame[0]) {
    case CMD_WRITE_ADDRESS:
        /* byte 1 is 0 on this command although the address follows */
        d->flash_address = (uint32_t)frame[2] << 24 | (uint32_t)frame[3] << 16 |
                           (uint32_t)frame[4] << 8 | (uint32_t)frame[5];
        /* A new address starts a new image: flash, program offset and pending chunks are emptied,
           but the buffers are kept for reuse. */
        d->flash_length = 0;
        d->program_offset = 0;
        d->pending_length = 0;
        say("write address 0x%08X", (unsigned)d->flash_address);
        reply(d, ACK);
        break;
    case CMD_CHUNK: {
        /* the length comes from the host, so check it against the frame it arrived in */
        const size_t n = frame[1];
        /* n is a single byte, 0 to 255. In a 64-byte frame a chunk of 62 fits and 63 is refused. */
        if (2 + n > length) {
            say("chunk of %zu bytes does not fit its frame", n);
            reply(d, NACK);
            break;
        }
        d->pending = grow(d->pending, d->pending_length + n);
        memcpy(d->pending + d->pending_length, frame + 2, n);
        d->pending_length += n;
        reply(d, ACK);
        break;
    }
    case CMD_PROGRAM: {
        /* With offset 128 and 64 pending bytes, end is 192. The flash grows to 192 bytes, the new
           part first filled with 0xFF and then overwritten. */
        const size_t end = d->program_offset + d->pending_length;
        if (d->flash_length < end) {
            d->flash = grow(d->flash, end);
            memset(d->flash + d->flash_length, 0xFF, end - d->flash_length);
            d->flash_length = end;
        }
        if (d->pending_length > 0) {
            memcpy(d->flash + d->program_offset, d->pending, d->pending_length);
        }
        say("programmed %zu bytes at offset %zu", d->pending_length, d->program_offset);
        d->program_offset = end;
        d->pending_length = 0;
        reply(d, ACK);
        /* The dump follows the ACK, so the host is not kept waiting for the file write. */
        dump_flash(d);
        break;
    }
    case CMD_VERIFY:
        say("verify");
        reply(d, ACK);
        break;
    case CMD_RESET:
        /* the acknowledgement leaves before the device drops off the bus */
        say("reset");
        reply(d, ACK);
        /* The version is taken from the flash before the device drops off, so the recreated
           application answers with the new image's texts. */
        take_flash_version(d);
        dump_flash(d);
        if (d->leave_delay_ms > 0) {
            /* usleep blocks the whole loop: no uhid events or signals are handled during the leave
               delay. */
            usleep((useconds_t)d->leave_delay_ms * 1000);
        }
        destroy_device(d, MODE_APPLICATION, d->reset_delay_ms, fault == FAULT_NEVER_RETURNS);
        break;
    default:
        reply(d, NACK);
        break;
    }
}

static void output_report(struct dorv* d, const uint8_t* data, size_t size) {
    /* hidraw passes the report number on; a device without numbered reports wants 0 there,
     * then one whole report */
    if (size != 1 + REPORT_LENGTH || data[0] != 0) {
        ++d->malformed;
        say("malformed output report: %zu bytes, first 0x%02X", size, size ? data[0] : 0);
        /* A report of the wrong size that starts with 0 and has at least 2 bytes is still handled:
           a 33-byte report becomes a 32-byte frame, zero-filled beyond it. */
        if (size < 2 || data[0] != 0) {
            return;
        }
    }
    if (d->commands == 0) {
        say("first output report: %zu bytes, report number 0x%02X", size, data[0]);
    }
    /* zero-filled beyond the frame, so that a short frame reads as zeros */
    uint8_t frame[UHID_DATA_MAX] = {0};
    const size_t length = size - 1;
    memcpy(frame, data + 1, length);
    ++d->commands;
    /* Faults are counted before the mode is checked, so commands in either mode move them on. */
    const int fault = fired_fault(d, frame[0]);
    switch (fault) {
    case FAULT_NO_REPLY:
        say("command 0x%02X ignored (no reply)", frame[0]);
        return;
    case FAULT_NACK:
        say("command 0x%02X refused", frame[0]);
        reply(d, NACK);
        return;
    case FAULT_GARBAGE:
        say("command 0x%02X answered with garbage", frame[0]);
        reply(d, GARBAGE);
        return;
    /* NEVER_RETURNS and -1 fall through to normal handling. */
    default:
        break;
    }
    /* A gone device never reaches here, because uhid_event drops its output reports. */
    if (d->mode == MODE_APPLICATION) {
        application_command(d, frame, fault);
    } else if (d->mode == MODE_BOOTLOADER) {
        bootloader_command(d, frame, length, fault);
    }
}

static void uhid_event(struct dorv* d) {
    struct uhid_event ev;
    memset(&ev, 0, sizeof(ev));
    const ssize_t n = read(d->fd, &ev, sizeof(ev));
    if (n < 0) {
        /* EAGAIN and EINTR just end this turn; any other read error ends the process. */
        if (errno != EAGAIN && errno != EINTR) {
            say("uhid read failed: %s", strerror(errno));
            exit(1);
        }
        return;
    }
    switch (ev.type) {
    case UHID_OPEN:
        say("opened%s%s", d->node[0] ? " through " : "", d->node);
        break;
    case UHID_CLOSE:
        say("closed by its last reader");
        break;
    case UHID_OUTPUT:
        /* Only output reports carry commands. Other output types, and anything arriving while
           gone, are dropped. */
        if (d->mode != MODE_GONE && ev.u.output.rtype == UHID_OUTPUT_REPORT) {
            output_report(d, ev.u.output.data, ev.u.output.size);
        }
        break;
    case UHID_GET_REPORT: {
        /* the DORV has no feature reports; the kernel waits for an answer, so give one */
        const uint32_t id = ev.u.get_report.id;
        memset(&ev, 0, sizeof(ev));
        ev.type = UHID_GET_REPORT_REPLY;
        ev.u.get_report_reply.id = id;
        /* Every get and set request is refused with EIO. */
        ev.u.get_report_reply.err = EIO;
        send_event(d, &ev);
        break;
    }
    case UHID_SET_REPORT: {
        const uint32_t id = ev.u.set_report.id;
        memset(&ev, 0, sizeof(ev));
        ev.type = UHID_SET_REPORT_REPLY;
        ev.u.set_report_reply.id = id;
        ev.u.set_report_reply.err = EIO;
        send_event(d, &ev);
        break;
    }
    default:
        break;
    }
}

/* Base 0 accepts decimal, 0x hex and leading-0 octal. Trailing text, negatives and values above
   0x7FFFFFFF end the program with status 2. */
static int parse_number(const char* text, const char* what) {
    char* end = NULL;
    errno = 0;
    const long value = strtol(text, &end, 0);
    if (errno || !end || *end || value < 0 || value > 0x7FFFFFFF) {
        fprintf(stderr, "uhid-dorv: bad %s '%s'\n", what, text);
        exit(2);
    }
    return (int)value;
}

/* kind:code:index[:count], like the simulator's faults; code "any" or -1 for every command */
static void parse_fault(struct dorv* d, const char* text) {
    if (d->fault_count == MAX_FAULTS) {
        fprintf(stderr, "uhid-dorv: at most %d faults\n", MAX_FAULTS);
        exit(2);
    }
    char copy[128];
    /* Text beyond 127 characters is cut off. */
    snprintf(copy, sizeof(copy), "%s", text);
    char* fields[4] = {0};
    int n = 0;
    /* strtok skips empty fields, so "nack::2" yields two fields and is rejected. Fields after the
       fourth are ignored. */
    for (char* field = strtok(copy, ":"); field && n < 4; field = strtok(NULL, ":")) {
        fields[n++] = field;
    }
    if (n < 3) {
        fprintf(stderr, "uhid-dorv: fault '%s' is not kind:code:index[:count]\n", text);
        exit(2);
    }
    struct fault* f = &d->faults[d->fault_count];
    memset(f, 0, sizeof(*f));
    /* Kinds must match exactly in lower case, with no "-" or "_", unlike the simulator's parser. */
    if (strcmp(fields[0], "nack") == 0) {
        f->kind = FAULT_NACK;
    } else if (strcmp(fields[0], "noreply") == 0) {
        f->kind = FAULT_NO_REPLY;
    } else if (strcmp(fields[0], "garbage") == 0) {
        f->kind = FAULT_GARBAGE;
    } else if (strcmp(fields[0], "neverreturns") == 0) {
        f->kind = FAULT_NEVER_RETURNS;
    } else {
        fprintf(stderr, "uhid-dorv: unknown fault kind '%s'\n", fields[0]);
        exit(2);
    }
    /* "-1" is checked here because parse_number refuses negative numbers. */
    const bool any = strcmp(fields[1], "any") == 0 || strcmp(fields[1], "-1") == 0;
    f->code = any ? -1 : parse_number(fields[1], "fault code");
    f->index = parse_number(fields[2], "fault index");
    f->count = n > 3 ? parse_number(fields[3], "fault count") : 1;
    ++d->fault_count;
}

static void usage(FILE* out) {
    fprintf(out, "usage: uhid-dorv [options]\n"
                 "  --bootloader            start in the bootloader (default: the application)\n"
                 "  --version TEXT          the application's version before an update\n"
                 "                          (default 1.00:B0000001)\n"
                 "  --flash FILE            write the flash (from the write address on) to FILE\n"
                 "                          after every programmed block and at the reset\n"
                 "  --bootloader-delay MS   from the jump until the bootloader exists (300)\n"
                 "  --reset-delay MS        from the reset until the application exists (300)\n"
                 "  --leave-delay MS        from the reset's acknowledgement until the device\n"
                 "                          drops off the bus (10)\n"
                 "  --grant-after MS        make each node readable and writable for everyone\n"
                 "                          MS after the device was made, like a late udev rule\n"
                 "  --fault KIND:CODE:INDEX[:COUNT]\n"
                 "                          KIND nack, noreply, garbage or neverreturns; CODE a\n"
                 "                          command code or any; fires on the INDEXth (from 0)\n"
                 "                          command of that code and COUNT (1) after it\n"
                 "Runs until SIGTERM or SIGINT, then removes the device.\n");
}

int main(int argc, char** argv) {
    start_ms = now_ms();
    struct dorv d;
    memset(&d, 0, sizeof(d));
    /* These defaults are the ones the usage text states. */
    snprintf(d.version, sizeof(d.version), "1.00:B0000001");
    d.bootloader_delay_ms = 300;
    d.reset_delay_ms = 300;
    d.leave_delay_ms = 10;
    d.grant_after_ms = -1;
    d.grant_at = -1;
    d.return_at = -1;
    enum mode first = MODE_APPLICATION;

    static const struct option options[] = {
        {"bootloader", no_argument, NULL, 'b'},
        {"version", required_argument, NULL, 'v'},
        {"flash", required_argument, NULL, 'f'},
        {"bootloader-delay", required_argument, NULL, 'B'},
        {"reset-delay", required_argument, NULL, 'R'},
        {"leave-delay", required_argument, NULL, 'L'},
        {"grant-after", required_argument, NULL, 'G'},
        {"fault", required_argument, NULL, 'F'},
        {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0},
    };
    int option;
    /* The empty short-option string means only the long options are accepted. */
    while ((option = getopt_long(argc, argv, "", options, NULL)) != -1) {
        switch (option) {
        case 'b':
            first = MODE_BOOTLOADER;
            break;
        case 'v':
            snprintf(d.version, sizeof(d.version), "%s", optarg);
            break;
        case 'f':
            d.flash_path = optarg;
            break;
        case 'B':
            d.bootloader_delay_ms = parse_number(optarg, "delay");
            break;
        case 'R':
            d.reset_delay_ms = parse_number(optarg, "delay");
            break;
        case 'L':
            d.leave_delay_ms = parse_number(optarg, "delay");
            break;
        case 'G':
            d.grant_after_ms = parse_number(optarg, "delay");
            break;
        case 'F':
            parse_fault(&d, optarg);
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return 2;
        }
    }
    /* Any positional argument is refused. */
    if (optind != argc) {
        usage(stderr);
        return 2;
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    /* Blocking the signals lets them arrive through signalfd instead of ending the process, so the
       loop can leave and destroy the device. */
    sigprocmask(SIG_BLOCK, &stop_signals, NULL);
    const int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);

    d.fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (d.fd < 0 || signals < 0) {
        fprintf(stderr, "uhid-dorv: cannot open /dev/uhid: %s\n", strerror(errno));
        return 1;
    }
    create_device(&d, first);

    for (;;) {
        /* Priority: while watching for a node, poll every millisecond; otherwise wait until the
           return or grant time; otherwise (-1) wait for events only. */
        int timeout = -1;
        if (d.watching_node) {
            timeout = 1;
        } else if (d.mode == MODE_GONE && d.return_at >= 0) {
            const int64_t left = d.return_at - now_ms();
            timeout = left > 0 ? (int)left : 0;
        } else if (d.grant_at >= 0) {
            const int64_t left = d.grant_at - now_ms();
            timeout = left > 0 ? (int)left : 0;
        }
        struct pollfd fds[2] = {{d.fd, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
            say("poll failed: %s", strerror(errno));
            return 1;
        }
        /* A stop signal ends the loop at once; a uhid event arriving in the same wake-up is not
           handled. */
        if (fds[1].revents & POLLIN) {
            break;
        }
        if (fds[0].revents & POLLIN) {
            uhid_event(&d);
        }
        /* Recreates the device once its return time has passed, which starts a new node search. */
        if (d.mode == MODE_GONE && d.return_at >= 0 && now_ms() >= d.return_at) {
            create_device(&d, d.return_mode);
        }
        if (d.watching_node) {
            look_for_node(&d);
        }
        if (d.grant_at >= 0 && now_ms() >= d.grant_at) {
            grant_node(&d);
        }
    }

    say("stopped in %s mode: %lu commands, %lu malformed reports", mode_name(d.mode), d.commands,
        d.malformed);
    /* A gone device has already been destroyed, so the destroy event is sent only when one exists. */
    if (d.mode != MODE_GONE) {
        struct uhid_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.type = UHID_DESTROY;
        send_event(&d, &ev);
    }
    close(d.fd);
    free(d.flash);
    free(d.pending);
    return 0;
}
