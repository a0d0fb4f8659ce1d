# SPDX-License-Identifier: MIT
"""Builds the set of animations that frames_bench walks.

    make_frames_set.py OUTDIR [--corpus DIR] [--pictures DIR]

Into OUTDIR go, each name starting with its category:

  corpus_   the animations of the public corpus (--corpus, default tests/data/corpus)
            that giflib reads whole, with 3 frames or more and 1000 pixels or more
  pil_      written by Pillow: full frames panned over a photo (local tables), its
            optimizer, disposal 2 and 3 over transparency
  magick_   written by ImageMagick: coalesced full frames, its layer optimizers
            (Optimize, OptimizeTransparency), disposal Previous, interlaced frames
  gifsicle_ ImageMagick's full frames rewritten by gifsicle -O2 and -O3
  netpbm_   frames written one by one by netpbm's pamtogif, put together by gifsicle
            without optimizing
  sprite_   small moving sprites on a large screen, the frames only their
            rectangles (Pillow, and gifsicle -O3 over ImageMagick's frames)
  still_    single-image files (first frames against the single-image decoder)

The photos are the perf corpus's (--pictures DIR, a folder that
make_perf_corpus.sh built); without it synthetic pictures stand in. Needs Pillow,
ImageMagick's convert, gifsicle and netpbm (Debian packages); exits 1 when one of
them fails. Writes only into OUTDIR.
"""
import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image, ImageDraw

here = os.path.dirname(os.path.abspath(__file__))
parser = argparse.ArgumentParser()
parser.add_argument("out")
parser.add_argument("--corpus", default=os.path.join(here, "..", "tests", "data", "corpus"))
parser.add_argument("--pictures")
args = parser.parse_args()
out = args.out
os.makedirs(out, exist_ok=True)
scratch = tempfile.mkdtemp()
convert = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"


def run(argv, stdout=subprocess.DEVNULL, stdin=None):
    result = subprocess.run(argv, stdout=stdout, stdin=stdin, stderr=subprocess.PIPE)
    if result.returncode != 0:
        sys.stderr.write("%s failed: %s\n" % (argv[0], result.stderr.decode(errors="replace")))
        sys.exit(1)
    return result


# ---------------------------------------------------------------- corpus
manifest = os.path.join(args.corpus, "MANIFEST.tsv")
with open(manifest) as f:
    for row in f:
        if row.startswith("#") or row.startswith("name\t"):
            continue
        cols = row.rstrip("\n").split("\t")
        name, width, height, frames, giflib = cols[0], cols[1], cols[2], cols[7], cols[10]
        if giflib == "ok" and int(frames) >= 3 and int(width) * int(height) >= 1000:
            shutil.copyfile(os.path.join(args.corpus, name), os.path.join(out, "corpus_" + name))


# ---------------------------------------------------------------- pictures
def picture(name, size):
    """A perf-corpus picture as RGB of `size`, or a synthetic one."""
    if args.pictures:
        path = os.path.join(args.pictures, name)
        if os.path.exists(path):
            return Image.open(path).convert("RGB").resize(size, Image.LANCZOS)
    w, h = size
    im = Image.new("RGB", size)
    px = im.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = (int(127 + 120 * math.sin(x / 23.0 + y / 37.0)), (x * 255) // w, (y * 255) // h)
    return im


photo = picture("photo_raindrops_1920x1200.gif", (960, 600))
flat = picture("flat_piechart_624x369.gif", (936, 554))
face = picture("photo_astronaut_512x512.gif", (512, 512))


def pan(source, w, h, count):
    """`count` frames of w x h moving across `source`."""
    sw, sh = source.size
    frames = []
    for k in range(count):
        t = k / max(count - 1, 1)
        x, y = int(t * (sw - w)), int(t * (sh - h) * 0.5)
        frames.append(source.crop((x, y, x + w, y + h)))
    return frames


def zoom(source, w, h, count):
    """`count` frames zooming into the middle of `source`, each scaled to w x h."""
    sw, sh = source.size
    frames = []
    for k in range(count):
        f = 1.0 - 0.4 * k / max(count - 1, 1)
        cw, ch = int(sw * f), int(sh * f)
        x, y = (sw - cw) // 2, (sh - ch) // 2
        frames.append(source.crop((x, y, x + cw, y + ch)).resize((w, h), Image.BILINEAR))
    return frames


def sprites(w, h, count, transparent):
    """Balls crossing a striped field (or nothing), a few rows of text-like bars."""
    frames = []
    for k in range(count):
        im = Image.new("RGBA", (w, h), (0, 0, 0, 0) if transparent else (240, 240, 235, 255))
        d = ImageDraw.Draw(im)
        if not transparent:
            for y in range(40, h - 40, 24):
                d.rectangle([30, y, w - 30 - (y * 7) % 200, y + 10], fill=(90, 90, 110, 255))
        for b in range(3):
            x = (40 + 23 * k + 150 * b) % (w - 60)
            y = (60 + 11 * k * (b + 1)) % (h - 60)
            d.ellipse([x, y, x + 48, y + 48], fill=(220 - 60 * b, 40 + 70 * b, 30 + 90 * b, 255))
        frames.append(im)
    return frames


def ball_over(still, count):
    """A ball moving over `still`: only the ball's neighbourhood changes."""
    frames = []
    for k in range(count):
        im = still.copy()
        x, y = 20 + 25 * k, 40 + 10 * (k % 5)
        ImageDraw.Draw(im).ellipse([x, y, x + 40, y + 40], fill=(250, 220, 30))
        frames.append(im)
    return frames


def save_pillow(name, frames, **options):
    frames[0].save(os.path.join(out, name), save_all=True, append_images=frames[1:], loop=0,
                   duration=50, **options)


def pngs(stem, frames):
    paths = []
    for k, im in enumerate(frames):
        p = os.path.join(scratch, "%s_%03d.png" % (stem, k))
        im.save(p)
        paths.append(p)
    return paths


def magick(name, files, before=(), after=()):
    run([convert, "-delay", "5", "-loop", "0"] + list(before) + files + list(after) +
        [os.path.join(out, name)])


def gifsicle(level, source, name):
    run(["gifsicle", "-O" + level, os.path.join(out, source), "-o", os.path.join(out, name)])


# ---------------------------------------------------------------- Pillow
photo_pan = pan(photo, 480, 320, 16)
save_pillow("pil_photo_pan_480x320.gif", photo_pan)
save_pillow("pil_photo_ball_optimize_480x320.gif", ball_over(photo_pan[0], 16), optimize=True)
save_pillow("pil_face_zoom_256x256.gif", zoom(face, 256, 256, 24))
save_pillow("pil_flat_pan_640x400.gif", pan(flat, 640, 400, 12), optimize=True)
clear = sprites(640, 480, 20, True)
save_pillow("pil_sprites_disposal2_640x480.gif", clear, disposal=2)
save_pillow("pil_sprites_disposal3_640x480.gif", clear, disposal=3)
save_pillow("sprite_pil_optimize_640x480.gif", sprites(640, 480, 20, False), optimize=True)

# ---------------------------------------------------------------- ImageMagick
pan_files = pngs("pan", photo_pan)
zoom_files = pngs("zoom", zoom(photo, 400, 250, 20))
sprite_files = pngs("sprite", sprites(640, 480, 20, False))
clear_files = pngs("clear", clear)
magick("magick_photo_pan_480x320.gif", pan_files)
magick("magick_photo_pan_optimize_480x320.gif", pan_files, after=["-layers", "Optimize"])
magick("magick_photo_zoom_optimize_transparency_400x250.gif", zoom_files,
       after=["-layers", "OptimizeTransparency"])
magick("magick_photo_zoom_interlaced_400x250.gif", zoom_files, after=["-interlace", "GIF"])
magick("magick_sprites_previous_640x480.gif", clear_files, before=["-dispose", "Previous"])
magick("magick_sprites_optimize_plus_640x480.gif", sprite_files, after=["-layers", "OptimizePlus"])

# ---------------------------------------------------------------- gifsicle
gifsicle("2", "magick_photo_zoom_interlaced_400x250.gif", "gifsicle_O2_photo_zoom_400x250.gif")
gifsicle("3", "magick_photo_pan_480x320.gif", "gifsicle_O3_photo_pan_480x320.gif")
gifsicle("3", "magick_photo_pan_optimize_480x320.gif", "gifsicle_O3_photo_pan_optimize_480x320.gif")
magick(os.path.join(scratch, "sprites_full.gif"), sprite_files)
run(["gifsicle", "-O3", os.path.join(scratch, "sprites_full.gif"), "-o",
     os.path.join(out, "sprite_gifsicle_O3_640x480.gif")])
magick(os.path.join(scratch, "clear_full.gif"), clear_files, before=["-dispose", "Background"])
run(["gifsicle", "-O2", os.path.join(scratch, "clear_full.gif"), "-o",
     os.path.join(out, "sprite_gifsicle_O2_background_640x480.gif")])


# ---------------------------------------------------------------- netpbm
def netpbm(name, frames, colours):
    frame_files = []
    for k, im in enumerate(frames):
        ppm = os.path.join(scratch, "np_%03d.ppm" % k)
        im.convert("RGB").save(ppm)
        with open(ppm, "rb") as src:
            quantised = run(["pnmquant", str(colours)], stdout=subprocess.PIPE, stdin=src).stdout
        gif = os.path.join(scratch, "np_%03d.gif" % k)
        p = subprocess.run(["pamtogif"], input=quantised, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        if p.returncode != 0:
            sys.stderr.write("pamtogif failed: %s\n" % p.stderr.decode(errors="replace"))
            sys.exit(1)
        with open(gif, "wb") as dst:
            dst.write(p.stdout)
        frame_files.append(gif)
    run(["gifsicle", "--merge", "--loopcount=forever", "--delay=5"] + frame_files +
        ["-o", os.path.join(out, name)])


netpbm("netpbm_photo_pan_480x320.gif", photo_pan[:10], 256)
netpbm("netpbm_flat_zoom_16c_468x277.gif", zoom(flat, 468, 277, 10), 16)

# ---------------------------------------------------------------- stills
if args.pictures:
    for name in ("photo_astronaut_512x512.gif", "photo_hubble_1000x872.gif",
                 "flat_piechart_624x369.gif", "int_photo_astronaut_512x512.gif",
                 "low16_photo_raindrops_1920x1200.gif"):
        path = os.path.join(args.pictures, name)
        if os.path.exists(path):
            shutil.copyfile(path, os.path.join(out, "still_" + name))
else:
    photo.quantize(256).save(os.path.join(out, "still_synthetic_960x600.gif"))

shutil.rmtree(scratch)
