#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the animations that measure the cost of a frame walk against its input:
small files whose frames are tiny but whose screen is large.

    make_walk_bombs.py FOLDER

bomb-10.gif, bomb-100.gif: a 16384 x 16384 screen and 10 or 100 frames of one
pixel each (23 bytes a frame: a graphic control, a descriptor, the data), 269 and
2,339 bytes; many-4096.gif: a 4096 x 4096 screen and 100 such frames, 2,339 bytes.
"""
import struct
import sys
from pathlib import Path


def animation(width, height, frames):
    head = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0) + bytes(6)
    body = b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    for k in range(frames):
        body += b"\x21\xF9\x04\x04\x01\x00\x00\x00"  # keep, 1/100 s
        # One pixel of index 0 (codes: clear, 0, end), moving along the top row.
        body += struct.pack("<BHHHHB", 0x2C, k % width, 0, 1, 1, 0) + b"\x02\x02\x44\x01\x00"
    return head + body + b";"


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name, (width, height, frames) in {
        "bomb-10.gif": (16384, 16384, 10),
        "bomb-100.gif": (16384, 16384, 100),
        "many-4096.gif": (4096, 4096, 100),
    }.items():
        data = animation(width, height, frames)
        (folder / name).write_bytes(data)
        print(f"{name}: {width} x {height}, {frames} frames, {len(data)} bytes")


if __name__ == "__main__":
    main()
