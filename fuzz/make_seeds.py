#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into corpus/<target>/ (run from anywhere)."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def image(base, version, build, size=0x400, marker=True):
    data = bytearray((0x40 + (i * 7) % 61) for i in range(size))
    if marker:
        data[304:308] = b"\xA5\xA5\xED\xAE"
    struct.pack_into("<III", data, 308, base, base + 0x200, 0)
    struct.pack_into("<II", data, 0x200, base + 0x300, base + 0x310)
    data[0x300:0x304] = version.ljust(4, b"\0")
    data[0x310:0x318] = build.ljust(8, b"\0")
    return bytes(data)


# image: block size (8 bytes LE), report length (2 bytes LE), image
def image_seed(block, report, data):
    return struct.pack("<qH", block, report) + data


write("image", "defaults", image_seed(5120, 64, image(0x800, b"1.05", b"B0000042")))
write("image", "no_marker", image_seed(5120, 64, image(0, b"1.0", b"B1", marker=False)))
write("image", "short_image", image_seed(256, 64, bytes(315)))
write("image", "table_outside", image_seed(62, 64, image(0x800, b"1.0", b"B1")[:0x208]))
write("image", "zero_block", image_seed(0, 64, image(0, b"2.00", b"B2")))
write("image", "huge_block", image_seed(1 << 31, 512, image(0, b"2.00", b"B2")))
write("image", "negative_block", image_seed(-256, 2, image(0, b"2.00", b"B2")))
builtin = os.path.join(here, "..", "assets", "data", "MAINDATA")
if os.path.exists(builtin):
    with open(builtin, "rb") as f:
        write("image", "builtin", image_seed(5120, 64, f.read()))

# config: item (0..10, in ConfigType order), then the text
items = [
    (0, b"0x2B73"), (0, b"0x2B73,"), (1, b"0x10, 32"), (2, b"0xFFC0,1"), (3, b" 0x40 "),
    (4, b"-0x10"), (5, b"0x1000"), (6, b"firmware.bin"), (7, b"1.05:B0000042"), (8, b"t"),
    (9, b"T"), (10, b"abc"), (10, b"9223372036854775807"), (5, b"-9223372036854775808"),
]
for n, (item, text) in enumerate(items):
    write("config", "item%02d" % n, bytes([item]) + text)
# chosen files (the bytes are the file): Intel HEX as editors and objcopy leave it, and text
write("config", "hex_as_tools_leave_it",
      b"\x06\xEF\xBB\xBF\r:020800000102F3 \r:0400000300000800F1\r\r:00000001FF\r")
write("config", "hex_behind_a_comment", b"\x06; bench 3\n:020800000102F3\n:00000001FF\n")


# reply: reply length, then answers (length byte, bytes); 0 = no answer
def answers(length, replies):
    out = bytes([length])
    for r in replies:
        out += bytes([len(r)]) + r
    return out


ack = b"\x01" + bytes(63)
nack = bytes(64)
version = b"1.00:B0000001".ljust(64, b"\0")
write("reply", "all_acknowledged", answers(64, [version, ack] + [ack] * 8 + [ack, ack]))
write("reply", "refused_chunk", answers(64, [version, ack, ack, nack]))
write("reply", "no_answers", answers(64, [b""] * 12))
write("reply", "short_replies", answers(64, [version[:32], ack[:32], ack[:32], ack]))
write("reply", "split_replies", answers(8, [version[:8], ack[:8]] + [ack[:8]] * 8))
write("reply", "garbage", answers(64, [b"\x55" * 64] * 12))
