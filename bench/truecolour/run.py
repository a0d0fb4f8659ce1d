# SPDX-License-Identifier: MIT
"""dorvex and the peers side by side on the true-colour material.

    run.py MATERIAL WORKDIR [--dorvex TOOL] [--peers-only] [--rounds N]
           [--cores 1,4] [--only a,b] [--items a,b] [--jobs N] [--results FILE]

MATERIAL is the folder make_material.py wrote (photos/, seq/, categories.txt).
Every encoder writes every item into WORKDIR/<encoder>/<item>.gif. The encoders
take turns: in each round, for each item, every encoder runs once, in an order
that moves on from round to round and item to item, pinned by taskset to one core
and then to four (--cores). A time is the median over the rounds of the wall time
of the encoder's commands (for the peers that run as a process: the whole
process, its start included). Quality is measured once, on the last round's
output, with metrics.py. Prints one line per encoder and item, then a summary per
category (photos, true-colour sequences, few-colour sequences) with the targets,
and writes the lines and summaries to --results (default WORKDIR/results.txt).

--dorvex TOOL adds the built tool (`dorvex encode ... --delay 4 -j N`, N the
cores) at its defaults and at --quality 100; --bench-dir DIR (build/bench of a
build with -DDORVEX_BUILD_BENCH=ON) times both in process as well, by rgba_anim
(frames, on N threads) and rgba_photo (photos, one core), the PNGs decoded before
the clock starts. The peers need: gifski (npm, in node_modules here), ffmpeg,
ImageMagick (/usr/bin/convert), gifsicle, the liq_gif program built from
liq_gif.c (libimagequant-dev, libgif-dev, libpng-dev), sharp and gifenc (npm),
Pillow. `npm ci` here installs the npm ones at the versions package-lock.json
pins.
"""
import argparse
import glob
import multiprocessing
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import metrics  # noqa: E402

PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
CONVERT = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"
GIFSKI = os.path.join(HERE, "node_modules", "gifski", "bin", "debian", "gifski")
LIQ = os.path.join(HERE, "build", "liq_gif")
CORE_SETS = {1: "14", 4: "10-13"}
CATEGORY_NAMES = {"photos": "photos", "truecolour": "true-colour sequences",
                  "fewcolours": "few-colour sequences"}


class Item:
    def __init__(self, material, category, name):
        self.category = category
        self.name = name
        if category == "photos":
            self.source = os.path.join(material, "photos", name + ".png")
            self.inputs = [self.source]
        else:
            self.source = os.path.join(material, "seq", name)
            self.inputs = sorted(glob.glob(os.path.join(self.source, "f*.png")))
        from PIL import Image
        with Image.open(self.inputs[0]) as im:
            self.width, self.height = im.size
        self.megapixels = self.width * self.height * len(self.inputs) / 1e6

    @property
    def animated(self):
        return len(self.inputs) > 1


def ffmpeg_palette(item, out, gen, use):
    src = ["-framerate", "25", "-start_number", "0", "-i", os.path.join(item.source, "f%03d.png")] \
        if item.animated else ["-i", item.source]
    return [["ffmpeg", "-v", "error", "-y"] + src + [
        "-filter_complex", "[0:v]split[a][b];[a]palettegen=%s[p];[b][p]paletteuse=%s" % (gen, use),
        "-frames:v", str(len(item.inputs)), out]]


def gifski(item, out, scratch, cores):
    return [[GIFSKI, "--quality", "90", "--fps", "25", "--width", str(item.width), "--height",
             str(item.height), "--quiet", "-o", out] + item.inputs]


def ffmpeg_sierra(item, out, scratch, cores):
    return ffmpeg_palette(item, out, "stats_mode=full", "dither=sierra2_4a")


def ffmpeg_diff(item, out, scratch, cores):
    return ffmpeg_palette(item, out, "stats_mode=diff", "dither=sierra2_4a:diff_mode=rectangle")


def imagemagick(item, out, scratch, cores):
    if not item.animated:
        return [[CONVERT, item.source, out]]
    return [[CONVERT, "-delay", "4", "-loop", "0"] + item.inputs + ["-layers", "Optimize", out]]


def gifsicle(item, out, scratch, cores):
    # A GIF of a table for each frame (ffmpeg, palette per frame), then gifsicle
    # reduces it to 256 colours and optimises it.
    tmp = os.path.join(scratch, "per_frame.gif")
    return ffmpeg_palette(item, tmp, "stats_mode=single", "new=1:dither=sierra2_4a") + [
        ["gifsicle", "-O3", "--colors", "256", tmp, "-o", out]]


def liq(item, out, scratch, cores):
    folder = os.path.join(scratch, "liq")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    frames = [os.path.join(folder, os.path.basename(p)[:-4] + ".gif") for p in item.inputs]
    timing = ["--delay", "4", "--loopcount=forever"] if item.animated else []
    return [[LIQ, folder] + item.inputs, ["gifsicle", "-O3"] + timing + frames + ["-o", out]]


def sharp(item, out, scratch, cores):
    return [["node", os.path.join(HERE, "node_peers.js"), "sharp", out] + item.inputs]


def gifenc(item, out, scratch, cores):
    return [["node", os.path.join(HERE, "node_peers.js"), "gifenc", out] + item.inputs]


def pillow(item, out, scratch, cores):
    return [[PY, os.path.join(HERE, "pillow_gif.py"), out] + item.inputs]


PEERS = {
    "gifski-Q90": gifski,
    "ffmpeg-sierra": ffmpeg_sierra,
    "ffmpeg-diff": ffmpeg_diff,
    "imagemagick": imagemagick,
    "gifsicle": gifsicle,
    "liq+gifsicle": liq,
    "sharp": sharp,
    "gifenc": gifenc,
    "pillow": pillow,
}


def dorvex_encoder(tool, extra):
    def run(item, out, scratch, cores):
        timing = ["--delay", "4"] if item.animated else []
        return [[tool, "encode"] + extra + item.inputs + timing + ["-j", str(cores), "-o", out]]
    return run


def in_process(bench_dir, item, out, cores, extra, seconds):
    """dorvex's encode in process (the PNGs decoded before the clock starts): the
    median call's milliseconds a megapixel, on `cores` threads for an animation."""
    if item.animated:
        cmd = [os.path.join(bench_dir, "rgba_anim"), item.source, out, "--threads", str(cores)]
    else:
        cmd = [os.path.join(bench_dir, "rgba_photo"), item.source, out]
    cmd += extra + ["--time", str(seconds)]
    r = subprocess.run(["taskset", "-c", CORE_SETS[cores]] + cmd, capture_output=True, text=True)
    for line in r.stdout.splitlines():
        if line.startswith("ms a megapixel"):
            return float(line.split()[3])
    raise RuntimeError("%s: %s%s" % (" ".join(cmd[:3]), r.stdout, r.stderr))


def applies(encoder, item):
    # gifski makes animations only; the diff statistics need frames to differ.
    return item.animated or encoder not in ("gifski-Q90", "ffmpeg-diff")


def run_commands(cmds, cpus):
    start = time.perf_counter()
    for cmd in cmds:
        r = subprocess.run(["taskset", "-c", cpus] + cmd, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        if r.returncode:
            raise RuntimeError("%s: %s" % (" ".join(cmd[:3]), r.stderr.decode(errors="replace")[-400:]))
    return (time.perf_counter() - start) * 1000.0


def measure(job):
    source, gif = job
    src = metrics.load_source(source)
    out = metrics.decode_gif(gif, len(src))
    if out[0].shape != src[0].shape:
        raise RuntimeError("%s is %s, its source %s" % (gif, out[0].shape, src[0].shape))
    return metrics.measure(src, out)


def load_items(material, names):
    items = []
    with open(os.path.join(material, "categories.txt")) as f:
        for line in f:
            category, *members = line.split()
            items += [Item(material, category, m) for m in members if not names or m in names]
    return items


def fmt(v, pattern):
    return "-" if v is None else pattern % v


def summarise(rows, items, encoders, cores):
    """Per category and encoder: total bytes, mean SSIM, PSNR, psnr_b and flicker, and
    milliseconds a megapixel (the sum of the items' times over their megapixels)."""
    out = {}
    for category in CATEGORY_NAMES:
        cat = [i for i in items if i.category == category]
        for enc in encoders:
            mine = [i for i in cat if (enc, i.name) in rows]
            if not mine or len(mine) != len([i for i in cat if applies(enc, i)]):
                continue
            got = [rows[(enc, i.name)] for i in mine]
            mp = sum(i.megapixels for i in mine)
            flick = [g["flicker"] for g in got if g["flicker"] is not None]
            s = {
                "items": len(got),
                "bytes": sum(g["bytes"] for g in got),
                "ssim": statistics.mean(g["ssim"] for g in got),
                "psnr": statistics.mean(g["psnr"] for g in got),
                "psnr_b": statistics.mean(g["psnr_b"] for g in got),
                "flicker": statistics.mean(flick) if flick else None,
                "ms_mp": {c: sum(g["ms"][c] for g in got) / mp for c in cores},
                "inproc": {},
            }
            for c in cores:
                if all(c in g["inproc"] for g in got):
                    s["inproc"][c] = sum(g["inproc"][c] * i.megapixels for g, i in zip(got, mine)) / mp
            out[(category, enc)] = s
    return out


def target_lines(summary):
    """The targets, judged on the summary, for whichever dorvex rows are there."""
    lines = []

    def get(cat, enc):
        return summary.get((cat, enc))

    def check(label, ok):
        lines.append("  %-70s %s" % (label, "met" if ok else "NOT met"))

    d, d100 = "dorvex", "dorvex-q100"
    tc, g = get("truecolour", d), get("truecolour", "gifski-Q90")
    if tc and g:
        check("true colour: bytes <= gifski -Q90's (%.4f x)" % (tc["bytes"] / g["bytes"]), tc["bytes"] <= g["bytes"])
        check("true colour: SSIM >= 0.96 (%.4f)" % tc["ssim"], tc["ssim"] >= 0.96)
        check("true colour: psnr_b >= 47 (%.2f)" % tc["psnr_b"], tc["psnr_b"] >= 47)
        check("true colour: flicker <= 0.3 (%.3f)" % tc["flicker"], tc["flicker"] <= 0.3)
    fc, s = get("fewcolours", d), get("fewcolours", "sharp")
    if fc and s:
        check("few colours: bytes <= sharp's (%.4f x)" % (fc["bytes"] / s["bytes"]), fc["bytes"] <= s["bytes"])
        check("few colours: SSIM >= 0.999 (%.4f)" % fc["ssim"], fc["ssim"] >= 0.999)
    ph, s = get("photos", d), get("photos", "sharp")
    if ph and s:
        check("photos: bytes <= 0.992 x sharp's (%.4f x)" % (ph["bytes"] / s["bytes"]),
              ph["bytes"] <= 0.992 * s["bytes"])
        check("photos: SSIM >= 0.936 (%.4f)" % ph["ssim"], ph["ssim"] >= 0.936)
        check("photos: psnr_b >= 45.9 (%.2f)" % ph["psnr_b"], ph["psnr_b"] >= 45.9)
    if tc and 1 in tc["inproc"]:
        check("true colour: <= 40 ms a megapixel on one core in process (%.1f)" % tc["inproc"][1],
              tc["inproc"][1] <= 40)
        if 4 in tc["inproc"]:
            x = tc["inproc"][1] / tc["inproc"][4]
            check("true colour: 4 cores >= 3x one core's speed (%.2fx)" % x, x >= 3)
    h, lq = get("truecolour", d100), get("truecolour", "liq+gifsicle")
    if h and lq:
        check("quality 100, true colour: psnr_b >= 50.3 (%.2f)" % h["psnr_b"], h["psnr_b"] >= 50.3)
        check("quality 100, true colour: SSIM >= 0.962 (%.4f)" % h["ssim"], h["ssim"] >= 0.962)
        check("quality 100, true colour: bytes <= 0.991 x liq+gifsicle's (%.4f x)" % (h["bytes"] / lq["bytes"]),
              h["bytes"] <= 0.991 * lq["bytes"])
        check("quality 100, true colour: flicker <= 0.55 (%.3f)" % h["flicker"], h["flicker"] <= 0.55)
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("material")
    ap.add_argument("workdir")
    ap.add_argument("--dorvex", help="the built dorvex tool")
    ap.add_argument("--bench-dir", help="the built rgba_anim and rgba_photo (build/bench): dorvex in process too")
    ap.add_argument("--inproc-time", type=float, default=1.0, help="seconds of calls a measure in process")
    ap.add_argument("--peers-only", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cores", default="1,4")
    ap.add_argument("--only", help="encoders, comma-separated")
    ap.add_argument("--items", help="items, comma-separated")
    ap.add_argument("--jobs", type=int, default=3, help="processes that measure quality")
    ap.add_argument("--results")
    ap.add_argument("--dry-run", action="store_true", help="print the commands of the first round only")
    args = ap.parse_args()

    cores = [int(c) for c in args.cores.split(",")]
    encoders, inproc_extra = {}, {}
    if args.dorvex and not args.peers_only:
        encoders = {"dorvex": dorvex_encoder(args.dorvex, []),
                    "dorvex-q100": dorvex_encoder(args.dorvex, ["--quality", "100"])}
        if args.bench_dir:
            inproc_extra = {"dorvex": [], "dorvex-q100": ["--quality", "100"]}
    encoders.update(PEERS)
    if args.only:
        encoders = {k: v for k, v in encoders.items() if k in args.only.split(",")}
    inproc_extra = {k: v for k, v in inproc_extra.items() if k in encoders}
    items = load_items(args.material, args.items.split(",") if args.items else None)
    if "liq+gifsicle" in encoders and not os.path.exists(LIQ) and not args.dry_run:
        os.makedirs(os.path.dirname(LIQ), exist_ok=True)
        subprocess.run(["cc", "-std=c11", "-O2", os.path.join(HERE, "liq_gif.c"), "-o", LIQ,
                        "-limagequant", "-lgif", "-lpng"], check=True)

    names = list(encoders)
    times, inproc = {}, {}
    for r in range(args.rounds):
        for n, item in enumerate(items):
            k = (r + n) % len(names)
            for enc in names[k:] + names[:k]:
                if not applies(enc, item):
                    continue
                folder = os.path.join(args.workdir, enc)
                scratch = os.path.join(args.workdir, "scratch", enc)
                os.makedirs(folder, exist_ok=True)
                os.makedirs(scratch, exist_ok=True)
                out = os.path.join(folder, item.name + ".gif")
                for c in cores:
                    cmds = encoders[enc](item, out, scratch, c)
                    if args.dry_run:
                        print(c, " ".join(cmds[0][:6]), "...")
                        continue
                    times.setdefault((enc, item.name, c), []).append(run_commands(cmds, CORE_SETS[c]))
                    # A photo's encode has no threads: in process on one core only.
                    if enc in inproc_extra and (item.animated or c == 1):
                        ms = in_process(args.bench_dir, item, os.path.join(scratch, "inproc.gif"), c,
                                        inproc_extra[enc], args.inproc_time)
                        inproc.setdefault((enc, item.name, c), []).append(ms)
        print("round %d of %d done" % (r + 1, args.rounds), file=sys.stderr)
        if args.dry_run:
            return

    jobs = [(enc, item) for item in items for enc in names if applies(enc, item)]
    with multiprocessing.Pool(args.jobs) as pool:
        quality = pool.map(measure, [(i.source, os.path.join(args.workdir, e, i.name + ".gif")) for e, i in jobs])
    rows = {}
    lines = ["# encoder item ssim psnr psnr_b flicker bytes "
             + " ".join("ms_%dcore" % c for c in cores)
             + (" " + " ".join("inproc_ms_per_MP_%dcore" % c for c in cores) if inproc else "")]
    for (enc, item), (ssim, psnr, psnr_b, flicker) in zip(jobs, quality):
        row = {"ssim": ssim, "psnr": psnr, "psnr_b": psnr_b, "flicker": flicker,
               "bytes": os.path.getsize(os.path.join(args.workdir, enc, item.name + ".gif")),
               "ms": {c: statistics.median(times[(enc, item.name, c)]) for c in cores},
               "inproc": {c: statistics.median(inproc[(enc, item.name, c)]) for c in cores
                          if (enc, item.name, c) in inproc}}
        rows[(enc, item.name)] = row
        lines.append("%s %s %.4f %.2f %.2f %s %d %s%s" % (
            enc, item.name, ssim, psnr, psnr_b, fmt(flicker, "%.3f"), row["bytes"],
            " ".join("%.0f" % row["ms"][c] for c in cores),
            "".join(" " + fmt(row["inproc"].get(c), "%.1f") for c in cores) if row["inproc"] else ""))
    summary = summarise(rows, items, names, cores)
    lines.append("")
    lines.append("# summary per category: encoder items bytes ssim psnr psnr_b flicker "
                 + " ".join("ms_per_MP_%dcore" % c for c in cores)
                 + (" " + " ".join("inproc_ms_per_MP_%dcore" % c for c in cores) if inproc else ""))
    for category, title in CATEGORY_NAMES.items():
        lines.append("## %s" % title)
        for enc in names:
            s = summary.get((category, enc))
            if s:
                lines.append("%s %d %d %.4f %.2f %.2f %s %s%s" % (
                    enc, s["items"], s["bytes"], s["ssim"], s["psnr"], s["psnr_b"], fmt(s["flicker"], "%.3f"),
                    " ".join("%.1f" % s["ms_mp"][c] for c in cores),
                    "".join(" " + fmt(s["inproc"].get(c), "%.1f") for c in cores) if s["inproc"] else ""))
    targets = target_lines(summary)
    if targets:
        lines += ["", "# targets"] + targets
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    results = args.results or os.path.join(args.workdir, "results.txt")
    with open(results, "w") as f:
        f.write(text)
    with open(os.path.splitext(results)[0] + ".md", "w") as f:
        f.write(markdown(summary, items, names, cores, targets))


def markdown(summary, items, names, cores, targets):
    """The summary as the tables of bench/README.md."""
    out = []
    for category, title in CATEGORY_NAMES.items():
        cat = [i for i in items if i.category == category]
        if not cat:
            continue
        mp = sum(i.megapixels for i in cat)
        out += ["### %s (%d, %.1f megapixels)" % (title[0].upper() + title[1:], len(cat), mp), "",
                "| encoder | bytes | SSIM | PSNR | psnr_b | flicker | "
                + " | ".join("ms/MP %d core%s" % (c, "s" if c > 1 else "") for c in cores)
                + " | " + " | ".join("in process, %d core%s" % (c, "s" if c > 1 else "") for c in cores) + " |",
                "|---|" + "--:|" * (5 + 2 * len(cores))]
        for enc in names:
            s = summary.get((category, enc))
            if not s:
                continue
            out.append("| %s | %s | %.4f | %.2f | %.2f | %s | %s | %s |" % (
                enc, "{:,}".format(s["bytes"]), s["ssim"], s["psnr"], s["psnr_b"], fmt(s["flicker"], "%.3f"),
                " | ".join("%.1f" % s["ms_mp"][c] for c in cores),
                " | ".join(fmt(s["inproc"].get(c), "%.1f") for c in cores)))
        out.append("")
    if targets:
        out += ["Targets:", "", "```"] + targets + ["```", ""]
    return "\n".join(out)


if __name__ == "__main__":
    main()
