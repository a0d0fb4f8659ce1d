#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Python package's speed: thread scaling, and beside Pillow and imageio.

    PYTHONPATH=build/python python3 bench/python_threads.py CORPUS_DIR [--rounds 5]

CORPUS_DIR is the performance corpus (a folder of GIFs whose names begin with
their category). Prints three Markdown tables:

1. dorvex.read of every file of the corpus, from memory, on 1, 2, 4 and 8 threads
   taking files from one queue, beside two ceilings measured in the same rounds:
   - C code: the same threads each running C code that holds no lock (zlib.crc32
     over a 1 MiB buffer, which fits the cache and releases the GIL as dorvex.read
     does), a fixed amount of it shared out as the files are: what N threads of C
     code can gain on this machine at that moment (the cores others leave free,
     turbo), without the memory traffic of a decode;
   - processes: N processes, each decoding the corpus (the same calls, one thread
     each, nothing shared), the work of one process's pass over its time: the
     same decodes with their memory traffic and page faults, but no GIL and no
     address space in common.
   and the limit of the split itself: the files are few and unequal (the largest
   photo is a sixth of the work), so N threads taking them largest first cannot
   finish before the busiest one's share, computed from each file's one-thread time.
   A speed-up of N is the one-thread (one-process) time over the N-thread time (for
   processes: N times the work over the time); read over a ceiling is the part of
   what the machine allows that the package keeps.
2. Decoding the first image per category: dorvex.read (indices and palette), the
   Pillow plugin (dorvex.pillow: Image.open(...).load()), Pillow's own reader
   (Image.open(...).load(), the same "P" image) and imageio (imageio.imread, an
   RGB(A) array, through Pillow), each from bytes in memory.
3. Encoding each file's first image (indices and its palette, <= 256 colours) to
   GIF bytes: dorvex.write beside Pillow's save(format="GIF", optimize=False).

Every timing is the median over the rounds of one pass over the files; in each
round the contenders take turns in an order that moves on, so that a machine whose
speed drifts slows them alike. A ratio is Pillow's time over the contender's on
the same files (above 1: faster than Pillow).
"""
import argparse
import heapq
import io
import itertools
import multiprocessing
import os
import statistics
import sys
import threading
import time
import zlib

import numpy as np
from PIL import GifImagePlugin, Image

import dorvex
import dorvex.pillow

try:
    import imageio
except ImportError:  # Debian's python3-imageio
    imageio = None

CATEGORIES = ["photo", "flat", "icon", "int", "low", "sys"]


def category(name):
    prefix = name.split("_", 1)[0]
    return "low" if prefix.startswith("low") else prefix


def load_corpus(folder):
    files = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".gif"):
            with open(os.path.join(folder, name), "rb") as f:
                files[name] = f.read()
    return files


def timed(fn, min_time):
    """Seconds one call of fn takes: fn repeated until min_time has passed."""
    calls = 0
    start = time.perf_counter()
    while True:
        fn()
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            return elapsed / calls


def on_threads(n, tasks, work):
    """Runs work(task) for every task on n threads taking tasks from one queue;
    returns the wall time."""
    counter = itertools.count()
    barrier = threading.Barrier(n + 1)

    def run():
        barrier.wait()
        while True:
            k = next(counter)
            if k >= len(tasks):
                return
            work(tasks[k])

    threads = [threading.Thread(target=run) for _ in range(n)]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def _process_pass(datas, barrier, results):
    barrier.wait()
    start = time.perf_counter()
    for data in datas:
        dorvex.read(data)
    results.put(time.perf_counter() - start)


def on_processes(n, datas):
    """N processes each decoding every file at once; the wall time of the slowest."""
    context = multiprocessing.get_context("fork")
    barrier = context.Barrier(n)
    results = context.Queue()
    procs = [context.Process(target=_process_pass, args=(datas, barrier, results))
             for _ in range(n)]
    for p in procs:
        p.start()
    times = [results.get() for _ in procs]
    for p in procs:
        p.join()
    return max(times)


def split_limit(costs, n):
    """The most n threads taking the files in this order, each the next when it is
    free, can gain: the total time over the busiest thread's."""
    busy = [0.0] * n
    for cost in costs:
        heapq.heappush(busy, heapq.heappop(busy) + cost)
    return sum(costs) / max(busy)


def thread_scaling(files, counts, rounds):
    datas = list(files.values())
    # Large files first, so that the last file taken does not leave threads idle.
    datas.sort(key=len, reverse=True)
    buffer = os.urandom(1 << 20)
    one = timed(lambda: zlib.crc32(buffer), 0.2)
    single = timed(lambda: [dorvex.read(d) for d in datas], 0.5)
    # As many ceiling tasks as files, together as long as one pass of read.
    per_task = max(1, round(single / len(datas) / one))
    ceiling_tasks = [per_task] * len(datas)

    def crc(times):
        for _ in range(times):
            zlib.crc32(buffer)

    costs = [timed(lambda d=d: dorvex.read(d), 0.02) for d in datas]
    results = {n: ([], [], []) for n in counts}
    for r in range(rounds):
        for n in counts[r % len(counts):] + counts[: r % len(counts)]:
            results[n][0].append(on_threads(n, datas, dorvex.read))
            results[n][1].append(on_threads(n, ceiling_tasks, crc))
            results[n][2].append(on_processes(n, datas) / n)  # per pass of the corpus
    base = [statistics.median(results[counts[0]][i]) for i in range(3)]
    pixels = sum(int(np.prod(dorvex.read(d)[0].shape)) for d in datas)
    lines = [
        "| threads | read MPix/s | read speed-up | C code speed-up | processes speed-up "
        "| split limit | read / C code | read / processes | read / split limit |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for n in counts:
        read, ceiling, procs = (base[i] / statistics.median(results[n][i]) for i in range(3))
        split = split_limit(costs, n)
        lines.append("| %d | %.0f | %.2fx | %.2fx | %.2fx | %.2fx | %.0f%% | %.0f%% | %.0f%% |" % (
            n, pixels / statistics.median(results[n][0]) / 1e6, read, ceiling, procs, split,
            100 * read / ceiling, 100 * read / procs, 100 * read / split))
    return "\n".join(lines)


def pillow_own(data):
    im = GifImagePlugin.GifImageFile(io.BytesIO(data))
    im.load()


def plugin(data):
    im = dorvex.pillow.GifImageFile(io.BytesIO(data))
    im.load()


def contenders_decode():
    out = [("dorvex.read", dorvex.read), ("plugin", plugin), ("Pillow", pillow_own)]
    if imageio is not None:
        out.append(("imageio", lambda d: imageio.imread(d, format="GIF")))
    return out


def pictures(files):
    """Each file's first image as (indices, palette) and as a Pillow "P" image."""
    out = {}
    for name, data in files.items():
        indices, palette = dorvex.read(data)
        im = Image.fromarray(indices, "P")
        im.putpalette(palette.tobytes())
        out[name] = (indices, palette, im)
    return out


def pillow_save(picture):
    picture[2].save(io.BytesIO(), format="GIF", optimize=False)


def dorvex_write(picture):
    dorvex.write(None, picture[0], picture[1])


def per_category(items, contenders, rounds, min_time):
    """{category: {contender: median seconds of one pass}} over items {name: input}."""
    times = {}
    for cat in CATEGORIES + ["all"]:
        chosen = [v for k, v in items.items() if cat == "all" or category(k) == cat]
        if not chosen:
            continue
        runs = {name: [] for name, _ in contenders}
        for r in range(rounds):
            order = contenders[r % len(contenders):] + contenders[: r % len(contenders)]
            for name, fn in order:
                runs[name].append(timed(lambda: [fn(x) for x in chosen], min_time))
        times[cat] = (len(chosen), {name: statistics.median(v) for name, v in runs.items()})
    return times


def table(times, pixels, names):
    lines = ["| category | files | MPix | " + " | ".join(names) + " |",
             "|---|---:|---:|" + "---:|" * len(names)]
    for cat, (count, t) in times.items():
        cells = []
        for name in names:
            ratio = t["Pillow"] / t[name]
            cells.append("%.0f (%.2fx)" % (pixels[cat] / t[name] / 1e6, ratio))
        lines.append("| %s | %d | %.1f | %s |" % (cat, count, pixels[cat] / 1e6, " | ".join(cells)))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("corpus")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--min-time", type=float, default=0.2)
    args = parser.parse_args()
    files = load_corpus(args.corpus)
    if not files:
        sys.exit("no GIF files in %s" % args.corpus)
    counts = [int(n) for n in args.threads.split(",")]

    pixels = {}
    for name, data in files.items():
        n = int(np.prod(dorvex.read(data)[0].shape))
        for cat in (category(name), "all"):
            pixels[cat] = pixels.get(cat, 0) + n

    print("## Threads: dorvex.read of the whole corpus, and the machine's ceiling\n")
    print(thread_scaling(files, counts, args.rounds))
    print("\n## Decode: the first image from bytes, MPix/s (Pillow's time over each)\n")
    decoders = contenders_decode()
    times = per_category(files, decoders, args.rounds, args.min_time)
    print(table(times, pixels, [name for name, _ in decoders]))
    print("\n## Encode: the first image's indices and palette to GIF bytes, MPix/s\n")
    encoders = [("dorvex.write", dorvex_write), ("Pillow", pillow_save)]
    times = per_category(pictures(files), encoders, args.rounds, args.min_time)
    print(table(times, pixels, [name for name, _ in encoders]))


if __name__ == "__main__":
    main()
