#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The tool's batch conversion of a folder on 1, 2, 4 and 8 workers, interleaved,
beside what the machine itself gives for the same work.

    batch_scaling.py TOOL CORPUS_DIR SCRATCH_DIR [--rounds N] [--workers 1,2,4,8]
                     [--command decode|encode] [--compare NAME=TOOL]...

decode converts the folder's GIFs, encode its BMPs.

--compare runs another build of the tool (a variant, or an older commit) on every
worker count in the same rounds, in the same rotation, and adds a table of its
times over TOOL's, round by round, with how far those ratios spread. --json writes
every run's time; --no-references leaves the copies and the split out, for a
longer comparison of builds in the same time.

Each round runs every worker count once, in an order rotated from round to round,
each time into an empty folder (a first conversion of the files), so that a machine
whose speed drifts during the run slows every count alike. In the same rounds, for
every count N above one, it also runs two references made of one-worker runs only:

  copies  N one-worker runs of the whole batch at once, each into a folder of its own:
          N times the work, with nothing shared but the machine. One worker's time over
          theirs is what one worker's share is worth when N run at once here, the
          ceiling for a speed-up per worker that does the same work.
  split   N one-worker runs at once, each on an Nth of the files (dealt out largest
          first), all into one folder: the batch spread over processes instead of
          threads.

After one warm-up round, prints Markdown tables of medians and fastest times.
"""
import argparse
import json
import shutil
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path


def pixels(path):
    with open(path, "rb") as f:
        head = f.read(26)
    if len(head) >= 10 and head[:3] == b"GIF":
        width, height = struct.unpack("<HH", head[6:10])
        return width * height
    if len(head) >= 26 and head[:2] == b"BM":
        width, height = struct.unpack("<ii", head[18:26])
        return abs(width * height)
    return 0


def split(files, n):
    """Deals the files out to n lists, largest first, each to the least loaded."""
    parts, loads = [[] for _ in range(n)], [0] * n
    for f in sorted(files, key=pixels, reverse=True):
        i = loads.index(min(loads))
        parts[i].append(f)
        loads[i] += pixels(f)
    return parts


def timed(tool, command, runs):
    """Starts every (files, folder, workers) run at once; seconds until all are done."""
    start = time.perf_counter()
    children = [subprocess.Popen([tool, command, *files, "-d", str(out), "-j", str(jobs), "-q"])
                for files, out, jobs in runs]
    codes = [child.wait() for child in children]
    elapsed = time.perf_counter() - start
    if any(codes):
        sys.exit(f"batch_scaling: {tool} exited with {max(codes)}")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("corpus", type=Path)
    parser.add_argument("scratch", type=Path)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--command", choices=("decode", "encode"), default="decode")
    parser.add_argument("--compare", action="append", default=[], metavar="NAME=TOOL")
    parser.add_argument("--json", type=Path, help="also write every run's time to this file")
    parser.add_argument("--no-references", action="store_true",
                        help="leave out the N copies and the split (for comparing builds)")
    args = parser.parse_args()
    tools = {"": args.tool}
    for item in args.compare:
        name, sep, path = item.partition("=")
        if not sep or not name or not path:
            parser.error(f"--compare takes NAME=TOOL, not {item!r}")
        tools[name] = path
    counts = [int(n) for n in args.workers.split(",")]
    pattern = "*.gif" if args.command == "decode" else "*.bmp"
    files = sorted(str(p) for p in args.corpus.glob(pattern))
    out = args.scratch / "batch"

    cases = []  # (kind, N, tool, runs)
    for n in counts:
        cases.append(("tool", n, args.tool, [(files, out / "0", n)]))
        for name, path in tools.items():
            if name:
                cases.append((name, n, path, [(files, out / "0", n)]))
        if n > 1 and not args.no_references:
            cases.append(("copies", n, args.tool, [(files, out / str(i), 1) for i in range(n)]))
            cases.append(("split", n, args.tool, [(part, out / "0", 1) for part in split(files, n)]))
    times = {(kind, n): [] for kind, n, _, _ in cases}
    for round_ in range(args.rounds + 1):
        shift = round_ % len(cases)
        for kind, n, tool, runs in cases[shift:] + cases[:shift]:
            shutil.rmtree(out, ignore_errors=True)
            elapsed = timed(tool, args.command, runs)
            if round_ > 0:
                times[(kind, n)].append(elapsed)
    shutil.rmtree(out, ignore_errors=True)
    if args.json:
        args.json.write_text(json.dumps({f"{kind} {n}": t for (kind, n), t in times.items()}))

    def line(pick):
        one = pick(times[("tool", counts[0])])
        cells = []
        for n in counts:
            tool = pick(times[("tool", n)])
            cells.append(f"| {n} | {tool:.3f} | {one / tool:.2f} | {one / tool / n:.2f} |")
            if n > 1 and not args.no_references:
                copies, spread = pick(times[("copies", n)]), pick(times[("split", n)])
                cells[-1] += f" {copies:.3f} | {one / copies:.2f} | {one / spread / n:.2f} |"
            else:
                cells[-1] += " | | |"
        return cells

    print(f"### Batch {args.command}: dorvex {args.command} FILES -d DIR -j N -q, {len(files)} files, "
          f"{args.rounds} interleaved rounds")
    for title, pick in (("medians", statistics.median), ("fastest runs", min)):
        print()
        print(f"{title}:")
        print()
        print("| workers | seconds | speed-up | per worker | N copies at once, seconds | "
              "machine ceiling per worker | split over N processes, per worker |")
        print("|---:|---:|---:|---:|---:|---:|---:|")
        for row in line(pick):
            print(row)

    if len(tools) > 1:
        names = [name for name in tools if name]
        print()
        print("beside other builds: the median of each round's time over TOOL's time in the "
              "same round, and in brackets the middle half of those ratios (a quarter of the "
              "rounds lie below it, a quarter above):")
        print()
        print("| workers | tool, median seconds | " + " | ".join(names) + " |")
        print("|---:|---:|" + "---:|" * len(names))
        for n in counts:
            mine = times[("tool", n)]
            cells = [f"{statistics.median(mine):.3f}"]
            for name in names:
                ratios = [other / tool for other, tool in zip(times[(name, n)], mine)]
                q = statistics.quantiles(ratios, n=4)
                cells.append(f"{statistics.median(ratios):.3f} ({q[0]:.2f} to {q[2]:.2f})")
            print(f"| {n} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
