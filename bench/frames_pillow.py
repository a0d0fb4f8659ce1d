# SPDX-License-Identifier: MIT
"""Pillow's walk over the frames of GIF files, for frames_bench.

    frames_pillow.py [--min-time S] FILE...

Each file is read into memory first; a walk opens it from there and converts
every frame to RGBA (Pillow composites the frames itself). Per file, after one
warm-up walk, walks repeat until they have taken S seconds (at least three); the
median walk's seconds and the file's name are printed, one file a line.
"""
import argparse
import io
import statistics
import time

from PIL import Image, ImageSequence

parser = argparse.ArgumentParser()
parser.add_argument("--min-time", type=float, default=0.05)
parser.add_argument("files", nargs="+")
args = parser.parse_args()


def walk(data):
    frames = 0
    with Image.open(io.BytesIO(data)) as im:
        for frame in ImageSequence.Iterator(im):
            frame.convert("RGBA")
            frames += 1
    return frames


for path in args.files:
    with open(path, "rb") as f:
        data = f.read()
    walk(data)
    times = []
    while sum(times) < args.min_time or len(times) < 3:
        t0 = time.perf_counter()
        walk(data)
        times.append(time.perf_counter() - t0)
    print("%.9f %s" % (statistics.median(times), path), flush=True)
