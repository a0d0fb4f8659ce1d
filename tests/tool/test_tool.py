#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the dorvex command-line tool, run through the built binary.

    test_tool.py --dorvex PATH --corpus DIR --sample GIF --version X.Y.Z [unittest args]

Bitmaps and GIFs are checked with independent readers: Pillow, ImageMagick and the
giflib decodings (.ref) that sit beside the corpus files.
"""
import argparse
import hashlib
import io
import os
import pty
import random
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib
from pathlib import Path

try:
    from PIL import Image, ImageDraw, ImageFilter

    HAVE_PIL = True
except ImportError:  # the checks with Pillow are skipped
    HAVE_PIL = False

HAVE_MAGICK = shutil.which("convert") is not None and shutil.which("identify") is not None
HAVE_FFMPEG = shutil.which("ffmpeg") is not None

DORVEX = ""
SANITIZED = False  # the tool was built with a sanitizer
CORPUS = Path()
SAMPLE = Path()
VERSION = ""

needs_pil = unittest.skipUnless(HAVE_PIL, "Pillow is not installed")
needs_magick = unittest.skipUnless(HAVE_MAGICK, "ImageMagick is not installed")
needs_ffmpeg = unittest.skipUnless(HAVE_FFMPEG, "ffmpeg is not installed")


def run(*args, cwd=None, file_size_limit=None, stderr_fd=None, timeout=300, input=None,
        binary=False, address_space=None):
    """Runs dorvex; (exit status, stdout, stderr) with the streams as text (stdout
    as bytes when `binary`). `input` is fed to standard input."""

    def limit():
        if file_size_limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    result = subprocess.run(
        [DORVEX, *map(str, args)],
        cwd=cwd,
        input=input,
        stdin=subprocess.DEVNULL if input is None else None,
        stdout=subprocess.PIPE,
        stderr=stderr_fd if stderr_fd is not None else subprocess.PIPE,
        preexec_fn=limit,
        timeout=timeout,
    )
    err = result.stderr.decode("utf-8", "replace") if result.stderr is not None else ""
    out = result.stdout if binary else result.stdout.decode("utf-8", "replace")
    return result.returncode, out, err


def listing(folder):
    """Every file under `folder`, hidden ones included, with a digest of its bytes
    (digests keep the report of a difference short)."""
    return {
        str(p.relative_to(folder)): hashlib.sha256(p.read_bytes()).hexdigest()
        for p in sorted(Path(folder).rglob("*"))
        if p.is_file()
    }


def read_ref(path):
    """giflib's first image: width, height, 256 RGB triples, indices top row first."""
    data = Path(path).read_bytes()
    width, height = struct.unpack_from("<II", data)
    palette = [tuple(data[8 + 3 * i : 11 + 3 * i]) for i in range(256)]
    return width, height, palette, data[776 : 776 + width * height]


def manifest():
    rows = {}
    with open(CORPUS / "MANIFEST.tsv", encoding="utf-8") as f:
        header = None
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if header is None:
                header = fields
                continue
            rows[fields[0]] = dict(zip(header, fields))
    return rows


def gif_table_size(path):
    """Entries of a GIF's global colour table, 0 when it has none."""
    packed = Path(path).read_bytes()[10]
    return 2 << (packed & 7) if packed & 0x80 else 0


# ---------------------------------------------------------------------------------
# Bitmaps written byte by byte, for the header layouts other programs do not write.


def pack_rows(width, height, bpp, rows, top_down, pixel_bytes):
    stride = (width * bpp + 31) // 32 * 4
    out = bytearray()
    order = rows if top_down else list(reversed(rows))
    for row in order:
        line = bytearray()
        if bpp <= 8:
            acc, bits = 0, 0
            for v in row:
                acc = (acc << bpp) | v
                bits += bpp
                if bits == 8:
                    line.append(acc)
                    acc, bits = 0, 0
            if bits:
                line.append(acc << (8 - bits))
        else:
            for v in row:
                line += pixel_bytes(v)
        out += line + bytes(stride - len(line))
    return bytes(out)


def make_bmp(
    width,
    height,
    bpp,
    rows,
    palette=(),
    header=40,
    top_down=False,
    clr_used=0,
    compression=0,
    masks=None,
    pixel_bytes=None,
):
    """A bitmap file. `rows` top row first: indices for bpp <= 8, otherwise values
    that `pixel_bytes` turns into the stored bytes. `palette` as RGB triples."""
    pixels = pack_rows(width, height, bpp, rows, top_down, pixel_bytes)
    if header == 12:
        table = b"".join(struct.pack("<BBB", b, g, r) for r, g, b in palette)
        info = struct.pack("<IHHHH", 12, width, height, 1, bpp)
    else:
        table = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
        info = struct.pack(
            "<IiiHHIIiiII",
            header,
            width,
            -height if top_down else height,
            1,
            bpp,
            compression,
            len(pixels),
            2835,
            2835,
            clr_used,
            0,
        )
        if header >= 52:
            m = list(masks or (0, 0, 0, 0)) + [0] * 4
            info += struct.pack("<IIII", *m[:4])
            info += struct.pack("<I", 0x73524742)  # 'sRGB'
            info += bytes(header - len(info))
        elif masks is not None:
            info += struct.pack("<III", *masks[:3])
    offset = 14 + len(info) + len(table)
    return struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset) + info + table + pixels


def rle_bmp(width, height, bits, stream, top_down=False):
    """A bitmap of `bits` (8: BI_RLE8, 4: BI_RLE4) whose pixel data is `stream`, with
    a table of 2^bits distinct colours: colour i is (i, 255 - i, 7 * i % 256)."""
    palette = [(i, 255 - i, 7 * i % 256) for i in range(1 << bits)]
    table = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    info = struct.pack("<IiiHHIIiiII", 40, width, -height if top_down else height, 1, bits,
                       1 if bits == 8 else 2, len(stream), 2835, 2835, 0, 0)
    offset = 14 + len(info) + len(table)
    return struct.pack("<2sIHHI", b"BM", offset + len(stream), 0, 0, offset) + info + table + stream


def grid(width, height, f):
    return [[f(x, y) for x in range(width)] for y in range(height)]


def rgb555(rgb):
    r, g, b = rgb
    return struct.pack("<H", (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3))


def rgb565(rgb):
    r, g, b = rgb
    return struct.pack("<H", (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3))


def widen5(v):
    return (v << 3) | (v >> 2)


def widen6(v):
    return (v << 2) | (v >> 4)


# A GIF whose blocks end where the caller says.
def gif_bytes(width=4, height=3, colours=2, body=b"", trailer=True):
    packed = 0x80 | ((colours.bit_length() - 2) & 7)
    screen = struct.pack("<6sHHBBB", b"GIF89a", width, height, packed, 0, 0)
    table = bytes(range(3 * colours))
    return screen + table + body + (b";" if trailer else b"")


def image_block(width, height, data=b"\x02\x02\x44\x01\x00"):
    return struct.pack("<BHHHHB", 0x2C, 0, 0, width, height, 0) + data


class ToolTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="dorvex-tool-")
        self.dir = Path(self._tmp.name)

    def tearDown(self):
        self._tmp.cleanup()

    def corpus(self, name):
        target = self.dir / name
        shutil.copyfile(CORPUS / name, target)
        return target

    def assertError(self, result, status, file, reason):
        code, _, err = result
        self.assertEqual(code, status, err)
        self.assertIn(f"dorvex: {file}: {reason}", err)


# ---------------------------------------------------------------------------------


class CliTest(ToolTest):
    def test_help_of_the_program_and_each_command(self):
        code, out, _ = run("--help")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Usage: dorvex COMMAND"))
        for command in ("decode", "encode", "info"):
            self.assertIn(f"  {command} ", out)
            for args in ((command, "--help"), (command, "-h"), ("help", command)):
                code, text, err = run(*args)
                self.assertEqual((code, err), (0, ""), args)
                self.assertTrue(text.startswith(f"Usage: dorvex {command} "), args)
        code, text, err = run("help", "help")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(text.startswith("Usage: dorvex help [COMMAND]"))
        # What decode writes: the image's own rectangle, not the screen.
        text = re.sub(r"\s+", " ", run("decode", "--help")[1])
        self.assertIn("its offset on the GIF's logical screen, and the rest of the screen, are dropped",
                      text)

    def test_version_is_the_project_version(self):
        for flag in ("--version", "-V"):
            self.assertEqual(run(flag)[:2], (0, f"dorvex {VERSION}\n"))
        # The library's header says the same number.
        header = (CORPUS.parents[2] / "include" / "dorvex.h").read_text()
        said = re.search(r'#define DORVEX_VERSION_STRING "([^"]*)"', header)
        self.assertEqual(said.group(1) if said else None, VERSION)

    def test_bad_usage_exits_2_and_writes_nothing(self):
        gif = self.corpus("giflib_porsche.gif")
        cases = [
            ([], "Usage: dorvex"),
            (["frob"], "no command 'frob'"),
            (["decode"], "decode: no input files"),
            (["decode", "-x", gif], "decode: unknown option '-x'"),
            (["encode", "--jobs", "0", "a.bmp", "b.bmp"], "'0' is not a number of jobs"),
            (["decode", "-j", "many", gif, gif], "'many' is not a number of jobs"),
            (["decode", gif, "-o"], "option '-o' needs a value"),
            (["decode", gif, gif, "-o", "x.bmp"], "-o names one output"),
            (["decode", gif, "-o", "x.bmp", "-d", "out"], "-o and -d cannot be used together"),
            (["decode", gif, "sub/giflib_porsche.gif", "-d", "out"],
             "would both be written to out/giflib_porsche.bmp"),
            (["info", "-q", gif], "info: unknown option '-q'"),
        ]
        (self.dir / "sub").mkdir()
        shutil.copyfile(gif, self.dir / "sub" / gif.name)
        before = listing(self.dir)
        for args, message in cases:
            code, out, err = run(*args, cwd=self.dir)
            self.assertEqual(code, 2, (args, err))
            self.assertIn(message, err, args)
            self.assertEqual(out, "", args)
        self.assertEqual(listing(self.dir), before)

    def test_standard_input_and_output(self):
        """Pipes: a GIF through decode and encode comes back as it was written."""
        code, bmp, err = run("decode", "-", "-o", "-", input=SAMPLE.read_bytes(), binary=True)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(bmp[:2], b"BM")
        code, gif, err = run("encode", "-", "--output=-", input=bmp, binary=True)
        self.assertEqual((code, err, gif), (0, "", SAMPLE.read_bytes()))
        code, out, _ = run("info", "-", input=bmp)
        self.assertEqual(out.splitlines()[0],
                         f"standard input: BMP, BITMAPINFOHEADER (40 bytes), {len(bmp)} bytes")
        code, out, _ = run("info", "-", input=gif)
        self.assertEqual(out.splitlines()[0], f"standard input: GIF89a, {len(gif)} bytes")
        self.assertError(run("decode", "-", "-o", "-", input=b"GIF89a\x01"), 1, "standard input",
                         "file ends inside the GIF header")
        self.assertError(run("encode", "-", "-o", "-", input=b"BM\x00"), 1, "standard input",
                         "file ends inside the BMP header")
        code, _, err = run("decode", "-", input=gif)
        self.assertEqual(code, 2)
        self.assertIn("reading standard input needs -o", err)

    def test_output_names(self):
        (self.dir / "in").mkdir()
        shutil.copyfile(SAMPLE, self.dir / "in" / "a.b.gif")
        shutil.copyfile(SAMPLE, self.dir / "in" / "plain")
        self.assertEqual(run("decode", "in/a.b.gif", "in/plain", cwd=self.dir)[0], 0)
        self.assertTrue((self.dir / "in" / "a.b.bmp").is_file())
        self.assertTrue((self.dir / "in" / "plain.bmp").is_file())
        # -d makes the folder, one output per input named after it.
        self.assertEqual(run("encode", "in/a.b.bmp", "in/plain.bmp", "-d", "x/y/", cwd=self.dir)[0], 0)
        self.assertEqual(sorted(os.listdir(self.dir / "x" / "y")), ["a.b.gif", "plain.gif"])
        code, _, err = run("decode", "--output=one.bmp", "in/plain", cwd=self.dir)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual((self.dir / "one.bmp").read_bytes(), (self.dir / "in" / "plain.bmp").read_bytes())


# ---------------------------------------------------------------------------------


@needs_pil
class DecodeTest(ToolTest):
    # Odd widths (row padding), interlacing, a local colour table, extensions ahead of
    # the image, 1 x 1.
    FILES = [
        "giflib_porsche.gif",
        "giflib_welcome2.gif",
        "giflib_fire.gif",
        "giflib_treescap-interlaced.gif",
        "giflib_whatsinagif_sample_2_animation.gif",
        "wuffs_animated-red-blue.gif",
        "pillow_background_outside_palette.gif",
    ]

    def test_bitmap_opens_in_pillow_with_the_reference_pixels(self):
        rows = manifest()
        for name in self.FILES:
            with self.subTest(name):
                gif = self.corpus(name)
                code, out, err = run("decode", gif)
                self.assertEqual((code, out, err), (0, "", ""))
                bmp = gif.with_suffix(".bmp")
                width, height, palette, indices = read_ref(CORPUS / name.replace(".gif", ".ref"))
                with Image.open(bmp) as im:
                    self.assertEqual((im.format, im.mode, im.size), ("BMP", "P", (width, height)))
                    self.assertEqual(im.tobytes(), indices)
                    colours = int(rows[name]["colours"])
                    pal = im.getpalette()
                    self.assertEqual([tuple(pal[3 * i : 3 * i + 3]) for i in range(colours)],
                                     palette[:colours])
                # Independent of how the rows are padded, the file's size is exact.
                stride = (width + 3) & ~3
                self.assertEqual(bmp.stat().st_size, 14 + 40 + 1024 + stride * height)

    @needs_magick
    def test_imagemagick_reads_the_bitmap(self):
        gif = self.corpus("giflib_welcome2.gif")
        self.assertEqual(run("decode", gif, "-o", self.dir / "w.bmp")[0], 0)
        out = subprocess.run(["identify", "-format", "%m %w %h", str(self.dir / "w.bmp")],
                             capture_output=True, text=True, check=True).stdout
        self.assertRegex(out, r"^BMP\d? 290 48$")
        rgb = subprocess.run(["convert", str(self.dir / "w.bmp"), "rgb:-"], capture_output=True,
                             check=True).stdout
        with Image.open(gif) as im:
            self.assertEqual(rgb, im.convert("RGB").tobytes())


# ---------------------------------------------------------------------------------


@needs_pil
class EncodeTest(ToolTest):
    def check_encode(self, bmp, expected_rgb, size, table):
        """Encodes `bmp`; the GIF must show `expected_rgb` (top row first) with a
        global colour table of `table` entries."""
        gif = bmp.with_suffix(".gif")
        code, out, err = run("encode", bmp)
        self.assertEqual((code, out, err), (0, "", ""))
        with Image.open(gif) as im:
            self.assertEqual(im.size, size)
            self.assertEqual(list(im.convert("RGB").getdata()), expected_rgb)
        self.assertEqual(gif_table_size(gif), table)

    def pillow_rgb(self, path):
        with Image.open(path) as im:
            return list(im.convert("RGB").getdata())

    def test_bitmaps_written_by_pillow(self):
        rnd = random.Random(7)
        one = Image.new("1", (37, 11))
        one.putdata([rnd.choice((0, 255)) for _ in range(37 * 11)])
        few = Image.new("P", (13, 9))
        few.putpalette([rnd.randrange(256) for _ in range(768)])
        few.putdata([rnd.randrange(6) for _ in range(13 * 9)])
        grey = Image.linear_gradient("L").resize((31, 17))
        rgb = Image.new("RGB", (21, 14))
        rgb.putdata([rnd.choice(((255, 0, 0), (0, 128, 255), (7, 7, 7))) for _ in range(21 * 14)])
        rgba = Image.new("RGBA", (9, 30))
        rgba.putdata([(40 * i, 255 - 40 * i, 3, 255) for i in (rnd.randrange(5) for _ in range(270))])
        cases = [  # image, name, table
            (one, "one", 2),
            (few, "few", 8),
            (grey, "grey", 256),
            (rgb, "rgb", 4),
            (rgba, "rgba", 8),
        ]
        for im, name, table in cases:
            with self.subTest(name):
                bmp = self.dir / f"{name}.bmp"
                im.save(bmp)
                self.check_encode(bmp, self.pillow_rgb(bmp), im.size, table)

    @needs_magick
    def test_bitmaps_written_by_imagemagick(self):
        # Tables: for a paletted bitmap from the highest index used, for a 24 or 32-bit
        # one (None) from the number of colours.
        cases = [  # arguments, table
            (["-size", "30x20", "gradient:red-blue", "-colors", "16", "-type", "palette", "BMP3:{}"], 8),
            (["-size", "33x7", "xc:white", "-fill", "black", "-draw", "circle 16,3 16,1",
              "-type", "bilevel", "BMP3:{}"], 2),
            (["-size", "19x23", "gradient:yellow-navy", "-colors", "5", "-alpha", "on", "{}"], None),
            (["-seed", "1", "-size", "19x23", "plasma:", "-colors", "200", "-type", "truecolor",
              "BMP3:{}"], None),
        ]
        for i, (args, table) in enumerate(cases):
            with self.subTest(args=args):
                bmp = self.dir / f"m{i}.bmp"
                subprocess.run(["convert", *[a.replace("{}", str(bmp)) for a in args]], check=True)
                with Image.open(bmp) as im:
                    size = im.size
                rgb = self.pillow_rgb(bmp)
                if table is None:
                    table = max(2, 1 << (len(set(rgb)) - 1).bit_length())
                self.check_encode(bmp, rgb, size, table)

    @needs_magick
    def test_rle8_written_by_imagemagick(self):
        """ImageMagick writes -compress RLE as RLE8 (a 4-bit picture too), its runs
        running into each row's padding; the GIF shows what the uncompressed bitmap
        of the same picture shows, read from a file or a pipe."""
        d = self.dir
        pictures = [  # ImageMagick's input, colours
            (["-size", "37x23", "gradient:red-blue"], 16),
            (["-seed", "2", "-size", "50x31", "plasma:"], 256),
            (["-size", "33x7", "xc:white", "-fill", "black", "-draw", "circle 16,3 16,1"], 2),
        ]
        for i, (source, colours) in enumerate(pictures):
            with self.subTest(source=source):
                png = d / f"p{i}.png"
                subprocess.run(["convert", *source, "-colors", str(colours), str(png)], check=True)
                rle, plain = d / f"p{i}-rle.bmp", d / f"p{i}-plain.bmp"
                subprocess.run(["convert", png, "-type", "palette", "-compress", "RLE",
                                f"BMP3:{rle}"], check=True)
                subprocess.run(["convert", png, "-type", "palette", "-compress", "None",
                                f"BMP3:{plain}"], check=True)
                self.assertEqual(struct.unpack_from("<I", rle.read_bytes(), 30)[0], 1)  # BI_RLE8
                self.assertEqual(struct.unpack_from("<I", plain.read_bytes(), 30)[0], 0)
                self.assertEqual(run("encode", rle)[0:2], (0, ""))
                self.assertEqual(run("encode", plain)[0:2], (0, ""))
                expected = self.pillow_rgb(plain)
                self.assertEqual(self.pillow_rgb(rle.with_suffix(".gif")), expected)
                self.assertEqual(self.pillow_rgb(plain.with_suffix(".gif")), expected)
                piped = d / f"p{i}-pipe.gif"
                code, _, err = run("encode", "-", "-o", piped, input=rle.read_bytes())
                self.assertEqual(code, 0, err)
                self.assertEqual(self.pillow_rgb(piped), expected)

    def test_rle_streams(self):
        """Hand-made RLE8 and RLE4 streams: each escape, and what falls outside the
        image dropped (a run past its row does not wrap into the next); a stream
        that ends before its end-of-bitmap mark fails, the file named."""
        eol, eob = b"\x00\x00", b"\x00\x01"
        zero4 = [0, 0, 0, 0]
        cases = [  # name, bits, width, height, stream, indices top row first
            ("runs and absolute runs", 8, 4, 3,
             b"\x01\x07" + b"\x00\x03\x01\x02\x03\x00" + eol + b"\x00\x04\x04\x05\x06\x07" + eol
             + b"\x02\x09" + eob,
             [[9, 9, 0, 0], [4, 5, 6, 7], [7, 1, 2, 3]]),
            ("delta", 8, 4, 3, b"\x01\x01\x00\x02\x01\x01\x01\x02" + eob,
             [zero4, [0, 0, 2, 0], [1, 0, 0, 0]]),
            ("early end of bitmap", 8, 4, 3, b"\x01\x05" + eob, [zero4, zero4, [5, 0, 0, 0]]),
            ("run past the row end", 8, 4, 3, b"\x06\x03" + eol + b"\x01\x04" + eob,
             [zero4, [4, 0, 0, 0], [3, 3, 3, 3]]),
            ("absolute run past the row end", 8, 4, 3,
             b"\x00\x05\x01\x02\x03\x04\x05\x00" + eol + b"\x01\x06" + eob,
             [zero4, [6, 0, 0, 0], [1, 2, 3, 4]]),
            ("delta past the right edge", 8, 4, 3, b"\x00\x02\x09\x00\x01\x05" + eol + b"\x01\x06" + eob,
             [zero4, [6, 0, 0, 0], zero4]),
            ("delta past the top row", 8, 4, 3, b"\x00\x02\x00\x05\x01\x05" + eol + b"\x01\x06" + eob,
             [zero4, zero4, zero4]),
            ("rows past the top row", 8, 4, 3,
             b"\x01\x01" + eol + b"\x01\x02" + eol + b"\x01\x03" + eol + b"\x01\x04" + eol + eol + eob,
             [[3, 0, 0, 0], [2, 0, 0, 0], [1, 0, 0, 0]]),
            ("RLE4 runs and absolute runs", 4, 5, 3,
             b"\x05\x12" + eol + b"\x00\x03\x34\x50\x02\x67" + eol + b"\x00\x05\x89\xAB\xC0\x00" + eob,
             [[8, 9, 10, 11, 12], [3, 4, 5, 6, 7], [1, 2, 1, 2, 1]]),
            ("RLE4 run past the row end", 4, 5, 2, b"\x07\x12" + eol + b"\x01\x30" + eob,
             [[3, 0, 0, 0, 0], [1, 2, 1, 2, 1]]),
        ]
        for name, bits, width, height, stream, rows in cases:
            with self.subTest(name):
                bmp = self.dir / "rle.bmp"
                bmp.write_bytes(rle_bmp(width, height, bits, stream))
                code, _, err = run("encode", bmp, "-o", self.dir / "rle.gif")
                self.assertEqual((code, err), (0, ""))
                with Image.open(self.dir / "rle.gif") as im:
                    self.assertEqual(im.size, (width, height))
                    self.assertEqual(list(im.getdata()), [v for row in rows for v in row])
                    palette = im.getpalette()
                for v in {v for row in rows for v in row}:
                    self.assertEqual(tuple(palette[3 * v : 3 * v + 3]), (v, 255 - v, 7 * v % 256))

        truncated = [  # name, bits, stream
            ("empty", 8, b""),
            ("no end of bitmap", 8, b"\x01\x01" + eol + b"\x02\x02"),
            ("cut in an absolute run", 8, b"\x00\x05\x01\x02"),
            ("cut in a delta", 8, b"\x00\x02\x01"),
            ("odd last byte", 8, b"\x01\x01\x00"),
            ("RLE4 cut in an absolute run", 4, b"\x00\x05\x89\xAB"),
        ]
        for name, bits, stream in truncated:
            with self.subTest(name):
                (self.dir / "cut.bmp").write_bytes(rle_bmp(4, 3, bits, stream))
                code, out, err = run("encode", "cut.bmp", "-o", "cut.gif", cwd=self.dir)
                self.assertEqual((code, out), (1, ""))
                self.assertIn("dorvex: cut.bmp: file ends inside the RLE pixel data, before its "
                              "end-of-bitmap mark", err)
                self.assertFalse((self.dir / "cut.gif").exists())

    def test_header_layouts_and_row_orders(self):
        rnd = random.Random(3)
        pal16 = [(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for _ in range(16)]
        colours = [(250, 10, 10), (10, 250, 10), (10, 10, 250), (200, 200, 0), (0, 0, 0)]

        def indexed(width, height, top):
            return grid(width, height, lambda x, y: (x * 3 + y * 5) % (top + 1))

        def direct(width, height):
            return grid(width, height, lambda x, y: colours[(x + 2 * y) % len(colours)])

        cases = []  # name, bytes, expected rgb, size, table
        rows = indexed(5, 4, 15)
        cases.append(("core-4bit", make_bmp(5, 4, 4, rows, pal16, header=12), rows, pal16, 16))
        rows = indexed(7, 6, 2)
        cases.append(("top-down-v5-clrused3",
                      make_bmp(7, 6, 8, rows, pal16[:3], header=124, top_down=True, clr_used=3),
                      rows, pal16, 4))
        rows = indexed(9, 3, 3)
        cases.append(("2bit", make_bmp(9, 3, 2, rows, pal16[:4]), rows, pal16, 4))
        rows = indexed(1, 1, 0)
        cases.append(("1x1-v4", make_bmp(1, 1, 1, rows, pal16[:2], header=108), rows, pal16, 2))
        rows = indexed(17, 5, 1)
        cases.append(("top-down-1bit", make_bmp(17, 5, 1, rows, pal16[:2], top_down=True), rows,
                      pal16, 2))
        for name, data, rows, palette, table in cases:
            width, height = len(rows[0]), len(rows)
            expected = [palette[v] for row in rows for v in row]
            with self.subTest(name):
                bmp = self.dir / f"{name}.bmp"
                bmp.write_bytes(data)
                if name != "2bit":  # a depth Pillow does not read
                    self.assertEqual(self.pillow_rgb(bmp), expected, "the fixture itself")
                self.check_encode(bmp, expected, (width, height), table)

        # Direct colour: the 5- and 6-bit fields of 16-bit pixels widen to 8 bits by
        # repeating their top bits; 24 and 32 bits are exact.
        rows = direct(6, 5)
        def as555(c):
            return tuple(widen5(v >> 3) for v in c)

        def as565(c):
            return (widen5(c[0] >> 3), widen6(c[1] >> 2), widen5(c[2] >> 3))

        flat = [c for row in rows for c in row]
        direct_cases = [
            ("16bit-555", make_bmp(6, 5, 16, rows, pixel_bytes=rgb555), [as555(c) for c in flat]),
            ("16bit-565-fields",
             make_bmp(6, 5, 16, rows, compression=3, masks=(0xF800, 0x7E0, 0x1F), pixel_bytes=rgb565),
             [as565(c) for c in flat]),
            ("24bit-top-down",
             make_bmp(6, 5, 24, rows, top_down=True, pixel_bytes=lambda c: bytes(c[::-1])), flat),
            ("32bit-v5-fields",
             make_bmp(6, 5, 32, rows, header=124, compression=3,
                      masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000),
                      pixel_bytes=lambda c: bytes(c[::-1]) + b"\x80"), flat),
        ]
        for name, data, expected in direct_cases:
            with self.subTest(name):
                bmp = self.dir / f"{name}.bmp"
                bmp.write_bytes(data)
                if not name.startswith("16bit"):  # Pillow widens 16-bit fields otherwise
                    self.assertEqual(self.pillow_rgb(bmp), expected, "the fixture itself")
                self.check_encode(bmp, expected, (6, 5), 8)

    def test_decode_then_encode_gives_back_the_picture(self):
        for name in ("giflib_welcome2.gif", "giflib_treescap-interlaced.gif", "giflib_porsche.gif"):
            with self.subTest(name):
                gif = self.corpus(name)
                self.assertEqual(run("decode", gif, "-o", self.dir / "a.bmp")[0], 0)
                self.assertEqual(run("encode", self.dir / "a.bmp", "-o", self.dir / "b.gif")[0], 0)
                self.assertEqual(run("decode", self.dir / "b.gif", "-o", self.dir / "c.bmp")[0], 0)
                # The same indices; the colour table may have shrunk to the ones used.
                a, c = (self.dir / "a.bmp").read_bytes(), (self.dir / "c.bmp").read_bytes()
                self.assertEqual(a[1078:], c[1078:])
                with Image.open(gif) as a, Image.open(self.dir / "b.gif") as b:
                    self.assertEqual(a.convert("RGB").tobytes(), b.convert("RGB").tobytes())


    def test_pictures_of_no_pixels(self):
        """A 24-bit bitmap of width 0 (its file is the two headers alone) is a GIF of no
        pixels, and so is an 8-bit one of height 0."""
        cases = [("w0", make_bmp(0, 5, 24, [[]] * 5, pixel_bytes=bytes), "0 x 5"),
                 ("h0", make_bmp(6, 0, 8, [], [(1, 2, 3)]), "6 x 0")]
        for name, data, size in cases:
            with self.subTest(name):
                bmp = self.dir / f"{name}.bmp"
                bmp.write_bytes(data)
                code, _, err = run("encode", bmp)
                self.assertEqual((code, err), (0, ""))
                info = run("info", bmp.with_suffix(".gif"))[1]
                self.assertIn(f"first image:        {size} at 0,0", info)
                self.assertNotIn("damage", info)


# ---------------------------------------------------------------------------------


class InfoTest(ToolTest):
    @staticmethod
    def extension_pattern(ext):
        """The manifest's name of an extension ("GCE", "APP:NETSCAPE2.0", "EXT1D"; "?"
        stands for a byte it did not print) as a pattern of ours."""
        known = {"GCE": "graphic control", "COMMENT": "comment", "PLAINTEXT": "plain text"}
        if ext in known:
            return re.escape(known[ext])
        if ext.startswith("EXT"):
            return "unknown 0x" + ext[3:]
        if ext.startswith("APP:"):
            return "application " + re.escape(ext[4:]).replace(r"\?", ".")
        return re.escape(ext.lower())

    def records(self, text):
        """Output of `info` split into {file: {key: value}}."""
        records, current = {}, None
        for line in text.splitlines():
            if not line.startswith("  "):
                name, _, summary = line.partition(": ")
                current = records.setdefault(name, {"": summary})
            else:
                key, _, value = line.strip().partition(":")
                current[key] = value.strip()
        return records

    def test_corpus_structure_matches_the_manifest(self):
        rows = manifest()
        files = sorted(CORPUS.glob("*.gif"))
        code, out, err = run("info", *files)
        self.assertIn(code, (0, 1), err)
        records = self.records(out)
        self.assertEqual(len(records) + err.count("\n"), len(files))
        checked = 0
        for path in files:
            row = rows.get(path.name)
            if not row or row["giflib"] != "ok":
                continue
            with self.subTest(path.name):
                rec = records[str(path)]
                self.assertEqual(rec["images"], row["frames"])
                self.assertEqual(rec["first image"].split(" at ")[0], f"{row['width']} x {row['height']}")
                self.assertEqual(rec["interlaced"], "yes" if row["interlaced"] == "1" else "no")
                self.assertEqual(rec["global colours"] != "none", row["has_global_table"] == "1")
                local = rec["local colours"]
                self.assertEqual(local != "none", row["has_local_table"] == "1")
                table = local if local != "none" else rec["global colours"]
                self.assertEqual(table.split(" ")[0].replace("none", "0"), row["colours"])
                for ext in row["ext_before_first"].split(","):
                    if ext != "-":
                        self.assertRegex(rec["extensions"], self.extension_pattern(ext))
                checked += 1
        self.assertGreater(checked, 50)

    def test_damaged_files_are_described_not_crashed_on(self):
        """Every prefix and many mutations of two GIFs: a record each, a damage line
        for each cut file, no crash and no hang."""
        sources = [SAMPLE.read_bytes(), (CORPUS / "giflib_fire.gif").read_bytes()[:3000]]
        rnd = random.Random(11)
        cut, mutated = [], []
        for s, data in enumerate(sources):
            for length in list(range(6, 64)) + list(range(64, len(data), 41)):
                path = self.dir / f"cut{s}_{length}.gif"
                path.write_bytes(data[:length])
                cut.append(path)
            for i in range(150):
                m = bytearray(data)
                for _ in range(rnd.randrange(1, 8)):
                    m[rnd.randrange(6, len(m))] = rnd.randrange(256)
                path = self.dir / f"mut{s}_{i}.gif"
                path.write_bytes(bytes(m))
                mutated.append(path)
        code, out, err = run("info", *cut, *mutated, timeout=120)
        self.assertEqual((code, err), (0, ""))
        records = self.records(out)
        self.assertEqual(len(records), len(cut) + len(mutated))
        for path in cut:
            self.assertIn("damage", records[str(path)], path.name)
        # What a full file says: no damage, the trailer reached.
        code, out, _ = run("info", SAMPLE)
        rec = self.records(out)[str(SAMPLE)]
        self.assertNotIn("damage", rec)
        self.assertEqual((rec["images"], rec["first image"], rec["global colours"]),
                         ("1", "160 x 100 at 0,0", "16 colours, background 0"))

    def test_block_walk_details(self):
        app = b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
        gce = b"\x21\xF9\x04\x00\x00\x00\x00\x00"
        comment = b"\x21\xFE\x02,,\x00"  # a 0x2C inside an extension is not an image
        body = app + gce + comment + image_block(2, 1) + gce + image_block(2, 1)
        path = self.dir / "x.gif"
        path.write_bytes(gif_bytes(body=body) + b"junk")
        rec = self.records(run("info", path)[1])[str(path)]
        self.assertEqual(rec["images"], "2")
        self.assertEqual(rec["extensions"], "application NETSCAPE2.0, graphic control x2, comment")
        self.assertEqual(rec["after trailer"], "4 bytes")
        path.write_bytes(gif_bytes(body=image_block(2, 1) + b"\x00" + image_block(2, 1)))
        rec = self.records(run("info", path)[1])[str(path)]
        self.assertEqual(rec["damage"], f"byte 0x00 at offset {19 + len(image_block(2, 1))} starts no block")

    def test_stray_bytes_info_and_decode_agree(self):
        """Where bytes that start no block lie decides, for info and decode alike:
        before the first image they are passed over (the first image is found), after
        a frame they end the frame walk. info's images and frames are what decode and
        decode --frames find, and info reports damage exactly where --frames fails."""
        # A 4 x 3 image of two colours as Pillow writes it, and a 1.00 s delay.
        image = bytes.fromhex("2c000000000400030000080b000104103870200082010100")
        gce = b"\x21\xF9\x04\x00\x64\x00\x00\x00"
        comment = b"\x21\xFE\x01x\x00"
        frame = gce + image
        at = 19  # the first byte after the header and its two-colour table
        cases = [  # name, body, images, frames, frame walk, stray bytes line, damage line
            ("before the first image", b"\x55\x00" + frame + frame, "2", "2", "ends at the trailer",
             f"2 bytes that start no block, from offset {at}, passed over before the first image "
             "(as decode does)", None),
            ("after a comment, before the first image", comment + b"\x07" + frame, "1", "1",
             "ends at the trailer",
             f"1 byte that starts no block, at offset {at + len(comment)}, passed over before the "
             "first image (as decode does)", None),
            ("between frames", frame + b"\x55" + frame, "1", "1",
             f"the walk ends after frame 0 at a byte that starts no block (0x55 at offset "
             f"{at + len(frame)})", None, f"byte 0x55 at offset {at + len(frame)} starts no block"),
            ("after the last frame", frame + frame + b"\x55", "2", "2",
             f"the walk ends after frame 1 at a byte that starts no block (0x55 at offset "
             f"{at + 2 * len(frame)})", None, f"byte 0x55 at offset {at + 2 * len(frame)} starts no block"),
            ("no image at all", b"\x55\x55", "0", None, None,
             f"2 bytes that start no block, from offset {at}, passed over before the first image "
             "(as decode does)", None),
        ]
        for name, body, images, frames, walk, stray, damage in cases:
            with self.subTest(name):
                folder = self.dir / name.replace(" ", "-").replace(",", "")
                folder.mkdir()
                gif = folder / "x.gif"
                gif.write_bytes(gif_bytes(colours=2, body=body))
                code, out, err = run("info", gif)
                self.assertEqual((code, err), (0, ""))
                rec = self.records(out)[str(gif)]
                self.assertEqual((rec["images"], rec.get("frames"), rec.get("frame walk")),
                                 (images, frames, walk))
                self.assertEqual((rec.get("stray bytes"), rec.get("damage")), (stray, damage))

                code, _, err = run("decode", "-q", gif, "-o", folder / "first.bmp")
                self.assertEqual(code, 0 if images != "0" else 1, err)
                self.assertEqual((folder / "first.bmp").exists(), images != "0")
                if images == "0":
                    self.assertIn("no image in file", err)
                else:
                    self.assertEqual(err, "")

                code, _, err = run("decode", "-q", "--frames", gif, "-o", folder / "f.bmp")
                written = sorted(p.name for p in folder.glob("f-*.bmp"))
                self.assertEqual(len(written), int(frames or 0))
                # Damage where --frames warns and fails, none where it succeeds.
                self.assertEqual(code, 0 if damage is None and images != "0" else 1, err)
                self.assertEqual("frames after it are lost" in err, damage is not None)

    def test_image_data_of_a_cut_sub_block_is_counted(self):
        path = self.dir / "cut.gif"
        path.write_bytes(gif_bytes(body=image_block(4, 3, b"\x02\x05" + bytes(5) + b"\xFF" + bytes(127)),
                                   trailer=False))
        rec = self.records(run("info", path)[1])[str(path)]
        self.assertEqual((rec["image data"], rec["damage"]),
                         ("132 bytes", "file ends inside the data of image 1"))

    @needs_pil
    def test_bitmap_fields(self):
        im = Image.new("P", (13, 7))
        im.putpalette([1, 2, 3] * 256)
        im.save(self.dir / "p.bmp")
        bmp = self.dir / "td.bmp"
        bmp.write_bytes(make_bmp(3, 2, 4, grid(3, 2, lambda x, y: x), [(0, 0, 0)] * 5, header=124,
                                 top_down=True, clr_used=5))
        code, out, err = run("info", self.dir / "p.bmp", bmp)
        self.assertEqual((code, err), (0, ""))
        recs = self.records(out)
        p = recs[str(self.dir / "p.bmp")]
        self.assertEqual(p[""], f"BMP, BITMAPINFOHEADER (40 bytes), {14 + 40 + 1024 + 16 * 7} bytes")
        self.assertEqual((p["size"], p["bits per pixel"], p["colour table"], p["pixels at"]),
                         ("13 x 7, bottom row first", "8", "256 colours", "byte 1078"))
        t = recs[str(bmp)]
        self.assertTrue(t[""].startswith("BMP, BITMAPV5HEADER (124 bytes)"))
        self.assertEqual((t["size"], t["colours used"], t["colour table"]),
                         ("3 x 2, top row first", "5", "5 colours"))
        bmp.write_bytes(bmp.read_bytes()[:-3])
        self.assertIn("file ends inside the pixel data", self.records(run("info", bmp)[1])[str(bmp)]["damage"])

    def test_files_that_are_neither(self):
        (self.dir / "t.txt").write_text("hello\n")
        (self.dir / "e").write_bytes(b"")
        code, out, err = run("info", self.dir / "t.txt", self.dir / "e", self.dir / "missing", SAMPLE)
        self.assertEqual(code, 1)
        self.assertIn(f"dorvex: {self.dir / 't.txt'}: neither a GIF nor a BMP file", err)
        self.assertIn(f"dorvex: {self.dir / 'e'}: empty file", err)
        self.assertIn(f"dorvex: {self.dir / 'missing'}: could not open file: No such file", err)
        self.assertIn(str(SAMPLE), self.records(out))


# ---------------------------------------------------------------------------------


@needs_pil
class BatchTest(ToolTest):
    def generated_gifs(self, folder, count):
        rnd = random.Random(2024)
        folder.mkdir()
        paths = []
        for i in range(count):
            width, height = rnd.randrange(1, 160), rnd.randrange(1, 120)
            colours = rnd.choice((2, 4, 16, 100, 256))
            im = Image.new("P", (width, height))
            im.putpalette([rnd.randrange(256) for _ in range(3 * colours)])
            runs, data = rnd.randrange(1, 40), []
            while len(data) < width * height:
                data += [rnd.randrange(colours)] * rnd.randrange(1, runs + 1)
            im.putdata(data[: width * height])
            path = folder / f"g{i:03}.gif"
            im.save(path, interlace=rnd.random() < 0.3, optimize=False)
            paths.append(path)
        return paths

    def large_gifs(self, folder):
        """Pictures of a million pixels and more, the largest files of the batch."""
        rnd = random.Random(7)
        folder.mkdir()
        paths = []
        for name, (width, height), interlace, runs in (
                ("noise", (1200, 900), False, 1), ("noise_int", (1100, 1000), True, 1),
                ("runs", (1500, 800), False, 300)):
            data = bytearray()
            while len(data) < width * height:
                data += bytes([rnd.randrange(256)]) * rnd.randrange(1, runs + 1)
            im = Image.frombytes("P", (width, height), bytes(data[: width * height]))
            im.putpalette([rnd.randrange(256) for _ in range(768)])
            path = folder / f"{name}.gif"
            im.save(path, interlace=interlace, optimize=False)
            paths.append(path)
        cut = folder / "noise_cut.gif"  # ends inside its data
        cut.write_bytes(paths[0].read_bytes()[: paths[0].stat().st_size * 3 // 5])
        return paths + [cut]

    def test_parallel_batches_equal_one_at_a_time(self):
        inputs = self.generated_gifs(self.dir / "gen", 300)
        large = self.large_gifs(self.dir / "large")
        inputs += large
        inputs += sorted(CORPUS.glob("*.gif"))  # damaged files among them
        results = {}
        summaries = {}
        for jobs in (8, 1):
            out = self.dir / f"dec{jobs}"
            code, _, err = run("decode", "-j", jobs, "-d", out, *inputs)
            results[jobs] = (code, sorted(err.splitlines()[:-1]), listing(out))
            summaries[jobs] = re.match(
                r"^dorvex: decode: (\d+) converted \((\d+) damaged\), (\d+) failed, [\d.]+ s "
                rf"\({jobs} jobs?\)$", err.splitlines()[-1])
            self.assertIsNotNone(summaries[jobs], err.splitlines()[-1])
        self.assertEqual(summaries[8].groups(), summaries[1].groups())
        self.assertEqual(results[8][:2], results[1][:2])
        self.assertEqual(sorted(n for n, d in results[8][2].items() if results[1][2].get(n) != d), [])
        self.assertEqual(sorted(results[8][2]), sorted(results[1][2]))
        code, lines, decoded = results[1]
        self.assertEqual(code, 1)  # the corpus has files without an image, and damaged ones
        errors = [line for line in lines if ": warning: " not in line]
        warnings = [line for line in lines if ": warning: damaged image: " in line]
        converted, damaged, failed = map(int, summaries[1].groups())
        self.assertEqual((len(decoded), len(warnings), len(errors)), (converted, damaged, failed))
        self.assertEqual(len(decoded) + len(errors), len(inputs))
        self.assertIn(f"dorvex: {large[-1]}: warning: damaged image: cut short at line ", "\n".join(lines))
        for name in [f"g{i:03}.bmp" for i in range(300)]:
            self.assertIn(name, decoded)
        # One file at a time goes through the exported functions.
        single = self.dir / "single"
        single.mkdir()
        alone_inputs = inputs[::7] + [p for p in large if p not in inputs[::7]]
        for path in alone_inputs:
            run("decode", path, "-o", single / path.with_suffix(".bmp").name)
        alone = listing(single)
        self.assertEqual(sorted(alone), sorted(
            n for n in (p.with_suffix(".bmp").name for p in alone_inputs) if n in decoded))
        self.assertEqual({n: d for n, d in alone.items() if d != decoded[n]}, {})

        # And back: the bitmaps of the generated files, encoded in parallel.
        bitmaps = [self.dir / "dec1" / f"g{i:03}.bmp" for i in range(300)]
        encoded = {}
        for jobs in (8, 1):
            out = self.dir / f"enc{jobs}"
            code, _, err = run("encode", "-q", "--jobs", jobs, "--directory", out, *bitmaps)
            self.assertEqual((code, err), (0, ""))
            encoded[jobs] = listing(out)
        self.assertEqual(sorted(n for n, d in encoded[8].items() if encoded[1].get(n) != d), [])
        self.assertEqual(len(encoded[1]), 300)
        for bmp in bitmaps[::25]:
            run("encode", bmp, "-o", single / bmp.with_suffix(".gif").name)
            name = bmp.with_suffix(".gif").name
            self.assertEqual(listing(single)[name], encoded[1][name], name)
        for i in range(0, 300, 30):
            with Image.open(self.dir / "gen" / f"g{i:03}.gif") as a, \
                    Image.open(self.dir / "enc8" / f"g{i:03}.gif") as b:
                self.assertEqual(a.convert("RGB").tobytes(), b.convert("RGB").tobytes())

    def test_each_failure_is_named_by_its_own_worker(self):
        """Failures come from many threads at once; each must name its file."""
        good = [self.dir / f"ok{i}.gif" for i in range(40)]
        for path in good:
            shutil.copyfile(SAMPLE, path)
        missing = [self.dir / f"missing{i}.gif" for i in range(40)]
        mixed = [p for pair in zip(good, missing) for p in pair]
        code, _, err = run("decode", "-j", 8, "-d", self.dir / "out", *mixed)
        self.assertEqual(code, 1)
        lines = err.splitlines()
        self.assertEqual(sorted(lines[:-1]), sorted(
            f"dorvex: {p}: could not open file: No such file or directory" for p in missing))
        self.assertRegex(lines[-1], r"^dorvex: decode: 40 converted, 40 failed, ")
        self.assertEqual(len(os.listdir(self.dir / "out")), 40)


# ---------------------------------------------------------------------------------


class ErrorTest(ToolTest):
    OLD = b"the previous contents"

    def check_failure(self, args, file, reason, target=None, status=1, **kwargs):
        """Runs a conversion that must fail: its message, its status, the old target
        untouched and no file left behind."""
        if target is not None:
            target.write_bytes(self.OLD)
        before = listing(self.dir)
        result = run(*args, cwd=self.dir, **kwargs)
        self.assertError(result, status, file, reason)
        self.assertEqual(listing(self.dir), before, "a file was added, removed or changed")

    def test_decode_failures(self):
        d = self.dir
        (d / "photo.png").write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(40))
        (d / "image.bmp").write_bytes(make_bmp(1, 1, 1, [[0]], [(0, 0, 0)] * 2))
        (d / "noimage.gif").write_bytes(gif_bytes(body=b"\x21\xFE\x01x\x00"))
        (d / "cut.gif").write_bytes(gif_bytes(body=b"\x21\xF9\x04\x00\x00", trailer=False))
        (d / "short.gif").write_bytes(b"GIF89a\x10\x00")
        (d / "desc.gif").write_bytes(gif_bytes(body=b"\x2C\x00\x00", trailer=False))
        (d / "empty.gif").write_bytes(gif_bytes(body=image_block(0, 0)))
        (d / "folder.gif").mkdir()
        shutil.copyfile(SAMPLE, d / "good.gif")
        out = d / "out.bmp"
        cases = [
            ("photo.png", "photo.png", "not a GIF file"),
            ("image.bmp", "image.bmp", "not a GIF file (it is a BMP file: use 'dorvex encode')"),
            ("missing.gif", "missing.gif", "could not open file: No such file or directory"),
            ("folder.gif", "folder.gif", "is a directory"),
            ("noimage.gif", "noimage.gif", "no image in file"),
            ("cut.gif", "cut.gif", "file ends before the image data"),
            ("short.gif", "short.gif", "file ends inside the GIF header"),
            ("desc.gif", "desc.gif", "file ends inside the image descriptor"),
            ("empty.gif", "empty.gif", "the image is empty (0 x 0 pixels)"),
        ]
        for name, file, reason in cases:
            with self.subTest(name):
                self.check_failure(["decode", name, "-o", "out.bmp"], file, reason, target=out)
        with self.subTest("no such folder"):
            self.check_failure(["decode", "good.gif", "-o", "nowhere/x.bmp"], "nowhere/x.bmp",
                               "could not open output file: No such file or directory")
        with self.subTest("output is the input"):
            self.check_failure(["decode", "good.gif", "-o", "good.gif"], "good.gif",
                               "is the input file; not overwritten")

    def test_encode_failures(self):
        d = self.dir
        (d / "notes.txt").write_text("not a picture\n")
        shutil.copyfile(SAMPLE, d / "sample.gif")
        jpeg = bytearray(make_bmp(2, 2, 8, [[0, 1], [1, 0]], [(0, 0, 0), (9, 9, 9)]))
        struct.pack_into("<I", jpeg, 30, 4)  # BI_JPEG
        (d / "jpeg.bmp").write_bytes(bytes(jpeg))
        rle4 = bytearray(rle_bmp(2, 2, 4, b"\x00\x01"))
        struct.pack_into("<I", rle4, 30, 1)  # BI_RLE8 at 4 bits per pixel
        (d / "rle4.bmp").write_bytes(bytes(rle4))
        (d / "rledown.bmp").write_bytes(rle_bmp(2, 2, 8, b"\x00\x01", top_down=True))
        wide = make_bmp(1, 1, 8, [[0]], [(0, 0, 0)])
        (d / "wide.bmp").write_bytes(wide[:18] + struct.pack("<i", 40000) + wide[22:])
        (d / "high.bmp").write_bytes(wide[:22] + struct.pack("<i", -32768) + wide[26:])
        (d / "cut.bmp").write_bytes(make_bmp(8, 8, 8, grid(8, 8, lambda x, y: 0), [(1, 2, 3)])[:-9])
        (d / "index.bmp").write_bytes(make_bmp(4, 1, 4, [[0, 1, 3, 1]], [(0, 0, 0), (5, 5, 5)], clr_used=2))
        odd = bytearray(wide)
        struct.pack_into("<I", odd, 14, 20)
        (d / "odd.bmp").write_bytes(bytes(odd))
        (d / "deep.bmp").write_bytes(wide[:28] + struct.pack("<H", 7) + wide[30:])
        out = d / "out.gif"
        cases = [
            ("notes.txt", "not a BMP file"),
            ("sample.gif", "not a BMP file (it is a GIF file: use 'dorvex decode')"),
            ("missing.bmp", "could not open file: No such file or directory"),
            ("jpeg.bmp", "compression JPEG (BI_JPEG) is not supported; save the bitmap "
                         "uncompressed (or as RLE8 or RLE4) and encode that"),
            ("rle4.bmp", "compression RLE8 (BI_RLE8) needs 8 bits per pixel, not 4"),
            ("rledown.bmp", "a top-down bitmap (negative height) cannot be RLE compressed"),
            ("wide.bmp", "image is 40000 pixels wide; a GIF made here can be at most 32767"),
            ("high.bmp", "image is 32768 pixels high; a GIF made here can be at most 32767"),
            ("cut.bmp", "file ends inside the pixel data"),
            ("index.bmp", "pixel value 3 has no colour in the colour table of 2 entries"),
            ("odd.bmp", "unsupported BMP header of 20 bytes"),
            ("deep.bmp", "7 bits per pixel is not a BMP pixel format"),
        ]
        for name, reason in cases:
            with self.subTest(name):
                self.check_failure(["encode", name, "-o", "out.gif"], name, reason, target=out)

    @needs_pil
    def test_bad_png_and_jpeg_inputs(self):
        """Cut, corrupt and oversized PNGs and JPEGs fail, named, before anything of
        the size their header declares is allocated; the old output stays."""
        d = self.dir
        few_colours(40, 30, [(1, 2, 3), (200, 100, 0)]).save(d / "good.png")
        png = (d / "good.png").read_bytes()
        (d / "cut.png").write_bytes(png[: len(png) - 30])
        idat = png.index(b"IDAT")
        (d / "crc.png").write_bytes(png[: idat + 6] + bytes([png[idat + 6] ^ 0xFF]) + png[idat + 7 :])
        (d / "huge.png").write_bytes(png_bytes(100000, 100000, 8, 6, [b"\0" * 4] * 2))
        (d / "wide.png").write_bytes(png_bytes(40000, 1, 8, 0, [b"\0" * 40000]))
        rng = random.Random(3)
        photo = Image.new("RGB", (64, 64))
        photo.putdata([(rng.randrange(256), x * 4, y * 4) for y in range(64) for x in range(64)])
        photo.save(d / "good.jpg", quality=80)
        jpeg = (d / "good.jpg").read_bytes()
        (d / "cut.jpg").write_bytes(jpeg[: len(jpeg) // 2])
        scan = jpeg.index(b"\xff\xda")
        (d / "corrupt.jpg").write_bytes(jpeg[: scan + 40] + b"\xff\x00" * 8 + b"\xff\xd0\x13" * 20 + jpeg[scan + 150 :])
        frame = jpeg.index(b"\xff\xc0")
        (d / "huge.jpg").write_bytes(jpeg[: frame + 5] + struct.pack(">HH", 60000, 60000) + jpeg[frame + 9 :])
        (d / "wide.jpg").write_bytes(jpeg[: frame + 5] + struct.pack(">HH", 8, 40000) + jpeg[frame + 9 :])
        limit = "pixels, more than the limit of 268435456 pixels"
        # Far less memory than the declared sizes take (the sanitizers need their own).
        limits = {} if SANITIZED else {"address_space": 1 << 30}
        cases = [
            ("cut.png", "file ends inside the PNG data (cut short)"),
            ("crc.png", "not a valid PNG file: "),
            ("huge.png", f"the image is 100000 x 100000 {limit}"),
            ("wide.png", "the image is 40000 x 1 pixels; a GIF's sides are at most 32767 pixels"),
            ("cut.jpg", "not a valid JPEG file: Premature end of JPEG file"),
            ("corrupt.jpg", "not a valid JPEG file: "),
            ("huge.jpg", f"the image is 60000 x 60000 {limit}"),
            ("wide.jpg", "the image is 40000 x 8 pixels; a GIF's sides are at most 32767 pixels"),
        ]
        for name, reason in cases:
            with self.subTest(name):
                self.check_failure(["encode", name, "-o", "out.gif"], name, reason, target=d / "out.gif", **limits)
                self.check_failure(["encode", "good.png", name, "-o", "out.gif"], name, reason,
                                   target=d / "out.gif", **limits)
        # A PNG header and a hole of 2 GiB (kept out of the folder the checks list).
        with tempfile.TemporaryDirectory(prefix="dorvex-sparse-") as other:
            sparse = Path(other) / "sparse.png"
            with open(sparse, "wb") as f:
                f.write(png[:40])
                f.truncate(2 << 30)
            self.check_failure(["encode", sparse, "-o", "out.gif"], sparse,
                               "the file is 2147483648 bytes; a PNG file is read whole, up to 1024 MiB",
                               target=d / "out.gif", **limits)

    def test_write_failures_keep_the_old_output(self):
        """A write that fails half way (a file-size limit, a full device) leaves the
        old target and no temporary."""
        gif = self.corpus("giflib_porsche.gif")  # 65 KB as a bitmap
        self.assertEqual(run("decode", gif, "-o", self.dir / "src.bmp")[0], 0)
        self.check_failure(["decode", gif.name, "-o", "t.bmp"], "t.bmp",
                           "could not write output file: File too large", target=self.dir / "t.bmp",
                           file_size_limit=16384)
        self.check_failure(["encode", "src.bmp", "-o", "t.gif"], "t.gif", "could not write output file",
                           target=self.dir / "t.gif", file_size_limit=2048)
        if os.path.exists("/dev/full"):
            self.check_failure(["decode", gif.name, "-o", "/dev/full"], "/dev/full",
                               "could not write output file: No space left on device")
            self.check_failure(["encode", "src.bmp", "-o", "/dev/full"], "/dev/full",
                               "could not write output file")

    def test_a_failed_file_in_a_batch_leaves_the_others(self):
        shutil.copyfile(SAMPLE, self.dir / "a.gif")
        shutil.copyfile(SAMPLE, self.dir / "b.gif")
        (self.dir / "c.gif").write_text("no")
        (self.dir / "c.bmp").write_bytes(self.OLD)
        code, _, err = run("decode", "a.gif", "c.gif", "b.gif", cwd=self.dir)
        self.assertEqual(code, 1)
        self.assertIn("dorvex: c.gif: not a GIF file", err)
        self.assertIn("dorvex: decode: 2 converted, 1 failed", err)
        self.assertEqual((self.dir / "c.bmp").read_bytes(), self.OLD)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.bmp", "a.gif", "b.bmp", "b.gif", "c.bmp", "c.gif"])

    def test_interrupted_batch_leaves_no_temporary(self):
        inputs = self.big_inputs(150)
        out = self.dir / "out"
        proc = subprocess.Popen([DORVEX, "decode", "-q", "-j", "2", "-d", str(out), *map(str, inputs)],
                                stdin=subprocess.DEVNULL)
        while proc.poll() is None and not (out.is_dir() and any(n.endswith(".bmp") for n in os.listdir(out))):
            time.sleep(0.001)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
        if proc.returncode == 0:
            self.skipTest("the batch ended before the signal")
        self.assertEqual(proc.returncode, -signal.SIGTERM)
        names = os.listdir(out)
        self.assertLess(len(names), len(inputs))
        self.assertEqual([n for n in names if not n.endswith(".bmp") or n.startswith(".")], [])
        for n in names:
            self.assertEqual((out / n).stat().st_size, 14 + 1064 + 1500 * 1500)

    def test_killed_while_replacing_leaves_nothing_beside(self):
        """SIGKILL, which nothing can clean up after, stops the batch while it writes
        over existing outputs: no file is left beside them."""
        inputs = self.big_inputs(40)
        out = self.dir / "out"
        out.mkdir()
        for name in inputs:
            (out / name.with_suffix(".bmp").name).write_bytes(self.OLD)
        before = sorted(os.listdir(out))
        whole = 14 + 1064 + 1500 * 1500
        folder = os.path.realpath(out) + "/"

        def being_written(pid):
            """Whether the process holds an output open that is not yet complete."""
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
            except OSError:
                return False
            for fd in fds:
                try:
                    if (os.readlink(f"/proc/{pid}/fd/{fd}").startswith(folder)
                            and os.stat(f"/proc/{pid}/fd/{fd}").st_size < whole):
                        return True
                except OSError:
                    pass
            return False

        caught = False
        proc = subprocess.Popen([DORVEX, "decode", "-q", "-j", "2", "-d", str(out), *map(str, inputs)],
                                stdin=subprocess.DEVNULL)
        try:
            while proc.poll() is None and not caught:
                if being_written(proc.pid):
                    os.kill(proc.pid, signal.SIGSTOP)  # then look again, with nothing moving
                    # A finished output is given a name of its own beside its target
                    # for the moment before it is renamed over it (a file without a
                    # name cannot replace one); a kill in that moment leaves it, so
                    # the test kills only outside it.
                    caught = being_written(proc.pid) and not any(
                        n.startswith(".dvx-") for n in os.listdir(out))
                    if not caught:
                        os.kill(proc.pid, signal.SIGCONT)
            if caught:
                os.kill(proc.pid, signal.SIGKILL)
        finally:
            proc.wait(timeout=60)
        if not caught:
            self.skipTest("the batch ended before an output was seen being written")
        self.assertEqual(proc.returncode, -signal.SIGKILL)
        self.assertEqual(sorted(os.listdir(out)), before)

    def test_a_hang_up_that_was_ignored_stays_ignored(self):
        """As under nohup: the batch goes on to the end."""
        inputs = self.big_inputs(60)
        out = self.dir / "out"
        proc = subprocess.Popen([DORVEX, "decode", "-q", "-j", "2", "-d", str(out), *map(str, inputs)],
                                stdin=subprocess.DEVNULL,
                                preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        while proc.poll() is None and not (out.is_dir() and any(n.endswith(".bmp") for n in os.listdir(out))):
            time.sleep(0.001)
        proc.send_signal(signal.SIGHUP)
        self.assertEqual(proc.wait(timeout=120), 0)
        self.assertEqual(sorted(os.listdir(out)), sorted(p.with_suffix(".bmp").name for p in inputs))

    def big_inputs(self, count):
        """`count` names of one 1500 x 1500 GIF: a few milliseconds a file, 2 MB a bitmap."""
        big = Path(self.dir / "big.gif")
        self.assertEqual(run("encode", self.write_big_bmp(), "-o", big)[0], 0)
        inputs = [self.dir / f"in{i:03}.gif" for i in range(count)]
        for name in inputs:
            os.link(big, name)
        return inputs

    def write_big_bmp(self):
        path = self.dir / "big.bmp"
        rows = bytes((x * 7 + y * 3) % 256 for y in range(1500) for x in range(1500))
        table = b"".join(struct.pack("<BBBB", i, 255 - i, i // 2, 0) for i in range(256))
        info = struct.pack("<IiiHHIIiiII", 40, 1500, 1500, 1, 8, 0, len(rows), 0, 0, 256, 0)
        path.write_bytes(struct.pack("<2sIHHI", b"BM", 1078 + len(rows), 0, 0, 1078) + info + table + rows)
        return path


# ---------------------------------------------------------------------------------


def feed_fifo(path, data):
    """Makes `path` a named pipe and writes `data` into it, once, from a thread: the
    first reader gets it; a second open would wait for ever."""
    os.mkfifo(path)

    def feed():
        with open(path, "wb") as f:
            try:
                f.write(data)
            except BrokenPipeError:
                pass

    thread = threading.Thread(target=feed, daemon=True)
    thread.start()
    return thread


# Writes endless input to standard output: a GIF whose comment never ends, or whose
# image data is clear codes for ever.
ENDLESS = r"""
import struct, sys
head = b"GIF89a" + struct.pack("<HHBBB", 4, 3, 0x80, 0, 0) + bytes(6)
if sys.argv[1] == "comment":
    start, block = head + b"\x21\xFE", b"\xFF" + b"x" * 255
elif sys.argv[1] == "frame-comment":  # a frame of 1 x 1, then the comment
    frame = struct.pack("<BHHHHB", 0x2C, 0, 0, 1, 1, 0) + b"\x02\x02\x44\x01\x00"
    start, block = head + frame + b"\x21\xFE", b"\xFF" + b"x" * 255
else:  # 3-bit codes of 4, the clear code of a minimum code size of 2
    bits = sum(4 << (3 * i) for i in range(680))
    start = head + struct.pack("<BHHHHB", 0x2C, 0, 0, 4, 3, 0) + b"\x02"
    block = b"\xFF" + bits.to_bytes(255, "little")
out = sys.stdout.buffer
try:
    out.write(start)
    while True:
        out.write(block * 64)
except (BrokenPipeError, OSError):
    pass
"""


class StreamTest(ToolTest):
    """Standard input and named pipes are read once, front to back, and never copied."""

    def shell(self, command, timeout=60):
        proc = subprocess.run(["sh", "-c", command], capture_output=True, timeout=timeout,
                              env={**os.environ, "TMPDIR": str(self.tmp)})
        return proc.returncode, proc.stderr.decode("utf-8", "replace")

    def setUp(self):
        super().setUp()
        self.tmp = self.dir / "tmp"  # where a copy of standard input would go
        self.tmp.mkdir()
        self.reference = self.dir / "reference.bmp"
        self.assertEqual(run("decode", SAMPLE, "-o", self.reference)[0], 0)

    def test_decoding_standard_input_stops_at_the_image_end(self):
        out = self.dir / "y.bmp"
        code, err = self.shell(f'cat "{SAMPLE}" /dev/zero | "{DORVEX}" decode - -o "{out}"')
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.read_bytes(), self.reference.read_bytes())
        self.assertEqual(os.listdir(self.tmp), [])

    def test_endless_inputs_stop_at_a_clear_error(self):
        script = self.dir / "endless.py"
        script.write_text(ENDLESS)
        out = self.dir / "out"
        out.mkdir()
        cases = [
            ("cat /dev/zero", "decode", "not a GIF file"),
            ("cat /dev/zero", "encode", "not a BMP file"),
            (f'"{sys.executable}" "{script}" comment', "decode",
             "no image within the first 64 MiB of the input; stopped reading"),
            (f'"{sys.executable}" "{script}" clears', "decode",
             "the image data goes on past 1048600 bytes, more than its 4 x 3 pixels can take; "
             "stopped reading"),
        ]
        for source, command, reason in cases:
            with self.subTest(source=source, command=command):
                code, err = self.shell(f'{source} | "{DORVEX}" {command} - -o "{out}/x"')
                self.assertEqual((code, err.strip()), (1, f"dorvex: standard input: {reason}"))
                self.assertEqual(os.listdir(out) + os.listdir(self.tmp), [])
        # The frames of an animation: each frame's data and the blocks after it are
        # bounded as one image's data and what comes before it; the frames before
        # are written.
        code, err = self.shell(f'"{sys.executable}" "{script}" frame-comment | '
                               f'"{DORVEX}" decode --frames - -o "{out}/x.bmp"')
        self.assertEqual((code, err), (1, "dorvex: standard input: the data of frame 0 and the "
                                          "blocks after it go on past 68157442 bytes, more than "
                                          "its 1 x 1 pixels can take; stopped reading\n"))
        self.assertEqual(os.listdir(out), ["x-000.bmp"])
        os.remove(out / "x-000.bmp")
        # Devices named on the command line, too.
        for command, reason in (("decode", "not a GIF file"), ("encode", "not a BMP file")):
            self.assertError(run(command, "/dev/zero", "-o", out / "x", timeout=60), 1, "/dev/zero",
                             reason)

    def test_animations_from_a_pipe_are_not_held_in_memory(self):
        """The frames of a pipe are decoded as they come, in one walk: three frames
        with 120 MiB of comments between them take no more than an address space of
        100 MB (not under the sanitizers)."""
        script = self.dir / "big.py"
        script.write_text(
            "import struct, sys\n"
            "out = sys.stdout.buffer\n"
            "out.write(b'GIF89a' + struct.pack('<HHBBB', 2, 1, 0x80, 0, 0) + bytes(6))\n"
            "comment = b'\\x21\\xFE' + (b'\\xFF' + b'x' * 255) * (60 << 12) + b'\\x00'\n"
            "for k in range(3):\n"
            "    if k: out.write(comment)\n"
            "    out.write(struct.pack('<BHHHHB', 0x2C, k % 2, 0, 1, 1, 0) + b'\\x02\\x02\\x44\\x01\\x00')\n"
            "out.write(b';')\n")
        limit = "" if SANITIZED else f"ulimit -v {100 << 10} && "
        out = self.dir / "out"
        out.mkdir()
        code, err = self.shell(f'"{sys.executable}" "{script}" | ({limit}"{DORVEX}" decode '
                               f'--frames - -o "{out}/x.bmp")', timeout=120)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(sorted(os.listdir(out)), ["x-000.bmp", "x-001.bmp", "x-002.bmp"])

    def test_large_files_are_read_no_further_than_needed(self):
        """300 MB of zeros is refused from its first bytes; a bitmap or a GIF followed
        by 300 MB is converted from what its headers name. None of it is held in
        memory: the tool runs within an address space of a third of the file's size
        (not under the sanitizers, whose shadow memory takes more)."""
        big = 300 << 20
        zeros = self.dir / "zeros.bmp"
        with open(zeros, "wb") as f:
            f.truncate(big)  # sparse: nothing is written
        bmp = make_bmp(5, 3, 8, grid(5, 3, lambda x, y: x + y), [(9 * i, 0, 0) for i in range(7)])
        (self.dir / "p.bmp").write_bytes(bmp)
        self.assertEqual(run("encode", self.dir / "p.bmp")[0], 0)
        padded = {}
        for name, data in (("padded.bmp", bmp), ("padded.gif", SAMPLE.read_bytes())):
            padded[name] = self.dir / name
            padded[name].write_bytes(data)
            os.truncate(padded[name], len(data) + big)
        limit = None if SANITIZED else big // 3
        cases = [  # command, input, status, message, output and what it must hold
            ("encode", zeros, 1, f"dorvex: {zeros}: not a BMP file\n", None, None),
            ("encode", padded["padded.bmp"], 0, "", self.dir / "a.gif", self.dir / "p.gif"),
            ("decode", padded["padded.gif"], 0, "", self.dir / "a.bmp", self.reference),
        ]
        for command, source, status, message, out, expected in cases:
            with self.subTest(source.name):
                code, _, err = run(command, source, "-o", out or self.dir / "x", address_space=limit)
                self.assertEqual((code, err), (status, message))
                if expected is not None:
                    self.assertEqual(out.read_bytes(), expected.read_bytes())

    def test_encode_reads_no_more_than_the_header_says(self):
        """A bitmap on a pipe that stays open is encoded once its last row is in."""
        bmp = make_bmp(5, 3, 8, grid(5, 3, lambda x, y: x + y), [(9 * i, 0, 0) for i in range(7)])
        (self.dir / "p.bmp").write_bytes(bmp)
        self.assertEqual(run("encode", self.dir / "p.bmp")[0], 0)
        out = self.dir / "piped.gif"
        proc = subprocess.Popen([DORVEX, "encode", "-", "-o", str(out)], stdin=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            proc.stdin.write(bmp)
            proc.stdin.flush()
            self.assertEqual(proc.wait(timeout=30), 0, proc.stderr.read())
        finally:
            proc.kill()
            proc.stdin.close()
            proc.stderr.close()
        self.assertEqual(out.read_bytes(), (self.dir / "p.gif").read_bytes())

    def test_a_signal_while_reading_standard_input_leaves_nothing(self):
        out = self.dir / "out"
        out.mkdir()
        proc = subprocess.Popen([DORVEX, "decode", "-", "-o", str(out / "x.bmp")],
                                stdin=subprocess.PIPE, env={**os.environ, "TMPDIR": str(self.tmp)})
        try:
            proc.stdin.write(SAMPLE.read_bytes()[:600])
            proc.stdin.flush()
            time.sleep(0.3)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=30), -signal.SIGTERM)
        finally:
            proc.kill()
            proc.stdin.close()
        self.assertEqual(os.listdir(out) + os.listdir(self.tmp), [])

    def test_named_pipes_are_converted_like_files(self):
        shutil.copyfile(SAMPLE, self.dir / "a.gif")
        shutil.copyfile(SAMPLE, self.dir / "b.gif")
        feeders = [feed_fifo(self.dir / "pipe.gif", SAMPLE.read_bytes()),
                   feed_fifo(self.dir / "junk.gif", b"no picture here\n" * 10)]
        out = self.dir / "out"
        code, _, err = run("decode", "-j", 2, "-d", out, "a.gif", "pipe.gif", "junk.gif", "b.gif",
                           cwd=self.dir, timeout=60)
        self.assertEqual(code, 1)
        self.assertIn("dorvex: junk.gif: not a GIF file\n", err)
        self.assertIn("dorvex: decode: 3 converted, 1 failed", err)
        self.assertEqual(sorted(os.listdir(out)), ["a.bmp", "b.bmp", "pipe.bmp"])
        for name in os.listdir(out):
            self.assertEqual((out / name).read_bytes(), self.reference.read_bytes(), name)
        for feeder in feeders:
            feeder.join(timeout=10)
        # One pipe that fails is not opened a second time to say why.
        feed_fifo(self.dir / "junk2.gif", b"BM, not a GIF")
        self.assertError(run("decode", "junk2.gif", "-o", "x.bmp", cwd=self.dir, timeout=60), 1,
                         "junk2.gif", "not a GIF file (it is a BMP file: use 'dorvex encode')")
        # And the shell's pipes among files.
        if shutil.which("bash"):
            code, err = self.shell(f'cd "{self.dir}" && bash -c \'"{DORVEX}" decode -q -j 2 -d sub '
                                   f'a.gif <(cat b.gif) <(cat a.gif)\'')
            self.assertEqual((code, err), (0, ""))
            outputs = os.listdir(self.dir / "sub")
            self.assertEqual(len(outputs), 3, outputs)
            for name in outputs:
                self.assertEqual((self.dir / "sub" / name).read_bytes(), self.reference.read_bytes())


class DamageTest(ToolTest):
    """A damaged image is written as the library returns it, with a warning."""

    def test_damaged_images_are_written_with_a_warning(self):
        data = SAMPLE.read_bytes()
        at = data.index(b"\x2C", 13 + 48) + 10  # the minimum code size
        reference = self.dir / "reference.bmp"
        self.assertEqual(run("decode", SAMPLE, "-o", reference)[0], 0)
        full = reference.read_bytes()
        cases = [  # name, file, warning
            ("cut", data[: at + 402], r"cut short at line (\d+) \(the rest of the bitmap is zero\)"),
            ("bad", data[: at + 402] + b"\xFF" * 4 + data[at + 406 :],
             r"a code beyond the table at line (\d+) \(the rest of the bitmap is zero\)"),
            ("nodata", data[:at], r"no image data \(the bitmap is all zero\)()"),
            ("codesize", data[:at] + b"\x0B" + data[at + 1 :],
             r"minimum code size 11 \(the bitmap is all zero\)()"),
        ]
        stride, height = 160, 100
        for name, gif, warning in cases:
            with self.subTest(name):
                path = self.dir / f"{name}.gif"
                path.write_bytes(gif)
                code, out, err = run("decode", path)
                self.assertEqual((code, out), (1, ""))
                match = re.fullmatch(rf"dorvex: {re.escape(str(path))}: warning: damaged image: "
                                     rf"{warning}\n", err)
                self.assertIsNotNone(match, err)
                lines = int(match.group(1) or 0)
                self.assertEqual(lines > 0, name in ("cut", "bad"))
                bmp = path.with_suffix(".bmp").read_bytes()
                self.assertEqual(len(bmp), len(full))
                self.assertEqual(bmp[:1078], full[:1078])
                rows = [bmp[1078 + stride * (height - 1 - y):][:stride] for y in range(height)]
                reference_rows = [full[1078 + stride * (height - 1 - y):][:stride] for y in range(height)]
                self.assertEqual(rows[:lines], reference_rows[:lines])
                self.assertEqual(set(b"".join(rows[lines + 1 :])), {0} if lines + 1 < height else set())

        # In a batch: every warning, even with -q, and a status of 1.
        shutil.copyfile(SAMPLE, self.dir / "good.gif")
        names = [f"{name}.gif" for name, _, _ in cases]
        code, _, err = run("decode", "-q", "-j", 3, "-d", "batch", "good.gif", *names, cwd=self.dir)
        self.assertEqual(code, 1)
        self.assertEqual(sorted(line.split(": warning:")[0] for line in err.splitlines()),
                         sorted(f"dorvex: {name}" for name in names))
        self.assertEqual(len(os.listdir(self.dir / "batch")), 5)
        code, _, err = run("decode", "-j", 2, "-d", "again", "good.gif", "cut.gif", cwd=self.dir)
        self.assertEqual(code, 1)
        self.assertRegex(err.splitlines()[-1],
                         r"^dorvex: decode: 2 converted \(1 damaged\), 0 failed, [\d.]+ s \(2 jobs\)$")


class OutputTest(ToolTest):
    """Outputs are replaced safely: only a file the user may write, through a link to
    the file it names, keeping its permission bits, whatever its name's length."""

    def sources(self):
        bmp = self.dir / "src.bmp"
        self.assertEqual(run("decode", SAMPLE, "-o", bmp)[0], 0)
        return [("decode", SAMPLE, bmp.read_bytes(), ".bmp"),
                ("encode", bmp, SAMPLE.read_bytes(), ".gif")]

    def test_read_only_outputs_are_refused_and_left_as_they_were(self):
        for command, source, _, suffix in self.sources():
            with self.subTest(command):
                target = self.dir / f"kept{suffix}"
                target.write_bytes(b"the previous contents")
                target.chmod(0o444)
                before = listing(self.dir)
                self.assertError(run(command, source, "-o", target), 1, target,
                                 "could not open output file: Permission denied")
                self.assertEqual(listing(self.dir), before)
                self.assertEqual(target.stat().st_mode & 0o777, 0o444)

    def test_symbolic_links_are_written_through(self):
        (self.dir / "real").mkdir()
        (self.dir / "links").mkdir()
        for command, source, expected, suffix in self.sources():
            with self.subTest(command):
                real = self.dir / "real" / f"pic{suffix}"
                real.write_bytes(b"old")
                real.chmod(0o640)
                link = self.dir / "links" / f"pic{suffix}"
                link.symlink_to(f"../real/pic{suffix}")
                code, _, err = run(command, source, "-o", link)
                self.assertEqual((code, err), (0, ""))
                self.assertTrue(link.is_symlink())
                self.assertEqual(real.read_bytes(), expected)
                self.assertEqual(real.stat().st_mode & 0o777, 0o640)
        self.assertEqual(sorted(os.listdir(self.dir / "real")), ["pic.bmp", "pic.gif"])
        self.assertEqual(sorted(os.listdir(self.dir / "links")), ["pic.bmp", "pic.gif"])

    def test_outputs_with_the_longest_names(self):
        for command, source, expected, suffix in self.sources():
            with self.subTest(command):
                target = self.dir / ("n" * 247 + suffix)  # 251 bytes
                for existed in (False, True):
                    code, _, err = run(command, source, "-o", target)
                    self.assertEqual((code, err), (0, ""), existed)
                    self.assertEqual(target.read_bytes(), expected)
        # Named after an input of the longest name, with -d.
        long_input = self.dir / ("g" * 251 + ".gif")  # 255 bytes, as the output is
        shutil.copyfile(SAMPLE, long_input)
        self.assertEqual(run("decode", long_input, "-d", self.dir / "out")[:3:2], (0, ""))
        self.assertEqual(os.listdir(self.dir / "out"), ["g" * 251 + ".bmp"])


# ---------------------------------------------------------------------------------


class ProgressTest(ToolTest):
    def on_terminal(self, *args):
        """Runs dorvex with standard error on a terminal; (status, what it showed)."""
        master, slave = pty.openpty()
        try:
            proc = subprocess.Popen([DORVEX, *map(str, args)], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=slave)
            os.close(slave)
            shown = b""
            while True:
                ready, _, _ = select.select([master], [], [], 30)
                if not ready:
                    break
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal closed with the program
                    break
                if not chunk:
                    break
                shown += chunk
            return proc.wait(timeout=60), shown.decode("utf-8", "replace")
        finally:
            os.close(master)

    def inputs(self, count):
        paths = [self.dir / f"f{i}.gif" for i in range(count)]
        for p in paths:
            shutil.copyfile(SAMPLE, p)
        return paths

    def test_bar_on_a_terminal_only(self):
        files = self.inputs(30)
        code, shown = self.on_terminal("decode", "-j", 2, "-d", self.dir / "a", *files)
        self.assertEqual(code, 0)
        self.assertRegex(shown, r"\r\[[#.]+\] +\d+/30")
        # The bar is wiped before the summary, which stands alone on its line.
        self.assertRegex(shown, r"\r\x1b\[Kdorvex: decode: 30 converted, 0 failed, [\d.]+ s \(2 jobs\)\r?\n$")

        code, _, err = run("decode", "-d", self.dir / "b", *files)
        self.assertEqual(code, 0)
        self.assertNotIn("\r", err)
        self.assertRegex(err, r"^dorvex: decode: 30 converted, 0 failed, [\d.]+ s \(\d+ jobs?\)\n$")
        code, _, err = run("decode", "-j", 1, "-d", self.dir / "c", *files)
        self.assertRegex(err, r"^dorvex: decode: 30 converted, 0 failed, [\d.]+ s \(1 job\)\n$")

    def test_bar_of_an_animations_frames(self):
        """A true-colour animation shows the frames written on a terminal, and
        nothing with -q or off a terminal."""
        (self.dir / "s.y4m").write_bytes(
            y4m_stream(16, 8, [lambda k, x, y, p: (x * 16 + k) % 256 if p == 0 else 128] * 6))
        code, shown = self.on_terminal("encode", self.dir / "s.y4m", "-o", self.dir / "a.gif")
        self.assertEqual(code, 0)
        self.assertRegex(shown, r"^\r\[[#.]+\] +\d/6")
        self.assertTrue(shown.endswith("\r\x1b[K"), shown)
        self.assertEqual(self.on_terminal("encode", "-q", self.dir / "s.y4m", "-o", self.dir / "b.gif"), (0, ""))
        code, _, err = run("encode", self.dir / "s.y4m", "-o", self.dir / "c.gif")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual((self.dir / "b.gif").read_bytes(), (self.dir / "a.gif").read_bytes())

    def test_quiet_and_single_files_show_nothing(self):
        files = self.inputs(5)
        self.assertEqual(self.on_terminal("decode", "-q", "-d", self.dir / "a", *files), (0, ""))
        self.assertEqual(self.on_terminal("decode", files[0]), (0, ""))
        code, shown = self.on_terminal("decode", "-q", self.dir / "nothing.gif", *files)
        self.assertEqual(code, 1)
        self.assertEqual(shown.strip(), f"dorvex: {self.dir / 'nothing.gif'}: could not open file: "
                                        "No such file or directory")


# ---------------------------------------------------------------------------------
# Frames of animations.


def gif_frames(data):
    """The frames of a well-formed GIF by its blocks, each a dict: rectangle, flags,
    the colour table it uses (RGB bytes), its graphic control (None without one), the
    offsets of its descriptor and data; and the loop count (None without one)."""
    pos, packed = 13, data[10]
    global_table = b""
    if packed & 0x80:
        global_table = data[13 : 13 + 3 * (2 << (packed & 7))]
        pos += len(global_table)
    frames, control, loops = [], None, None
    while pos < len(data) and data[pos] != 0x3B:
        b, pos = data[pos], pos + 1
        if b == 0x21:
            label, pos = data[pos], pos + 1
            subs = []
            while data[pos]:
                subs.append(data[pos + 1 : pos + 1 + data[pos]])
                pos += 1 + data[pos]
            pos += 1
            if label == 0xF9 and subs and len(subs[0]) >= 4:
                s = subs[0]
                control = {"disposal": (s[0] >> 2) & 7, "delay": s[1] | s[2] << 8,
                           "transparent": s[3] if s[0] & 1 else None}
            elif (label == 0xFF and len(subs) >= 2 and subs[0] in (b"NETSCAPE2.0", b"ANIMEXTS1.0")
                  and loops is None and len(subs[1]) >= 3 and subs[1][0] & 7 == 1):
                loops = subs[1][1] | subs[1][2] << 8
        elif b == 0x2C:
            descriptor = pos - 1
            left, top, width, height, flags = struct.unpack_from("<HHHHB", data, pos)
            pos += 9
            table = global_table
            if flags & 0x80:
                table = data[pos : pos + 3 * (2 << (flags & 7))]
                pos += len(table)
            start = pos
            pos += 1
            while data[pos]:
                pos += 1 + data[pos]
            pos += 1
            frames.append({"left": left, "top": top, "width": width, "height": height,
                           "local": bool(flags & 0x80), "interlaced": bool(flags & 0x40),
                           "table": table, "control": control, "descriptor": descriptor,
                           "data": (start, pos)})
            control = None
    return frames, loops


def lone_frame(data, frame):
    """Frame `frame` of the GIF `data` as a GIF of its own, its rectangle the whole
    screen and its table the global one: the first image another reader decodes to
    the frame's own indices."""
    table = frame["table"]
    bits = max(1, (len(table) // 3).bit_length() - 1)
    screen = struct.pack("<6sHHBBB", b"GIF89a", frame["width"], frame["height"], 0x80 | (bits - 1), 0, 0)
    descriptor = struct.pack("<BHHHHB", 0x2C, 0, 0, frame["width"], frame["height"],
                             0x40 if frame["interlaced"] else 0)
    start, end = frame["data"]
    return screen + table + descriptor + data[start:end] + b";"


def rgba_of_bmp(path):
    """Pillow's reading of a 32-bit bitmap, which must come with its alpha."""
    with Image.open(path) as im:
        if im.mode != "RGBA":
            raise AssertionError(f"{path}: Pillow reads it as {im.mode}, not RGBA")
        return im.size, im.tobytes()


def coalesced(path):
    """ImageMagick's `-coalesce` frames of `path` (RGBA bytes of the screen each)."""
    result = subprocess.run(["convert", str(path), "-coalesce", "-depth", "8", "rgba:-"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
    return result.stdout  # convert may exit 1 after a warning, every frame written


def only_opaque(rgba, size, mask=None):
    """`rgba` with every fully transparent pixel, and every pixel `mask` leaves out,
    zero: fully transparent pixels compare by their alpha alone."""
    im = Image.frombytes("RGBA", size, rgba)
    keep = im.getchannel("A").point(lambda a: 255 if a else 0)
    if mask is not None:
        keep = Image.composite(keep, Image.new("L", size, 0), mask)
    return Image.composite(im, Image.new("RGBA", size, (0, 0, 0, 0)), keep).tobytes()


def animation_of_frames(count, width=2):
    """A GIF of `count` one-pixel frames, alternately at x 0 and 1."""
    body = b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for k in range(count):
        body += b"\x21\xF9\x04\x04\x01\x00\x00\x00"  # keep, 1/100 s
        body += struct.pack("<BHHHHB", 0x2C, k % width, 0, 1, 1, 0) + b"\x02\x02\x44\x01\x00"
    return gif_bytes(width=width, height=1, body=body)


def one_colour_data(pixels, min_size=2):
    """The image data (code size and sub-blocks) of `pixels` pixels of index 0, each
    code a pixel longer than the one before, and a clear code whenever the table
    is full: the data that a frame of many pixels takes least of."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    out, acc, bits = bytearray(), 0, 0

    def put(code):
        nonlocal acc, bits
        acc |= code << bits
        bits += width
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8

    width = min_size + 1
    put(clear)
    left = pixels
    while left > 0:
        put(0)  # the first code after a clear adds nothing to the table
        left -= 1
        avail = end + 1
        while left > 0 and avail < 4096:
            length = avail - end + 1  # the pixels code `avail` stands for
            put(avail if length <= left else end + left - 1 if left >= 2 else 0)
            left -= min(length, left)
            avail += 1
            if avail == 1 << width and width < 12:
                width += 1
        if left > 0:
            put(clear)
            width = min_size + 1
    put(end)
    if bits:
        out.append(acc)
    return bytes([min_size]) + b"".join(
        bytes([len(out[i : i + 255])]) + out[i : i + 255] for i in range(0, len(out), 255)) + b"\x00"


@needs_pil
class FramesTest(ToolTest):
    """decode --frames, --frame K and --raw, and the frames `info` lists, checked
    with ImageMagick's -coalesce, Pillow and a reading of the blocks here."""

    @classmethod
    def setUpClass(cls):
        cls.animations = sorted(
            CORPUS / name for name, row in manifest().items()
            if row["giflib"] == "ok" and int(row["frames"]) > 1)

    def frame_files(self, folder, stem):
        return sorted(p.name for p in Path(folder).glob(f"{stem}-*.bmp"))

    def made_animations(self):
        """The animations tests/frames/make_animations.py makes with Pillow,
        ImageMagick and gifsicle: disposal and transparency tricks of each writer."""
        script = Path(__file__).resolve().parent.parent / "frames" / "make_animations.py"
        folder = self.dir / "made"
        folder.mkdir()
        if not HAVE_MAGICK or shutil.which("gifsicle") is None:
            return []
        result = subprocess.run([sys.executable, str(script), str(folder)], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return [folder / n for n in (folder / "list.txt").read_text().split()]

    @needs_magick
    def test_composited_frames_equal_imagemagick_coalesce(self):
        """Each frame written equals ImageMagick's coalesced frame, with the browsers'
        rule where the two differ: ImageMagick starts the screen with the opaque
        background colour, so it shows where the first frame does not cover the
        screen and where restore-to-previous brings back the screen from before the
        first frame; a browser, and we, leave those pixels transparent. So a pixel no
        frame so far has covered must be transparent here, whatever ImageMagick
        shows there. Where the first frame reaches past the screen, the bitmaps grow
        to it, as a browser's canvas does, while ImageMagick's frames keep the
        screen's size: theirs are then the top left of ours."""
        inputs = self.animations + self.made_animations()
        self.assertGreater(len(inputs), 50)
        out = self.dir / "out"
        code, _, err = run("decode", "--frames", "-q", "-d", out, *inputs)
        self.assertEqual((code, err), (0, ""))
        for path in inputs:
            with self.subTest(path.name):
                data = path.read_bytes()
                frames, _ = gif_frames(data)
                width, height = struct.unpack_from("<HH", data, 6)
                size = (width, height)
                first = frames[0]
                canvas = (max(width, first["left"] + first["width"]),
                          max(height, first["top"] + first["height"]))
                files = self.frame_files(out, path.stem)
                self.assertEqual(files, [f"{path.stem}-{k:03}.bmp" for k in range(len(frames))])
                theirs = coalesced(path)
                frame_bytes = 4 * width * height
                self.assertEqual(len(theirs), frame_bytes * len(frames))
                covered = Image.new("L", size, 0)
                draw = ImageDraw.Draw(covered)
                for k, (name, f) in enumerate(zip(files, frames)):
                    draw.rectangle([f["left"], f["top"], f["left"] + f["width"] - 1,
                                    f["top"] + f["height"] - 1], fill=255)
                    got_size, ours = rgba_of_bmp(out / name)
                    self.assertEqual(got_size, canvas)
                    ours = Image.frombytes("RGBA", canvas, ours).crop((0, 0) + size).tobytes()
                    # Never covered: transparent here.
                    outside = Image.frombytes("RGBA", size, ours).getchannel("A")
                    outside = Image.composite(Image.new("L", size, 0), outside, covered)
                    self.assertEqual(outside.getextrema(), (0, 0), f"frame {k} paints outside")
                    if only_opaque(ours, size, covered) != only_opaque(
                            theirs[k * frame_bytes : (k + 1) * frame_bytes], size, covered):
                        self.fail(f"frame {k} differs from ImageMagick's")

    @needs_magick
    def test_bitmaps_read_with_their_alpha(self):
        """The 32-bit bitmaps are the library's frame DIB behind a file header:
        Pillow and ImageMagick read the same pixels, transparency included."""
        gif = self.corpus("pillow_dispose_bgnd_transparency.gif")
        code, _, err = run("decode", "--frames", gif)
        self.assertEqual((code, err), (0, ""))
        for bmp in sorted(self.dir.glob("*.bmp")):
            data = bmp.read_bytes()
            size, ours = rgba_of_bmp(bmp)
            self.assertEqual(data[:2], b"BM")
            self.assertEqual(struct.unpack_from("<IHHIIiiHHI", data, 2),
                             (len(data), 0, 0, 138, 124, size[0], size[1], 1, 32, 3))
            self.assertEqual(struct.unpack_from("<IIII", data, 14 + 40), (0xFF0000, 0xFF00, 0xFF, 0xFF000000))
            magick = subprocess.run(["convert", str(bmp), "-depth", "8", "rgba:-"],
                                    stdout=subprocess.PIPE, check=True).stdout
            self.assertEqual(magick, ours, bmp.name)
            alphas = set(ours[3::4])
            self.assertTrue(alphas <= {0, 255}, alphas)
        self.assertIn(0, set(rgba_of_bmp(self.dir / "pillow_dispose_bgnd_transparency-001.bmp")[1][3::4]))

    def test_raw_frames_are_each_frames_indices(self):
        """--raw: each frame's own rectangle as an 8-bit bitmap of its indices and its
        colour table, equal to what Pillow decodes of the frame's data alone; frame 0
        is byte for byte the bitmap plain decode writes."""
        names = ["pillow_dispose_prev.gif", "peterdn_animated_loop_interlaced.gif",
                 "giflib_fire.gif", "giflib_welcome2.gif", "pillow_iss634.gif"]
        gifs = [self.corpus(n) for n in names]
        code, _, err = run("decode", "--frames", "--raw", "-q", "-d", "raw", *gifs, cwd=self.dir)
        self.assertEqual((code, err), (0, ""))
        for gif in gifs:
            with self.subTest(gif.name):
                data = gif.read_bytes()
                frames, _ = gif_frames(data)
                files = self.frame_files(self.dir / "raw", gif.stem)
                self.assertEqual(len(files), len(frames))
                for k, (name, f) in enumerate(zip(files, frames)):
                    with Image.open(self.dir / "raw" / name) as ours, \
                            Image.open(io.BytesIO(lone_frame(data, f))) as theirs:
                        self.assertEqual(ours.mode, "P")
                        self.assertEqual(ours.size, (f["width"], f["height"]))
                        self.assertEqual(ours.tobytes(), theirs.tobytes(), f"frame {k}")
                        colours = len(f["table"]) // 3
                        self.assertEqual(bytes(ours.getpalette()[: 3 * colours]), f["table"], f"frame {k}")
                self.assertEqual(run("decode", gif, "-o", self.dir / "first.bmp")[0], 0)
                self.assertEqual((self.dir / "raw" / files[0]).read_bytes(),
                                 (self.dir / "first.bmp").read_bytes())

    def test_one_frame_and_where_it_goes(self):
        gif = self.corpus("pillow_dispose_prev.gif")
        for raw in ([], ["--raw"]):
            with self.subTest(raw=raw):
                every = self.dir / ("every" + "".join(raw))
                self.assertEqual(run("decode", "--frames", *raw, "-d", every, gif)[:2], (0, ""))
                frames = self.frame_files(every, gif.stem)
                self.assertEqual(len(frames), 5)
                for k in (0, 3, 4):
                    one = self.dir / f"one{k}{''.join(raw)}"
                    code, _, err = run("decode", f"--frame={k}", *raw, "-d", one, gif)
                    self.assertEqual((code, err), (0, ""))
                    self.assertEqual(os.listdir(one), [frames[k]])
                    self.assertEqual((one / frames[k]).read_bytes(), (every / frames[k]).read_bytes())
                code, bmp, err = run("decode", "--frame", "2", *raw, "-o", "-", gif, binary=True)
                self.assertEqual((code, err, bmp), (0, "", (every / frames[2]).read_bytes()))
                # -o names the one frame's file; with --frames, the stem of every name.
                self.assertEqual(run("decode", "--frame", "1", *raw, "-o", self.dir / "f1.bmp", gif)[0], 0)
                self.assertEqual((self.dir / "f1.bmp").read_bytes(), (every / frames[1]).read_bytes())
                self.assertEqual(run("decode", "--frames", *raw, "-o", self.dir / "pat" / "x.bmp", gif)[0], 1)
                (self.dir / "pat").mkdir(exist_ok=True)
                self.assertEqual(run("decode", "--frames", *raw, "-o", self.dir / "pat" / "x.bmp", gif)[0], 0)
                self.assertEqual(listing(self.dir / "pat"),
                                 {f"x-{k:03}.bmp": listing(every)[frames[k]] for k in range(5)})
                shutil.rmtree(self.dir / "pat")
        before = listing(self.dir)
        self.assertError(run("decode", "--frame", "5", gif), 1, gif,
                         "no frame 5: the animation has 5 frames (0 to 4)")
        self.assertEqual(listing(self.dir), before)
        # Beside the input by default; the single image's name is left alone.
        self.assertEqual(run("decode", "--frames", gif)[0], 0)
        self.assertEqual(self.frame_files(self.dir, gif.stem), frames)
        self.assertFalse(gif.with_suffix(".bmp").exists())

    def test_names_widen_past_a_thousand_frames(self):
        for count, digits in ((1000, 3), (1001, 4)):
            gif = self.dir / f"a{count}.gif"
            gif.write_bytes(animation_of_frames(count))
            code, _, err = run("decode", "--frames", "--raw", "-d", self.dir / str(count), gif)
            self.assertEqual((code, err), (0, ""))
            self.assertEqual(sorted(os.listdir(self.dir / str(count))),
                             [f"a{count}-{k:0{digits}}.bmp" for k in range(count)])
        code, _, err = run("decode", "--frame", "1000", gif, "-d", self.dir / "k")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(os.listdir(self.dir / "k"), ["a1001-1000.bmp"])
        # Frame 5 alone is named with the digits of the frames after it too.
        code, _, err = run("decode", "--frame", "5", "--raw", gif, "-d", self.dir / "k5")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(os.listdir(self.dir / "k5"), ["a1001-0005.bmp"])
        self.assertEqual((self.dir / "k5" / "a1001-0005.bmp").read_bytes(),
                         (self.dir / "1001" / "a1001-0005.bmp").read_bytes())
        # A frame left out is not renamed: the file of an earlier run under its
        # number stays as it was, and every frame written keeps its bytes.
        data = bytearray(animation_of_frames(1001))
        frames, _ = gif_frames(bytes(data))
        struct.pack_into("<H", data, frames[3]["descriptor"] + 7, 0)  # frame 3: 1 x 0
        gif = self.dir / "b.gif"
        gif.write_bytes(bytes(data))
        out = self.dir / "b"
        out.mkdir()
        (out / "b-003.bmp").write_bytes(b"an earlier run's")
        code, _, err = run("decode", "--frames", "--raw", "-d", out, gif)
        self.assertEqual((code, err), (1, f"dorvex: {gif}: warning: frame 3 is empty (1 x 0 pixels): "
                                          "not written\n"))
        self.assertEqual(sorted(os.listdir(out)),
                         sorted(["b-003.bmp"] + [f"b-{k:04}.bmp" for k in range(1001) if k != 3]))
        self.assertEqual((out / "b-003.bmp").read_bytes(), b"an earlier run's")
        for k in (0, 999, 1000):
            self.assertEqual((out / f"b-{k:04}.bmp").read_bytes(),
                             (self.dir / "1001" / f"a1001-{k:04}.bmp").read_bytes(), k)

    def test_batches_in_parallel_equal_one_at_a_time(self):
        cut = self.dir / "cut.gif"
        data = (CORPUS / "giflib_fire.gif").read_bytes()
        cut.write_bytes(data[: len(data) // 2])
        inputs = self.animations + [cut]
        results = {}
        for jobs in (1, 4):
            out = self.dir / f"j{jobs}"
            code, _, err = run("decode", "--frames", "-j", jobs, "-d", out, *inputs)
            lines = err.splitlines()
            self.assertRegex(lines[-1], rf"^dorvex: decode: {len(inputs)} converted \(1 damaged\), "
                                        rf"0 failed, [\d.]+ s \({jobs} jobs?\)$")
            results[jobs] = (code, sorted(lines[:-1]), listing(out))
        self.assertEqual(results[1], results[4])
        self.assertEqual(results[1][0], 1)
        self.assertEqual(len(results[1][1]), 1)
        self.assertIn(f"dorvex: {cut}: warning: frame ", results[1][1][0])

    def test_a_cut_animation_keeps_the_frames_before_the_cut(self):
        source = CORPUS / "giflib_fire.gif"
        data = source.read_bytes()
        frames, _ = gif_frames(data)
        whole = self.dir / "whole"
        self.assertEqual(run("decode", "--frames", "-d", whole, source)[:2], (0, ""))
        k = 7
        start, end = frames[k]["data"]
        cases = [
            ("data", data[: (start + end) // 2],
             rf"warning: frame {k}: damaged image: cut short at line \d+ \(below it the screen "
             r"shows as it was\); the frames after it are not written", k + 1),
            ("descriptor", data[: frames[k]["descriptor"] + 5],
             rf"warning: the file ends after frame {k - 1}, before its trailer: any frames "
             r"after it are lost", k),
            ("trailer", data[:-1], rf"warning: the file ends after frame {len(frames) - 1}, "
             r"before its trailer", len(frames)),
            # Five bytes that start no block, before frame k's descriptor: the walk
            # ends there, as a browser's does.
            ("stray", data[: frames[k]["descriptor"]] + bytes(range(1, 6)) +
             data[frames[k]["descriptor"] :],
             rf"warning: the walk ends after frame {k - 1} at a byte that starts no block: any "
             r"frames after it are lost", k),
        ]
        for name, cut, warning, written in cases:
            with self.subTest(name):
                gif = self.dir / f"{name}.gif"
                gif.write_bytes(cut)
                out = self.dir / name
                code, _, err = run("decode", "--frames", "-d", out, gif)
                self.assertEqual(code, 1)
                self.assertRegex(err, rf"^dorvex: {re.escape(str(gif))}: {warning}")
                self.assertEqual(len(err.splitlines()), 1, err)
                files = self.frame_files(out, name)
                self.assertEqual(len(files), written)
                intact = k if name == "data" else written
                for i in range(intact):
                    self.assertEqual((out / files[i]).read_bytes(),
                                     (whole / f"giflib_fire-{i:03}.bmp").read_bytes(), i)
                # From standard input, the same files.
                piped = self.dir / f"{name}_piped"
                piped.mkdir()
                code, _, err = run("decode", "--frames", "-", "-o", piped / f"{name}.bmp", input=cut)
                self.assertEqual(code, 1)
                self.assertEqual(listing(piped), listing(out))
        self.assertError(run("decode", "--frame", k, self.dir / "stray.gif"), 1,
                         self.dir / "stray.gif",
                         f"no frame {k}: the walk ends after frame {k - 1} at a byte that starts "
                         "no block")

    def test_a_file_cut_while_it_is_decoded(self):
        """The frames written, and the exit status, are those of the one walk that
        writes them: a file cut by another program while its frames are written
        warns and exits 1. Frame 2's file is a named pipe, written directly: the tool
        waits there, and the file is cut under it after frame 2, whose bitmap (larger
        than the pipe holds) cannot be written before it is read."""
        body = b""
        for k in range(5):
            body += b"\x21\xF9\x04\x04\x01\x00\x00\x00"
            body += struct.pack("<BHHHHB", 0x2C, k, 0, 1, 1, 0) + b"\x02\x02\x44\x01\x00"
            if k == 2:  # more than the decoder reads ahead
                body += b"\x21\xFE" + (b"\xFF" + b"c" * 255) * 1024 + b"\x00"
        data = gif_bytes(width=256, height=256, body=body)
        frames, _ = gif_frames(data)
        cut_at = frames[2]["data"][1] + 100
        gif = self.dir / "a.gif"
        gif.write_bytes(data)
        whole = self.dir / "whole"
        self.assertEqual(run("decode", "--frames", "-d", whole, gif)[:3:2], (0, ""))
        out = self.dir / "out"
        out.mkdir()
        os.mkfifo(out / "a-002.bmp")
        proc = subprocess.Popen([DORVEX, "decode", "--frames", "-d", str(out), str(gif)],
                                stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            with open(out / "a-002.bmp", "rb") as pipe:
                os.truncate(gif, cut_at)
                frame2 = pipe.read()
            err = proc.stderr.read().decode()
            code = proc.wait(timeout=60)
        finally:
            proc.kill()
            proc.stderr.close()
        self.assertEqual((code, err), (1, f"dorvex: {gif}: warning: the file ends after frame 2, "
                                          "before its trailer: any frames after it are lost\n"))
        self.assertEqual(sorted(os.listdir(out)), ["a-000.bmp", "a-001.bmp", "a-002.bmp"])
        self.assertGreater(len(frame2), 1 << 16)
        self.assertEqual(frame2, (whole / "a-002.bmp").read_bytes())
        for k in range(2):
            self.assertEqual((out / f"a-00{k}.bmp").read_bytes(),
                             (whole / f"a-00{k}.bmp").read_bytes())
        # Frame 4 of the file as it is now: there is none, and nothing is written.
        before = listing(self.dir)
        for raw in ([], ["--raw"]):
            self.assertError(run("decode", "--frame", "4", *raw, gif), 1, gif,
                             "no frame 4: the file ends after frame 2, before its trailer")
        self.assertEqual(listing(self.dir), before)

    def test_frame_k_of_a_large_screen_equals_the_small_screens(self):
        """--frame K draws the frames before K onto the decoder's canvas without
        copying it out: frame K of 1 x 1 frames on a 2048 x 2048 screen is what
        --frames writes for frame K of the same frames on a 32 x 1 screen, and
        transparent beyond it. The frames take every disposal and some a transparent
        index."""
        body = b""
        for k in range(24):
            transparent = k % 5 == 0
            body += struct.pack("<BBBBHBB", 0x21, 0xF9, 4, (k % 4) << 2 | transparent, 1,
                                3 if transparent else 0, 0)
            colour = 3 - k % 4 if transparent else k % 4
            codes = 4 | colour << 3 | 5 << 6  # clear, the colour, end: 3 bits each
            body += struct.pack("<BHHHHB", 0x2C, (7 * k) % 32, 0, 1, 1, 0)
            body += b"\x02\x02" + struct.pack("<H", codes) + b"\x00"
        small, large = self.dir / "small.gif", self.dir / "large.gif"
        small.write_bytes(gif_bytes(width=32, height=1, colours=4, body=body))
        large.write_bytes(gif_bytes(width=2048, height=2048, colours=4, body=body))
        code, _, err = run("decode", "--frames", "-d", self.dir / "all", small)
        self.assertEqual((code, err), (0, ""))
        for k in (0, 9, 23):
            with self.subTest(k=k):
                code, _, err = run("decode", "--frame", k, "-o", self.dir / "k.bmp", large)
                self.assertEqual((code, err), (0, ""))
                size, ours = rgba_of_bmp(self.dir / "k.bmp")
                self.assertEqual(size, (2048, 2048))
                _, theirs = rgba_of_bmp(self.dir / "all" / f"small-{k:03}.bmp")
                self.assertEqual(ours[: 4 * 32], theirs)
                self.assertEqual(ours[4 * 32 :].count(0), len(ours) - 4 * 32)

    def test_a_walk_past_its_budget_of_pixels(self):
        """A frame of one pixel on a screen of one pixel, then 17 frames of 16384 x 16384
        pixels (one colour each, 3 MB): the canvas stays 1 x 1 (only the first frame
        grows it), and the decoder's budget of 2^32 pixels for a walk covers 16 of the
        large frames' rectangles. The frames before the one that would go past it are
        written."""
        gif = self.dir / "budget.gif"
        head = gif_bytes(width=1, height=1, trailer=False) + image_block(1, 1)
        frame = struct.pack("<BHHHHB", 0x2C, 0, 0, 16384, 16384, 0) + one_colour_data(16384 * 16384)
        gif.write_bytes(head + frame * 17 + b";")
        budget = ("decoding it would take the walk past the decoder's budget of 4294967296 "
                  "pixels (each frame decoded counts its rectangle, and each frame written "
                  "whole the canvas too)")
        # Each frame written counts the canvas too: frame 16 would go past.
        out = self.dir / "out"
        self.assertError(run("decode", "--frames", "-d", out, gif), 1, gif, f"frame 16: {budget}\n")
        self.assertEqual(sorted(os.listdir(out)), [f"budget-{k:03}.bmp" for k in range(16)])
        self.assertEqual(rgba_of_bmp(out / "budget-015.bmp")[0], (1, 1))
        # The frames before --frame K are drawn, their rectangles counted.
        self.assertEqual(run("decode", "--frame", 15, "-o", self.dir / "k.bmp", gif)[:3:2], (0, ""))
        self.assertEqual((self.dir / "k.bmp").read_bytes(), (out / "budget-015.bmp").read_bytes())
        self.assertError(run("decode", "--frame", 16, "-o", self.dir / "k.bmp", gif), 1, gif,
                         f"frame 16: {budget}\n")
        # info decodes each frame's indices, and says where the walk ends.
        code, text, err = run("info", gif)
        self.assertEqual((code, err), (0, ""))
        rec = InfoTest.records(None, text)[str(gif)]
        self.assertEqual((rec["frames"], rec["frame walk"]),
                         ("17", f"frame 16: {budget}; the walk ends there"))

    def test_info_lists_the_frames(self):
        """The frames info lists, against what Pillow reads of them (rectangle,
        delay, disposal, interlacing, loop count) and the blocks (transparency, table)."""
        made = self.dir / "made.gif"
        pictures = [Image.new("P", (9, 7), k) for k in range(4)]
        for im in pictures:
            im.putpalette([0, 0, 0, 200, 0, 0, 0, 200, 0, 0, 0, 200] * 64)
        pictures[0].save(made, save_all=True, append_images=pictures[1:], loop=3,
                         duration=[40, 70, 120, 10], disposal=[1, 2, 3, 0], transparency=2)
        files = [made] + [self.corpus(n) for n in ("pillow_dispose_prev.gif",
                                                    "peterdn_animated_loop_interlaced.gif",
                                                    "wuffs_animated-red-blue.gif")]
        code, out, err = run("info", *files)
        self.assertEqual((code, err), (0, ""))
        records = InfoTest.records(None, out)
        for path in files:
            with self.subTest(path.name):
                rec = records[str(path)]
                frames, loops = gif_frames(path.read_bytes())
                self.assertEqual(rec["frames"], str(len(frames)))
                self.assertEqual(rec["frame walk"], "ends at the trailer")
                total = 0
                with Image.open(path) as im:
                    self.assertEqual(im.n_frames, len(frames))
                    self.assertEqual(rec["loop count"],
                                     "none (plays once)" if loops is None
                                     else "0 (for ever)" if loops == 0 else str(loops))
                    self.assertEqual(im.info.get("loop"), loops)
                    for k, f in enumerate(frames):
                        im.seek(k)
                        x0, y0, x1, y1 = im.tile[0][1]
                        parts = rec[f"frame {k}"].split(", ")
                        self.assertEqual(parts[0], f"{x1 - x0} x {y1 - y0} at {x0},{y0}")
                        self.assertIsNotNone(f["control"])
                        delay = im.info["duration"] // 10
                        total += delay
                        transparent = f["control"]["transparent"]
                        # Pillow keeps the disposal of the frame before for a frame of
                        # disposal 0; the blocks say it.
                        disposal = f["control"]["disposal"]
                        if disposal:
                            self.assertEqual(disposal, im.disposal_method)
                        self.assertEqual(parts[1:4], [
                            f"delay {delay // 100}.{delay % 100:02} s",
                            f"disposal {disposal} "
                            f"({['none', 'keep', 'background', 'previous'][disposal]})",
                            f"transparent {'none' if transparent is None else transparent}"])
                        colours = len(f["table"]) // 3
                        self.assertEqual(parts[4], ("local" if f["local"] else "global") + f" {colours} colours")
                        self.assertEqual(parts[5], "interlaced" if im.tile[0][3][1] else "not interlaced")
                self.assertEqual(rec["duration"], f"{total // 100}.{total % 100:02} s (the frames' delays added up)")
        self.assertEqual(records[str(made)]["loop count"], "3")
        # Where the walk stops: damaged data, and a file cut between frames.
        data = (CORPUS / "giflib_fire.gif").read_bytes()
        frames, _ = gif_frames(data)
        start = frames[4]["data"][0]
        (self.dir / "cut.gif").write_bytes(data[: frames[4]["descriptor"]])
        # Frame 4's data: its minimum code size, then codes of all ones, beyond the table.
        (self.dir / "bad.gif").write_bytes(data[: start + 1] + bytes([38]) + b"\xFF" * 38 + b"\x00;")
        # Five bytes that start no block before frame 4: the block walk and the frame
        # walk both end there.
        at = frames[4]["descriptor"]
        (self.dir / "stray.gif").write_bytes(data[:at] + bytes(range(5, 0, -1)) + data[at:])
        code, out, err = run("info", self.dir / "cut.gif", self.dir / "bad.gif",
                             self.dir / "stray.gif")
        self.assertEqual((code, err), (0, ""))
        recs = InfoTest.records(None, out)
        stray = recs[str(self.dir / "stray.gif")]
        self.assertEqual((stray["images"], stray["frames"], stray["frame walk"], stray["damage"]),
                         ("4", "4", f"the walk ends after frame 3 at a byte that starts no block "
                                    f"(0x05 at offset {at})",
                          f"byte 0x05 at offset {at} starts no block"))
        self.assertEqual(recs[str(self.dir / "cut.gif")]["frame walk"],
                         "the file ends after frame 3, before its trailer")
        self.assertEqual(recs[str(self.dir / "cut.gif")]["frames"], "4")
        self.assertRegex(recs[str(self.dir / "bad.gif")]["frame walk"],
                         r"^frame 4 is damaged: a code beyond the table at line \d+; the walk ends there$")

    def test_frames_of_no_pixels(self):
        """A raw frame of no pixels is left out with a warning (its number is not
        reused); a screen of no pixels grows to the first frame, and only when that
        has none either is there nothing to composite onto."""
        gif = self.dir / "empty.gif"
        gif.write_bytes(gif_bytes(width=2, height=1, body=image_block(1, 1) + image_block(0, 3) +
                                  image_block(1, 1)))
        code, _, err = run("decode", "--frames", "--raw", "-d", "raw", gif, cwd=self.dir)
        self.assertEqual((code, err), (1, f"dorvex: {gif}: warning: frame 1 is empty (0 x 3 pixels): "
                                          "not written\n"))
        self.assertEqual(sorted(os.listdir(self.dir / "raw")), ["empty-000.bmp", "empty-002.bmp"])
        self.assertEqual(run("decode", "--frames", "-d", "all", gif, cwd=self.dir)[:3:2], (0, ""))
        self.assertEqual(len(os.listdir(self.dir / "all")), 3)
        gif.write_bytes(gif_bytes(width=0, height=0, body=image_block(0, 0) + image_block(1, 1)))
        self.assertError(run("decode", "--frames", gif), 1, gif,
                         "the logical screen and the first frame are empty (0 x 0 pixels)")
        self.assertEqual(run("decode", "--frames", "--raw", "-d", "raw0", gif, cwd=self.dir)[0], 1)
        self.assertEqual(os.listdir(self.dir / "raw0"), ["empty-001.bmp"])

    def test_canvas_is_the_screen_grown_to_the_first_frame(self):
        """The bitmaps of --frames are as large as a browser's canvas: the screen
        grown to the first frame's right and bottom edges, which later frames do not
        grow; info says so when it differs from the screen."""
        def block(left, top, width, height):
            return (struct.pack("<BHHHHB", 0x2C, left, top, width, height, 0) +
                    one_colour_data(width * height))
        cases = [  # screen, frames, the canvas
            ((100, 100), [(0, 0, 300, 100)], (300, 100)),
            ((2, 2), [(0, 0, 4, 2), (0, 0, 8, 8)], (4, 2)),
            ((8, 8), [(5, 6, 4, 1)], (9, 8)),
            ((0, 0), [(2, 1, 3, 2), (0, 0, 9, 9)], (5, 3)),
            ((10, 10), [(1, 1, 2, 2), (0, 0, 40, 40)], (10, 10)),
        ]
        for (width, height), frames, canvas in cases:
            with self.subTest(screen=(width, height), frames=frames):
                gif = self.dir / "grown.gif"
                gif.write_bytes(gif_bytes(width=width, height=height,
                                          body=b"".join(block(*f) for f in frames)))
                out = self.dir / "out"
                shutil.rmtree(out, ignore_errors=True)
                code, _, err = run("decode", "--frames", "-d", out, gif)
                self.assertEqual((code, err), (0, ""))
                for k in range(len(frames)):
                    self.assertEqual(rgba_of_bmp(out / f"grown-{k:03}.bmp")[0], canvas)
                code, text, err = run("info", gif)
                self.assertEqual((code, err), (0, ""))
                rec = InfoTest.records(None, text)[str(gif)]
                self.assertEqual(rec["screen"], f"{width} x {height}")
                self.assertEqual(rec.get("canvas"), None if canvas == (width, height) else
                                 f"{canvas[0]} x {canvas[1]} (the screen grown to the first "
                                 "frame, as browsers show it)")
        # The decoder's pixel limit counts the grown canvas, not the screen.
        gif = self.dir / "far.gif"
        gif.write_bytes(gif_bytes(width=1, height=1, body=block(16384, 16384, 1, 1)))
        self.assertError(run("decode", "--frames", gif), 1, gif,
                         "the canvas (the logical screen grown to the first frame) is 16385 x "
                         "16385 pixels, more than the decoder's limit of 268435456 pixels")

    def test_bad_usage(self):
        gif = self.corpus("pillow_dispose_prev.gif")
        cases = [
            (["decode", "--raw", gif], "--raw needs --frames or --frame K"),
            (["decode", "--frames", "--frame", "1", gif], "--frames and --frame cannot be used together"),
            (["decode", "--frames", gif, "-o", "-"], "--frames writes a file a frame"),
            (["decode", "--frame", "x", gif], "'x' is not a frame number"),
            (["decode", "--frame", gif], "'" + str(gif) + "' is not a frame number"),
            (["encode", "--frames", gif], "encode: unknown option '--frames'"),
            (["decode", "--frames", gif, "sub/" + gif.name, "-d", "out"],
             "would both be written to out/pillow_dispose_prev-NNN.bmp"),
        ]
        before = listing(self.dir)
        for args, message in cases:
            code, out, err = run(*args, cwd=self.dir)
            self.assertEqual(code, 2, (args, err))
            self.assertIn(message, err, args)
        self.assertEqual(listing(self.dir), before)


# ---------------------------------------------------------------------------------
# Animations made by encode.


def giflib_slurp(path):
    """giflib's DGifSlurp of `path`: each image's rectangle, or None when it fails."""
    import ctypes
    import ctypes.util

    class ImageDesc(ctypes.Structure):
        _fields_ = [("Left", ctypes.c_int), ("Top", ctypes.c_int), ("Width", ctypes.c_int),
                    ("Height", ctypes.c_int), ("Interlace", ctypes.c_bool),
                    ("ColorMap", ctypes.c_void_p)]

    class SavedImage(ctypes.Structure):
        _fields_ = [("ImageDesc", ImageDesc), ("RasterBits", ctypes.c_void_p),
                    ("ExtensionBlockCount", ctypes.c_int), ("ExtensionBlocks", ctypes.c_void_p)]

    class GifFile(ctypes.Structure):
        _fields_ = [("SWidth", ctypes.c_int), ("SHeight", ctypes.c_int),
                    ("SColorResolution", ctypes.c_int), ("SBackGroundColor", ctypes.c_int),
                    ("AspectByte", ctypes.c_ubyte), ("SColorMap", ctypes.c_void_p),
                    ("ImageCount", ctypes.c_int), ("Image", ImageDesc),
                    ("SavedImages", ctypes.POINTER(SavedImage))]

    lib = ctypes.CDLL(ctypes.util.find_library("gif") or "libgif.so.7")
    lib.DGifOpenFileName.restype = ctypes.POINTER(GifFile)
    lib.DGifOpenFileName.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
    lib.DGifSlurp.argtypes = [ctypes.POINTER(GifFile)]
    lib.DGifCloseFile.argtypes = [ctypes.POINTER(GifFile), ctypes.POINTER(ctypes.c_int)]
    error = ctypes.c_int()
    gif = lib.DGifOpenFileName(str(path).encode(), ctypes.byref(error))
    if not gif:
        return None
    try:
        if lib.DGifSlurp(gif) != 1:
            return None
        images = gif.contents.SavedImages
        return [(d.Left, d.Top, d.Width, d.Height)
                for d in (images[i].ImageDesc for i in range(gif.contents.ImageCount))]
    finally:
        lib.DGifCloseFile(gif, ctypes.byref(error))


def bgra(rgba):
    r, g, b, a = rgba
    return bytes((b, g, r, a))


def alpha_bmp(width, height, rows, header=124):
    """A 32-bit bitmap with an alpha mask, as decode --frames writes: RGBA values."""
    return make_bmp(width, height, 32, rows, header=header, compression=3,
                    masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000), pixel_bytes=bgra)


def png_bytes(width, height, depth, colour_type, rows, extra=b""):
    """A PNG written byte by byte (for what Pillow does not write: 16-bit colour, a
    header of any size): `rows` are the filtered-out lines, filter type 0 added."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    data = zlib.compress(b"".join(b"\0" + bytes(r) for r in rows))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra + chunk(b"IDAT", data)
            + chunk(b"IEND", b""))


def pil_image(data):
    return Image.open(io.BytesIO(data))


def few_colours(width, height, colours, mode="RGB"):
    """A Pillow image of `colours` (a list) in a pattern."""
    im = Image.new(mode, (width, height))
    im.putdata([colours[(x * 7 + y * 3 + x * y) % len(colours)] for y in range(height) for x in range(width)])
    return im


def mean_error(a, b, blur=False):
    """The mean difference of two Pillow images' red, green and blue samples; with
    `blur`, of the two blurred as an eye at a distance sees them, so that dithering,
    which trades each pixel's error for its neighbours', counts for what it shows."""
    a, b = a.convert("RGB"), b.convert("RGB")
    if blur:
        a, b = a.filter(ImageFilter.BoxBlur(1)), b.filter(ImageFilter.BoxBlur(1))
    x, y = a.tobytes(), b.tobytes()
    assert len(x) == len(y), (a.size, b.size)
    return sum(abs(p - q) for p, q in zip(x, y)) / len(x)


def photo(width, height, seed=1, alpha=False):
    """A picture of thousands of colours: gradients and a little noise (with alpha
    that crosses 128 in a band, when asked)."""
    rng = random.Random(seed)
    im = Image.new("RGBA" if alpha else "RGB", (width, height))
    data = []
    for y in range(height):
        for x in range(width):
            c = ((x * 255 // width + rng.randrange(5) + 40 * seed) % 256, y * 255 // height,
                 ((x + y) * 255 // (width + height) + 60 * seed) % 256)
            data.append(c + ((0 if x < width // 4 else 127 if x < width // 2 else 128 if x < 3 * width // 4 else 255),)
                        if alpha else c)
    im.putdata(data)
    return im


def gif_frame_images(path):
    """Each frame of a GIF as Pillow composites it, in RGBA."""
    out = []
    with Image.open(path) as im:
        for k in range(im.n_frames):
            im.seek(k)
            out.append(im.convert("RGBA"))
    return out


def waiting_on_the_pipe(pid, most=20.0):
    """Waits until process `pid` sleeps reading a pipe (it has read all that was
    written to it), as the kernel's wait channel shows, or `most` seconds."""
    end = time.monotonic() + most
    while time.monotonic() < end:
        try:
            if "pipe" in Path(f"/proc/{pid}/wchan").read_text():
                return
        except OSError:
            pass
        time.sleep(0.01)


def y4m_stream(width, height, frames, params="", chroma=None, frame_params=""):
    """A YUV4MPEG2 stream of `frames`, each a (Y, Cb, Cr) triple of flat planes (or
    a function of the frame number and x, y giving one), in 4:2:0 unless `chroma`
    says (a C parameter) which is put in the header."""
    space = chroma or "420jpeg"
    half_w = (width + 1) // 2
    if space.startswith("420"):
        cw, ch = half_w, (height + 1) // 2
    elif space == "422":
        cw, ch = half_w, height
    elif space == "444":
        cw, ch = width, height
    else:
        cw = ch = 0
    head = f"YUV4MPEG2 W{width} H{height} F25:1 Ip" + (f" C{space}" if chroma else "") + params + "\n"
    out = bytearray(head.encode())
    for k, frame in enumerate(frames):
        out += f"FRAME{frame_params}\n".encode()
        value = frame if callable(frame) else (lambda kk, x, y, plane, f=frame: f[plane])
        out += bytes(value(k, x, y, 0) for y in range(height) for x in range(width))
        for plane in (1, 2):
            out += bytes(value(k, x, y, plane) for y in range(ch) for x in range(cw))
    return bytes(out)


@needs_pil
class ImageFormatTest(ToolTest):
    """encode reads PNG and JPEG files (told by their signature), numbered exactly as
    24- and 32-bit bitmaps are; decode writes PNG files."""

    def encode_decode(self, name):
        """`name` encoded and decoded again: the decoded bitmap, as Pillow opens it."""
        code, _, err = run("encode", name, "-o", "t.gif", cwd=self.dir)
        self.assertEqual((code, err), (0, ""), name)
        self.assertEqual(run("decode", "t.gif", "-o", "t.bmp", cwd=self.dir)[0], 0)
        return Image.open(self.dir / "t.bmp")

    def test_png_kinds_round_trip_exactly(self):
        rgb = [(255, 0, 0), (0, 128, 255), (9, 9, 9), (200, 201, 202), (0, 0, 0)] + [
            (i, 255 - i, i // 2) for i in range(0, 250, 2)]
        grey = [0, 17, 128, 254, 255]
        cases = {
            "rgb.png": few_colours(31, 17, rgb),
            "rgba.png": few_colours(31, 17, [c + (255,) for c in rgb], "RGBA"),
            "grey.png": few_colours(19, 5, grey, "L"),
            "grey_alpha.png": few_colours(19, 5, [(v, 255) for v in grey], "LA"),
            "one_bit.png": few_colours(33, 3, [0, 1], "1"),
        }
        for name, im in cases.items():
            im.save(self.dir / name)
        # 16 bits a channel: the top byte of each sample is the colour.
        samples16 = [(0x1234, 0xFF00, 0x00FF), (0xABCD, 0x0101, 0x7F80), (0, 0, 0)]
        rows = [[b for x in range(5) for v in samples16[(x + y) % 3] for b in struct.pack(">H", v)]
                for y in range(4)]
        (self.dir / "rgb16.png").write_bytes(png_bytes(5, 4, 16, 2, rows))
        grey16 = [[b for x in range(6) for b in struct.pack(">H", 257 * ((x * y) % 4) + 200)] for y in range(3)]
        (self.dir / "grey16.png").write_bytes(png_bytes(6, 3, 16, 0, grey16))
        expected16 = {
            "rgb16.png": [tuple(v >> 8 for v in samples16[(x + y) % 3]) for y in range(4) for x in range(5)],
            "grey16.png": [((257 * ((x * y) % 4) + 200) >> 8,) * 3 for y in range(3) for x in range(6)],
        }
        for name in [*cases, *expected16]:
            with self.subTest(name):
                want = expected16.get(name) or list(cases[name].convert("RGB").getdata())
                with self.encode_decode(name) as back:
                    self.assertEqual(list(back.convert("RGB").getdata()), want)

    def test_palette_pngs_keep_their_indices(self):
        """1-, 2-, 4- and 8-bit palette PNGs: the GIF has their indices and colours; a
        tRNS chunk does not change them in a single image."""
        for colours in (2, 4, 16, 200):
            with self.subTest(colours=colours):
                im = Image.new("P", (21, 9))
                im.putpalette([v for i in range(colours) for v in ((i * 37) % 256, i, 255 - i)])
                im.putdata([(x * 5 + y) % colours for y in range(9) for x in range(21)])
                im.save(self.dir / "p.png", transparency=1)
                with Image.open(self.dir / "p.png") as png, self.encode_decode("p.png") as back:
                    self.assertEqual(back.mode, "P")
                    self.assertEqual(back.tobytes(), png.tobytes())
                    used = 3 * (max(png.tobytes()) + 1)
                    self.assertEqual(back.getpalette()[:used], png.getpalette()[:used])

    def test_jpegs(self):
        """A JPEG's decoded pixels are encoded exactly when they are few; a photo-like
        one fails, its colours counted."""
        few = Image.new("RGB", (32, 16), (250, 20, 20))
        few.paste((20, 240, 20), (0, 0, 16, 16))
        few.save(self.dir / "few.jpg", quality=100, subsampling=0)
        Image.new("L", (24, 8), 77).save(self.dir / "grey.jpg", quality=90)
        for name in ("few.jpg", "grey.jpg"):
            with self.subTest(name), Image.open(self.dir / name) as jpeg:
                pixels = list(jpeg.convert("RGB").getdata())
                self.assertLessEqual(len(set(pixels)), 256)
                with self.encode_decode(name) as back:
                    self.assertEqual(list(back.convert("RGB").getdata()), pixels)
        # One of more colours than a GIF holds is reduced to a palette.
        rng = random.Random(7)
        photo = Image.new("RGB", (40, 30))
        photo.putdata([(x * 6, y * 8, rng.randrange(256)) for y in range(30) for x in range(40)])
        photo.save(self.dir / "photo.jpg", quality=85)
        with Image.open(self.dir / "photo.jpg") as jpeg:
            self.assertGreater(len(set(jpeg.convert("RGB").getdata())), 256)
            code, _, err = run("encode", "photo.jpg", "-o", "photo.gif", cwd=self.dir)
            self.assertEqual((code, err), (0, ""))
            with Image.open(self.dir / "photo.gif") as gif:
                self.assertLess(mean_error(gif, jpeg, blur=True), 8)

    def test_formats_are_told_by_their_signature(self):
        few_colours(8, 8, [(1, 2, 3), (4, 5, 6)]).save(self.dir / "png.bmp", format="PNG")
        few_colours(8, 8, [(1, 2, 3), (4, 5, 6)]).save(self.dir / "bmp.png", format="BMP")
        Image.new("RGB", (8, 8), (0, 0, 0)).save(self.dir / "jpeg.gif", format="JPEG")
        for name in ("png.bmp", "bmp.png", "jpeg.gif"):
            with self.subTest(name), Image.open(self.dir / name) as im, self.encode_decode(name) as back:
                self.assertEqual(list(back.convert("RGB").getdata()), list(im.convert("RGB").getdata()))

    def test_decode_writes_png(self):
        """decode -o X.png (any case) or --format png writes a palette PNG with the
        BMP's pixels; --format bmp, and no format, write BMPs."""
        gif = self.corpus("giflib_porsche.gif")
        self.assertEqual(run("decode", gif, "-o", self.dir / "ref.bmp")[0], 0)
        runs = [(["-o", "a.png"], "a.png"), (["-o", "b.PnG"], "b.PnG"), (["--format", "png"], "giflib_porsche.png"),
                (["--format=png", "-d", "out"], "out/giflib_porsche.png")]
        with Image.open(self.dir / "ref.bmp") as ref:
            for args, name in runs:
                with self.subTest(name):
                    code, _, err = run("decode", gif.name, *args, cwd=self.dir)
                    self.assertEqual((code, err), (0, ""))
                    with Image.open(self.dir / name) as png:
                        self.assertEqual((png.format, png.mode), ("PNG", "P"))
                        self.assertEqual(png.tobytes(), ref.tobytes())
                        self.assertEqual(list(png.convert("RGB").getdata()), list(ref.convert("RGB").getdata()))
        self.assertEqual(run("decode", gif.name, "--format", "bmp", "-o", "c.png", cwd=self.dir)[0], 0)
        self.assertEqual((self.dir / "c.png").read_bytes(), (self.dir / "ref.bmp").read_bytes())
        self.assertEqual(run("decode", gif.name, "--format", "gif", cwd=self.dir)[0], 2)

    def test_frames_as_png(self):
        """--frames to PNG: RGBA PNGs with the BMP frames' pixels and alpha; --raw:
        palette PNGs of the raw BMPs' indices, the frame's transparent index in tRNS."""
        gif = self.corpus("pillow_dispose_bgnd_transparency.gif")
        for args in ([], ["--raw"]):
            with self.subTest(args=args):
                self.assertEqual(run("decode", "--frames", *args, gif.name, "-o", "f.bmp", cwd=self.dir)[0], 0)
                code, _, err = run("decode", "--frames", *args, gif.name, "-o", "f.png", cwd=self.dir)
                self.assertEqual((code, err), (0, ""))
                frames, _ = gif_frames(gif.read_bytes())
                bmps = sorted(self.dir.glob("f-*.bmp"))
                self.assertEqual(len(bmps), len(frames))
                for k, bmp in enumerate(bmps):
                    with Image.open(bmp) as b, Image.open(bmp.with_suffix(".png")) as p:
                        if args:
                            self.assertEqual(p.mode, "P")
                            self.assertEqual(p.tobytes(), b.tobytes())
                            control = frames[k]["control"]
                            self.assertEqual(p.info.get("transparency"), control and control["transparent"])
                            self.assertEqual(list(p.convert("RGB").getdata()), list(b.convert("RGB").getdata()))
                        else:
                            self.assertEqual(p.mode, "RGBA")
                            self.assertEqual(p.tobytes(), b.tobytes())
                for f in self.dir.glob("f-*"):
                    f.unlink()



@needs_pil
class AnimateTest(ToolTest):
    """encode IN.bmp... -o OUT.gif: the frames, as readers composite them, are the
    bitmaps given; the options reach the blocks; refusals leave the old file."""

    W, H = 23, 11

    def assertFramesBack(self, gif, expected, size):
        """`decode --frames` of `gif`, and ImageMagick's -coalesce, show each frame's
        RGBA pixels as `expected` (transparent pixels compared as transparent)."""
        self.assertEqual(run("decode", "-q", "--frames", gif, "-o", "back.bmp",
                             cwd=self.dir)[0], 0)
        for k, want in enumerate(expected):
            got_size, rgba = rgba_of_bmp(self.dir / f"back-{k:03}.bmp")
            self.assertEqual(got_size, size)
            self.assertEqual(only_opaque(rgba, size), only_opaque(want, size), k)
        if HAVE_MAGICK:
            screen = size[0] * size[1] * 4
            frames = coalesced(self.dir / gif)
            self.assertEqual(len(frames), screen * len(expected))
            for k, want in enumerate(expected):
                self.assertEqual(only_opaque(frames[k * screen:(k + 1) * screen], size),
                                 only_opaque(want, size), k)

    def frames(self):
        """Bitmaps of several depths for one animation, each with the RGBA pixels it
        must show (transparent pixels as (0, 0, 0, 0)): a small change on an 8-bit
        frame (stored bottom-up), a hole made in it by a 32-bit frame, 4 and 24-bit
        frames, 32-bit frames with alpha 0, 127, 128 and 255 (the second transparent
        where the first is opaque), and an opaque frame after them."""
        W, H = self.W, self.H
        rnd = random.Random(5)
        p8 = [(rnd.randrange(256), rnd.randrange(256), i) for i in range(256)]
        p4 = [(17 * i, 255 - 17 * i, 40) for i in range(16)]
        few = [(250, 0, 0), (0, 250, 0), (0, 0, 250), (9, 9, 9), (200, 200, 0)]
        base = grid(W, H, lambda x, y: (x * 7 + y * 3) % 200)
        moved = [[250 if 5 <= x < 8 and 2 <= y < 4 else v for x, v in enumerate(row)]
                 for y, row in enumerate(base)]

        def see(rgba):
            return rgba[:3] + (255,) if rgba[3] >= 128 else (0, 0, 0, 0)

        def alpha_frame(shift):
            return grid(W, H, lambda x, y: few[(x + y) % 3] + ((0, 127, 128, 255)[(x + 2 * y + shift) % 4],))

        paletted = lambda rows, table: [[table[v] + (255,) for v in row] for row in rows]
        four = grid(W, H, lambda x, y: (x + y) % 16)
        direct = grid(W, H, lambda x, y: few[(x // 3 + y) % 5])
        a1, a2 = alpha_frame(0), alpha_frame(2)
        holed = [[(0, 0, 0, 0) if 10 <= x < 14 and 4 <= y < 7 else c for x, c in enumerate(row)]
                 for y, row in enumerate(paletted(moved, p8))]
        return [
            (make_bmp(W, H, 8, base, p8, top_down=True), paletted(base, p8)),
            (make_bmp(W, H, 8, moved, p8), paletted(moved, p8)),
            (alpha_bmp(W, H, holed), holed),
            (make_bmp(W, H, 4, four, p4), paletted(four, p4)),
            (make_bmp(W, H, 24, direct, pixel_bytes=lambda c: bytes(reversed(c))),
             [[c + (255,) for c in row] for row in direct]),
            (alpha_bmp(W, H, a1), [[see(c) for c in row] for row in a1]),
            (alpha_bmp(W, H, a2, header=108), [[see(c) for c in row] for row in a2]),
            (make_bmp(W, H, 4, four, p4), paletted(four, p4)),
        ]

    def write_frames(self):
        names = []
        for k, (data, _) in enumerate(self.frames()):
            names.append(f"f{k}.bmp")
            (self.dir / names[-1]).write_bytes(data)
        expected = [b"".join(bytes(c) for row in rgba for c in row) for _, rgba in self.frames()]
        return names, expected

    def test_frames_come_back_as_given(self):
        names, expected = self.write_frames()
        size = (self.W, self.H)
        for options, delay, loops, plain in (([], 10, 0, False),
                                             (["--delay", "7", "--loop=3", "--no-optimize"], 7, 3, True)):
            with self.subTest(options=options):
                code, out, err = run("encode", *names, *options, "-o", "anim.gif", cwd=self.dir)
                self.assertEqual((code, out, err), (0, "", ""))
                gif = self.dir / "anim.gif"
                data = gif.read_bytes()
                blocks, loop_count = gif_frames(data)
                self.assertEqual(loop_count, loops)
                self.assertEqual([f["control"]["delay"] for f in blocks], [delay] * len(names))
                rects = [(f["left"], f["top"], f["width"], f["height"]) for f in blocks]
                if plain:
                    self.assertEqual(rects, [(0, 0, self.W, self.H)] * len(names))
                else:
                    # The change, and the hole the next frame makes, cleared after it.
                    self.assertEqual(rects[1], (5, 2, 9, 5))
                    self.assertEqual(blocks[1]["control"]["disposal"], 2)
                self.assertEqual(giflib_slurp(gif), rects)
                with Image.open(gif) as im:
                    self.assertEqual((im.n_frames, im.info["loop"]), (len(names), loops))
                    durations = []
                    for k in range(im.n_frames):
                        im.seek(k)
                        durations.append(im.info["duration"])
                    self.assertEqual(durations, [delay * 10] * len(names))
                # Our own frame walk, and ImageMagick's.
                self.assertFramesBack("anim.gif", expected, size)
                info = run("info", "anim.gif", cwd=self.dir)[1]
                self.assertIn(f"frames:             {len(names)}\n", info)
                self.assertEqual(len(re.findall(r"^  frame \d+: ", info, re.M)), len(names))
                self.assertIn("frame walk:         ends at the trailer", info)

    def test_frames_numbered_on_from_the_one_before(self):
        """Direct-colour frames take the colours of the frame before first: a frame
        with transparent pixels where the one before had a colour, one whose pixels
        partly stay and which has none, one of colours that together with those come
        to more than 256, and one as the first again all show as given."""
        W, H = 20, 12
        clear = (0, 0, 0, 0)
        first = grid(W, H, lambda x, y: (x + W * y, 7, 50, 255) if x + W * y < 200 else (1, 2, 3, 255))
        holed = [[clear if c == (1, 2, 3, 255) else c for c in row] for row in first]
        changed = [[(x, 99, 1, 255) if y == 3 else c for x, c in enumerate(row)] for y, row in enumerate(first)]
        others = grid(W, H, lambda x, y: ((x + W * y) % 220, 200, 200, 255))
        frames = [first, holed, changed, others, first]
        names = []
        for k, rows in enumerate(frames):
            names.append(f"n{k}.bmp")
            (self.dir / names[-1]).write_bytes(alpha_bmp(W, H, rows))
        code, out, err = run("encode", *names, "-o", "anim.gif", cwd=self.dir)
        self.assertEqual((code, out, err), (0, "", ""))
        expected = [b"".join(bytes(c) for row in rows for c in row) for rows in frames]
        size = (W, H)
        self.assertFramesBack("anim.gif", expected, size)

    def test_one_input_without_animation_options_is_a_single_image(self):
        """-o with one input, -d and beside the input still write one image each,
        the bytes they always wrote; several inputs without -o are still a batch."""
        (self.dir / "d").mkdir()
        self.assertEqual(run("decode", SAMPLE, "-o", self.dir / "s.bmp")[0], 0)
        shutil.copyfile(self.dir / "s.bmp", self.dir / "d" / "t.bmp")
        self.assertEqual(run("encode", "s.bmp", "-o", "one.gif", cwd=self.dir)[0], 0)
        self.assertEqual((self.dir / "one.gif").read_bytes(), SAMPLE.read_bytes())
        self.assertEqual(run("encode", "s.bmp", "d/t.bmp", "-q", cwd=self.dir)[0], 0)
        self.assertEqual((self.dir / "s.gif").read_bytes(), SAMPLE.read_bytes())
        self.assertEqual((self.dir / "d" / "t.gif").read_bytes(), SAMPLE.read_bytes())
        # With an option it is an animation of one frame; to standard output as to a file.
        self.assertEqual(run("encode", "s.bmp", "--delay", "0", "-o", "a.gif", cwd=self.dir)[0], 0)
        blocks, loops = gif_frames((self.dir / "a.gif").read_bytes())
        self.assertEqual((len(blocks), loops), (1, 0))
        names, _ = self.write_frames()
        self.assertEqual(run("encode", *names, "-o", "f.gif", cwd=self.dir)[0], 0)
        code, gif, err = run("encode", *names, "-o", "-", cwd=self.dir, binary=True)
        self.assertEqual((code, err, gif), (0, "", (self.dir / "f.gif").read_bytes()))

    def test_refused_frames_leave_the_old_file(self):
        W, H = self.W, self.H
        names, _ = self.write_frames()
        many = grid(32, 9, lambda x, y: ((x + 32 * y) % 256, min(x + 32 * y, 256) // 256, 9))
        (self.dir / "many.bmp").write_bytes(
            make_bmp(32, 9, 24, many, pixel_bytes=lambda c: bytes(reversed(c))))
        # 256 opaque colours and transparent pixels: 257 entries.
        full = grid(32, 9, lambda x, y: (x + 32 * y, 3, 4, 255) if x + 32 * y < 256 else (0, 0, 0, 0))
        (self.dir / "full.bmp").write_bytes(alpha_bmp(32, 9, full))
        (self.dir / "small.bmp").write_bytes(make_bmp(W - 1, H, 8, grid(W - 1, H, lambda x, y: 0), [(1, 2, 3)]))
        (self.dir / "empty.bmp").write_bytes(make_bmp(0, 0, 8, [], [(1, 2, 3)]))
        (self.dir / "anim.gif").write_bytes(b"old")
        cases = [
            # Of more colours than a GIF holds: the animation is made of true-colour frames,
            # which must have the first one's size too.
            ("many.bmp", "many.bmp: is 32 x 9 pixels; every frame must have the size of the first, "
                         "f0.bmp (23 x 11 pixels)"),
            ("full.bmp", "full.bmp: is 32 x 9 pixels; every frame must have the size of the first, "
                         "f0.bmp (23 x 11 pixels)"),
            ("small.bmp", f"small.bmp: is 22 x 11 pixels; every frame must have the size of the "
                          f"first, f0.bmp (23 x 11 pixels)"),
            ("missing.bmp", "missing.bmp: could not open file"),
            ("anim.gif", "anim.gif: not a BMP file"),
        ]
        before = listing(self.dir)
        for name, message in cases:
            with self.subTest(name):
                code, _, err = run("encode", names[0], name, names[1], "-o", "anim.gif", cwd=self.dir)
                self.assertEqual(code, 1, err)
                self.assertIn(f"dorvex: {message}", err)
                self.assertEqual(listing(self.dir), before)
        code, _, err = run("encode", "empty.bmp", names[0], "-o", "anim.gif", cwd=self.dir)
        self.assertEqual(code, 1)
        self.assertIn("empty.bmp: the image is empty (0 x 0 pixels); a frame needs pixels", err)
        self.assertError(run("encode", names[0], names[1], "-o", names[1], cwd=self.dir), 1,
                         names[1], "is the input file; not overwritten")
        self.assertEqual(listing(self.dir), before)

    def pillow_timing(self, gif):
        """Each frame's duration in milliseconds, and the loop count (None when the
        file has no loop extension), as Pillow reads them."""
        with Image.open(gif) as im:
            durations = []
            for k in range(im.n_frames):
                im.seek(k)
                durations.append(im.info["duration"])
            return durations, im.info.get("loop")

    def tool_timing(self, gif):
        """The delays and loop count line of the tool's info (the library's walk)."""
        info = run("info", gif)[1]
        delays = re.findall(r"^  frame \d+: .*?, delay (\d+\.\d\d) s,", info, re.M)
        return delays, re.search(r"^  loop count: +(.*)$", info, re.M).group(1)

    @needs_pil
    def test_png_jpeg_and_bmp_frames_mixed(self):
        """Frames may be PNG, JPEG or BMP files together: alpha below 128, and a palette
        PNG's transparent entry, are transparent; every frame must have the first's size."""
        W, H = self.W, self.H
        rgba = grid(W, H, lambda x, y: (255, 0, 0, 255) if x < 8 else (0, 0, 255, 255) if y < 5 else (9, 9, 9, 100))
        Image.frombytes("RGBA", (W, H), bytes(v for row in rgba for p in row for v in p)).save(self.dir / "a.png")
        pal = Image.new("P", (W, H))
        pal.putpalette([0, 0, 0, 250, 250, 0, 0, 99, 0])
        pal.putdata([(x + y) % 3 for y in range(H) for x in range(W)])
        pal.save(self.dir / "b.png", transparency=1)
        Image.new("RGB", (W, H), (0, 0, 0)).save(self.dir / "c.jpg", quality=100)
        (self.dir / "d.bmp").write_bytes(alpha_bmp(W, H, grid(W, H, lambda x, y: (x * 10, y * 20, 0, 255))))
        with Image.open(self.dir / "c.jpg") as jpeg:
            black = jpeg.convert("RGBA").tobytes()
        code, _, err = run("encode", "a.png", "b.png", "c.jpg", "d.bmp", "-o", "mixed.gif", cwd=self.dir)
        self.assertEqual((code, err), (0, ""))

        def flat(rows):
            return bytes(v for row in rows for p in row for v in p)

        expected = [
            flat(grid(W, H, lambda x, y: (0, 0, 0, 0) if x >= 8 and y >= 5 else rgba[y][x])),
            flat(grid(W, H, lambda x, y: [(0, 0, 0, 255), (0, 0, 0, 0), (0, 99, 0, 255)][(x + y) % 3])),
            black,
            flat(grid(W, H, lambda x, y: (x * 10, y * 20, 0, 255))),
        ]
        self.assertFramesBack("mixed.gif", expected, (W, H))
        Image.new("RGB", (W + 1, H)).save(self.dir / "big.jpg")
        self.assertError(run("encode", "a.png", "big.jpg", "-o", "mixed.gif", cwd=self.dir), 1, "big.jpg",
                         f"is {W + 1} x {H} pixels; every frame must have the size of the first, a.png")

    def test_timing_from_keeps_delays_and_loops(self):
        """decode --frames, then encode --timing-from the same animation: the delays
        and the loop count (none: played once) come back, where without it they
        become 0.10 s and for ever. --delay and --loop given too override them."""
        d = self.dir
        colours = [(200, 0, 0), (0, 200, 0), (0, 0, 200)]
        frames = [Image.new("RGB", (6, 4), c) for c in colours]
        frames[0].save(d / "once.gif", save_all=True, append_images=frames[1:], duration=1000)
        frames[0].save(d / "mixed.gif", save_all=True, append_images=frames[1:],
                       duration=[1000, 2500, 30], loop=5)
        self.assertEqual(self.pillow_timing(d / "once.gif"), ([1000] * 3, None))
        self.assertEqual(run("decode", "-q", "--frames", d / "once.gif", "-o", d / "f.bmp")[0], 0)
        self.assertEqual(run("decode", "-q", "--frames", d / "mixed.gif", "-o", d / "m.bmp")[0], 0)
        bitmaps = [str(d / f"f-{k:03}.bmp") for k in range(3)]
        mixed = [str(d / f"m-{k:03}.bmp") for k in range(3)]
        cases = [  # name, arguments, Pillow's durations and loop, the tool's delays and loop
            ("play once, 1.00 s", [*bitmaps, "--timing-from", d / "once.gif"],
             [1000] * 3, None, ["1.00"] * 3, "none (plays once)"),
            ("as the README had it", bitmaps, [100] * 3, 0, ["0.10"] * 3, "0 (for ever)"),
            ("mixed delays, 5 loops", [*mixed, f"--timing-from={d / 'mixed.gif'}"],
             [1000, 2500, 30], 5, ["1.00", "2.50", "0.03"], "5"),
            ("--delay overrides", [*mixed, "--delay", "7", "--timing-from", d / "mixed.gif"],
             [70] * 3, 5, ["0.07"] * 3, "5"),
            ("--loop forever overrides", [*bitmaps, "--timing-from", d / "once.gif", "--loop",
                                          "forever"], [1000] * 3, 0, ["1.00"] * 3, "0 (for ever)"),
            ("--loop once", [*mixed, "--loop", "once"], [100] * 3, None, ["0.10"] * 3,
             "none (plays once)"),
            ("--loop once overrides", [*mixed, "--timing-from", d / "mixed.gif", "--loop=once"],
             [1000, 2500, 30], None, ["1.00", "2.50", "0.03"], "none (plays once)"),
        ]
        for name, args, durations, loop, delays, loop_line in cases:
            with self.subTest(name):
                out = d / "out.gif"
                code, _, err = run("encode", *args, "-o", out)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(self.pillow_timing(out), (durations, loop))
                self.assertEqual(self.tool_timing(out), (delays, loop_line))
                self.assertEqual(b"NETSCAPE2.0" in out.read_bytes(), loop is not None)

    def test_timing_from_failures(self):
        d = self.dir
        names = []
        for k in range(3):
            names.append(f"f{k}.bmp")
            (d / names[-1]).write_bytes(make_bmp(2, 2, 8, [[k, 0], [0, k]], [(k, k, k)] * 3))
        self.assertEqual(run("encode", *names[:2], "-o", "two.gif", cwd=d)[0], 0)
        (d / "cut.gif").write_bytes(b"GIF89a\x02\x00")
        cases = [  # arguments, file, reason
            ([*names, "--timing-from", "two.gif"], "two.gif",
             "has 2 frames and there are 3 bitmaps; --timing-from needs one frame for each bitmap"),
            ([names[0], "--timing-from", "two.gif"], "two.gif",
             "has 2 frames and there is 1 bitmap; --timing-from needs one frame for each bitmap"),
            ([*names[:2], "--timing-from", "missing.gif"], "missing.gif",
             "could not open file: No such file or directory"),
            ([*names[:2], "--timing-from", names[0]], names[0], "not a GIF file"),
        ]
        for args, file, reason in cases:
            with self.subTest(args=args):
                (d / "out.gif").write_bytes(b"old")
                code, out, err = run("encode", *args, "-o", "out.gif", cwd=d)
                self.assertEqual((code, out), (1, ""), err)
                self.assertIn(f"dorvex: {file}: {reason}", err)
                self.assertEqual((d / "out.gif").read_bytes(), b"old")
        code, _, err = run("encode", names[0], "--timing-from", "cut.gif", "-o", "out.gif", cwd=d)
        self.assertEqual(code, 1)
        self.assertIn("dorvex: cut.gif: ", err)

    def test_bad_usage(self):
        (self.dir / "a.bmp").write_bytes(make_bmp(1, 1, 8, [[0]], [(1, 2, 3)]))
        cases = [
            (["a.bmp", "a.bmp", "-d", "out", "--loop", "1"], "-d writes a GIF for each input"),
            (["a.bmp", "--delay", "5"], "make one animation of the inputs: name it with -o FILE"),
            (["a.bmp", "a.bmp", "--no-optimize"], "name it with -o FILE"),
            (["-", "-", "-o", "x.gif"], "standard input (-) can be read only once"),
            (["a.bmp", "--delay", "65536", "-o", "x.gif"], "'65536' is not a delay in hundredths"),
            (["a.bmp", "--loop=-1", "-o", "x.gif"], "'-1' is not a loop count (0 to 65535)"),
            (["a.bmp", "--loop", "twice", "-o", "x.gif"], "'twice' is not a loop count (0 to 65535), once or forever"),
            (["a.bmp", "--timing-from", "-o", "x.gif"], "make one animation of the inputs: name it with -o FILE"),
            (["a.bmp", "-o", "x.gif", "--timing-from"], "option '--timing-from' needs a value"),
            (["-", "--timing-from", "-", "-o", "x.gif"], "standard input (-) can be read only once"),
            (["a.bmp", "-o", "x.gif", "--delay"], "option '--delay' needs a value"),
            (["a.bmp", "--frames", "-o", "x.gif"], "unknown option '--frames'"),
        ]
        before = listing(self.dir)
        for args, message in cases:
            code, out, err = run("encode", *args, cwd=self.dir)
            self.assertEqual((code, out), (2, ""), (args, err))
            self.assertIn(message, err, args)
        self.assertEqual(run("decode", "a.bmp", "--delay", "5")[0], 2)
        self.assertEqual(listing(self.dir), before)


@needs_pil
class TrueColourTest(ToolTest):
    """encode reduces pictures of more colours than a GIF holds, or any picture with a
    colour option, to a palette; animations of such frames, and of YUV4MPEG2 streams,
    are reduced by the library's animation writer."""

    def encode(self, *args, input=None):
        code, out, err = run("encode", *args, cwd=self.dir, input=input)
        self.assertEqual((code, err), (0, ""), args)

    def test_pictures_of_many_colours_are_reduced(self):
        d = self.dir
        source = photo(48, 32)
        source.save(d / "p.png")
        source.save(d / "p.bmp")
        source.save(d / "p.jpg", quality=95)
        for name in ("p.png", "p.bmp", "p.jpg"):
            with self.subTest(name), Image.open(d / name) as im:
                self.assertGreater(len(set(im.convert("RGB").getdata())), 256)
                self.encode(name, "-o", "out.gif")
                with Image.open(d / "out.gif") as gif:
                    self.assertEqual((gif.size, gif.mode), (im.size, "P"))
                    self.assertLess(mean_error(gif, im, blur=True), 3)
        # Alpha below 128 is transparent (the picture has more than 256 colours, so
        # its alpha is kept, as in an animation).
        clear = photo(48, 32, alpha=True)
        clear.save(d / "a.png")
        self.encode("a.png", "-o", "a.gif")
        with Image.open(d / "a.gif") as gif:
            alpha = gif.convert("RGBA").getchannel("A").tobytes()
        self.assertEqual(alpha, bytes(0 if a < 128 else 255 for a in clear.getchannel("A").tobytes()))

    def test_colour_options(self):
        """--colours, --dither and --quality reduce even a picture whose colours fit;
        each gives a picture close to the source, and dithering changes the pixels."""
        d = self.dir
        source = photo(64, 40, seed=2)
        source.save(d / "p.png")
        few = few_colours(30, 20, [(i * 9, 255 - i * 9, i * 3) for i in range(28)])
        few.save(d / "few.png")
        self.encode("few.png", "--colours", "4", "-o", "few.gif")
        with Image.open(d / "few.gif") as gif:
            self.assertLessEqual(len(gif.convert("RGB").getcolors()), 4)
            self.assertLessEqual(gif_table_size(d / "few.gif") or 256, 4)
        pixels = {}
        for args in (["--dither", "none"], ["--dither", "fs"], ["--dither=floyd-steinberg=40"],
                     ["--dither", "sierra"], ["--dither", "ordered=70"], ["--quality", "20"],
                     ["--colours=16", "--quality=100"]):
            with self.subTest(args=args):
                self.encode("p.png", *args, "-o", "out.gif")
                with Image.open(d / "out.gif") as gif:
                    # Ordered dithering's pattern is wider than the blur.
                    limit = 12 if "--colours=16" in args else 5 if "ordered=70" in args else 3
                    self.assertLess(mean_error(gif, source, blur=True), limit)
                    pixels[args[-1]] = gif.convert("RGB").tobytes()
        for dithered in ("fs", "sierra", "ordered=70"):
            self.assertNotEqual(pixels[dithered], pixels["none"], dithered)
        cases = [
            (["--colours", "1"], "'1' is not a number of colours (2 to 256)"),
            (["--colours=257"], "'257' is not a number of colours (2 to 256)"),
            (["--dither", "fuzzy"], "'fuzzy' is not a dithering (none, fs, floyd-steinberg"),
            (["--dither", "none=5"], "'none=5' is not a dithering"),
            (["--dither=fs=0"], "'fs=0' is not a dithering"),
            (["--dither", "sierra=101"], "'sierra=101' is not a dithering"),
            (["--quality", "0"], "'0' is not a quality (1 to 100)"),
            (["--fps", "101"], "'101' is not a number of frames a second (1 to 100)"),
            (["--quality"], "option '--quality' needs a value"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = run("encode", "p.png", "-o", "x.gif", *args, cwd=d)
                self.assertEqual((code, out), (2, ""), err)
                self.assertIn(message, err)
        self.assertFalse((d / "x.gif").exists())
        # A bitmap to reduce becomes 4 bytes a pixel: the limit is checked first (this
        # 1-bit one's header says 20000 x 20000; its rows are not there).
        big = bytearray(make_bmp(8, 1, 1, [[0] * 8], [(0, 0, 0), (9, 9, 9)]))
        struct.pack_into("<ii", big, 18, 20000, 20000)
        (d / "big.bmp").write_bytes(bytes(big))
        self.assertError(run("encode", "big.bmp", "--colours", "2", "-o", "x.gif", cwd=d), 1, "big.bmp",
                         "the image is 20000 x 20000 pixels, more than the limit of 268435456 pixels")
        self.assertError(run("encode", "p.png", "--fps", "10", "-o", "x.gif", cwd=d), 1, "p.png",
                         "is not a YUV4MPEG2 stream; --fps chooses among a stream's frames")

    def test_animations_of_true_colour_frames(self):
        """Frames of more colours than a GIF holds (the first, or a later one after
        frames that fit, standard input or a named pipe among them) make an animation of true-colour
        frames, close to the sources; -j does not change its bytes. Frames of another
        size fail, named with both sizes, and the old file stays."""
        d = self.dir
        frames = [photo(40, 24, seed=k) for k in range(3)]
        few = few_colours(40, 24, [(250, 0, 0), (0, 0, 250)])
        for k, im in enumerate(frames):
            im.save(d / f"f{k}.png")
        few.save(d / "few.png")
        os.mkfifo(d / "fifo")
        cases = [  # inputs, what each frame must show, what standard input or the named pipe holds
            (["f0.png", "f1.png", "f2.png"], frames, None),
            (["few.png", "f1.png"], [few, frames[1]], None),
            (["-", "f2.png"], [few, frames[2]], "few.png"),
            (["fifo", "f2.png"], [few, frames[2]], "few.png"),
        ]
        for inputs, want, source in cases:
            with self.subTest(inputs=inputs):
                data = (d / source).read_bytes() if source else None

                def encode(jobs):
                    if "fifo" not in inputs:
                        self.encode(*inputs, "-o", "anim.gif", "-j", jobs, input=data)
                        return
                    writer = threading.Thread(target=lambda: (d / "fifo").write_bytes(data))
                    writer.start()
                    try:
                        self.encode(*inputs, "-o", "anim.gif", "-j", jobs)
                    finally:
                        if writer.is_alive():  # not opened: let the writer's open end
                            os.close(os.open(d / "fifo", os.O_RDONLY | os.O_NONBLOCK))
                        writer.join()

                encode("1")
                shown = gif_frame_images(d / "anim.gif")
                self.assertEqual(len(shown), len(want))
                for k, (got, source_image) in enumerate(zip(shown, want)):
                    self.assertLess(mean_error(got, source_image, blur=True), 3, k)
                one = (d / "anim.gif").read_bytes()
                encode("4")
                self.assertEqual((d / "anim.gif").read_bytes(), one)
        (d / "fifo").unlink()
        # Turned to true colour at a later frame, the output is written again from its
        # start: the bytes of an animation that is true colour from the first frame, to
        # a file as to a pipe (opened once: it could not be opened again).
        self.encode("few.png", "f1.png", "--colours", "256", "-o", "want.gif")
        self.encode("few.png", "f1.png", "-o", "anim.gif")
        self.assertEqual((d / "anim.gif").read_bytes(), (d / "want.gif").read_bytes())
        os.mkfifo(d / "pipe")
        piped = []
        reader = threading.Thread(target=lambda: piped.append((d / "pipe").read_bytes()))
        reader.start()
        try:
            self.assertEqual(run("encode", "few.png", "f1.png", "-o", "pipe", cwd=d, timeout=60)[:3:2], (0, ""))
        finally:
            if reader.is_alive():
                os.close(os.open(d / "pipe", os.O_WRONLY | os.O_NONBLOCK))
            reader.join()
        self.assertEqual(piped, [(d / "want.gif").read_bytes()])
        (d / "pipe").unlink()
        photo(41, 24).save(d / "wide.png")
        (d / "anim.gif").write_bytes(b"old")
        before = listing(d)
        for inputs in (["f0.png", "wide.png"], ["few.png", "f1.png", "wide.png"]):
            with self.subTest(inputs=inputs):
                self.assertError(run("encode", *inputs, "-o", "anim.gif", cwd=d), 1, "wide.png",
                                 "is 41 x 24 pixels; every frame must have the size of the first, "
                                 f"{inputs[0]} (40 x 24 pixels)")
                self.assertEqual(listing(d), before)

    @needs_ffmpeg
    def test_stream_from_ffmpeg(self):
        """ffmpeg ... -f yuv4mpegpipe - | dorvex encode - -o clip.gif: every frame, shown
        as long as the stream's rate says, close to ffmpeg's own RGB; --fps keeps the
        first frame of each slot, --delay overrides the rate; -j does not change the
        bytes. (The library may show a frame longer in place of the next when that
        one would change nothing: what shows is compared at each frame's time.)"""
        d = self.dir
        clip = subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x36:rate=25",
                               "-frames", "5", "-f", "yuv4mpegpipe", "-"], stdout=subprocess.PIPE,
                              check=True).stdout
        (d / "clip.y4m").write_bytes(clip)
        rgb = subprocess.run(["ffmpeg", "-v", "error", "-i", d / "clip.y4m", "-f", "rawvideo",
                              "-pix_fmt", "rgb24", "-"], stdout=subprocess.PIPE, check=True).stdout
        sources = [Image.frombytes("RGB", (64, 36), rgb[k * 64 * 36 * 3:(k + 1) * 64 * 36 * 3]) for k in range(5)]
        cases = [  # options, frames kept, their durations in milliseconds
            ([], [0, 1, 2, 3, 4], [40] * 5),
            (["--fps", "10"], [0, 3], [120, 80]),
            (["--fps=12", "--delay", "7"], [0, 3], [70, 70]),
            (["--loop", "once", "-j", "1"], [0, 1, 2, 3, 4], [40] * 5),
        ]
        for options, kept, durations in cases:
            with self.subTest(options=options):
                self.encode("-", *options, "-o", "clip.gif", input=clip)
                shown = gif_frame_images(d / "clip.gif")
                with Image.open(d / "clip.gif") as im:
                    got = []
                    for k in range(im.n_frames):
                        im.seek(k)
                        got.append(im.info["duration"])
                    self.assertEqual(im.info.get("loop"), None if "once" in options else 0)
                self.assertEqual(sum(got), sum(durations))
                # Frames start when kept frames start, and the one on show then is
                # close to it.
                starts = [sum(got[:j]) for j in range(len(got))]
                kept_starts = [sum(durations[:i]) for i in range(len(kept))]
                self.assertLessEqual(set(starts), set(kept_starts))
                for k, at in zip(kept, kept_starts):
                    showing = max(j for j, start in enumerate(starts) if start <= at)
                    self.assertLess(mean_error(shown[showing], sources[k], blur=True), 4, k)
        one = (d / "clip.gif").read_bytes()
        self.encode("clip.y4m", "--loop", "once", "-j", "4", "-o", "clip.gif")
        self.assertEqual((d / "clip.gif").read_bytes(), one)

    def test_ctrl_c_while_a_stream_is_read(self):
        """Ctrl-C reaches the tool as well as the program writing the stream: the first
        stops the reading at a frame's end and the frames read are written, with a
        warning and status 1; a second ends the tool, leaving no output."""
        d = self.dir
        frames = y4m_stream(8, 4, [(40 * k, 128, 128) for k in range(4)])
        header_end = frames.index(b"\n") + 1
        frame_bytes = (len(frames) - header_end) // 4
        # Signals sent, then whether the writer goes on (else it ends the stream, as
        # ffmpeg does on Ctrl-C), the status and the frames written.
        for signals, goes_on, status, shown_frames in ((1, True, 1, 3), (1, False, 1, 2),
                                                       (2, True, -signal.SIGINT, 0)):
            with self.subTest(signals=signals, goes_on=goes_on):
                proc = subprocess.Popen([DORVEX, "encode", "-", "-o", d / "c.gif"], stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                proc.stdin.write(frames[:header_end + 2 * frame_bytes])
                proc.stdin.flush()
                waiting_on_the_pipe(proc.pid)  # two frames read, the third waited for
                for _ in range(signals):
                    proc.send_signal(signal.SIGINT)
                    time.sleep(0.2)
                try:
                    if goes_on:
                        proc.stdin.write(frames[header_end + 2 * frame_bytes:header_end + 3 * frame_bytes])
                        proc.stdin.flush()
                    else:
                        proc.stdin.close()
                except BrokenPipeError:
                    pass
                # Going on, the pipe stays open: the reading stops at the frame's end.
                err = proc.stderr.read().decode()
                self.assertEqual(proc.wait(timeout=60), status, err)
                proc.stderr.close()
                try:
                    proc.stdin.close()
                except BrokenPipeError:
                    pass
                if shown_frames:
                    self.assertEqual(err, "dorvex: standard input: warning: interrupted; written: the "
                                          f"{shown_frames} frames read\n")
                    shown = gif_frame_images(d / "c.gif")
                    self.assertEqual([im.getpixel((0, 0))[0] for im in shown], [0, 28, 75][:shown_frames])
                    (d / "c.gif").unlink()
                else:
                    self.assertEqual(os.listdir(d), [])

    def test_stream_colour_spaces(self):
        """Each 8-bit colour space, in either range: a flat frame shows its colour
        (BT.601: Y 81, Cb 90, Cr 240 is red in limited range)."""
        d = self.dir
        red = (81, 90, 240)
        full_red = (76, 85, 255)
        cases = [  # chroma, header fields, samples, colour shown
            (None, "", red, (255, 0, 0)),
            ("420mpeg2", "", red, (255, 0, 0)),
            ("420paldv", "", red, (255, 0, 0)),
            ("422", " XCOLORRANGE=LIMITED", red, (255, 0, 0)),
            ("444", " XCOLORRANGE=FULL", full_red, (254, 0, 0)),
            ("mono", "", (126, 0, 0), (128, 128, 128)),
            ("mono", " XCOLORRANGE=FULL", (126, 0, 0), (126, 126, 126)),
        ]
        for chroma, params, samples, colour in cases:
            with self.subTest(chroma=chroma, params=params):
                (d / "s.y4m").write_bytes(y4m_stream(5, 3, [samples], params, chroma))
                self.encode("s.y4m", "-o", "s.gif")
                shown = gif_frame_images(d / "s.gif")
                self.assertEqual(len(shown), 1)
                for pixel in shown[0].convert("RGB").getdata():
                    self.assertLessEqual(max(abs(a - b) for a, b in zip(pixel, colour)), 1, pixel)

    def test_bad_streams(self):
        """A bad header, a colour space of more than 8 bits or interlaced frames fail
        before any frame is read (frames past the pixel limit before anything of
        their size is allocated), and the old output stays. A stream cut inside a
        frame gives the frames before it, with a warning and status 1."""
        d = self.dir
        grey = (126, 128, 128)
        cases = [  # stream, reason
            (b"YUV4MPEG2 H4 F25:1\nFRAME\n", "bad YUV4MPEG2 header: no width (W)"),
            (b"YUV4MPEG2 W4 H4 F25\n", "bad YUV4MPEG2 header: 'F25' is not a frame rate"),
            (b"YUV4MPEG2 W4 H4 C420p10 XYSCSS=420P10\nFRAME\n", "colour space '420p10' is not supported: "
             "8-bit 420jpeg, 420paldv, 420mpeg2, 420, 422, 444 and mono are"),
            (b"YUV4MPEG2 W4 H4 It\nFRAME\n", "interlaced frames (It) are not supported"),
            (b"YUV4MPEG2 W40000 H4\n", "the frames are 40000 x 4 pixels; a GIF's sides are at most 32767"),
            (b"YUV4MPEG2 W20000 H20000 C444\nFRAME\n" + bytes(1 << 16),
             "the frames are 20000 x 20000 pixels, more than the limit of 268435456 pixels"),
            (b"YUV4MPEG2 W4 H4", "the stream ends inside its header"),
            (b"YUV4MPEG2 W4 H4\n", "the stream holds no frame"),
            (b"YUV4MPEG2 W4 H4\nFRAME\n" + bytes(10), "frame 0: the stream ends inside the frame (10 of 24 bytes)"),
            (b"YUV4MPEG2 W4 H4\nframe\n", "frame 0: no FRAME header where the frame should start"),
        ]
        limits = {} if SANITIZED else {"address_space": 1 << 30}
        (d / "out.gif").write_bytes(b"old")
        before = listing(d)
        for stream, reason in cases:
            with self.subTest(stream[:40]):
                self.assertError(run("encode", "-", "-o", "out.gif", cwd=d, input=stream, **limits), 1,
                                 "standard input", reason)
                self.assertEqual(listing(d), before)
        few_colours(4, 4, [(1, 2, 3)]).save(d / "a.png")
        (d / "s.y4m").write_bytes(y4m_stream(4, 4, [grey]))
        before = listing(d)
        for inputs in (["a.png", "s.y4m"], ["s.y4m", "a.png"]):
            with self.subTest(inputs=inputs):
                self.assertError(run("encode", *inputs, "-o", "out.gif", cwd=d), 1, "s.y4m",
                                 "is a YUV4MPEG2 stream: an animation of its own (give it as the only input)")
                self.assertEqual(listing(d), before)
        self.assertError(run("encode", "s.y4m", "--timing-from", "a.png", "-o", "out.gif", cwd=d), 1,
                         "s.y4m", "is a YUV4MPEG2 stream, timed by its frame rate: --timing-from needs bitmaps")
        # Cut inside frame 3, as ffmpeg stopped with Ctrl-C leaves it: frames 0 to 2.
        frames = [(40 * k, 128, 128) for k in range(4)]
        stream = y4m_stream(4, 4, frames)
        for cut, reason in ((len(stream) - 5, "frame 3: the stream ends inside the frame (19 of 24 bytes)"),
                            (len(stream) - 27, "frame 3: the stream ends inside the frame's header")):
            with self.subTest(cut=cut):
                code, _, err = run("encode", "-", "-o", "cut.gif", cwd=d, input=stream[:cut])
                self.assertEqual(code, 1, err)
                self.assertEqual(err, f"dorvex: standard input: warning: {reason}; written: the 3 frames before it\n")
                shown = gif_frame_images(d / "cut.gif")
                # Luma 0, 40 and 80 in limited range.
                self.assertEqual([im.getpixel((0, 0))[0] for im in shown], [0, 28, 75])


def main():
    global DORVEX, SANITIZED, CORPUS, SAMPLE, VERSION
    parser = argparse.ArgumentParser()
    parser.add_argument("--dorvex", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("--version", required=True)
    args, rest = parser.parse_known_args()
    DORVEX = os.path.abspath(args.dorvex)
    SANITIZED = any(name in Path(DORVEX).read_bytes() for name in (b"__asan_init", b"__tsan_init"))
    CORPUS, SAMPLE, VERSION = Path(args.corpus).resolve(), Path(args.sample).resolve(), args.version
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
