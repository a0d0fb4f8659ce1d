# SPDX-License-Identifier: MIT
"""Writing: round trips through read and frames, and the tool's bytes."""
import io
import os
import subprocess

import numpy as np
import pytest

import dorvex

TOOL = os.environ.get("DORVEX_TOOL")
RNG = np.random.default_rng(7)


def indexed(n, shape=(13, 21)):
    indices = RNG.integers(0, n, shape, dtype=np.uint8)
    indices.flat[0] = n - 1  # the highest index is used
    palette = RNG.integers(0, 256, (n, 3), dtype=np.uint8)
    return indices, palette


@pytest.mark.parametrize("n", [1, 2, 5, 16, 200, 256])
def test_indexed_round_trip(n, tmp_path):
    indices, palette = indexed(n)
    data = dorvex.write(None, indices, palette)
    path = tmp_path / "a.gif"
    dorvex.write(path, indices, palette)
    buffer = io.BytesIO()
    dorvex.write(buffer, indices, palette)
    assert path.read_bytes() == buffer.getvalue() == data
    got, table = dorvex.read(data)
    assert np.array_equal(got, indices)
    size = max(2, 1 << (n - 1).bit_length())
    assert len(table) == size
    assert np.array_equal(table[:n], palette) and not table[n:].any()


@pytest.mark.skipif(TOOL is None, reason="DORVEX_TOOL names the dorvex tool")
@pytest.mark.parametrize("n", [2, 5, 256])
def test_indexed_bytes_equal_the_tool(n, tmp_path):
    from PIL import Image

    indices, palette = indexed(n, (17, 30))
    im = Image.fromarray(indices, "P")
    im.putpalette(palette.tobytes())
    im.save(tmp_path / "in.bmp")
    subprocess.run([TOOL, "encode", "-q", str(tmp_path / "in.bmp"), "-o",
                    str(tmp_path / "out.gif")], check=True)
    assert dorvex.write(None, indices, palette) == (tmp_path / "out.gif").read_bytes()


def test_true_colour_round_trip():
    palette = RNG.integers(0, 256, (256, 3), dtype=np.uint8)
    palette[1] = palette[0] + 1  # colours that differ by one step stay apart
    indices = RNG.integers(0, 256, (40, 50), dtype=np.uint8)
    rgb = palette[indices]
    alpha = RNG.integers(0, 256, indices.shape, dtype=np.uint8)[..., None]
    for image in (rgb, np.concatenate([rgb, alpha], axis=2), rgb[::2, ::-1]):
        got, table = dorvex.read(dorvex.write(None, image))
        assert np.array_equal(table[got], image[..., :3])
        # Numbered in the order the colours first appear, top line first.
        flat = image[..., :3].reshape(-1, 3)
        _, first = np.unique(flat, axis=0, return_index=True)
        assert np.array_equal(table[: len(first)], flat[np.sort(first)])


def test_more_than_256_colours_are_reduced():
    image = np.zeros((1, 257, 3), np.uint8)
    image[0, :, 0] = np.arange(257) % 256
    image[0, 256, 1] = 1
    got, table = dorvex.read(dorvex.write(None, image))
    assert len(table) <= 256
    assert np.abs(table[got].astype(int) - image).mean() < 4
    # 256 colours and a transparent one are 257 entries in an animation frame: the
    # library reduces them and keeps the transparent pixel.
    rgba = np.zeros((1, 257, 4), np.uint8)
    rgba[0, :256, 0] = np.arange(256)
    rgba[0, :256, 3] = 255
    assert len(dorvex.read(dorvex.write(None, rgba))[1]) == 256  # alpha ignored: 256 colours
    (frame,) = list(dorvex.frames(dorvex.write_animation(None, [rgba])))
    assert frame.image[0, 256, 3] == 0 and (frame.image[0, :256, 3] == 255).all()
    assert np.abs(frame.image[0, :256, 0].astype(int) - np.arange(256)).mean() < 4


def photo(height=96, width=128, seed=1):
    """A smooth picture of some 12000 colours."""
    y, x = np.mgrid[0:height, 0:width]
    image = np.stack([x * 2, y * 2, x + y], axis=2)
    noise = np.random.default_rng(seed).integers(-6, 7, image.shape)
    return np.clip(image + noise, 0, 255).astype(np.uint8)


def blocks(image):
    """The mean colour of each 8 x 8 block: what dithering keeps."""
    h, w = image.shape[0] // 8, image.shape[1] // 8
    return image[: 8 * h, : 8 * w, :3].reshape(h, 8, w, 8, 3).mean(axis=(1, 3))


@pytest.mark.parametrize("keywords, table, pixel_error, block_error", [
    ({}, 256, 6, 1),
    ({"dither": "none"}, 256, 6, 1),
    ({"dither": "floyd-steinberg", "dither_strength": 50}, 256, 6, 1),
    ({"dither": "sierra"}, 256, 6, 1),
    ({"dither": "ordered"}, 256, 16, 2),
    ({"colours": 16}, 16, 24, 6),
    ({"colours": 2, "quality": 100}, 2, 64, 40),
])
def test_true_colour_reduction(keywords, table, pixel_error, block_error, tmp_path):
    image = photo()
    data = dorvex.write(None, image, **keywords)
    assert dorvex.write(None, image, **keywords) == data  # deterministic
    dorvex.write(tmp_path / "a.gif", image, **keywords)
    assert (tmp_path / "a.gif").read_bytes() == data
    got, palette = dorvex.read(data)
    assert len(palette) == table
    shown = palette[got].astype(float)
    assert np.abs(shown - image).mean() < pixel_error
    assert np.abs(blocks(shown) - blocks(image.astype(float))).mean() < block_error
    # Alpha is ignored for one picture, reduced or not.
    rgba = np.concatenate([image, np.zeros(image.shape[:2] + (1,), np.uint8)], axis=2)
    assert dorvex.write(None, rgba, **keywords) == data


def test_colours_limits_a_picture_that_fits():
    image = photo() // 64 * 64  # at most 64 colours
    n = len(np.unique(image.reshape(-1, 3), axis=0))
    assert 16 < n <= 64
    assert len(dorvex.read(dorvex.write(None, image))[1]) == 64  # numbered exactly
    got, table = dorvex.read(dorvex.write(None, image, colours=16))
    assert len(table) == 16 and len(np.unique(got)) <= 16
    # Keywords alone change nothing for a picture that fits.
    assert dorvex.write(None, image, dither="ordered", colours=n) == dorvex.write(None, image)


def shown_frames(data):
    return [f.image for f in dorvex.frames(data)]


@pytest.mark.parametrize("palette, global_table", [("auto", None), ("global", True),
                                                   ("per-frame", False)])
def test_true_colour_animation(palette, global_table):
    image = photo(seed=2)
    frames = [np.roll(image, 8 * k, axis=1) for k in range(3)]
    rgba = np.concatenate([frames[0], np.full(image.shape[:2] + (1,), 255, np.uint8)], axis=2)
    rgba[:10, :12, 3] = 0
    frames.append(rgba)
    data = dorvex.write_animation(None, frames, delays=[3, 4, 5, 6], palette=palette)
    assert dorvex.write_animation(None, frames, delays=[3, 4, 5, 6], palette=palette,
                                  threads=4) == data
    if global_table is not None:
        assert bool(data[10] & 0x80) == global_table  # the screen's global-table flag
    walk = dorvex.frames(data)
    shown = list(walk)
    assert [f.delay for f in shown] == [3, 4, 5, 6] and walk.loop_count == 0
    for frame, source in zip(shown, frames):
        seen = frame.image[..., 3] == 255
        assert np.abs(frame.image[..., :3][seen].astype(int) - source[..., :3][seen]).mean() < 6
    assert not shown[3].image[:10, :12, 3].any() and shown[3].image[10:, 12:, 3].all()
    assert shown[0].image[..., 3].all()


def test_still_regions_stay_still():
    image = photo(seed=3)
    moved = image.copy()
    moved[40:60, 50:90] = 255 - moved[40:60, 50:90]
    data = dorvex.write_animation(None, [image, moved, moved], delays=[5, 6, 7], colours=64)
    shown = list(dorvex.frames(data))
    still = np.ones(image.shape[:2], bool)
    still[40:60, 50:90] = False
    assert np.array_equal(shown[1].image[still], shown[0].image[still])
    # The frame that changes nothing is not written: the one before shows for both.
    assert [f.delay for f in shown] == [5, 13]
    assert shown[1].rect == (50, 40, 40, 20)


def test_reduction_keyword_errors():
    image = photo()[:8, :8]
    indices, palette = indexed(4)
    cases = [
        (ValueError, dict(colours=1)),
        (ValueError, dict(colours=257)),
        (TypeError, dict(colours=2.5)),
        (ValueError, dict(dither="random")),
        (ValueError, dict(dither_strength=0)),
        (ValueError, dict(dither_strength=101)),
        (ValueError, dict(quality=0)),
        (ValueError, dict(quality=101)),
    ]
    for error, keywords in cases:
        for call in (lambda: dorvex.write(None, image, **keywords),
                     lambda: dorvex.write_animation(None, [image], **keywords)):
            with pytest.raises(error):
                call()
    for error, call in [
        (ValueError, lambda: dorvex.write_animation(None, [image], palette="none")),
        (ValueError, lambda: dorvex.write_animation(None, [image], threads=-1)),
        (ValueError, lambda: dorvex.write(None, indices, palette, colours=16)),
        (ValueError, lambda: dorvex.write_animation(None, [indices], palette=palette,
                                                    dither="none")),
        (ValueError, lambda: dorvex.write_animation(None, [image, image[1:]], colours=8)),
    ]:
        with pytest.raises(error):
            call()


def test_bad_arguments():
    indices, palette = indexed(4)
    cases = [
        (TypeError, lambda: dorvex.write(None, indices.astype(np.int32), palette)),
        (TypeError, lambda: dorvex.write(None, indices, palette.astype(float))),
        (TypeError, lambda: dorvex.write(12, indices, palette)),
        (ValueError, lambda: dorvex.write(None, indices, palette[:3])),  # index 3 has no colour
        (ValueError, lambda: dorvex.write(None, indices, palette[:, :2])),
        (ValueError, lambda: dorvex.write(None, np.zeros((2, 2, 3), np.uint8), palette)),
        (ValueError, lambda: dorvex.write(None, indices)),
        (ValueError, lambda: dorvex.write(None, np.zeros((2, 2, 2), np.uint8))),
        (ValueError, lambda: dorvex.write(None, indices, np.zeros((257, 3), np.uint8))),
        (ValueError, lambda: dorvex.write_animation(None, [indices, indices[1:]], palette=palette)),
        (ValueError, lambda: dorvex.write_animation(None, [indices], delays=[1, 2],
                                                    palette=palette)),
        (ValueError, lambda: dorvex.write_animation(None, [indices], delays=70000,
                                                    palette=palette)),
        (ValueError, lambda: dorvex.write_animation(None, [indices], loop=-1, palette=palette)),
    ]
    for error, call in cases:
        with pytest.raises(error):
            call()
    with pytest.raises(dorvex.Error) as caught:
        dorvex.write_animation(None, [])
    assert caught.value.status == dorvex.ERR_NO_IMAGE
    with pytest.raises(dorvex.Error) as caught:
        dorvex.write("/nonexistent folder/a.gif", indices, palette)
    assert caught.value.status == dorvex.ERR_OPEN


def rgba_of(indices, palette):
    table = np.concatenate([palette, np.full((len(palette), 1), 255, np.uint8)], axis=1)
    return table[indices]


@pytest.mark.parametrize("optimize", [True, False])
def test_indexed_animation(optimize, tmp_path):
    indices, palette = indexed(6, (12, 16))
    frames = [indices, np.roll(indices, 3, axis=1), indices, indices]
    frames[3] = frames[3].copy()
    frames[3][4:6, 5:9] = 0
    path = tmp_path / "a.gif"
    dorvex.write_animation(path, frames, delays=[5, 0, 300, 7], loop=3, palette=palette,
                           optimize=optimize)
    walk = dorvex.frames(path)
    shown = list(walk)
    assert [f.image.tolist() for f in shown] == [rgba_of(f, palette).tolist() for f in frames]
    assert [f.delay for f in shown] == [5, 0, 300, 7]
    assert walk.loop_count == 3
    raw = list(dorvex.frames(path, raw=True))
    if not optimize:
        assert all(np.array_equal(f.image, g) for f, g in zip(raw, frames))
    else:  # a smaller rectangle for the frames that change less than the whole
        assert raw[3].rect[2] * raw[3].rect[3] < 12 * 16


@pytest.mark.parametrize("optimize", [True, False])
def test_true_colour_animation_with_transparency(optimize):
    frames = []
    for k in range(4):
        image = np.zeros((10, 14, 4), np.uint8)
        image[..., :3] = RNG.integers(0, 4, (10, 14, 3), dtype=np.uint8) * 60
        image[..., 3] = np.where(RNG.random((10, 14)) < 0.3, RNG.integers(0, 128), 255)
        if k == 2:
            image[..., 3] = 255  # an opaque frame among see-through ones
        frames.append(image)
    data = dorvex.write_animation(None, frames, delays=4, loop=None, optimize=optimize)
    walk = dorvex.frames(data)
    shown = list(walk)
    assert len(shown) == 4 and walk.loop_count == -1
    for frame, image in zip(shown, frames):
        seen = image[..., 3] >= 128
        assert np.array_equal(frame.image[..., 3], np.where(seen, 255, 0))
        assert np.array_equal(frame.image[seen][:, :3], image[seen][:, :3])
        assert frame.delay == 4


def test_loop_for_ever_and_single_frame():
    image = np.zeros((3, 4, 3), np.uint8)
    image[1, 2] = (9, 8, 7)
    for loop, expected in ((0, 0), (65535, 65535)):
        walk = dorvex.frames(dorvex.write_animation(None, [image], loop=loop))
        (frame,) = list(walk)
        assert walk.loop_count == expected
        assert np.array_equal(frame.image[..., :3], image) and (frame.image[..., 3] == 255).all()


@pytest.mark.parametrize("optimize", [True, False])
def test_frames_placed_on_the_screen(optimize):
    indices, palette = indexed(6, (12, 16))
    small = [indices[:4, :5], indices[2:9, 3:6], indices[:12, :16]]
    offsets = [(3, 2), (13, 5), (0, 0)]
    data = dorvex.write_animation(None, small, palette=palette, offsets=offsets,
                                  size=(16, 12), optimize=optimize)
    walk = dorvex.frames(data)
    shown = list(walk)
    assert walk.canvas_size == (16, 12)
    expected = np.zeros((12, 16, 4), np.uint8)
    for frame, picture, (left, top) in zip(shown, small, offsets):
        h, w = picture.shape
        expected[top:top + h, left:left + w] = rgba_of(picture, palette)
        assert np.array_equal(frame.image, expected), frame.index
    if not optimize:  # written as given
        rects = [f.rect for f in dorvex.frames(data, raw=True)]
        assert rects == [(3, 2, 5, 4), (13, 5, 3, 7), (0, 0, 16, 12)]
    # The screen defaults to the smallest that holds every frame.
    walk = dorvex.frames(dorvex.write_animation(None, small[:2], palette=palette,
                                                offsets=offsets[:2]))
    assert walk.canvas_size == (16, 12)


def test_placed_frame_errors():
    indices, palette = indexed(4, (4, 5))
    rgb = np.zeros((4, 5, 3), np.uint8)
    for offsets, size in [([(0, 0)], (4, 4)), ([(-1, 0)], None), ([(0, 0), (1, 1)], None),
                          ([(12, 0)], (16, 12))]:
        with pytest.raises(ValueError):
            dorvex.write_animation(None, [indices], palette=palette, offsets=offsets, size=size)
    with pytest.raises(ValueError):  # frames the library reduces fill the screen
        dorvex.write_animation(None, [rgb], offsets=[(1, 1)], colours=16)
