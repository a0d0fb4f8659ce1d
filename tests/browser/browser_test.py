# SPDX-License-Identifier: MIT
"""Every frame of `dorvex decode --frames` against headless Chromium's WebCodecs
ImageDecoder, byte for byte (RGBA with alpha), with the frame and loop counts: on
the corpus's whole files, on made GIFs, and on animations `dorvex encode` makes of
made frames, which Chromium must show exactly as those frames.

    browser_test.py --dorvex PATH --corpus DIR

Exits 0 when everything matches, 1 on a difference, and 77 (skipped) when Chromium
cannot start, unless DORVEX_REQUIRE_BROWSER=1, which makes that a failure.
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

from PIL import Image  # noqa: E402

import chromium  # noqa: E402
import made_gifs  # noqa: E402

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))

def run(args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def walk_of(dorvex, path):
    """Frame count, loop count (-1 for none) and the end of the walk, from info."""
    out = run([dorvex, "info", path]).stdout
    frames = re.search(r"^  frames: +(\d+)$", out, re.M)
    loop = re.search(r"^  loop count: +(\S+)", out, re.M)
    end = re.search(r"^  frame walk: +(.*)$", out, re.M)
    if not (frames and loop and end):
        return None
    return (int(frames.group(1)), -1 if loop.group(1) == "none" else int(loop.group(1)),
            end.group(1))


def dorvex_frames(folder, stem):
    """The RGBA frames decode --frames wrote for `stem`, in order."""
    frames = []
    names = [n for n in os.listdir(folder) if re.fullmatch(re.escape(stem) + r"-\d+\.bmp", n)]
    for path in sorted(os.path.join(folder, n) for n in names):
        with Image.open(path) as im:
            if im.mode != "RGBA":
                raise RuntimeError("%s reads as %s, not RGBA" % (path, im.mode))
            frames.append((im.width, im.height, im.tobytes()))
    return frames


def first_difference(width, a, b):
    for i in range(0, min(len(a), len(b)), 4):
        if a[i:i + 4] != b[i:i + 4]:
            return "(%d, %d): %s, Chromium %s" % (i // 4 % width, i // 4 // width,
                                                  a[i:i + 4].hex(), b[i:i + 4].hex())
    return "sizes"


def compare(expected, loop, seen):
    """Differences of Chromium's decoding `seen` from the frames `expected` and the
    loop count `loop` (-1 for none, None not to compare it), as a list of strings."""
    if "error" in seen:
        return ["Chromium: " + seen["error"]]
    problems = []
    if seen["frameCount"] != len(expected):
        problems.append("%d frames, Chromium %d" % (len(expected), seen["frameCount"]))
    # ImageDecoder's repetitionCount: Infinity for ever, 0 with no loop extension.
    if seen["frameCount"] > 1 and loop is not None:
        want = "Infinity" if loop == 0 else str(max(loop, 0))
        if seen["repetitionCount"] != want:
            problems.append("loop %d, Chromium repetitionCount %s" %
                            (loop, seen["repetitionCount"]))
    differing = 0
    for k, (mine, theirs) in enumerate(zip(expected, seen["frames"])):
        if mine == theirs:
            continue
        differing += 1
        if differing <= 3:
            if mine[:2] != theirs[:2]:
                problems.append("frame %d: %d x %d, Chromium %d x %d" % ((k,) + mine[:2] +
                                                                       theirs[:2]))
            else:
                problems.append("frame %d at %s" % (k, first_difference(mine[0], mine[2],
                                                                        theirs[2])))
    if differing > 3:
        problems.append("%d frames differ in all" % differing)
    return problems


class Tally:
    def __init__(self):
        self.frames = 0
        self.files = 0
        self.failures = []

    def fail(self, name, why):
        self.failures.append(name)
        print("  FAIL  %s: %s" % (name, why))

    def record(self, name, expected, loop, seen):
        problems = compare(expected, loop, seen)
        self.files += 1
        self.frames += min(len(expected), len(seen.get("frames", [])))
        if problems:
            self.fail(name, "; ".join(problems))


def check_corpus(dorvex, corpus, browser, served, work, tally):
    """The corpus's files whose walk ends at the trailer (the damaged ones end early
    on purpose, in their own way)."""
    paths = sorted(glob.glob(os.path.join(corpus, "*.gif")))
    whole = {}
    for path in paths:
        walk = walk_of(dorvex, path)
        if walk and walk[2] == "ends at the trailer":
            whole[os.path.basename(path)] = walk
    out = os.path.join(work, "corpus")
    os.mkdir(out)
    result = run([dorvex, "decode", "-q", "-j", "4", "--frames", "-d", out] +
                 [os.path.join(corpus, name) for name in whole])
    if result.returncode != 0:
        tally.fail("corpus", "decode --frames exits %d: %s" % (result.returncode,
                                                              result.stderr.strip()))
        return
    print("corpus: the %d files of %d whose walk ends at the trailer" % (len(whole), len(paths)))
    for name, (count, loop, _) in whole.items():
        expected = dorvex_frames(out, name[:-4])
        if len(expected) != count:
            tally.fail("corpus/" + name, "info says %d frames, decode --frames wrote %d" %
                       (count, len(expected)))
            continue
        shutil.copy(os.path.join(corpus, name), served)
        tally.record("corpus/" + name, expected, loop, browser.decode(name))
        os.remove(os.path.join(served, name))


def check_file(dorvex, browser, served, work, tally, name, data):
    """One GIF of `data`, served as NAME.gif: its frames through decode --frames
    against Chromium's; a byte between frames that starts no block ends the walk,
    as it ends Chromium's animation."""
    path = os.path.join(served, name + ".gif")
    with open(path, "wb") as f:
        f.write(data)
    out = os.path.join(work, name)
    os.mkdir(out)
    result = run([dorvex, "decode", "-q", "--frames", "-d", out, path])
    walk = walk_of(dorvex, path)
    stray = walk is not None and "starts no block" in walk[2]
    if walk is None or result.returncode != (1 if stray else 0) or \
            (not stray and walk[2] != "ends at the trailer"):
        why = "decode --frames exits %d (%s), the walk %s" % (
            result.returncode, result.stderr.strip(), walk and walk[2])
        tally.fail(name, why)
        return
    tally.record(name, dorvex_frames(out, name), walk[1], browser.decode(name + ".gif"))


def check_made(dorvex, browser, served, work, tally):
    """Made GIFs, one for each way a walk can go wrong."""
    print("made: %d GIFs" % len(made_gifs.made_cases()))
    for name, data in made_gifs.made_cases().items():
        check_file(dorvex, browser, served, work, tally, name, data)


def check_peer_animations(dorvex, browser, served, work, tally):
    """The animations the frame tests have Pillow, ImageMagick and gifsicle write
    (tests/frames/make_animations.py), with the tricks each writer knows."""
    made = os.path.join(work, "peers")
    os.mkdir(made)
    script = os.path.join(os.path.dirname(HERE), "frames", "make_animations.py")
    result = run([sys.executable, script, made])
    if result.returncode != 0:
        tally.fail("peers", "make_animations.py exits %d: %s" % (result.returncode,
                                                                 result.stderr.strip()))
        return
    with open(os.path.join(made, "list.txt")) as f:
        names = [line.strip() for line in f if line.strip()]
    print("peers: %d animations written by Pillow, ImageMagick and gifsicle" % len(names))
    for file_name in names:
        with open(os.path.join(made, file_name), "rb") as f:
            data = f.read()
        check_file(dorvex, browser, served, work, tally, "peer_" + file_name[:-4], data)


def check_encoder(dorvex, browser, served, work, tally):
    """Animations the tool makes of made frames show exactly those frames."""
    for name, frames in made_gifs.encoder_cases().items():
        inputs = []
        for k, (width, height, rgba) in enumerate(frames):
            inputs.append(os.path.join(work, "%s-in-%d.bmp" % (name, k)))
            with open(inputs[-1], "wb") as f:
                f.write(made_gifs.bmp(width, height, rgba))
        for options in ([], ["--no-optimize"]):
            gif = "encoded_%s%s.gif" % (name, "_plain" if options else "")
            result = run([dorvex, "encode", "-q"] + inputs + options +
                         ["-o", os.path.join(served, gif)])
            if result.returncode != 0:
                tally.fail(gif, "encode exits %d: %s" % (result.returncode,
                                                         result.stderr.strip()))
                continue
            tally.record(gif, frames, 0, browser.decode(gif))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dorvex", required=True)
    parser.add_argument("--corpus", required=True)
    args = parser.parse_args()
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="dorvex-browser-")
    served = os.path.join(work, "served")
    os.mkdir(served)
    try:
        try:
            browser = chromium.Browser(served)
        except chromium.Unavailable as e:
            if os.environ.get("DORVEX_REQUIRE_BROWSER") == "1":
                print("FAIL: Chromium is needed (DORVEX_REQUIRE_BROWSER=1) but cannot "
                      "start: %s" % e)
                return 1
            print("SKIPPED: Chromium cannot start, the frames are not checked against a "
                  "browser: %s" % e)
            return SKIP
        try:
            version = browser.version
            print("Chromium: %s (%s, V8 %s)" % (version["product"], version["revision"],
                                               version["jsVersion"]))
            tally = Tally()
            check_corpus(args.dorvex, args.corpus, browser, served, work, tally)
            check_made(args.dorvex, browser, served, work, tally)
            check_peer_animations(args.dorvex, browser, served, work, tally)
            check_encoder(args.dorvex, browser, served, work, tally)
        finally:
            browser.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d frames of %d files compared with %s in %.1f s: %d differ" %
          (tally.frames, tally.files, version["product"], time.monotonic() - started,
           len(tally.failures)))
    return 1 if tally.failures else 0


if __name__ == "__main__":
    sys.exit(main())
