# SPDX-License-Identifier: MIT
"""Small GIFs written byte by byte, each showing one way a frame walk can go wrong,
and 32-bit BMPs with alpha for the encoder."""
import struct

# Eight colours, none of them black, so that a pixel painted opaque black (an index
# beyond the table) stands out.
COLOURS = [(10, 20, 30), (220, 30, 30), (30, 200, 60), (40, 60, 230),
           (240, 220, 40), (200, 40, 200), (40, 210, 210), (250, 250, 250)]


def table(colours, entries):
    """A colour table of `entries` (a power of two) from `colours`, padded."""
    data = b"".join(bytes(c) for c in colours[:entries])
    return data + b"\x11\x22\x33" * (entries - len(colours[:entries]))


def table_bits(entries):
    return entries.bit_length() - 2  # 2 entries: 0, 256 entries: 7


def lzw(indices, code_size):
    """The indices as LZW data of literal codes only, a clear code before the table
    would need a wider code: what every decoder reads the same way."""
    clear = 1 << code_size
    per_clear = clear - 2
    bits = nbits = 0
    out = bytearray()
    width = code_size + 1

    def put(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    for start in range(0, len(indices), per_clear):
        put(clear)
        for index in indices[start:start + per_clear]:
            put(index)
    put(clear + 1)
    if nbits:
        out.append(bits & 0xFF)
    blocks = bytearray([code_size])
    for start in range(0, len(out), 255):
        chunk = out[start:start + 255]
        blocks += bytes([len(chunk)]) + chunk
    return bytes(blocks + b"\0")


def interlaced_rows(height):
    return ([y for y in range(0, height, 8)] + [y for y in range(4, height, 8)] +
            [y for y in range(2, height, 4)] + [y for y in range(1, height, 2)])


class Frame:
    def __init__(self, left, top, width, height, pixel, disposal=0, transparent=None,
                 delay=5, local=None, interlaced=False, code_size=3, control=True):
        """`pixel(x, y)` gives the index at (x, y) of the frame's rectangle; `local`
        is a number of local table entries, or None."""
        self.left, self.top, self.width, self.height = left, top, width, height
        self.indices = [pixel(x, y) for y in range(height) for x in range(width)]
        self.disposal, self.transparent, self.delay = disposal, transparent, delay
        self.local, self.interlaced, self.code_size = local, interlaced, code_size
        self.control = control

    def encode(self):
        out = bytearray()
        if self.control:
            flags = (self.disposal << 2) | (1 if self.transparent is not None else 0)
            out += struct.pack("<BBBBHBB", 0x21, 0xF9, 4, flags, self.delay,
                               self.transparent or 0, 0)
        packed = 0x40 if self.interlaced else 0
        if self.local:
            packed |= 0x80 | table_bits(self.local)
        out += struct.pack("<BHHHHB", 0x2C, self.left, self.top, self.width, self.height, packed)
        if self.local:
            out += table(COLOURS[::-1], self.local)
        rows = interlaced_rows(self.height) if self.interlaced else range(self.height)
        data = [self.indices[y * self.width + x] for y in rows for x in range(self.width)]
        return bytes(out + lzw(data, self.code_size))


def gif(width, height, frames, global_entries=8, loop=0, between=None):
    """A GIF89a of `frames` on a width x height screen; `loop` None writes no loop
    extension; `between` maps a frame number to bytes written before that frame."""
    packed = (0x80 | table_bits(global_entries)) if global_entries else 0
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", width, height, packed, 0, 0))
    if global_entries:
        out += table(COLOURS, global_entries)
    if loop is not None:
        out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01" + struct.pack("<H", loop) + b"\0"
    for k, frame in enumerate(frames):
        out += (between or {}).get(k, b"")
        out += frame.encode()
    return bytes(out + b"\x3B")


def solid(index):
    return lambda x, y: index


def stripes(x, y):
    return (x + 2 * y) % 8


def holes(index, transparent):
    """`index` with a checker of the transparent index over it."""
    return lambda x, y: transparent if (x + y) % 2 else index


def full(width, height, **options):
    return Frame(0, 0, width, height, stripes, **options)


def disposal_run(disposal):
    """Frames of `disposal` over a striped first frame, partly transparent, crossing."""
    return gif(8, 6, [full(8, 6, disposal=1),
                      Frame(1, 1, 4, 3, holes(1, 6), disposal=disposal, transparent=6),
                      Frame(3, 2, 4, 3, holes(2, 6), disposal=disposal, transparent=6),
                      Frame(0, 0, 3, 2, solid(3), disposal=disposal),
                      Frame(2, 3, 2, 2, solid(4))])


def made_cases():
    """Name and bytes of each made GIF."""
    cases = {}
    cases["disposal_0_1"] = gif(8, 6, [full(8, 6),
                                       Frame(2, 1, 4, 3, holes(1, 6), disposal=1, transparent=6),
                                       Frame(1, 2, 5, 3, holes(2, 0), transparent=0),
                                       Frame(0, 0, 1, 1, solid(5))])
    for d in (2, 3, 4, 5, 6, 7):
        cases["disposal_%d" % d] = disposal_run(d)
    # Transparency on an empty canvas, a first frame cleared, and a transparent
    # index that a later frame's control extension no longer sets.
    cases["transparency"] = gif(6, 5, [Frame(0, 0, 6, 5, holes(2, 7), transparent=7, disposal=2),
                                       Frame(1, 1, 4, 3, holes(5, 7), transparent=7),
                                       Frame(2, 0, 3, 5, holes(4, 7)),
                                       Frame(0, 2, 6, 2, holes(1, 7), transparent=1)])
    # Restores before the first frame (to nothing), after a clear, and one after
    # another.
    cases["restore_chains"] = gif(7, 6, [Frame(1, 1, 4, 4, solid(1), disposal=3),
                                         Frame(0, 0, 7, 6, holes(2, 6), transparent=6,
                                               disposal=3),
                                         Frame(2, 2, 3, 3, solid(3), disposal=2),
                                         Frame(0, 0, 4, 4, holes(4, 6), transparent=6,
                                               disposal=3),
                                         Frame(3, 1, 4, 4, solid(5), disposal=3),
                                         Frame(1, 0, 3, 6, holes(6, 0), transparent=0,
                                               disposal=1),
                                         Frame(0, 3, 7, 3, holes(7, 6), transparent=6)])
    # Frames reaching past the screen, one wholly outside it, cleared and restored.
    cases["off_screen"] = gif(8, 6, [full(8, 6, disposal=1),
                                     Frame(6, 4, 5, 4, solid(1), disposal=2),
                                     Frame(10, 10, 3, 3, solid(2), disposal=1),
                                     Frame(5, 0, 6, 2, solid(3), disposal=3),
                                     Frame(0, 5, 9, 3, holes(4, 6), transparent=6, disposal=2),
                                     Frame(7, 2, 1, 1, solid(5))])
    # Indices beyond a two-entry global table and a four-entry local one.
    cases["out_of_table"] = gif(6, 4, [Frame(0, 0, 6, 4, lambda x, y: (x + y) % 4, code_size=2,
                                             disposal=1),
                                       Frame(1, 1, 4, 3, lambda x, y: (x * 3 + y) % 8,
                                             local=4)], global_entries=2)
    cases["transparent_out_of_table"] = gif(6, 4, [full(6, 4, disposal=1),
                                                   Frame(1, 0, 4, 4, holes(1, 5), transparent=5,
                                                         local=4)])
    # No global table: a frame with a local table, then frames with none.
    cases["local_then_none"] = gif(6, 5, [Frame(0, 0, 6, 5, stripes, local=8, disposal=1),
                                          Frame(1, 1, 3, 3, solid(2), disposal=1),
                                          Frame(3, 2, 3, 3, holes(1, 4), transparent=4)],
                                   global_entries=0)
    cases["zero_delays"] = gif(5, 4, [Frame(k, 0, 2, 4, solid(k + 1), delay=0, disposal=1)
                                      for k in range(4)])
    cases["no_loop"] = gif(4, 4, [full(4, 4), Frame(1, 1, 2, 2, solid(1))], loop=None)
    cases["loop_3"] = gif(4, 4, [full(4, 4), Frame(1, 1, 2, 2, solid(1))], loop=3)
    cases["no_control"] = gif(5, 5, [full(5, 5, control=False),
                                     Frame(1, 1, 3, 3, solid(2), control=False)])
    cases["interlaced"] = gif(5, 11, [Frame(0, 0, 5, 11, stripes, interlaced=True, disposal=1),
                                      Frame(1, 1, 3, 9, holes(3, 6), transparent=6,
                                            interlaced=True)])
    # A first frame beyond the screen, at the origin and offset; a 0 x 0 screen.
    cases["first_larger"] = gif(4, 3, [Frame(0, 0, 6, 5, stripes, disposal=1),
                                       Frame(3, 2, 3, 3, solid(1), disposal=2),
                                       Frame(1, 1, 2, 2, solid(2))])
    cases["first_larger_offset"] = gif(4, 3, [Frame(1, 1, 5, 4, stripes, disposal=1),
                                              Frame(0, 0, 2, 2, solid(1), disposal=3),
                                              Frame(4, 3, 3, 3, solid(2))])
    cases["screen_0x0"] = gif(0, 0, [Frame(0, 0, 4, 3, stripes, disposal=1),
                                     Frame(1, 1, 4, 3, solid(3))])
    # Bytes between frames that start no block: the animation ends there.
    three = [full(5, 4, disposal=1), Frame(1, 1, 2, 2, solid(1)), Frame(0, 0, 2, 2, solid(2))]
    cases["stray_byte"] = gif(5, 4, three, between={2: b"\x42"})
    cases["stray_zero"] = gif(5, 4, three, between={1: b"\x00\x00"})
    return cases


def bmp(width, height, rgba):
    """A 32-bit bottom-up BMP with an alpha mask (BITMAPV5HEADER) of RGBA bytes."""
    rows = [rgba[y * width * 4:(y + 1) * width * 4] for y in range(height)]
    pixels = bytearray()
    for row in reversed(rows):
        for x in range(width):
            r, g, b, a = row[4 * x:4 * x + 4]
            pixels += bytes((b, g, r, a))
    header = struct.pack("<IiiHHIIiiII", 124, width, height, 1, 32, 3, len(pixels), 2835, 2835,
                         0, 0)
    header += struct.pack("<IIII", 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
    header += b"BGRs" + bytes(36 + 12) + struct.pack("<IIII", 4, 0, 0, 0)
    offset = 14 + len(header)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + header + pixels


def encoder_cases():
    """Name and RGBA frames (width, height, bytes) of each animation for the encoder;
    transparent pixels are 0, 0, 0, 0."""
    w, h = 12, 8
    clear = (0, 0, 0, 0)

    def draw(k, background, marker=True):
        px = []
        for y in range(h):
            for x in range(w):
                c = background(x, y)
                if k * 2 <= x < k * 2 + 4 and 2 <= y < 6:
                    c = COLOURS[1 + k % 3] + (255,)
                if marker and (x + k) % w == 11 and y == 7:
                    c = COLOURS[5] + (255,)
                px.append(c)
        return px

    def stripes_bg(x, y):
        return COLOURS[(x // 3) % 2 * 7] + (255,)

    def clear_bg(x, y):
        return clear if (x + y) % 5 else COLOURS[4] + (255,)

    opaque = [draw(k, stripes_bg) for k in range(5)]
    opaque.insert(3, opaque[2])
    # Without the marker, what changes is only where the ball was and is: the
    # clears are of that rectangle, not the screen.
    seethrough = [draw(k, clear_bg, marker=False) for k in range(5)]
    seethrough.append([clear] * (w * h))
    seethrough.append(draw(1, clear_bg))
    seethrough.append(draw(1, clear_bg, marker=False))
    cases = {}
    for name, frames in (("opaque", opaque), ("transparent", seethrough)):
        cases[name] = [(w, h, b"".join(bytes(c) for c in f)) for f in frames]
    return cases
