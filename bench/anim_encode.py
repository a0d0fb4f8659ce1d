# SPDX-License-Identifier: MIT
"""Writes every animation of a set again, optimised, with the library and with
gifsicle -O2 and -O3, ImageMagick's -layers Optimize and Pillow's optimize, in one
run, and prints the bytes and times side by side as a Markdown table.

    anim_encode.py SETDIR --tool build/bench/anim_encode [--cli build/tools/dorvex]
                   [--rounds N]

SETDIR is what make_anim_set.py built: unoptimised GIFs, each frame whole. Every
program gets the same frames: the other programs the file itself, the library the
frames read from it by its frame walk. Times are the best of N rounds:

  dorvex          anim_encode's encode into memory, the frames already in memory
  dorvex process  anim_encode --write IN OUT: reading, encoding and writing the
                  file, as a process
  gifsicle, convert  their commands, as processes (reading, encoding, writing)
  Pillow          Image.save(save_all=True, optimize=True) into memory, the frames
                  already loaded, in this process
  dorvex encode   with --cli, the command-line tool: `dorvex encode F-000.bmp ...
                  -o OUT.gif` of the frames `dorvex decode --frames` wrote of the
                  file (32-bit bitmaps, each the whole screen), as a process: reading
                  the bitmaps, numbering their colours, encoding and writing. Timed
                  on its own table, beside gifsicle -O2 and anim_encode --write over
                  the same files: a file whose screens hold more than 256 colours,
                  which the tool refuses, is left out of it.

Run it with Debian's python3 (which has Pillow).
"""
import argparse
import io
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image

parser = argparse.ArgumentParser()
parser.add_argument("set")
parser.add_argument("--tool", required=True)
parser.add_argument("--cli")
parser.add_argument("--rounds", type=int, default=3)
args = parser.parse_args()
files = sorted(os.path.join(args.set, n) for n in os.listdir(args.set) if n.endswith(".gif"))
scratch = tempfile.mkdtemp()
out = os.path.join(scratch, "out.gif")
convert = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"


def timed_command(argv, may_fail=False):
    best = None
    for _ in range(args.rounds):
        start = time.perf_counter()
        result = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        if result.returncode != 0:
            if may_fail:
                return None
            sys.exit("%s failed on %s" % (argv[0], argv))
        best = elapsed if best is None else min(best, elapsed)
    return best, os.path.getsize(out)


def pillow(path):
    im = Image.open(path)
    frames, durations = [], []
    for k in range(im.n_frames):
        im.seek(k)
        frames.append(im.copy())
        durations.append(im.info.get("duration", 0))
    best, size = None, 0
    for _ in range(args.rounds):
        buffer = io.BytesIO()
        start = time.perf_counter()
        frames[0].save(buffer, "GIF", save_all=True, append_images=frames[1:], optimize=True,
                       duration=durations, loop=0)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
        size = buffer.tell()
    return best, size


ours = {}
listing = subprocess.run([args.tool, "--rounds", str(args.rounds)] + files, check=True,
                         stdout=subprocess.PIPE, text=True).stdout.splitlines()
for line in listing[1:]:
    name, frames, input_bytes, size, seconds = line.split("\t")
    ours[name] = (int(frames), int(input_bytes), int(size), float(seconds))

columns = ["dorvex", "dorvex process", "gifsicle -O2", "gifsicle -O3", "convert Optimize",
           "Pillow"]
rows = []
for path in files:
    frames, input_bytes, size, seconds = ours[path]
    r = {"dorvex": (seconds, size)}
    r["dorvex process"] = timed_command([args.tool, "--write", path, out])
    r["gifsicle -O2"] = timed_command(["gifsicle", "-O2", path, "-o", out])
    r["gifsicle -O3"] = timed_command(["gifsicle", "-O3", path, "-o", out])
    r["convert Optimize"] = timed_command([convert, path, "-layers", "Optimize", out])
    r["Pillow"] = pillow(path)
    if args.cli:
        frames_dir = os.path.join(scratch, "frames")
        os.makedirs(frames_dir, exist_ok=True)
        subprocess.run([args.cli, "decode", "--frames", "-q", "-d", frames_dir, path], check=True)
        bitmaps = sorted(glob.glob(os.path.join(frames_dir, "*.bmp")))
        r["dorvex encode"] = timed_command([args.cli, "encode"] + bitmaps + ["-o", out],
                                           may_fail=True)
        shutil.rmtree(frames_dir)
    rows.append((os.path.basename(path), frames, input_bytes, r))
    sys.stderr.write("%s\n" % os.path.basename(path))


def category(name):
    return name.split("_")[0]


print("| animation | frames | input bytes | " + " | ".join(columns) + " |")
print("|---|--:|--:|" + "--:|" * len(columns))
groups = {}
for name, frames, input_bytes, r in rows:
    g = groups.setdefault(category(name), [0, 0, {c: [0.0, 0] for c in columns}, 0])
    g[0] += frames
    g[1] += input_bytes
    g[3] += 1
    for c in columns:
        g[2][c][0] += r[c][0]
        g[2][c][1] += r[c][1]
everything = [0, 0, {c: [0.0, 0] for c in columns}, 0]
for g in groups.values():
    everything[0] += g[0]
    everything[1] += g[1]
    everything[3] += g[3]
    for c in columns:
        everything[2][c][0] += g[2][c][0]
        everything[2][c][1] += g[2][c][1]
for name, g in sorted(groups.items()) + [("all", everything)]:
    cells = ["%d bytes, %.1f ms" % (g[2][c][1], 1000 * g[2][c][0]) for c in columns]
    print("| %s (%d files) | %d | %d | %s |" % (name, g[3], g[0], g[1], " | ".join(cells)))

totals = everything[2]
ours_bytes = totals["dorvex"][1]
peers = [c for c in columns if not c.startswith("dorvex")]
print()
print("Bytes over dorvex's (the whole set): " +
      ", ".join("%s %.3f" % (c, totals[c][1] / ours_bytes) for c in peers))
fastest = min(peers, key=lambda c: totals[c][0])
print("Time over dorvex's encode (the whole set): " +
      ", ".join("%s %.1f" % (c, totals[c][0] / totals["dorvex"][0]) for c in peers) +
      "; the fastest, %s, over dorvex as a process: %.1f" %
      (fastest, totals[fastest][0] / totals["dorvex process"][0]))
if args.cli:
    print()
    print("The command-line tool over the files it takes, beside the same files' times:")
    print()
    tool_columns = ["dorvex encode", "dorvex process", "gifsicle -O2"]
    print("| files | " + " | ".join(tool_columns) + " |")
    print("|---|" + "--:|" * len(tool_columns))
    taken = [row for row in rows if row[3]["dorvex encode"] is not None]
    tool_groups = {}
    for name, frames, input_bytes, r in taken:
        for key in (category(name), "~all"):
            g = tool_groups.setdefault(key, [0, {c: [0.0, 0] for c in tool_columns}])
            g[0] += 1
            for c in tool_columns:
                g[1][c][0] += r[c][0]
                g[1][c][1] += r[c][1]
    for key, g in sorted(tool_groups.items()):
        cells = ["%d bytes, %.1f ms" % (g[1][c][1], 1000 * g[1][c][0]) for c in tool_columns]
        print("| %s (%d files) | %s |" % (key.lstrip("~"), g[0], " | ".join(cells)))
    left_out = [row[0] for row in rows if row[3]["dorvex encode"] is None]
    t = tool_groups["~all"][1]
    print()
    print("gifsicle -O2 over dorvex encode: %.2f; left out: %s" %
          (t["gifsicle -O2"][0] / t["dorvex encode"][0], ", ".join(left_out) or "none"))

print()
print("Per file (bytes; dorvex over gifsicle -O2):")
print()
print("| animation | dorvex | gifsicle -O2 | gifsicle -O3 | convert | Pillow | ratio |")
print("|---|--:|--:|--:|--:|--:|--:|")
for name, frames, input_bytes, r in rows:
    print("| %s | %d | %d | %d | %d | %d | %.3f |" % (
        name, r["dorvex"][1], r["gifsicle -O2"][1], r["gifsicle -O3"][1],
        r["convert Optimize"][1], r["Pillow"][1], r["dorvex"][1] / r["gifsicle -O2"][1]))
