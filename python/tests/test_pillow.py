# SPDX-License-Identifier: MIT
"""The Pillow plugin against Pillow's own GIF reader and the library's frame walk."""
import io
import pathlib

import numpy as np
import pytest

Image = pytest.importorskip("PIL.Image")
from PIL import GifImagePlugin, ImageFile, ImageSequence  # noqa: E402

import dorvex  # noqa: E402
import dorvex.pillow  # noqa: E402

CORPUS = pathlib.Path(__file__).resolve().parents[2] / "tests" / "data" / "corpus"
INFO = ("version", "background", "duration", "loop", "transparency")

# Files where Pillow's reader differs from browsers, and the plugin follows browsers.
NO_TABLE = {  # frames without a colour table: browsers paint black, Pillow grey levels
    "nsgif_afl_id000019_origid001022_src000935_opflip1_pos28.gif",
    "nsgif_afl_id000020_origid001023_src000935_oparith8_pos26_val-22.gif",
    "nsgif_afl_id000116_origid000628_src000185_opflip1_pos26.gif",
    "nsgif_afl_id000117_origid000629_src000185_opflip1_pos26.gif",
    "nsgif_afl_id000118_origid000630_src000185_opflip1_pos26.gif",
    "nsgif_afl_id000121_origid000637_src000185_opflip1_pos28.gif",
    "nsgif_afl_id000122_origid000638_src000185_opflip1_pos28.gif",
    "nsgif_afl_id000145_origid000684_src000629_opflip2_pos19.gif",
    "nsgif_afl_id000147_origid000686_src000629_opflip4_pos34.gif",
    "nsgif_afl_id000148_origid000687_src000629_opint8_pos34_val-0.gif",
}
GROWN = {  # later frames past the canvas: Pillow grows its image, browsers clip
    "peterdn_animated_transparent_loop_frames_out_of_bounds.gif",
    "pillow_test_extents.gif",
    "wuffs_artificial_frame-out-of-bounds.gif",
}
LAST_LOOP = {  # several loop extensions: browsers take the last one read
    "pillow_duplicate_number_of_loops.gif",
    "wuffs_artificial_multiple-loop-counts.gif",
}
STRAY_BYTE = {"pillow_test_extents_transparency.gif"}  # browsers end the frames there


@pytest.fixture
def registered():
    dorvex.pillow.register()
    yield
    dorvex.pillow.unregister()


def pillow_frames(path):
    """Pillow's own reader: [(mode, array, info, palette)], n_frames, is_animated."""
    with GifImagePlugin.GifImageFile(str(path)) as im:
        frames = [(f.mode, np.array(f), dict(f.info), f.getpalette())
                  for f in ImageSequence.Iterator(im)]
        return frames, im.n_frames, im.is_animated


def plugin_frames(source):
    with Image.open(source) as im:
        assert isinstance(im, dorvex.pillow.GifImageFile) and im.format == "GIF"
        # is_animated before anything has counted the frames, n_frames after.
        animated = im.is_animated
        frames = [(f.mode, np.array(f), dict(f.info), f.getpalette())
                  for f in ImageSequence.Iterator(im)]
        return frames, im.n_frames, animated


def readable():
    """Corpus files that both Pillow's reader and the frame walk read without error."""
    names = []
    for path in sorted(CORPUS.glob("*.gif")):
        try:
            pillow_frames(path)
            list(dorvex.frames(path))
        except Exception:  # noqa: BLE001  (either reader refusing the file leaves it out)
            continue
        names.append(path.name)
    return names


def test_corpus_reads_as_pillow_reads(registered):
    names = readable()
    assert len(names) > 100
    for name in names:
        path = CORPUS / name
        theirs, their_count, their_animated = pillow_frames(path)
        ours, count, animated = plugin_frames(path)
        walk = dorvex.frames(path)
        shown = [f.image for f in walk]
        assert count == len(ours) == len(shown), name
        assert animated == (count > 1), name
        if name in LAST_LOOP:  # final once the frames are counted
            with Image.open(path) as im:
                assert im.n_frames == count
                assert im.info["loop"] == walk.loop_count != theirs[-1][2].get("loop"), name
        if name in STRAY_BYTE:
            assert their_count > count, name
            continue
        assert (count, animated) == (their_count, their_animated), name
        for k, ((their_mode, their_pixels, their_info, their_palette),
                (mode, pixels, info, palette), canvas) in enumerate(zip(theirs, ours, shown)):
            assert mode == their_mode, (name, k)
            assert palette == their_palette, (name, k)
            keys = [key for key in INFO if key != "loop" or name not in LAST_LOOP]
            assert ({key: info[key] for key in keys if key in info}
                    == {key: their_info[key] for key in keys if key in their_info}), (name, k)
            if k == 0 and mode in ("P", "L"):
                # The first frame's indices or grey levels, the canvas filled as Pillow
                # fills it (the transparent index, else 0).
                assert pixels.shape == canvas.shape[:2], name
                if name not in NO_TABLE:
                    assert np.array_equal(pixels, their_pixels), name
                continue
            # Later frames: the browsers' canvas, which is Pillow's where it is painted.
            painted = canvas[..., 3] == 255
            if mode == "RGBA":
                assert np.array_equal(pixels, canvas), (name, k)
            elif mode == "RGB":
                assert np.array_equal(pixels, canvas[..., :3]), (name, k)
            if name in GROWN:
                continue
            if mode == "L":
                assert np.array_equal(pixels, their_pixels), (name, k)
            else:
                assert np.array_equal(pixels[painted], their_pixels[painted]), (name, k)


@pytest.mark.parametrize("name, frame", [
    ("pillow_dispose_bgnd.gif", 2),       # disposal 2 without transparency, "RGB"
    ("pillow_dispose_bgnd_rgba.gif", 2),  # the same, "RGBA"
    ("wuffs_artificial_frame-out-of-bounds.gif", 0),  # a first frame smaller than the canvas
])
def test_unpainted_pixels_show_nothing(registered, name, frame):
    """Where browsers paint nothing Pillow paints a colour; the plugin gives
    transparent black ("RGBA") or black ("RGB")."""
    canvas = list(dorvex.frames(CORPUS / name))[frame].image
    unpainted = canvas[..., 3] == 0
    assert unpainted.any()
    with Image.open(CORPUS / name) as im:
        im.seek(frame)
        rgba = np.array(im.convert("RGBA"))
        if im.mode == "RGBA":
            assert not rgba[unpainted].any()
        elif im.mode == "RGB":
            assert not rgba[unpainted][:, :3].any()
        else:  # the first frame: index 0 there, as Pillow's, whose colour it shows
            assert (np.array(im)[unpainted] == 0).all()
    with GifImagePlugin.GifImageFile(str(CORPUS / name)) as theirs:
        theirs.seek(frame)
        assert (np.array(theirs.convert("RGBA"))[unpainted][:, 3] == 255).any()


def test_frames_without_a_table_are_black(registered):
    name = "nsgif_afl_id000116_origid000628_src000185_opflip1_pos26.gif"
    with Image.open(CORPUS / name) as im:
        assert im.mode == "L"
        assert not np.array(im).any()
    with GifImagePlugin.GifImageFile(str(CORPUS / name)) as theirs:
        assert theirs.mode == "L" and np.array(theirs).any()


def test_growing_frames_are_clipped(registered):
    name = "wuffs_artificial_frame-out-of-bounds.gif"
    walk = dorvex.frames(CORPUS / name)
    frames = list(walk)
    with Image.open(CORPUS / name) as im:
        for k, frame in enumerate(frames):
            im.seek(k)
            assert im.size == walk.canvas_size
            if k > 0:
                assert np.array_equal(np.array(im), frame.image[..., :3])


def test_seek_and_tell(registered):
    path = CORPUS / "giflib_fire.gif"
    with Image.open(path) as im:
        frames = [np.array(f.convert("RGBA")) for f in ImageSequence.Iterator(im)]
    with Image.open(path) as im:
        assert im.tell() == 0 and im.is_animated
        for k in [5, 2, 0, 7, 7, 3, len(frames) - 1, 1]:  # forwards, back, the same twice
            im.seek(k)
            assert im.tell() == k
            assert np.array_equal(np.array(im.convert("RGBA")), frames[k]), k
        with pytest.raises(EOFError):
            im.seek(len(frames))
        assert im.tell() == 1 and np.array_equal(np.array(im.convert("RGBA")), frames[1])
        with pytest.raises(EOFError):
            im.seek(-1)
    # Seeking before the frames are counted: past the end is found by the walk.
    with Image.open(path) as im:
        im.seek(3)
        with pytest.raises(EOFError):
            im.seek(len(frames) + 5)
        assert im.tell() == 3 and np.array_equal(np.array(im.convert("RGBA")), frames[3])
    with Image.open(CORPUS / "giflib_porsche.gif") as im:
        assert not im.is_animated and im.n_frames == 1
        with pytest.raises(EOFError):
            im.seek(1)


def cut(data, size):
    return io.BytesIO(data[:size])


def test_errors_as_pillow_raises(registered):
    data = (CORPUS / "giflib_porsche.gif").read_bytes()
    cases = [  # (input, raised at open, raised at load)
        (io.BytesIO(b"GIF89a"), Image.UnidentifiedImageError, None),
        (cut(data, 30), Image.UnidentifiedImageError, None),
        (cut(data, 800), None, OSError),
        (io.BytesIO(b"GIF89a\x01\x00\x01\x00\x00\x00\x00;"), Image.UnidentifiedImageError, None),
    ]
    for source, at_open, at_load in cases:
        for opener in (Image.open, GifImagePlugin.GifImageFile):
            source.seek(0)
            if at_open is not None:
                with pytest.raises((at_open, SyntaxError)):
                    opener(source)
                continue
            im = opener(source)
            with pytest.raises(at_load, match="truncated"):
                im.load()
    # Loading truncated images keeps what was decoded: the library's damaged image.
    with pytest.raises(dorvex.DamagedError) as caught:
        dorvex.read(data[:800])
    indices, _ = caught.value.image
    ImageFile.LOAD_TRUNCATED_IMAGES = True
    try:
        with Image.open(cut(data, 800)) as im:
            assert np.array_equal(np.array(im), indices)
    finally:
        ImageFile.LOAD_TRUNCATED_IMAGES = False


def test_register_replaces_and_restores_pillows_reader():
    path = CORPUS / "giflib_porsche.gif"
    with Image.open(path) as im:
        assert type(im) is GifImagePlugin.GifImageFile  # importing changes nothing
    dorvex.pillow.register()
    dorvex.pillow.register()  # twice is once
    try:
        with Image.open(path) as im, open(path, "rb") as f, Image.open(f) as by_file:
            assert type(im) is type(by_file) is dorvex.pillow.GifImageFile
            assert np.array_equal(np.array(im), np.array(by_file))
    finally:
        dorvex.pillow.unregister()
    with Image.open(path) as im:
        assert type(im) is GifImagePlugin.GifImageFile
