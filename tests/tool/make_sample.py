#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws the picture of examples/sample.gif as an 8-bit BMP: a landscape of 16
colours, 160 x 100 pixels. `dorvex encode` turns it into the sample GIF.

    make_sample.py OUT.bmp
"""
import math
import struct
import sys

WIDTH, HEIGHT = 160, 100

PALETTE = [  # red, green, blue
    (18, 32, 74), (30, 52, 110), (46, 78, 146), (70, 110, 178),  # sky, top to horizon
    (104, 146, 204), (150, 186, 228),
    (255, 226, 110), (255, 188, 64),                              # sun, halo
    (34, 96, 44), (52, 128, 58), (80, 160, 72),                   # hills
    (120, 84, 50), (92, 62, 38),                                  # earth
    (236, 240, 248), (200, 210, 226),                             # cloud, its shade
    (0, 0, 0),
]


def pixel(x, y):
    hill_far = 62 + 8 * math.sin(x / 17.0) + 4 * math.sin(x / 7.0 + 1)
    hill_near = 76 + 6 * math.sin(x / 23.0 + 2)
    if y > 92:
        return 12 if (x + y) % 4 else 11
    if y > hill_near:
        return 10 if (x // 6 + y // 3) % 5 else 9
    if y > hill_far:
        return 8
    sun = math.hypot(x - 118, y - 30)
    if sun < 11:
        return 6
    if sun < 15:
        return 7
    cloud = min(math.hypot((x - 40) / 2.2, y - 22), math.hypot((x - 55) / 2.0, y - 18))
    if cloud < 6:
        return 13 if y < 22 else 14
    return min(5, y * 6 // 64)


def main():
    stride = (WIDTH + 3) & ~3
    rows = b"".join(
        bytes(pixel(x, y) for x in range(WIDTH)) + bytes(stride - WIDTH)
        for y in reversed(range(HEIGHT))  # bottom row first
    )
    table = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    offset = 14 + 40 + len(table)
    header = struct.pack("<2sIHHI", b"BM", offset + len(rows), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 8, 0, len(rows), 2835, 2835,
                       len(PALETTE), 0)
    with open(sys.argv[1], "wb") as out:
        out.write(header + info + table + rows)


if __name__ == "__main__":
    main()
