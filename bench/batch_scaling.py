#!/usr/bin/env python3
"""The tool's batch decode of a folder on 1, 2, 4 and 8 workers, interleaved.

    batch_scaling.py TOOL CORPUS_DIR SCRATCH_DIR [--rounds N] [--workers 1,2,4,8]

Each round runs every worker count once, in an order rotated from round to round,
each time into an empty folder (a first conversion of the files), so that a machine
whose speed drifts during the run slows every count alike. After one warm-up round,
prints a Markdown table: the median and the fastest time per count, and the speed-up
over one worker (medians, and fastest times), also per worker.
"""
import argparse
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("corpus", type=Path)
    parser.add_argument("scratch", type=Path)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--workers", default="1,2,4,8")
    args = parser.parse_args()
    counts = [int(n) for n in args.workers.split(",")]
    files = sorted(str(p) for p in args.corpus.glob("*.gif"))
    out = args.scratch / "batch"
    times = {n: [] for n in counts}
    for round_ in range(args.rounds + 1):
        shift = round_ % len(counts)
        for n in counts[shift:] + counts[:shift]:
            shutil.rmtree(out, ignore_errors=True)
            start = time.perf_counter()
            done = subprocess.run([args.tool, "decode", *files, "-d", str(out), "-j", str(n), "-q"])
            elapsed = time.perf_counter() - start
            if done.returncode != 0:
                sys.exit(f"batch_scaling: {args.tool} exited with {done.returncode} on {n} workers")
            if round_ > 0:
                times[n].append(elapsed)
    shutil.rmtree(out, ignore_errors=True)

    one, fastest_one = statistics.median(times[counts[0]]), min(times[counts[0]])
    print(f"### Batch decode: dorvex decode FILES -d DIR -j N -q, {len(files)} files, "
          f"{args.rounds} interleaved rounds")
    print()
    print("| workers | seconds (median) | fastest | speed-up (median) | per worker | "
          "speed-up (fastest) | per worker |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for n in counts:
        median, fastest = statistics.median(times[n]), min(times[n])
        print(f"| {n} | {median:.3f} | {fastest:.3f} | {one / median:.2f} | "
              f"{one / median / n:.2f} | {fastest_one / fastest:.2f} | "
              f"{fastest_one / fastest / n:.2f} |")


if __name__ == "__main__":
    main()
