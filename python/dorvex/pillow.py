# SPDX-License-Identifier: MIT
"""A Pillow plugin that reads GIF files through dorvex.

    import dorvex.pillow
    dorvex.pillow.register()          # Image.open now reads GIFs through dorvex
    with Image.open("anim.gif") as im:
        for frame in ImageSequence.Iterator(im):
            frame.convert("RGBA")

register() replaces Pillow's own GIF reader for the whole process; importing the
module alone changes nothing, so that importing dorvex never changes how other code
in the same process opens its files. unregister() puts Pillow's reader back.

The images are what Pillow's own reader gives, in the same modes and with the same
`info` keys ("version", "background", "duration", "loop", "transparency"), with
these differences, all of them where Pillow differs from web browsers:

- The frames are composited as browsers show them. Where nothing is painted (outside
  the first frame, a rectangle cleared by disposal 2, the frames' transparent
  pixels over a cleared canvas) an "RGBA" frame is transparent black (0, 0, 0, 0)
  and an "RGB" frame black; Pillow paints colour 0 or the background colour there.
  The first frame, "P" or "L", shows the transparent index there when it has one,
  else index 0, as Pillow's does.
- A frame with no colour table paints black, as browsers do; Pillow paints grey
  levels (its index as the grey).
- A frame reaching past the canvas is clipped to it; Pillow grows the image.
- "loop" is the last loop extension the walk has read, as browsers take it: the
  value is final once the frames have been counted (n_frames) or walked to the end;
  Pillow reads only the extensions before the first frame.
- A byte between frames that begins no block ends the frames; Pillow reads over it.

`info` has no "comment" or "extension" (the library does not hand them out).

Damaged image data raises OSError when the frame is loaded, as Pillow's reader
does, unless ImageFile.LOAD_TRUNCATED_IMAGES is set: then the frame is what was
decoded (the lines after the damage index 0 in the first frame, as the canvas was
in later ones). A file that is not a GIF or
ends before its first image is not identified (Image.open raises
UnidentifiedImageError). Seeking past the last frame raises EOFError.
"""
import numpy as np
from PIL import Image, ImageFile, ImagePalette

from . import DAMAGED, END, OK, status_text
from . import _dorvex

__all__ = ["GifImageFile", "register", "unregister"]

_DRAW_CANVAS, _RAW, _DRAW_ONLY = 0, 1, 2
_previous = None


def _accept(prefix):
    return prefix[:6] in (b"GIF87a", b"GIF89a")


_RAMP = bytes(i for i in range(256) for _ in range(3))


def _map(mode, size, pixels):
    """A Pillow core image over `pixels` (one byte a pixel, or four), without a copy."""
    if hasattr(Image.core, "map_buffer"):
        return Image.core.map_buffer(pixels, size, "raw", 0, (mode, 0, 1))
    return Image.frombuffer(mode, size, pixels, "raw", mode, 0, 1).im


def _grey_or_none(palette):
    """True when the table is absent or entry i is (i, i, i) throughout, which Pillow
    reads as an "L" image."""
    return palette == _RAMP[: len(palette)]


class _Frame:
    """The facts of one frame, as the walk's step() gives them."""

    __slots__ = ("palette", "index", "rect", "delay", "disposal", "transparent", "control",
                 "canvas", "loop")

    def __init__(self, step):
        (_, self.palette, self.index, self.rect, self.delay, self.disposal, self.transparent,
         self.control, width, height, self.loop) = step
        self.canvas = (width, height)


class GifImageFile(ImageFile.ImageFile):
    """A GIF read by dorvex: each frame is decoded when it is loaded, the frames
    before it drawn onto the canvas as the walk passes them."""

    format = "GIF"
    format_description = "GIF (dorvex)"
    _close_exclusive_fp_after_loading = False

    def _open(self):
        data = self.fp.read()
        if not _accept(data):
            raise SyntaxError("not a GIF file")
        self._data = data
        self._n_frames = None
        self._walk = None
        try:
            first = self._restart_at(0)
        except EOFError as error:
            raise SyntaxError(str(error)) from None
        self._first = first
        self._first_mode = "L" if _grey_or_none(first.palette) else "P"
        self.info["version"] = data[:6]
        if data[10] & 0x80:  # a global table: its background index, as Pillow gives it
            self.info["background"] = data[11]
        self.tile = []
        self._loaded = -1
        self._frame = 0
        self._set_frame(first)

    # ---- The walk ----

    def _restart_at(self, k):
        """A new walk, stepped to frame k: the frames before it drawn."""
        self._walk = _dorvex.Walk(None, self._data, False, -1)
        status = self._walk.start()
        if status < 0:
            raise EOFError(status_text(status))
        self._pos = -1
        self._drawn = False
        self._first_raw = False  # the first frame decoded as indices: no canvas after it
        return self._step_to(k)

    def _step_to(self, k):
        frame = None
        while self._pos < k:
            if self._pos >= 0 and not self._drawn:
                status = self._walk.decode(_DRAW_ONLY)[0]
                if status < 0:
                    raise EOFError(status_text(status))
            step = self._walk.step()
            if step[0] != OK:
                raise EOFError("no more images in GIF file" if step[0] == END else
                               status_text(step[0]))
            self._pos += 1
            self._drawn = False
            frame = _Frame(step)
        self._current = frame
        if frame is not None and frame.loop >= 0:
            self.info["loop"] = frame.loop
        return frame

    def _goto(self, k):
        if k < self._pos or (k == self._pos and self._drawn) or (k > 0 and self._first_raw):
            return self._restart_at(k)
        if k == self._pos:
            return self._current
        return self._step_to(k)

    # ---- Frames ----

    def _set_mode(self, mode):
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode  # Pillow 10.1 and later
        else:
            self.mode = mode

    def _set_frame(self, frame):
        """Mode, size and info of the frame the image now shows."""
        self._size = frame.canvas
        if frame.index == 0:
            self._set_mode(self._first_mode)
            if frame.transparent >= 0:
                self.info["transparency"] = frame.transparent
        elif self._first_mode == "L":
            self._set_mode("L")  # Pillow keeps grey frames grey
        else:
            self._set_mode("RGBA" if self._first.transparent >= 0 else "RGB")
            self.info.pop("transparency", None)
        if frame.control:
            self.info["duration"] = frame.delay * 10
        else:
            self.info.pop("duration", None)

    @property
    def n_frames(self):
        if self._n_frames is None:
            walk = _dorvex.Walk(None, self._data, False, -1)
            count = 0
            if walk.start() >= 0:
                while walk.step()[0] == OK:
                    count += 1
                loop = walk.animation()[3]
                if loop >= 0:
                    self.info["loop"] = loop
            self._n_frames = max(count, self._frame + 1)
        return self._n_frames

    @property
    def is_animated(self):
        if self._n_frames is not None:
            return self._n_frames > 1
        walk = _dorvex.Walk(None, self._data, False, -1)
        return walk.start() >= 0 and walk.step()[0] == OK and walk.step()[0] == OK

    def tell(self):
        return self._frame

    def seek(self, frame):
        if not self._seek_check(frame):
            return
        last = self._frame
        try:
            current = self._goto(frame)
        except EOFError:
            self._goto(last)  # the image stays at the frame it showed
            raise EOFError("no more images in GIF file") from None
        self._frame = frame
        self._set_frame(current)
        if hasattr(self, "pyaccess"):
            self.pyaccess = None

    # ---- Pixels ----

    def _damaged(self, status):
        if status == DAMAGED and not ImageFile.LOAD_TRUNCATED_IMAGES:
            raise OSError("image file is truncated")
        if status < 0:
            raise OSError(status_text(status))

    def _load_first(self):
        """The first frame on the canvas, as indices ("P") or grey levels ("L")."""
        if self._pos != 0 or self._drawn:
            self._goto(0)
        status, pixels, _ = self._walk.decode(_RAW)
        self._drawn = self._first_raw = True
        self._damaged(status)
        first = self._first
        left, top, width, height = first.rect
        canvas_width, canvas_height = self.size
        entries = len(first.palette) // 3
        if self.mode == "L" and (entries < 256 and np.frombuffer(pixels, np.uint8).max(
                initial=0) >= entries):
            # The table is a grey ramp (entry i is grey level i), or there is none.
            # Browsers' colours: an index past the table, and every index without a
            # table, is black; the transparent index stays as it is, as in "P".
            grey = np.zeros(256, np.uint8)
            grey[:entries] = np.arange(entries)
            if first.transparent >= 0:
                grey[first.transparent] = first.transparent
            pixels = grey[np.frombuffer(pixels, np.uint8)]
        if (left, top, width, height) != (0, 0, canvas_width, canvas_height):
            indices = np.frombuffer(pixels, np.uint8).reshape(height, width)
            canvas = np.full((canvas_height, canvas_width), max(first.transparent, 0), np.uint8)
            right, bottom = min(left + width, canvas_width), min(top + height, canvas_height)
            if right > left and bottom > top:
                canvas[top:bottom, left:right] = indices[: bottom - top, : right - left]
            pixels = canvas
        if self.mode == "P":
            self.palette = ImagePalette.raw("RGB", first.palette)
        return self._mapped(pixels)

    def _mapped(self, pixels):
        """An image over the decoded buffer itself (read-only: Pillow copies it before
        anything changes it)."""
        self.readonly = 1
        return _map(self.mode, self.size, pixels)

    def _load_later(self):
        if self._pos != self._frame or self._drawn:
            self._goto(self._frame)
        status, pixels, _ = self._walk.decode(_DRAW_CANVAS)
        self._drawn = True
        self._damaged(status)
        rgba = _map("RGBA", self.size, pixels)
        if self.mode == "RGBA":
            self.readonly = 1
            return rgba
        if self.mode == "RGB":
            return rgba.convert("RGB")
        grey = np.array(Image.frombuffer("RGBA", self.size, pixels, "raw", "RGBA", 0, 1).convert("L"))
        unpainted = np.frombuffer(pixels, np.uint8)[3::4].reshape(grey.shape) == 0
        grey[unpainted] = max(self._first.transparent, 0)
        return self._mapped(grey)

    def load(self):
        if self._loaded != self._frame:
            self.palette = None
            self.readonly = 0
            self.im = self._load_first() if self._frame == 0 else self._load_later()
            self._loaded = self._frame
        return Image.Image.load(self)


def register():
    """Makes Image.open read GIF files through dorvex, for the whole process."""
    global _previous
    Image.preinit()  # Pillow's own GIF reader registers itself here: ours comes after
    current = Image.OPEN.get(GifImageFile.format)
    if current is None or current[0] is not GifImageFile:
        _previous = current
    Image.register_open(GifImageFile.format, GifImageFile, _accept)
    Image.register_extension(GifImageFile.format, ".gif")
    Image.register_mime(GifImageFile.format, "image/gif")


def unregister():
    """Puts back the GIF reader that register() replaced."""
    global _previous
    if _previous is not None:
        Image.register_open(GifImageFile.format, *_previous)
        _previous = None
