# SPDX-License-Identifier: MIT
"""Builds the true-colour material that run.py encodes with dorvex and the peers.

    make_material.py OUTDIR

Writes, deterministically (the same files on every run with the same packages):

  OUTDIR/photos/NAME.png   the colour photos that scikit-image ships (BSD-3)
  OUTDIR/seq/NAME/f000.png ... f059.png   60 frames of 480 x 270, shown at 25 fps
      true colour:
        pan      pan and zoom over a photo, smooth sub-pixel motion (bicubic)
        fractal  ffmpeg's mandelbrot source, zooming in
        pattern  ffmpeg's testsrc2 test pattern
        sky      a smooth sky gradient, still, with a sun moving over it
      few colours:
        screen   a text page scrolling in a window, a few flat colours
        cells    ffmpeg's life source, cells of 2 x 2 pixels
        bars     ffmpeg's smptebars with a box moving over them

Needs Debian's python3-skimage, python3-numpy, python3-pil and ffmpeg.
"""
import os
import shutil
import subprocess
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont
import skimage

W, H, N = 480, 270, 60
SKIMAGE_DATA = os.path.join(os.path.dirname(skimage.__file__), "data")
# The colour photographs among scikit-image's data files (the others are grey,
# drawn, or tiny).
PHOTOS = {
    "astronaut": "astronaut.png",
    "chelsea": "chelsea.png",
    "coffee": "coffee.png",
    "hubble": "hubble_deep_field.jpg",
    "ihc": "ihc.png",
    "motorcycle_left": "motorcycle_left.png",
    "motorcycle_right": "motorcycle_right.png",
    "retina": "retina.jpg",
    "rocket": "rocket.jpg",
}
TRUE_COLOUR = ["pan", "fractal", "pattern", "sky"]
FEW_COLOURS = ["screen", "cells", "bars"]


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def save_frames(folder, frames):
    fresh(folder)
    for i, f in enumerate(frames):
        Image.fromarray(f, "RGB").save(os.path.join(folder, "f%03d.png" % i))


def photos(out):
    fresh(out)
    for name, file in PHOTOS.items():
        # The pixels only: a colour profile carried over would make colour-managed
        # readers see other colours than the metric does.
        with Image.open(os.path.join(SKIMAGE_DATA, file)) as im:
            rgb = np.asarray(im.convert("RGB"))
        Image.fromarray(rgb, "RGB").save(os.path.join(out, name + ".png"))


def ffmpeg(folder, source):
    fresh(folder)
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", source, "-frames:v", str(N),
                    "-pix_fmt", "rgb24", "-start_number", "0", os.path.join(folder, "f%03d.png")],
                   check=True)


def pan():
    src = Image.open(os.path.join(SKIMAGE_DATA, PHOTOS["motorcycle_left"])).convert("RGB")
    sw, sh = src.size
    for i in range(N):
        t = i / (N - 1)
        e = t * t * (3 - 2 * t)  # eased, so the motion starts and ends slowly
        w = 720 - 260 * e        # zooms in from 720 to 460 source pixels wide
        h = w * H / W
        cx = 250 + 230 * e       # and pans right and down
        cy = 230 + 30 * e
        x0, y0 = cx - w / 2, cy - h / 2
        x0 = min(max(x0, 0), sw - w)
        y0 = min(max(y0, 0), sh - h)
        s = w / W
        yield np.asarray(src.transform((W, H), Image.Transform.AFFINE, (s, 0, x0, 0, s, y0),
                                       resample=Image.Resampling.BICUBIC))


def sky():
    y, x = np.mgrid[0:H, 0:W].astype(np.float64)
    v = y / (H - 1)
    top = np.array([18.0, 52.0, 128.0])
    horizon = np.array([236.0, 168.0, 120.0])
    base = top + (horizon - top) * (v ** 1.4)[..., None]
    base += (x / (W - 1) * 14.0)[..., None] * np.array([1.0, 0.6, 0.2])
    for i in range(N):
        sx = 60 + 360 * i / (N - 1)
        sy = 200 - 150 * np.sin(np.pi * 0.5 * i / (N - 1))
        d = np.hypot(x - sx, y - sy)
        glow = np.exp(-(d / 70.0) ** 2)[..., None] * np.array([60.0, 45.0, 10.0])
        disc = np.clip(18.5 - d, 0, 1)[..., None]
        img = base + glow
        img = img * (1 - disc) + np.array([255.0, 244.0, 200.0]) * disc
        yield np.clip(np.round(img), 0, 255).astype(np.uint8)


def screen():
    # A page taller than the window, drawn once with the bitmap font (no
    # anti-aliasing), scrolled a few pixels a frame with a pause in the middle.
    font = ImageFont.load_default()
    page_h = 1400
    page = Image.new("RGB", (W - 80, page_h), (250, 250, 250))
    d = ImageDraw.Draw(page)
    rng = np.random.default_rng(12345)
    words = ["frame", "colour", "table", "index", "pixel", "block", "the", "a", "of", "code",
             "width", "height", "delay", "loop", "write", "read", "size", "line", "and", "to"]
    colours = [(30, 30, 30), (30, 30, 30), (30, 30, 30), (0, 90, 200), (170, 40, 40), (20, 130, 60)]
    y = 8
    while y < page_h - 16:
        if rng.random() < 0.12:
            y += 10
            continue
        x = 10 + (20 if rng.random() < 0.3 else 0)
        for _ in range(int(rng.integers(3, 10))):
            w = words[int(rng.integers(len(words)))]
            c = colours[int(rng.integers(len(colours)))]
            d.text((x, y), w, fill=c, font=font)
            x += 7 * len(w) + 6
            if x > W - 140:
                break
        y += 14
    offsets, off = [], 0
    for i in range(N):
        offsets.append(off)
        off += 0 if 25 <= i < 35 else 7
    for i in range(N):
        img = Image.new("RGB", (W, H), (45, 48, 56))
        d = ImageDraw.Draw(img)
        d.rectangle([0, 0, W - 1, 21], fill=(60, 110, 170))
        d.text((8, 5), "notes.txt - editor", fill=(255, 255, 255), font=font)
        d.rectangle([0, 22, 69, H - 1], fill=(225, 228, 232))
        for k in range(8):
            d.rectangle([8, 32 + 24 * k, 61, 46 + 24 * k], fill=(200, 204, 210) if k != 2 else (60, 110, 170))
        img.paste(page.crop((0, offsets[i], W - 80, offsets[i] + H - 30)), (74, 26))
        d.rectangle([W - 6, 26, W - 1, H - 1], fill=(210, 210, 210))
        bar = 26 + int((H - 60) * offsets[i] / offsets[-1])
        d.rectangle([W - 6, bar, W - 1, bar + 30], fill=(120, 120, 120))
        yield np.asarray(img)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    photos(os.path.join(out, "photos"))
    seq = os.path.join(out, "seq")
    os.makedirs(seq, exist_ok=True)
    save_frames(os.path.join(seq, "pan"), pan())
    ffmpeg(os.path.join(seq, "fractal"), "mandelbrot=size=%dx%d:rate=25:end_pts=60" % (W, H))
    ffmpeg(os.path.join(seq, "pattern"), "testsrc2=size=%dx%d:rate=25" % (W, H))
    save_frames(os.path.join(seq, "sky"), sky())
    save_frames(os.path.join(seq, "screen"), screen())
    ffmpeg(os.path.join(seq, "cells"),
           "life=size=%dx%d:rate=25:seed=7:ratio=0.35:life_color=#f0e030:death_color=#202840,"
           "scale=%d:%d:flags=neighbor" % (W // 2, H // 2, W, H))
    ffmpeg(os.path.join(seq, "bars"),
           "smptebars=size=%dx%d:rate=25,format=rgb24,"
           "drawbox=x='mod(t*160\\,440)':y=150:w=40:h=40:color=white:t=fill" % (W, H))
    with open(os.path.join(out, "categories.txt"), "w") as f:
        f.write("photos %s\n" % " ".join(sorted(PHOTOS)))
        f.write("truecolour %s\n" % " ".join(TRUE_COLOUR))
        f.write("fewcolours %s\n" % " ".join(FEW_COLOURS))


if __name__ == "__main__":
    main()
