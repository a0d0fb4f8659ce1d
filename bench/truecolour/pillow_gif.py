# SPDX-License-Identifier: MIT
"""The Pillow peer of the true-colour benchmark, at its defaults.

    pillow_gif.py OUT.gif IN.png...

Each picture is reduced by Image.quantize(256) (median cut, Floyd-Steinberg) and
written by Pillow's GIF writer; several make an animation of 40 ms frames that
loops.
"""
import sys

from PIL import Image


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    frames = [Image.open(p).convert("RGB").quantize(256) for p in sys.argv[2:]]
    if len(frames) == 1:
        frames[0].save(sys.argv[1])
    else:
        frames[0].save(sys.argv[1], save_all=True, append_images=frames[1:], duration=40, loop=0)


if __name__ == "__main__":
    main()
