# SPDX-License-Identifier: MIT
"""The package against the corpus's giflib references and the tool's own output."""
import glob
import os
import pathlib
import struct
import subprocess
import threading

import numpy as np
import pytest

import dorvex

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORPUS = ROOT / "tests" / "data" / "corpus"
TOOL = os.environ.get("DORVEX_TOOL")
ANIMATIONS = [
    "giflib_fire.gif",
    "nsgif_waves.gif",
    "peterdn_animated_transparent_frame_restoreprev_loop.gif",
    "peterdn_animated_transparent_loop_frames_out_of_bounds.gif",
    "pillow_dispose_bgnd_transparency.gif",
]
# Frame 0 is cut short in its image data.
DAMAGED = "nsgif_afl_id000007_origid000516_src000037_ophavoc_rep1.gif"


def manifest():
    rows = {}
    with open(CORPUS / "MANIFEST.tsv") as f:
        header = None
        for line in f:
            if line.startswith("#"):
                continue
            cells = line.rstrip("\n").split("\t")
            if header is None:
                header = cells
                continue
            rows[cells[0]] = dict(zip(header, cells))
    return rows


def read_ref(path):
    data = path.read_bytes()
    width, height = struct.unpack_from("<II", data)
    palette = np.frombuffer(data, np.uint8, 768, 8).reshape(256, 3)
    indices = np.frombuffer(data, np.uint8, width * height, 776).reshape(height, width)
    return indices, palette


EXACT = sorted(name for name, row in manifest().items() if row["giflib"] == "ok")


def test_read_equals_giflib_reference():
    assert len(EXACT) > 100
    for name in EXACT:
        indices, palette = dorvex.read(CORPUS / name)
        ref_indices, ref_palette = read_ref(CORPUS / (name[:-4] + ".ref"))
        assert indices.dtype == np.uint8 and palette.dtype == np.uint8, name
        assert np.array_equal(indices, ref_indices), name
        n = len(palette)
        assert np.array_equal(palette, ref_palette[:n]), name
        assert not ref_palette[n:].any(), name
        # rgba: each index's colour, opaque; an index past the table black.
        rgba = dorvex.read(CORPUS / name, mode="rgba")
        table = np.zeros((256, 4), np.uint8)
        table[:, 3] = 255
        table[:n, :3] = palette
        assert np.array_equal(rgba, table[indices]), name


def test_every_source_form_reads_the_same():
    path = CORPUS / "giflib_porsche.gif"
    data = path.read_bytes()
    expected, palette = dorvex.read(str(path))
    with open(path, "rb") as f:
        sources = [path, data, bytearray(data), memoryview(data), f]
        for source in sources:
            indices, pal = dorvex.read(source)
            assert np.array_equal(indices, expected), type(source)
            assert np.array_equal(pal, palette), type(source)
    # The decode writes straight into the array's memory: a fresh, writable buffer.
    assert expected.base is not None and expected.flags.writeable


def bmp_rgba(path):
    from PIL import Image

    with Image.open(path) as im:
        assert im.mode == "RGBA"
        return np.array(im)


def bmp_indices(path):
    from PIL import Image

    with Image.open(path) as im:
        assert im.mode == "P"
        return np.array(im), np.array(im.getpalette(), np.uint8).reshape(-1, 3)


def loop_count_of(data):
    at = data.find(b"NETSCAPE2.0")
    return -1 if at < 0 else struct.unpack_from("<H", data, at + 13)[0]


@pytest.mark.skipif(TOOL is None, reason="DORVEX_TOOL names the dorvex tool")
@pytest.mark.parametrize("name", ANIMATIONS)
def test_frames_equal_the_tool(name, tmp_path):
    subprocess.run([TOOL, "decode", "-q", "--frames", str(CORPUS / name), "-o",
                    str(tmp_path / "c.bmp")], check=True)
    subprocess.run([TOOL, "decode", "-q", "--frames", "--raw", str(CORPUS / name), "-o",
                    str(tmp_path / "r.bmp")], check=True)
    walk = dorvex.frames(CORPUS / name)
    composited = list(walk)
    expected = sorted(glob.glob(str(tmp_path / "c-*.bmp")))
    assert len(composited) == len(expected) > 1
    for k, (frame, bmp) in enumerate(zip(composited, expected)):
        assert frame.index == k and not frame.damaged
        image = bmp_rgba(bmp)
        assert frame.image.shape == (walk.canvas_size[1], walk.canvas_size[0], 4)
        assert np.array_equal(frame.image, image), (name, k)
    assert walk.loop_count == loop_count_of((CORPUS / name).read_bytes())

    raw = list(dorvex.frames((CORPUS / name).read_bytes(), raw=True))
    expected = sorted(glob.glob(str(tmp_path / "r-*.bmp")))
    assert len(raw) == len(expected)
    for frame, still, bmp in zip(raw, composited, expected):
        indices, palette = bmp_indices(bmp)
        assert frame.image.shape == (frame.rect[3], frame.rect[2])
        assert np.array_equal(frame.image, indices), (name, frame.index)
        assert np.array_equal(frame.palette, palette[: len(frame.palette)])
        assert (frame.rect, frame.delay, frame.disposal) == (still.rect, still.delay,
                                                             still.disposal)


def test_first_frame_is_the_first_image():
    for name in ANIMATIONS:
        indices, palette = dorvex.read(CORPUS / name)
        first = next(iter(dorvex.frames(CORPUS / name, raw=True)))
        assert np.array_equal(first.image, indices) and np.array_equal(first.palette, palette)


def test_errors():
    gif = (CORPUS / "giflib_porsche.gif").read_bytes()  # 320 x 200
    cases = [
        (b"PNG not a gif", dorvex.ERR_NOT_GIF, None),
        (gif[:30], dorvex.ERR_TRUNCATED, None),
        (gif, dorvex.ERR_TOO_LARGE, 320 * 200 - 1),
        (CORPUS / "no such file.gif", dorvex.ERR_OPEN, None),
    ]
    for source, status, limit in cases:
        for call in (lambda: dorvex.read(source, max_pixels=limit),
                     lambda: list(dorvex.frames(source, max_pixels=limit))):
            with pytest.raises(dorvex.Error) as caught:
                call()
            assert caught.value.status == status, source[:20]
            assert not isinstance(caught.value, dorvex.DamagedError)
            assert str(caught.value).startswith(dorvex.status_text(status))
    # At the limit exactly the image decodes.
    assert dorvex.read(gif, max_pixels=320 * 200)[0].shape == (200, 320)
    with pytest.raises(TypeError):
        dorvex.read(12)
    with pytest.raises(ValueError):
        dorvex.read(gif, mode="rgb")


@pytest.mark.skipif(TOOL is None, reason="DORVEX_TOOL names the dorvex tool")
def test_damaged_image_is_handed_over(tmp_path):
    # The tool writes what the library decodes, with a warning and exit status 1.
    out = tmp_path / "d.bmp"
    tool = subprocess.run([TOOL, "decode", "-q", str(CORPUS / DAMAGED), "-o", str(out)])
    assert tool.returncode == 1
    expected, expected_palette = bmp_indices(out)
    with pytest.raises(dorvex.DamagedError) as caught:
        dorvex.read(CORPUS / DAMAGED)
    error = caught.value
    assert error.status == dorvex.DAMAGED and error.kind != 0
    indices, palette = error.image
    assert np.array_equal(indices, expected)
    assert np.array_equal(palette, expected_palette[: len(palette)])

    walk = dorvex.frames(CORPUS / DAMAGED, raw=True)
    frame = next(walk)
    assert frame.damaged and np.array_equal(frame.image, indices)
    with pytest.raises(dorvex.DamagedError) as caught:
        next(walk)
    assert caught.value.frame is frame and caught.value.image is frame.image
    with pytest.raises(StopIteration):
        next(walk)


def decode_all(paths):
    out = []
    for path in paths:
        try:
            indices, palette = dorvex.read(path)
            frames = [f.image for f in dorvex.frames(path)]
            out.append((indices, palette, frames))
        except dorvex.Error as e:
            out.append(("error", e.status))
    return out


def same(a, b):
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b)
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def test_threads_give_what_one_thread_gives():
    paths = sorted(p for p in CORPUS.glob("*.gif") if p.stat().st_size < 300_000)
    expected = decode_all(paths)
    results = [None] * 8
    barrier = threading.Barrier(8)

    def work(k):
        barrier.wait()
        # Each thread starts at a different file, so different decodes overlap.
        order = paths[k * 7:] + paths[: k * 7]
        got = decode_all(order)
        results[k] = got[len(paths) - k * 7:] + got[: len(paths) - k * 7]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(8):
        assert same(results[k], expected), k
