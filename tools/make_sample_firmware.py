#!/usr/bin/env python3
"""Writes the sample firmware image that is built into the updater (assets/data/MAINDATA).

The sample is not firmware: it is filler that only looks like an image, so that the updater can be
built, run against the simulated DORV and tested without the vendor's image. Its version and
build-number texts say so ("0.00" and "SAMPLE00"), and the configure step warns whenever it embeds
an image whose build number starts with "SAMPLE". Never write it into a real DORV.

The image is laid out the way the updater reads a DORV image: header marker at 304, image base
address at 308, information-table address at 312, a table with the addresses of the version and
build-number texts, and filler everywhere else. The filler is derived from a fixed seed, so
running the script again gives the same file byte for byte.

    python3 tools/make_sample_firmware.py [output] [--version 0.00] [--build SAMPLE00]
"""

import argparse
import hashlib
import pathlib
import struct

IMAGE_SIZE = 40_000  # deliberately not a multiple of the 5120-byte block, so the zero fill shows
BASE_ADDRESS = 0x0800  # device address of image byte 0; the marker makes it the write address
TABLE_ADDRESS = BASE_ADDRESS + 0x140
VERSION_ADDRESS = BASE_ADDRESS + 0x150
BUILD_ADDRESS = BASE_ADDRESS + 0x158
MARKER = bytes([0xA5, 0xA5, 0xED, 0xAE])
SEED = b"DORV sample image"


def text_field(text: str, length: int) -> bytes:
    data = text.encode("latin-1")
    if len(data) > length:
        raise SystemExit(f"{text!r} is longer than {length} bytes")
    return data.ljust(length, b"\0")


def filler(size: int) -> bytes:
    """SHA-256 in counter mode: stable across Python versions, unlike the random module."""
    blocks = (hashlib.sha256(SEED + struct.pack("<I", i)).digest() for i in range(size // 32 + 1))
    return b"".join(blocks)[:size]


def build_image(version: str, build: str) -> bytes:
    image = bytearray(filler(IMAGE_SIZE))

    def put(offset: int, data: bytes) -> None:
        image[offset:offset + len(data)] = data

    put(304, MARKER)
    put(308, struct.pack("<I", BASE_ADDRESS))
    put(312, struct.pack("<I", TABLE_ADDRESS))
    put(TABLE_ADDRESS - BASE_ADDRESS, struct.pack("<II", VERSION_ADDRESS, BUILD_ADDRESS))
    put(VERSION_ADDRESS - BASE_ADDRESS, text_field(version, 4))
    put(BUILD_ADDRESS - BASE_ADDRESS, text_field(build, 8))
    return bytes(image)


def main() -> None:
    default_output = pathlib.Path(__file__).resolve().parent.parent / "assets" / "data" / "MAINDATA"
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", type=pathlib.Path, default=default_output)
    parser.add_argument("--version", default="0.00", help="version text, at most 4 characters")
    parser.add_argument("--build", default="SAMPLE00", help="build number, at most 8 characters")
    args = parser.parse_args()

    image = build_image(args.version, args.build)
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_bytes(image)
    print(f"{args.output}: {len(image)} bytes, version {args.version}:{args.build}")


if __name__ == "__main__":
    main()
