# SPDX-License-Identifier: MIT
"""Reads a BMP file with Pillow and writes its pixels as RGBA bytes.

    bmp_to_rgba.py IN.bmp OUT.rgba
"""
import sys

from PIL import Image

with Image.open(sys.argv[1]) as im:
    if im.mode != "RGBA":
        sys.stderr.write("Pillow reads the BMP as %s, not RGBA\n" % im.mode)
        sys.exit(1)
    with open(sys.argv[2], "wb") as out:
        out.write(im.tobytes())
