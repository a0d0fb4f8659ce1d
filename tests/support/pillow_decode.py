#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Decodes the first image of a GIF with Pillow into the .ref layout:
width, height (32-bit little-endian), 768 RGB bytes of the palette, indices top row first.

    pillow_decode.py IN.gif OUT.ref
"""
import struct
import sys

from PIL import Image


def main():
    src, dst = sys.argv[1], sys.argv[2]
    with Image.open(src) as im:
        im.load()
        if im.mode != "P":
            sys.exit("not a palette image: " + im.mode)
        width, height = im.size
        palette = bytes(im.getpalette() or b"")[:768]
        palette += bytes(768 - len(palette))
        pixels = im.tobytes()
    with open(dst, "wb") as out:
        out.write(struct.pack("<II", width, height) + palette + pixels)


if __name__ == "__main__":
    main()
