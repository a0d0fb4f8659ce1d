# SPDX-License-Identifier: MIT
"""Writes animations made by Pillow, ImageMagick and gifsicle into a folder.

    make_animations.py OUTDIR

Each writer is asked for the tricks it knows: Pillow for disposal 2 and 3 and its
optimizer, ImageMagick for its layer optimizer, gifsicle for -O2 and -O3 (which
write transparency and disposal tricks). The names of the files written go to
OUTDIR/list.txt, one a line. Exits 1 when a writer is missing or fails.
"""
import os
import subprocess
import sys

from PIL import Image, ImageDraw

out = sys.argv[1]
W, H = 48, 32


def frame(k, transparent_background):
    """Frame k: a ball moving over a striped field (or over nothing)."""
    background = (0, 0, 0, 0) if transparent_background else (20, 40, 200, 255)
    im = Image.new("RGBA", (W, H), background)
    d = ImageDraw.Draw(im)
    if not transparent_background:
        for x in range(0, W, 8):
            d.rectangle([x, 0, x + 3, H - 1], fill=(200, 200, 40, 255))
    x = 4 + 7 * k
    d.ellipse([x, 6 + (k % 3) * 3, x + 12, 18 + (k % 3) * 3], fill=(230, 30, 30, 255))
    d.rectangle([W - 10, H - 8 - k, W - 4, H - 4], fill=(30, 220, 60, 255))
    return im


names = []


def save_pillow(name, frames, **options):
    path = os.path.join(out, name)
    frames[0].save(path, save_all=True, append_images=frames[1:], loop=0, duration=60, **options)
    names.append(name)


opaque = [frame(k, False) for k in range(6)]
clear = [frame(k, True) for k in range(6)]
save_pillow("pillow_disposal2.gif", clear, disposal=2)
save_pillow("pillow_disposal3.gif", clear, disposal=3)
save_pillow("pillow_optimize.gif", opaque, optimize=True)
save_pillow("pillow_optimize_transparent.gif", clear, optimize=True, disposal=[1, 2, 3, 1, 2, 3])

# Full frames as PNG files for ImageMagick.
pngs = []
for k, im in enumerate(clear):
    p = os.path.join(out, "frame%d.png" % k)
    im.save(p)
    pngs.append(p)


def run(args):
    result = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode != 0:
        sys.stderr.write("%s failed: %s\n" % (args[0], result.stderr.decode(errors="replace")))
        sys.exit(1)


def magick(name, *options):
    run(["convert", "-delay", "6", "-loop", "0"] + list(options[0]) + pngs + list(options[1]) +
        [os.path.join(out, name)])
    names.append(name)


magick("magick_background.gif", ["-dispose", "Background"], [])
magick("magick_previous.gif", ["-dispose", "Previous"], [])
magick("magick_optimize.gif", ["-dispose", "None"], ["-layers", "Optimize"])
magick("magick_optimize_plus.gif", [], ["-layers", "OptimizePlus"])

for source in ("magick_background.gif", "pillow_optimize.gif"):
    stem = source[:-4]
    for level in ("2", "3"):
        name = "gifsicle_O%s_%s.gif" % (level, stem)
        run(["gifsicle", "-O" + level, os.path.join(out, source), "-o", os.path.join(out, name)])
        names.append(name)

with open(os.path.join(out, "list.txt"), "w") as f:
    f.write("".join(n + "\n" for n in names))
