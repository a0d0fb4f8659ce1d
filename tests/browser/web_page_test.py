# SPDX-License-Identifier: MIT
"""The web page of examples/web in headless Chromium, driven through its own
controls: pictures picked in its file input become frames (compared with Pillow's
pixels), its worker makes a GIF with the chosen settings (compared byte for byte
with what the package makes of the same frames in Node), and a GIF picked there
shows its frames (compared with the package's frame walk in Node). A screenshot of
the page with the GIF it made is saved in the output folder. A short video (made
with ffmpeg) picked there gives its frames at the page's rate and their GIF.

    web_page_test.py --package DIR --page DIR --corpus DIR --out DIR

Exits 0 when everything matches, 1 on a difference, and 77 (skipped) when Chromium
cannot start, unless DORVEX_REQUIRE_BROWSER=1, which makes that a failure.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree

from PIL import Image  # noqa: E402

import chromium  # noqa: E402

SKIP = 77

# Node's side: the package's GIF of the frames (raw RGBA files) with the page's
# settings, or the frames of a GIF, each written to a file.
NODE = r"""
import { readFileSync, writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
const [pkg, job] = process.argv.slice(2);
const d = await import(pathToFileURL(pkg + '/dorvex.node.mjs').href);
const j = JSON.parse(readFileSync(job, 'utf8'));
if (j.gif) {
  let i = 0;
  for (const f of d.frames(readFileSync(j.gif))) writeFileSync(`${j.out}-${i++}.rgba`, f.data);
} else {
  const frames = j.frames.map((f) => readFileSync(f));
  let gif;
  if (frames.length === 1) {
    gif = d.encode({ width: j.width, height: j.height, data: frames[0] },
                   { colours: j.colours, dither: j.dither });
  } else {
    const w = new d.AnimationWriter({ width: j.width, height: j.height, loop: j.loop,
                                      colours: j.colours, dither: j.dither });
    for (const f of frames) w.addFrame(f, { delay: j.delay });
    gif = w.finish();
  }
  writeFileSync(j.out, gif);
}
"""


def node(package, job, folder):
    path = os.path.join(folder, "job.json")
    with open(path, "w") as f:
        json.dump(job, f)
    script = os.path.join(folder, "node_side.mjs")
    with open(script, "w") as f:
        f.write(NODE)
    subprocess.run(["node", script, package, path], check=True)


def pictures(folder):
    """Three opaque 96 x 64 PNGs of more than 256 colours: a gradient moving."""
    paths = []
    for k in range(3):
        im = Image.new("RGB", (96, 64))
        im.putdata([((x * 8 + k * 40) % 256, y * 4, (x + y + k * 20) % 256)
                    for y in range(64) for x in range(96)])
        path = os.path.join(folder, "picture-%d.png" % k)
        im.save(path)
        paths.append(path)
    return paths


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    require = os.environ.get("DORVEX_REQUIRE_BROWSER") == "1"
    os.makedirs(args.out, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="dorvex-web-")
    problems = []
    try:
        site = os.path.join(folder, "site")
        shutil.copytree(args.page, site, ignore=shutil.ignore_patterns("dorvex", ".gitignore"))
        shutil.copytree(args.package, os.path.join(site, "dorvex"))
        try:
            browser = chromium.Browser(site, timeout=60)
        except chromium.Unavailable as e:
            print("Chromium unavailable: %s" % e)
            return 1 if require else SKIP
        try:
            browser.call("Page.enable", {}, browser.session)
            browser.call("Emulation.setDeviceMetricsOverride",
                         {"width": 1100, "height": 900, "deviceScaleFactor": 1, "mobile": False},
                         browser.session)
            browser.navigate("/index.html",
                             "document.body && document.body.dataset.state === 'ready'")

            # Pictures picked: the frames are the pictures' pixels.
            paths = pictures(folder)
            browser.set_files("#files", paths)
            browser.wait_for("window.dorvexPage.frames.length === 3 && "
                             "document.body.dataset.state === 'ready'")
            size = browser.evaluate("[dorvexPage.width, dorvexPage.height]")
            if size != [96, 64]:
                problems.append("frames of %s, not 96 x 64" % size)
            frames = []
            for i, path in enumerate(paths):
                got = browser.bytes_of("dorvexPage.frames[%d]" % i)
                with Image.open(path) as im:
                    if got != im.convert("RGBA").tobytes():
                        problems.append("frame %d differs from %s's pixels" % (i, path))
                raw = os.path.join(folder, "frame-%d.rgba" % i)
                with open(raw, "wb") as f:
                    f.write(got)
                frames.append(raw)

            # The GIF made in the worker with the page's settings.
            browser.evaluate("document.getElementById('colours').value = '64';"
                             "document.getElementById('dither').value = 'sierra';"
                             "document.getElementById('delay').value = '25';"
                             "document.getElementById('loop').value = '0';"
                             "document.getElementById('make').click()")
            browser.wait_for("document.body.dataset.state === 'made' || "
                             "document.body.dataset.state === 'failed'", 120)
            if browser.evaluate("document.body.dataset.state") != "made":
                problems.append("the page failed: " +
                                browser.evaluate("document.getElementById('status').textContent"))
            else:
                made = browser.bytes_of("dorvexPage.gif")
                with open(os.path.join(args.out, "web_page_made.gif"), "wb") as f:
                    f.write(made)
                expected = os.path.join(folder, "node.gif")
                node(args.package, {"frames": frames, "width": 96, "height": 64, "colours": 64,
                                    "dither": "sierra", "delay": 25, "loop": 0,
                                    "out": expected}, folder)
                with open(expected, "rb") as f:
                    if f.read() != made:
                        problems.append("the page's GIF differs from Node's")
                if browser.evaluate("document.getElementById('progress').value") != 1:
                    problems.append("the progress bar does not stand at its end")
                if not browser.evaluate("document.getElementById('made').complete && "
                                        "document.getElementById('made').naturalWidth === 96"):
                    browser.wait_for("document.getElementById('made').naturalWidth === 96")
                browser.screenshot(os.path.join(args.out, "web_page.png"))

            # A video picked: a second of it at the page's 10 frames a second, then
            # the GIF of those frames, as Node makes it of them.
            video = os.path.join(folder, "clip.webm")
            subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                            "testsrc=size=64x48:rate=25:duration=1", "-c:v", "libvpx",
                            "-b:v", "400k", video], check=True)
            browser.set_files("#files", [video])
            browser.wait_for("document.body.dataset.state === 'ready' && "
                             "document.getElementById('timing').textContent.includes(' of ')", 120)
            count = browser.evaluate("dorvexPage.frames.length")
            size = browser.evaluate("[dorvexPage.width, dorvexPage.height]")
            if count != 10 or size != [64, 48]:
                problems.append("the video gave %s frames of %s, not 10 of 64 x 48" % (count, size))
            else:
                frames = []
                for i in range(count):
                    raw = os.path.join(folder, "video-%d.rgba" % i)
                    with open(raw, "wb") as f:
                        f.write(browser.bytes_of("dorvexPage.frames[%d]" % i))
                    frames.append(raw)
                browser.evaluate("document.getElementById('make').click()")
                browser.wait_for("document.body.dataset.state === 'made' || "
                                 "document.body.dataset.state === 'failed'", 120)
                made = browser.bytes_of("dorvexPage.gif")
                expected = os.path.join(folder, "video.gif")
                node(args.package, {"frames": frames, "width": 64, "height": 48, "colours": 64,
                                    "dither": "sierra", "delay": 10, "loop": 0,
                                    "out": expected}, folder)
                with open(expected, "rb") as f:
                    if f.read() != made:
                        problems.append("the video's GIF differs from Node's")

            # A GIF picked: its frames as Node's frame walk gives them.
            gif = os.path.join(args.corpus, "giflib_fire.gif")
            shutil.copy(gif, os.path.join(folder, "fire.gif"))
            browser.set_files("#files", [os.path.join(folder, "fire.gif")])
            browser.wait_for("document.body.dataset.state === 'ready' && "
                             "dorvexPage.frames.length === 33 && "
                             "document.getElementById('frames').children.length === 33")
            node(args.package, {"gif": gif, "out": os.path.join(folder, "walk")}, folder)
            for i in range(33):
                with open(os.path.join(folder, "walk-%d.rgba" % i), "rb") as f:
                    if f.read() != browser.bytes_of("dorvexPage.frames[%d]" % i):
                        problems.append("fire.gif frame %d differs from Node's" % i)
            timing = browser.evaluate("document.getElementById('timing').textContent")
            if "33 frames" not in timing or "1.65 s" not in timing or "for ever" not in timing:
                problems.append("the timing line says %r" % timing)
        finally:
            browser.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for p in problems:
        print("web page: " + p)
    if not problems:
        print("web page: pictures, the GIF made and a GIF's frames match Node's")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
