# SPDX-License-Identifier: MIT
"""GIF decoding into numpy arrays, and GIF writing from them, over the dorvex library.

    indices, palette = dorvex.read("in.gif")        # (h, w) uint8, (n, 3) uint8 RGB
    rgba = dorvex.read("in.gif", mode="rgba")       # (h, w, 4) uint8
    walk = dorvex.frames("anim.gif")
    for frame in walk:                               # composited, as browsers show it
        show(frame.image, frame.delay)               # (canvas h, canvas w, 4) RGBA
    walk.loop_count                                  # final once the walk has ended
    dorvex.write("out.gif", indices, palette)        # or a true-colour (h, w, 3) array,
    dorvex.write("out.gif", rgb, colours=64)         # reduced when it has more colours
    dorvex.write_animation("anim.gif", [rgba0, rgba1], delays=10)

dorvex.pillow.register() makes Pillow's Image.open read GIFs through dorvex.

A source is a path (str or os.PathLike), bytes-like data (bytes, bytearray,
memoryview: read in place), or a binary file object (read whole). Failures raise
dorvex.Error; a damaged image raises dorvex.DamagedError, which carries what was
decoded.

The decoding is the library's own: the extension is written on the CPython C API
over the public header dorvex.h, so it needs nothing beyond a C compiler and the
Python headers (Debian's python3-dev) to build, and numpy to run. Each call uses a
decoder of its own and releases the GIL while it reads and decodes, so threads
decoding different inputs run at once.
"""
import operator
import os

import numpy as np

from . import _dorvex
from ._dorvex import (  # noqa: F401  (the status codes, as the library numbers them)
    DAMAGED,
    END,
    ERR_ARGUMENT,
    ERR_BUDGET,
    ERR_NO_IMAGE,
    ERR_NO_MEMORY,
    ERR_NOT_GIF,
    ERR_OPEN,
    ERR_READ,
    ERR_STATE,
    ERR_TOO_LARGE,
    ERR_TRUNCATED,
    ERR_WRITE,
    OK,
    status_text,
)

__all__ = ["read", "frames", "write", "write_animation", "Frame", "Frames", "Error", "DamagedError", "status_text"]
__version__ = "1.1.0"


class Error(Exception):
    """A decode failed. `.status` is the library's status code (a dorvex.ERR_
    constant), `.text` its sentence."""

    def __init__(self, status, text=None):
        if text is None:
            text = status_text(status)
        super().__init__(status, text)
        self.status = status
        self.text = text

    def __str__(self):
        return self.text


class DamagedError(Error):
    """The image data was cut short or damaged (status dorvex.DAMAGED); the lines
    after the damage are zero. `.image` is what was decoded: what read() would have
    returned, or for frames() the damaged Frame's image (`.frame` the Frame).
    `.kind` and `.line` say what was wrong and after how many lines (in the order
    the data holds them)."""

    def __init__(self, image, kind, line, frame=None):
        super().__init__(DAMAGED)
        self.image = image
        self.kind = kind
        self.line = line
        self.frame = frame


def _source(source):
    """(path as bytes, None) or (None, bytes-like) for the extension."""
    if isinstance(source, (str, os.PathLike)):
        return os.fsencode(source), None
    if isinstance(source, (bytes, bytearray, memoryview)):
        return None, source
    if hasattr(source, "read"):
        data = source.read()
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("the file object must be opened in binary mode")
        return None, data
    raise TypeError("source must be a path, bytes-like data or a binary file object")


def _limit(max_pixels):
    if max_pixels is None:
        return -1
    if max_pixels < 0:
        raise ValueError("max_pixels must be None or at least 0")
    return int(max_pixels)


def _fail(status, source):
    text = status_text(status)
    if status == ERR_OPEN and isinstance(source, (str, os.PathLike)):
        text = "%s: %s" % (text, os.fspath(source))
    raise Error(status, text)


def read(source, mode="indices", max_pixels=None):
    """Decodes the first image of a GIF.

    mode="indices" returns (indices, palette): indices a (height, width) uint8
    array of palette indices, top line first; palette the (n, 3) uint8 RGB colour
    table the image uses (its local table, else the global one; (0, 3) for none).
    mode="rgba" returns a (height, width, 4) uint8 array: each index's colour,
    alpha 255 (an index past the table is black); frames() gives transparency.

    max_pixels: the largest width x height decoded (None: the library's default,
    2**28; 0: no limit); a larger image raises Error with dorvex.ERR_TOO_LARGE
    before anything is allocated for it.

    Raises Error (not a GIF, cut before the image data, no image, too large, a file
    that cannot be opened) and DamagedError when the image data is damaged.
    """
    if mode not in ("indices", "rgba"):
        raise ValueError("mode must be 'indices' or 'rgba'")
    path, data = _source(source)
    status, width, height, pixels, palette, damage = _dorvex._read(
        path, data, mode == "rgba", _limit(max_pixels)
    )
    if status < 0:
        _fail(status, source)
    shape = (height, width, 4) if mode == "rgba" else (height, width)
    array = np.frombuffer(pixels, dtype=np.uint8).reshape(shape)
    if mode == "rgba":
        image = array
    else:
        image = (array, np.frombuffer(palette, dtype=np.uint8).reshape(-1, 3))
    if status == DAMAGED:
        raise DamagedError(image, damage[0], damage[1])
    return image


class Frame:
    """One frame of a walk.

    image: with raw=False the canvas once the frame is drawn, (canvas height,
    canvas width, 4) uint8 RGBA (alpha 0 where nothing is painted, else 255); with
    raw=True the frame's own (height, width) uint8 indices.
    palette: the frame's (n, 3) uint8 RGB colour table (local, else global).
    index: 0 for the first frame. rect: (left, top, width, height) as stored.
    delay: hundredths of a second. disposal: 0..7 as stored.
    transparent: the transparent index, -1 for none.
    damaged: True for a frame whose data was damaged (the walk ends after it).
    """

    __slots__ = ("image", "palette", "index", "rect", "delay", "disposal", "transparent",
                 "damaged")

    def __init__(self, image, palette, index, rect, delay, disposal, transparent, damaged):
        self.image = image
        self.palette = palette
        self.index = index
        self.rect = rect
        self.delay = delay
        self.disposal = disposal
        self.transparent = transparent
        self.damaged = damaged

    def __repr__(self):
        return "<dorvex.Frame %d rect=%r delay=%d disposal=%d%s>" % (
            self.index, self.rect, self.delay, self.disposal,
            " damaged" if self.damaged else "")


class Frames:
    """The iterator frames() returns: one walk over one input, read once.

    canvas_size: (width, height) of the canvas the frames are composited on.
    loop_count: the loop count (0 = for ever, N = N loops, -1 when the file has
    none), final once the walk has ended.
    frame_count: frames reached so far (final once the walk has ended).

    A damaged frame is yielded as decoded, with .damaged True; the next step then
    raises DamagedError (its .frame that frame) and the walk is over. Any other
    failure raises Error at the step that meets it.
    """

    def __init__(self, source, raw=False, max_pixels=None):
        path, data = _source(source)
        self._source = source
        self._raw = bool(raw)
        self._walk = _dorvex.Walk(path, data, self._raw, _limit(max_pixels))
        self._damaged = None
        self._done = False
        status = self._walk.start()
        if status < 0:
            _fail(status, source)
        status, width, height, self._loop_count, self._frames = self._walk.animation()
        if status < 0:
            _fail(status, source)
        self.canvas_size = (width, height)

    def _refresh(self):
        _, _, _, self._loop_count, self._frames = self._walk.animation()

    @property
    def loop_count(self):
        return self._loop_count

    @property
    def frame_count(self):
        return self._frames

    def __iter__(self):
        return self

    def __next__(self):
        if self._done:
            raise StopIteration
        if self._damaged is not None:
            self._done = True
            self._refresh()
            (frame, damage), self._damaged = self._damaged, None
            raise DamagedError(frame.image, damage[0], damage[1], frame=frame)
        result = self._walk.next()
        status = result[0]
        if status == END:
            self._done = True
            self._refresh()
            raise StopIteration
        if status < 0:
            self._done = True
            self._refresh()
            _fail(status, self._source)
        _, pixels, width, height, palette, index, rect, delay, disposal, transparent, damage = (
            result)
        shape = (height, width) if self._raw else (height, width, 4)
        frame = Frame(
            np.frombuffer(pixels, dtype=np.uint8).reshape(shape),
            np.frombuffer(palette, dtype=np.uint8).reshape(-1, 3),
            index, rect, delay, disposal, transparent, status == DAMAGED)
        if status == DAMAGED:
            self._damaged = (frame, damage)
        self._refresh()
        return frame


def frames(source, raw=False, max_pixels=None):
    """Walks the frames of a GIF: returns a Frames iterator of Frame objects.

    With raw=False each Frame's .image is the canvas as a web browser shows it once
    the frame is drawn, (h, w, 4) RGBA; with raw=True it is the frame's own
    (h, w) indices, and .palette its colour table. max_pixels limits each frame's
    rectangle and the canvas (None: the library's default; 0: no limit).

    The iterator's .canvas_size is (width, height); .loop_count is final once the
    walk has ended (-1: the file has none). A damaged frame is yielded, then the
    next step raises DamagedError; other failures raise Error.
    """
    return Frames(source, raw=raw, max_pixels=max_pixels)


# ---- Writing ----


def _uint8(array, what):
    array = np.asarray(array)
    if array.dtype != np.uint8:
        raise TypeError("%s must be a uint8 array, not %s" % (what, array.dtype))
    return np.ascontiguousarray(array)


def _quads(palette, bits):
    """An (n, 3) RGB palette as the library's 2**bits RGBQUADs, padded with black."""
    quads = np.zeros((1 << bits, 4), np.uint8)
    quads[: len(palette), :3] = palette[:, ::-1]
    return quads


def _bits(colours):
    """The depth of the smallest table, of at least 2 entries, that holds `colours`."""
    bits = 1
    while (1 << bits) < colours:
        bits += 1
    return bits


_DITHERS = {
    None: _dorvex.DITHER_DEFAULT,
    "none": _dorvex.DITHER_NONE,
    "floyd-steinberg": _dorvex.DITHER_FLOYD_STEINBERG,
    "sierra": _dorvex.DITHER_SIERRA,
    "ordered": _dorvex.DITHER_ORDERED,
}
_PALETTES = {
    "auto": _dorvex.PALETTE_AUTO,
    "global": _dorvex.PALETTE_GLOBAL,
    "per-frame": _dorvex.PALETTE_PER_FRAME,
}


def _in_range(value, name, low, high):
    """None, or an int of low..high (0 for None, the library's default)."""
    if value is None:
        return 0
    value = operator.index(value)
    if not low <= value <= high:
        raise ValueError("%s must be None or %d..%d, not %d" % (name, low, high, value))
    return value


def _colour_options(colours=None, dither=None, dither_strength=None, quality=None,
                    palette="auto", threads=None):
    """The library's colour options as the extension takes them."""
    if dither not in _DITHERS:
        raise ValueError("dither must be None, 'none', 'floyd-steinberg', 'sierra' or "
                         "'ordered', not %r" % (dither,))
    if palette not in _PALETTES:
        raise ValueError("palette must be an (n, 3) array, 'auto', 'global' or "
                         "'per-frame', not %r" % (palette,))
    return (_in_range(colours, "colours", 2, 256), _DITHERS[dither],
            _in_range(dither_strength, "dither_strength", 1, 100),
            _in_range(quality, "quality", 1, 100), _PALETTES[palette],
            _in_range(threads, "threads", 0, 1024))


def _true_colour(array):
    array = _uint8(array, "array")
    if array.ndim != 3 or array.shape[2] not in (3, 4):
        raise ValueError("without a palette the array must be (height, width, 3) or "
                         "(height, width, 4), not of shape %r" % (array.shape,))
    return array


def _numbered(array, alpha, limit):
    """(indices, rgb palette, transparent index) of a true-colour array numbered in
    the order its colours first appear; None past `limit` colours."""
    height, width, channels = array.shape
    alpha = alpha and channels == 4
    numbered = _dorvex._number(array, height * width, channels, alpha)
    if numbered is None:
        return None
    indices, rgb, transparent = numbered
    if len(rgb) > 3 * limit:
        return None
    indices = np.frombuffer(indices, np.uint8).reshape(height, width)
    rgb = np.frombuffer(rgb, np.uint8).reshape(-1, 3)
    if len(rgb) == 0:  # a picture of no pixels
        rgb = np.zeros((1, 3), np.uint8)
    return indices, rgb, transparent


def _picture(array, palette, alpha, limit=256):
    """(indices, rgb palette, transparent index) of one picture given as write() takes
    it; None for a true-colour one of more than `limit` colours."""
    if palette is None:
        return _numbered(_true_colour(array), alpha, limit)
    array = _uint8(array, "array")
    palette = _uint8(palette, "palette")
    if palette.ndim != 2 or palette.shape[1] != 3 or not 1 <= len(palette) <= 256:
        raise ValueError("palette must have the shape (n, 3) with 1 <= n <= 256, not %r"
                         % (palette.shape,))
    if array.ndim != 2:
        raise ValueError("with a palette the array must be (height, width) indices, "
                         "not of shape %r" % (array.shape,))
    if array.size and int(array.max()) >= len(palette):
        raise ValueError("index %d has no colour in the palette of %d entries"
                         % (int(array.max()), len(palette)))
    return array, palette, -1


def _target(target):
    """(path as bytes or None, file object or None) for a write."""
    if target is None:
        return None, None
    if isinstance(target, (str, os.PathLike)):
        return os.fsencode(target), None
    if hasattr(target, "write"):
        return None, target
    raise TypeError("target must be a path, a binary file object or None")


def _written(status, data, target, out):
    if status != OK:
        _fail(status, target)
    if out is not None:
        out.write(data)
        return None
    return data


_REDUCING = ("colours", "dither", "dither_strength", "quality")


def write(target, array, palette=None, *, colours=None, dither=None, dither_strength=None,
          quality=None):
    """Writes one picture as a GIF.

    target: a path (str or os.PathLike), a binary file object (the GIF's bytes are
    written to it), or None to return the bytes.
    array: (height, width) uint8 indices with palette an (n, 3) uint8 RGB table,
    1 <= n <= 256 (every index below n); or, with no palette, a true-colour
    (height, width, 3) or (height, width, 4) uint8 array, alpha ignored.
    A true-colour picture of at most `colours` colours (256 by default) is numbered
    exactly, in the order its colours first appear (top line first), and written as
    the dorvex tool writes it; one of more is reduced to `colours` colours by the
    library, deterministically (the same bytes for the same input and keywords):
      colours: 2..256 (None: 256).
      dither: None (the library's choice, error diffusion), "none",
        "floyd-steinberg", "sierra" or "ordered" (a fixed threshold pattern).
      dither_strength: 1..100 percent (None: the default).
      quality: 1..100, higher is closer to the source, larger and slower (None: the
        default).
    The GIF's colour table has 2**bits entries, the smallest power of two of at
    least n and 2, padded with black.

    Raises TypeError for an array or palette that is not uint8 (or a keyword that
    is not an int), ValueError for a bad shape, an index past the palette, a keyword
    out of range or a colour keyword with a palette, and Error for a file that cannot
    be written (dorvex.ERR_OPEN, ERR_WRITE). The GIL is released while encoding.
    """
    path, out = _target(target)
    given = [name for name, value in zip(_REDUCING, (colours, dither, dither_strength,
                                                     quality)) if value is not None]
    if palette is not None and given:
        raise ValueError("%s reduces true-colour arrays; indices with a palette are written "
                         "as they are" % given[0])
    options = _colour_options(colours, dither, dither_strength, quality)
    picture = _picture(array, palette, False, colours or 256)
    if picture is None:
        image = _true_colour(array)
        if image.shape[2] == 4:
            image = np.ascontiguousarray(image[..., :3])  # alpha is ignored
        height, width = image.shape[:2]
        status, data = _dorvex._encode_rgba(path, image, width, height, 3, options)
        return _written(status, data, target, out)
    indices, rgb, _ = picture
    bits = _bits(len(rgb))
    height, width = indices.shape
    status, data = _dorvex._encode(path, indices, width, height, bits, _quads(rgb, bits))
    return _written(status, data, target, out)


def _delays(delays, count):
    if isinstance(delays, (int, np.integer)):
        delays = [int(delays)] * count
    else:
        delays = [int(d) for d in delays]
        if len(delays) != count:
            raise ValueError("%d delays for %d frames" % (len(delays), count))
    for delay in delays:
        if not 0 <= delay <= 65535:
            raise ValueError("a delay must be 0..65535 hundredths, not %d" % delay)
    return delays


def _same_shape(shapes):
    for k, shape in enumerate(shapes):
        if shape != shapes[0]:
            raise ValueError("frame %d is %r; every frame must have the shape of the first, "
                             "%r" % (k, shape, shapes[0]))


def _places(offsets, shapes, size):
    """[(left, top)] of the frames and the screen's (width, height)."""
    if offsets is None:
        _same_shape(shapes)
        places = [(0, 0)] * len(shapes)
    else:
        places = [(operator.index(left), operator.index(top)) for left, top in offsets]
        if len(places) != len(shapes):
            raise ValueError("%d offsets for %d frames" % (len(places), len(shapes)))
    right = max(left + shape[1] for (left, _), shape in zip(places, shapes))
    bottom = max(top + shape[0] for (_, top), shape in zip(places, shapes))
    width, height = (right, bottom) if size is None else (operator.index(v) for v in size)
    for k, ((left, top), shape) in enumerate(zip(places, shapes)):
        if left < 0 or top < 0 or left + shape[1] > width or top + shape[0] > height:
            raise ValueError("frame %d, %d x %d at (%d, %d), is not inside the %d x %d screen"
                             % (k, shape[1], shape[0], left, top, width, height))
    return places, (width, height)


def write_animation(target, frames, delays=10, loop=0, palette=None, optimize=True, *,
                    colours=None, dither=None, dither_strength=None, quality=None,
                    threads=None, offsets=None, size=None):
    """Writes an animation as a GIF.

    target: as for write(). frames: a sequence of arrays of one size, each as
    write() takes it: (h, w) indices of the shared palette (an (n, 3) array), or true
    colour (h, w, 3) / (h, w, 4); in (h, w, 4) frames alpha < 128 is transparent (a
    web browser shows what is behind the GIF there).
    delays: hundredths of a second, one int for every frame or one per frame.
    loop: 0 to loop for ever, N for N loops, None for no loop extension (readers play
    it once; dorvex.frames then gives loop_count -1).
    optimize: True writes each frame as the smallest rectangle that changes the
    canvas; False writes every frame whole, as given.
    offsets: None (every frame fills the screen, all of one shape), or one
    (left, top) a frame: the frames may then be of different shapes, each drawn at
    its place over what the frames before left. size: the screen's (width, height),
    by default the smallest that holds every frame.

    True-colour frames of at most 256 colours each (a transparent one included) are
    numbered exactly, each with a table of its own. The library reduces them
    instead, deterministically, when a frame has more, or when any of these keywords
    is given: colours, dither, dither_strength, quality (as for write()); palette
    "auto" (the smaller file of the two below), "global" (one table made from all
    frames) or "per-frame" (a table for each); threads, the number of threads the
    frames are reduced and compressed on (None or 0: the calling thread only; the
    bytes are the same whatever the number). Still regions stay still: where a
    pixel does not change from one frame to the next, its colour shown does not
    either; a frame that changes nothing is not written, its delay added to the
    frame before.

    Raises as write() does, ValueError for a frame outside the screen (or placed
    frames the library would reduce: those fill the screen), and Error
    (dorvex.ERR_NO_IMAGE) for no frames.
    """
    path, out = _target(target)
    frames = list(frames)
    delays = _delays(delays, len(frames))
    if loop is None:
        loop = -1
    elif not 0 <= loop <= 65535:
        raise ValueError("loop must be None or 0..65535")
    palette_mode = None
    if isinstance(palette, str):
        palette_mode, palette = palette, None
    given = [name for name, value in zip(_REDUCING + ("threads", "palette"), (
        colours, dither, dither_strength, quality, threads, palette_mode)) if value is not None]
    options = _colour_options(colours, dither, dither_strength, quality,
                              palette_mode or "auto", threads)
    if palette is not None:
        if given:
            raise ValueError("%s reduces true-colour frames; indices with a palette are "
                             "written as they are" % given[0])
        palette = _uint8(palette, "palette")
    if not frames:
        raise Error(ERR_NO_IMAGE)
    flags = 0 if optimize else _dorvex.ANIMATION_PLAIN
    pictures = None if given else [_picture(frame, palette, True) for frame in frames]
    if pictures is None or any(p is None for p in pictures):
        if offsets is not None or size is not None:
            raise ValueError("frames that the library reduces fill the screen: no offsets "
                             "or size")
        images = [_true_colour(frame) for frame in frames]
        _same_shape([image.shape[:2] for image in images])
        height, width = images[0].shape[:2]
        encoded = [(image, image.shape[2], delay) for image, delay in zip(images, delays)]
        status, data, _ = _dorvex._animate_rgba(path, width, height, loop, flags, options,
                                                encoded)
        return _written(status, data, target, out)
    places, (width, height) = _places(offsets, [p[0].shape for p in pictures], size)
    # Transparent pixels show what is behind the GIF only where the frame before was
    # cleared: with any transparency, every frame clears its rectangle once shown.
    disposal = 2 if any(t >= 0 for _, _, t in pictures) else 0
    encoded = []
    for (indices, rgb, transparent), (left, top), delay in zip(pictures, places, delays):
        bits = _bits(len(rgb))
        encoded.append((indices, indices.shape[1], indices.shape[0], left, top, bits,
                        _quads(rgb, bits), delay, disposal, transparent))
    status, data, _ = _dorvex._animate(path, width, height, loop, flags, encoded[0][5],
                                       encoded[0][6], encoded)
    return _written(status, data, target, out)
