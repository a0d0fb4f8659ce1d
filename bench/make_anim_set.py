# SPDX-License-Identifier: MIT
"""Builds the set of animations that anim_encode.py writes again.

    make_anim_set.py OUTDIR --pictures DIR [--corpus DIR]

Every file is an unoptimised GIF (each frame whole), its name starting with its
category:

  screen_  screen recordings made of the perf corpus's flat pictures (--pictures,
           a folder that make_perf_corpus.sh built): a page typed line by line, a
           window dragged over a desktop, a page scrolled, a pointer moving and a
           cursor blinking, slides that change whole
  sprite_  the perf corpus's icons moving over its photos
  real_    the corpus's animations (--corpus, default tests/data/corpus) of 3 frames
           or more that giflib reads whole, unoptimised by gifsicle --unoptimize

The made ones are drawn in RGB, their frames mapped without dithering onto one
palette of the first frame's colours, each written whole by Pillow and put
together by gifsicle without optimizing. Needs Pillow and gifsicle (Debian packages). Writes only into OUTDIR.
"""
import argparse
import csv
import os
import subprocess
import sys
import tempfile

from PIL import Image

here = os.path.dirname(os.path.abspath(__file__))
parser = argparse.ArgumentParser()
parser.add_argument("out")
parser.add_argument("--pictures", required=True)
parser.add_argument("--corpus", default=os.path.join(here, "..", "tests", "data", "corpus"))
args = parser.parse_args()
os.makedirs(args.out, exist_ok=True)
scratch = tempfile.mkdtemp()


def picture(prefix, size=None):
    names = sorted(n for n in os.listdir(args.pictures) if n.startswith(prefix))
    if not names:
        sys.exit("no picture %s* in %s" % (prefix, args.pictures))
    im = Image.open(os.path.join(args.pictures, names[0]))
    im = im.convert("RGBA")
    if size:
        im = im.crop((0, 0, min(size[0], im.width), min(size[1], im.height)))
        if im.size != size:
            im = im.resize(size)
    return im


def unoptimised(name, frames, delay=8):
    """Maps the RGB frames onto the first frame's palette and writes them whole."""
    first = frames[0].convert("RGB").quantize(256, dither=Image.Dither.NONE)
    indexed = [first] + [
        f.convert("RGB").quantize(palette=first, dither=Image.Dither.NONE) for f in frames[1:]
    ]
    paths = []
    for k, f in enumerate(indexed):
        paths.append(os.path.join(scratch, "%s.%03d.gif" % (name, k)))
        f.save(paths[-1], interlace=False)
    subprocess.run(["gifsicle", "--delay", str(delay), "--loopcount=forever"] + paths +
                   ["-o", os.path.join(args.out, name)], check=True)
    for p in paths:
        os.unlink(p)


def screen_recordings():
    size = (800, 600)
    page = picture("flat_textpage", (800, 1080))
    blank = Image.new("RGBA", size, page.getpixel((0, 0)))
    typed = []
    for k in range(30):
        f = blank.copy()
        f.paste(page.crop((0, 0, 800, 20 * k)), (0, 0))
        typed.append(f)
    unoptimised("screen_typing.gif", typed)

    desktop = picture("flat_spacefun", size)
    window = picture("flat_piechart", (300, 200))
    unoptimised("screen_window.gif", [
        paste(desktop, window, (20 + 18 * k, 30 + 12 * k)) for k in range(24)])

    unoptimised("screen_scroll.gif", [page.crop((0, 12 * k, 800, 12 * k + 600)) for k in range(20)])

    screen = picture("flat_moonlight", size)
    pointer = Image.new("RGBA", (12, 19), (255, 255, 255, 255))
    for y in range(19):
        for x in range(min(y, 11)):
            pointer.putpixel((x, y), (0, 0, 0, 255))
    frames = []
    for k in range(30):
        f = paste(screen, pointer, (100 + 17 * k, 400 - 9 * k))
        if k % 2 == 0:
            f.paste((250, 250, 250, 255), (600, 100, 602, 116))
        frames.append(f)
    unoptimised("screen_pointer.gif", frames)

    slides = [picture(p, size) for p in ("flat_blobs", "flat_field", "flat_stripes", "flat_truchet")]
    unoptimised("screen_slides.gif", [s for s in slides for _ in range(3)])


def paste(under, over, at):
    f = under.copy()
    f.alpha_composite(over, at)
    return f


def sprites():
    back = picture("photo_astronaut", (512, 512))
    icons = [picture(p) for p in ("icon_64x64_emblem", "icon_48x48_ac", "icon_32x32_acc")]
    frames = []
    for k in range(24):
        f = back
        for j, icon in enumerate(icons):
            f = paste(f, icon, (10 + (19 + 7 * j) * k % 440, 40 + 150 * j + (k * 5) % 60))
        frames.append(f)
    unoptimised("sprite_icons.gif", frames)

    back = picture("photo_hubble", (640, 480))
    icon = picture("icon_64x64_emblem")
    unoptimised("sprite_bounce.gif", [
        paste(back, icon, (25 * k % 570, abs(400 - 40 * k % 800))) for k in range(24)])


def real_animations():
    with open(os.path.join(args.corpus, "MANIFEST.tsv")) as f:
        rows = csv.DictReader((line for line in f if not line.startswith("#")), delimiter="\t")
        for row in rows:
            if row["giflib"] != "ok" or int(row["frames"]) < 3:
                continue
            source = os.path.join(args.corpus, row["name"])
            target = os.path.join(args.out, "real_" + row["name"])
            result = subprocess.run(["gifsicle", "--unoptimize", source, "-o", target],
                                    stderr=subprocess.DEVNULL)
            if result.returncode != 0 and os.path.exists(target):
                os.unlink(target)


screen_recordings()
sprites()
real_animations()
