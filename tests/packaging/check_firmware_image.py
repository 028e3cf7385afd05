#!/usr/bin/env python3
"""The configure-time check of the embedded firmware image, run on one image per case.

    check_firmware_image.py CMAKE MODULE SAMPLE_SCRIPT

Runs `CMAKE -DDORV_FIRMWARE_IMAGE=<image> -P MODULE` and checks that the check passes exactly on
images the updater can use, names the fault otherwise, and warns only for the sample. The images
are built with the sample script's own layout, then spoiled one way each.
"""

import importlib.util
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CMAKE, MODULE, SAMPLE_SCRIPT = sys.argv[1:4]
spec = importlib.util.spec_from_file_location("sample", SAMPLE_SCRIPT)
sample = importlib.util.module_from_spec(spec)
spec.loader.exec_module(sample)

MIB_64 = 64 * 1024 * 1024


def at(address: int) -> int:
    """Offset in the image of a device address."""
    return address - sample.BASE_ADDRESS


def image(version="1.07", build="B0000200", patches=(), size=None) -> tuple[bytes, int]:
    """The image's bytes and its file size: a larger size is made up of zeros by a sparse file,
    so that the cases at 64 MiB cost no disk."""
    data = bytearray(sample.build_image(version, build))
    for offset, raw in patches:
        data[offset:offset + len(raw)] = raw
    if size is None:
        size = len(data)
    return bytes(data[:size]), size


def u32(value: int) -> bytes:
    return struct.pack("<I", value)


# name, image (None: no file), passes, pattern expected in the output
CASES = [
    ("vendor image", image(), True, "1.07:B0000200"),
    ("texts padded and short", image(" 1.1", "B1\0\0\0\0\0\0"), True, "1.1:B1"),
    ("build number unreadable", image(patches=[(at(sample.TABLE_ADDRESS) + 4, u32(0xFFFF0000))]),
     True, "1.07:"),
    ("exactly 64 MiB", image(size=MIB_64), True, "1.07:B0000200"),
    ("one byte over 64 MiB", image(size=MIB_64 + 1), False, "larger than 64 MiB"),
    ("missing", None, False, "does not exist"),
    ("header cut short", image(size=315), False, "too short to hold the image header"),
    ("marker off by one bit", image(patches=[(307, b"\xAF")]), False, "no header marker"),
    ("table below the base address", image(patches=[(312, u32(sample.BASE_ADDRESS - 4))]),
     False, "no readable version text"),
    ("version text past the end", image(patches=[(at(sample.TABLE_ADDRESS), u32(0x00FFFFFF))]),
     False, "no readable version text"),
    ("version text blank", image(version="\0\0\0\0"), False, "no readable version text"),
    ("version text only spaces", image(version="    "), False, "no readable version text"),
    ("version text with a control byte", image(version="1\x01.0"), False,
     "version text of firmware image .* holds the byte 0x01"),
    ("build number with a high byte", image(build="B\xff"), False,
     "build-number text of firmware image .* holds the byte 0xff"),
]


def run_check(path: Path) -> subprocess.CompletedProcess:
    return subprocess.run([CMAKE, f"-DDORV_FIRMWARE_IMAGE={path}", "-P", MODULE],
                          capture_output=True, text=True, check=False)


class FirmwareImageCheck(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory() as work:
            for name, data, passes, expected in CASES:
                with self.subTest(name):
                    path = Path(work) / name.replace(" ", "_")
                    if data is not None:
                        content, size = data
                        with path.open("wb") as file:
                            file.write(content)
                            file.truncate(size)
                    result = run_check(path)
                    output = result.stdout + result.stderr
                    self.assertEqual(result.returncode == 0, passes, output)
                    self.assertRegex(" ".join(output.split()), expected)
                    self.assertNotIn("SAMPLE", output)

    def test_directory_is_refused(self):
        with tempfile.TemporaryDirectory() as work:
            result = run_check(Path(work))
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("is not a file", " ".join(result.stderr.split()))

    def test_sample_passes_with_a_warning(self):
        with tempfile.TemporaryDirectory() as work:
            path = Path(work) / "MAINDATA"
            subprocess.run([sys.executable, SAMPLE_SCRIPT, str(path)], check=True,
                           capture_output=True)
            result = run_check(path)
            self.assertEqual(result.returncode, 0, result.stderr)
            output = " ".join(result.stderr.split())
            self.assertIn("CMake Warning", output)
            self.assertIn("SAMPLE firmware image", output)
            self.assertIn("never write it into a real DORV", output)
            self.assertIn("0.00:SAMPLE00", output)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
