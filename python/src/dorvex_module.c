/* SPDX-License-Identifier: MIT */
/*
 * dorvex._dorvex: the compiled half of the Python package, a client of the
 * library's public header alone. It hands out decoded pixels as bytearrays, which
 * the package wraps in numpy arrays without a copy, and status codes, which the
 * package turns into exceptions; it encodes pictures of indices and numbers the
 * colours of true-colour ones. The GIL is released around every call that reads
 * input, decodes, numbers colours or encodes.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dorvex.h"

/* An input: a path (encoded for the file system) or a buffer read in place. */
typedef struct source {
    /* A strong reference taken by source_parse, so the name stays readable while the GIL is
       released. */
    PyObject* path; /* bytes, or NULL */
    /* Holding the view pins the exporter's memory, which the decoder is handed directly. It must
       not be released while a decoder set on it may still read. */
    Py_buffer data; /* data.obj NULL when there is none */
} source;

/* Fills `src` from exactly one input: a path that is not None wins and `data` is then not looked
   at. With both None, the buffer request on None raises TypeError. Returns 0, or -1 with a Python
   error set; on success the caller owes one source_release. */
static int source_parse(PyObject* path, PyObject* data, source* src) {
    src->path = NULL;
    memset(&src->data, 0, sizeof src->data);
    if (path != Py_None) {
        if (!PyBytes_Check(path)) {
            PyErr_SetString(PyExc_TypeError, "path must be bytes");
            return -1;
        }
        Py_INCREF(path);
        src->path = path;
        return 0;
    }
    return PyObject_GetBuffer(data, &src->data, PyBUF_SIMPLE);
}

/* Also works on a source that is all zero or already released, because both members are tested for
   null first. Cleanup code can therefore call it whichever of the two inputs was used. */
static void source_release(source* src) {
    Py_CLEAR(src->path);
    if (src->data.obj != NULL) PyBuffer_Release(&src->data);
}

/* Sets the decoder's input; called with the GIL held (the path's bytes are read). */
static int source_set(dorvex_decoder* decoder, const source* src) {
    /* The path is tried first to match source_parse, which leaves the buffer view zeroed when
       there is a path. The result is a library status and not a Python error, so callers pass it
       on as a value. */
    if (src->path != NULL) return dorvex_decoder_set_file(decoder, PyBytes_AS_STRING(src->path));
    return dorvex_decoder_set_memory(decoder, src->data.buf, (size_t)src->data.len);
}

/* Python's None arrives as -1 and leaves the decoder's own default in force; 0 and above are
   handed on. Anything below -1 raises ValueError, which is why the test comes before the cast to
   an unsigned type, where -2 would become a huge limit. */
static int set_limit(dorvex_decoder* decoder, long long max_pixels) {
    if (max_pixels < -1) {
        PyErr_SetString(PyExc_ValueError, "max_pixels must be None or at least 0");
        return -1;
    }
    if (max_pixels >= 0) dorvex_decoder_set_max_pixels(decoder, (uint64_t)max_pixels);
    return 0;
}

/* A colour table of RGBQUADs as `colours` RGB triples. */
static PyObject* palette_rgb(const uint8_t* quads, uint32_t colours) {
    /* Passing NULL makes a bytes object with unset contents, which may be written here because
       nothing else holds it yet. No colours gives an empty bytes object, and `quads` is then not
       read. */
    PyObject* out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)colours * 3);
    if (out == NULL) return NULL;
    uint8_t* rgb = (uint8_t*)PyBytes_AS_STRING(out);
    for (uint32_t i = 0; i < colours; ++i) {
        /* An RGBQUAD is stored blue, green, red, reserved, so the ends swap and the fourth byte is
           dropped: 10, 20, 30, 0 becomes 30, 20, 10. */
        rgb[3 * i] = quads[4 * i + 2];
        rgb[3 * i + 1] = quads[4 * i + 1];
        rgb[3 * i + 2] = quads[4 * i];
    }
    return out;
}

/* Gives (kind, line) as the decoder holds it at the time of the call, so it is called after a
   decode and before the decoder is used again or freed. */
static PyObject* damage_tuple(const dorvex_decoder* decoder) {
    dorvex_damage damage = dorvex_damage_init();
    dorvex_decoder_get_damage(decoder, &damage);
    return Py_BuildValue("(iI)", damage.kind, (unsigned)damage.line);
}

/* The first image's indices expanded to RGBA: an index past the table is opaque
 * black, as the frame walk paints it. */
static void expand_rgba(const uint8_t* indices, size_t pixels, const uint8_t* quads,
                        uint32_t colours, uint8_t* rgba) {
    /* Four bytes are written for each index, so `rgba` must hold 4 * pixels bytes and must not
       overlap `indices`. With a table of 4 colours, index 3 is looked up and index 4 takes the
       black branch. */
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t index = indices[i];
        uint8_t* px = rgba + 4 * i;
        if (index < colours) {
            px[0] = quads[4 * index + 2];
            px[1] = quads[4 * index + 1];
            px[2] = quads[4 * index];
        } else {
            px[0] = px[1] = px[2] = 0;
        }
        px[3] = 255;
    }
}

/* The limit as the decoder applies it, and whether an image of `pixels` pixels of
 * `bytes_per_pixel` bytes fits both it and a bytearray. Checked before the
 * bytearray is made, so that a refused image allocates nothing. */
static int fits(long long max_pixels, uint64_t pixels, unsigned bytes_per_pixel) {
    /* Follows the convention of set_limit: a negative value means the library's default and 0
       means no limit. With max_pixels 100, a 10 x 10 image passes and a 10 x 11 one, 110 pixels,
       is refused. */
    const uint64_t limit = max_pixels < 0 ? DORVEX_DEFAULT_MAX_PIXELS : (uint64_t)max_pixels;
    if (limit != 0 && pixels > limit) return 0;
    /* Dividing the maximum instead of multiplying `pixels` keeps the test itself from overflowing.
       Callers rely on it before they cast the count to size_t and multiply it by 4. */
    return pixels <= (uint64_t)PY_SSIZE_T_MAX / bytes_per_pixel;
}

PyDoc_STRVAR(read_doc,
             "_read(path, data, rgba, max_pixels) -> (status, width, height, pixels, "
             "palette, damage)\n\nDecodes the first image of a path (bytes) or of a "
             "buffer; pixels is None\nfor a negative status.");

/* Runs one decoder from start to finish: set the limit and input, read the image's facts, check
   the size, allocate, decode, then build the tuple. Library failures come back as a status in the
   tuple; only Python-side failures such as bad arguments or lack of memory raise. Each exit after
   the source is parsed goes through `done`. */
static PyObject* dv_read(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* path = NULL;
    PyObject* data = NULL;
    int rgba = 0;
    long long max_pixels = -1;
    if (!PyArg_ParseTuple(args, "OOpL", &path, &data, &rgba, &max_pixels)) return NULL;
    source src;
    if (source_parse(path, data, &src) < 0) return NULL;
    /* The pointers that `done` frees are all set before the first jump there, so the cleanup can
       tell what has been made so far. */
    PyObject* result = NULL;
    PyObject* pixels = NULL;
    uint8_t* indices = NULL;
    dorvex_image_info info = dorvex_image_info_init();
    dorvex_decoder* decoder = dorvex_decoder_new();
    if (decoder == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    if (set_limit(decoder, max_pixels) < 0) goto done;
    int status = source_set(decoder, &src);
    if (status == DORVEX_OK) {
        /* The macro pair opens and closes a C block, so anything needed afterwards, like `status`,
           has to be declared outside it. No Python object may be touched between the two. */
        Py_BEGIN_ALLOW_THREADS status = dorvex_decoder_get_info(decoder, &info);
        Py_END_ALLOW_THREADS
    }
    /* Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and slip past the size
       check. */
    const uint64_t count = (uint64_t)info.width * info.height;
    if (status == DORVEX_OK && !fits(max_pixels, count, rgba ? 4 : 1))
        status = DORVEX_ERR_TOO_LARGE;
    /* Only negative values count as failure here. A status that is not negative goes on to the
       decode and is reported beside the pixels. */
    if (status < 0) {
        result = Py_BuildValue("(iIIOOO)", status, 0u, 0u, Py_None, Py_None, Py_None);
        goto done;
    }
    const size_t n = (size_t)count;
    pixels = PyByteArray_FromStringAndSize(NULL, (Py_ssize_t)(rgba ? 4 * n : n));
    if (pixels == NULL) goto done;
    uint8_t* out = (uint8_t*)PyByteArray_AS_STRING(pixels);
    if (rgba && n > 0) {
        /* RGBA needs a second buffer, because the decoder writes one index a pixel and the
           expansion then writes four bytes for each. Without `rgba` the decoder writes straight
           into the bytearray, and `indices` stays NULL for the free at the end. */
        indices = (uint8_t*)malloc(n);
        if (indices == NULL) {
            PyErr_NoMemory();
            goto done;
        }
    }
    uint8_t empty = 0; /* an image of no pixels: a pointer that is not null */
    /* Picks where the indices go: the placeholder for an image of no pixels, the scratch buffer
       for RGBA, or the bytearray itself. The raw pointers were fetched beforehand, since the
       bytearray's macros belong under the GIL. */
    Py_BEGIN_ALLOW_THREADS uint8_t* target = n == 0 ? &empty : rgba ? indices : out;
    status = dorvex_decoder_decode_indices(decoder, target, n, info.width, 0);
    /* Done while the GIL is still released, as it works on plain memory alone. The test lets
       through a decode that ended with a status other than OK but not negative, so its pixels are
       expanded too. */
    if (rgba && status >= 0) expand_rgba(indices, n, info.palette, info.colours, out);
    Py_END_ALLOW_THREADS if (status < 0) {
        result = Py_BuildValue("(iIIOOO)", status, 0u, 0u, Py_None, Py_None, Py_None);
        goto done;
    }
    PyObject* palette = palette_rgb(info.palette, info.colours);
    /* Skipped when the palette could not be made, so the first Python error stands and `result`
       remains NULL. */
    PyObject* damage = palette == NULL ? NULL : damage_tuple(decoder);
    if (damage != NULL)
        result = Py_BuildValue("(iIIOOO)", status, (unsigned)info.width, (unsigned)info.height,
                               pixels, palette, damage);
    /* Py_BuildValue's O takes its own reference to each object, so the local ones are dropped here
       and at `done` whether or not the tuple was made. */
    Py_XDECREF(palette);
    Py_XDECREF(damage);
done:
    free(indices);
    Py_XDECREF(pixels);
    /* The decoder goes before its source, because it may have been given a pointer into the buffer
       that source_release lets go. */
    if (decoder != NULL) dorvex_decoder_free(decoder);
    source_release(&src);
    return result;
}

/* ---- The frame walk ---- */

typedef struct walk {
    PyObject_HEAD dorvex_decoder* decoder;
    /* Held for the life of the walk, since each later call may read more input, and released in
       walk_dealloc after the decoder. */
    source src;
    int raw;
    /* Kept beside the decoder's own copy of the limit because walk_decode_frame checks it before
       making each bytearray; -1 stands for the default. */
    long long max_pixels;
    /* Read and written only with the GIL held, so a plain int is enough. */
    int busy;                /* a call has released the GIL: the decoder is in use */
    /* Zero from allocation until walk_step_frame first succeeds, and left as it was when a step
       fails or reaches the end. */
    dorvex_frame_info frame; /* the current frame */
    uint32_t canvas_width, canvas_height;
    int32_t loop_count; /* as the walk has read it so far */
} walk;

/* Also runs on a half-built object from walk_new: tp_alloc zeroes the memory, so a decoder or
   source that was not reached is null here and is passed over. */
static void walk_dealloc(walk* self) {
    if (self->decoder != NULL) dorvex_decoder_free(self->decoder);
    source_release(&self->src);
    Py_TYPE(self)->tp_free((PyObject*)self);
}

/* Builds the walk in stages and, on failure, drops the only reference, so that walk_dealloc undoes
   the stages completed. The input is held but not yet given to the decoder; walk_start does that,
   which lets a failure to open come back as a status and not as an exception from the constructor. */
static PyObject* walk_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    (void)kwargs;
    PyObject* path = NULL;
    PyObject* data = NULL;
    int raw = 0;
    long long max_pixels = -1;
    if (!PyArg_ParseTuple(args, "OOpL", &path, &data, &raw, &max_pixels)) return NULL;
    walk* self = (walk*)type->tp_alloc(type, 0);
    if (self == NULL) return NULL;
    self->raw = raw;
    self->max_pixels = max_pixels;
    if (source_parse(path, data, &self->src) < 0) {
        /* Leaves the source in the empty state that source_release understands, so the
           deallocation on the next step releases no buffer that was not obtained. */
        self->src.path = NULL;
        memset(&self->src.data, 0, sizeof self->src.data);
        Py_DECREF(self);
        return NULL;
    }
    self->decoder = dorvex_decoder_new();
    if (self->decoder == NULL) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    if (set_limit(self->decoder, max_pixels) < 0) {
        Py_DECREF(self);
        return NULL;
    }
    return (PyObject*)self;
}

PyDoc_STRVAR(walk_start_doc, "start() -> status\n\nSets the input.");

/* Must come before the calls that read frames. It only checks `busy` and does not set it, because
   the GIL is held throughout and no other thread can enter in between. */
static PyObject* walk_start(walk* self, PyObject* unused) {
    (void)unused;
    if (self->busy) {
        PyErr_SetString(PyExc_ValueError, "frame walk already executing");
        return NULL;
    }
    return PyLong_FromLong(source_set(self->decoder, &self->src));
}

PyDoc_STRVAR(walk_animation_doc,
             "animation() -> (status, canvas_width, canvas_height, loop_count, frames)");

/* May be called at any point of the walk while no other call is running. The facts go straight
   into the tuple and are not stored, so the current frame's fields in the object stay as they
   were. */
static PyObject* walk_animation(walk* self, PyObject* unused) {
    (void)unused;
    if (self->busy) {
        PyErr_SetString(PyExc_ValueError, "frame walk already executing");
        return NULL;
    }
    dorvex_animation_info a = dorvex_animation_info_init();
    int status;
    /* Set before the GIL goes and cleared once it is back. In between, a second thread can run
       Python code and reach this same object, and the flag is what turns it away. */
    self->busy = 1;
    Py_BEGIN_ALLOW_THREADS status = dorvex_decoder_get_animation(self->decoder, &a);
    Py_END_ALLOW_THREADS self->busy = 0;
    return Py_BuildValue("(iIIiI)", status, (unsigned)a.canvas_width, (unsigned)a.canvas_height,
                         (int)a.loop_count, (unsigned)a.frames);
}

/* Swaps in place and leaves green and alpha alone: 1, 2, 3, 255 becomes 3, 2, 1, 255. */
static void bgra_to_rgba(uint8_t* px, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i, px += 4) {
        const uint8_t blue = px[0];
        px[0] = px[2];
        px[2] = blue;
    }
}

/* What decode() makes of the current frame. */
#define PYTHON_ERROR INT_MIN
/* These are the numbers Python passes to decode(), so changing them changes the interface. The
   range check in walk_decode also needs them contiguous, with DECODE_CANVAS lowest and DECODE_DRAW
   highest. */
enum { DECODE_CANVAS = 0, DECODE_RAW = 1, DECODE_DRAW = 2 };

/* Moves to the next frame; its facts go to self->frame and the canvas size to
 * self->canvas_width / height. */
static int walk_step_frame(walk* self) {
    /* The library fills locals while the GIL is released, and they are copied to the object only
       after it is back and both calls succeeded. A failed step or the end of the walk therefore
       leaves the previous frame's facts whole. */
    dorvex_frame_info f = dorvex_frame_info_init();
    dorvex_animation_info a = dorvex_animation_info_init();
    int status;
    dorvex_decoder* decoder = self->decoder;
    Py_BEGIN_ALLOW_THREADS status = dorvex_decoder_next_frame(decoder, &f);
    /* Asked again after each frame because the loop count is known only as far as the walk has
       read; it is skipped when there was no frame. */
    if (status == DORVEX_OK) status = dorvex_decoder_get_animation(decoder, &a);
    Py_END_ALLOW_THREADS if (status == DORVEX_OK) {
        self->frame = f;
        self->canvas_width = a.canvas_width;
        self->canvas_height = a.canvas_height;
        self->loop_count = a.loop_count;
    }
    return status;
}

/* Decodes the current frame into `out` (n pixels, `width` a line; NULL to draw it
 * onto the decoder's canvas alone); called without the GIL. */
static int decode_frame_into(dorvex_decoder* decoder, int what, uint8_t* out, size_t n,
                             uint32_t width) {
    uint8_t empty = 0; /* a frame of no pixels: a pointer that is not null */
    /* Raw indices are one byte a pixel, so `n` is both the pixel count and the buffer size, and a
       line is `width` bytes. */
    if (what == DECODE_RAW)
        return dorvex_decoder_decode_frame_indices(decoder, n == 0 ? &empty : out, n, width, 0);
    /* A canvas of no pixels takes the same path as drawing alone: the frame is still decoded, but
       there is nothing to copy out. */
    if (what == DECODE_DRAW || n == 0)
        return dorvex_decoder_decode_frame_canvas(decoder, NULL, 0, 0);
    /* The size and the line length are in bytes here, four for each pixel: a canvas 100 wide and
       50 high gives 20000 bytes in lines of 400. */
    const int status = dorvex_decoder_decode_frame_canvas(decoder, out, n * 4, (size_t)width * 4);
    /* The canvas comes out in blue, green, red, alpha order. It is converted after every status
       that is not negative, so the pixels of a partly decoded frame are in RGBA order as well. */
    if (status >= 0) bgra_to_rgba(out, n);
    return status;
}

/* Decodes the current frame as `what` says: into a new bytearray (*pixels) of the
 * canvas as RGBA or of the frame's own indices, or onto the decoder's canvas alone
 * (*pixels NULL). Returns the status, or PYTHON_ERROR with a Python error set. */
static int walk_decode_frame(walk* self, int what, PyObject** pixels) {
    *pixels = NULL;
    const int raw = what == DECODE_RAW;
    /* Raw output has the frame's own size and the others the canvas size. A 10 x 5 frame on a 100
       x 50 canvas gives 50 bytes raw and 20000 as RGBA. */
    const uint32_t width = raw ? self->frame.width : self->canvas_width;
    const uint32_t height = raw ? self->frame.height : self->canvas_height;
    const unsigned bytes = raw ? 1 : 4;
    const uint64_t count = (uint64_t)width * height;
    /* Applied to drawing as well, measured by the canvas, although that mode makes no bytearray.
       The refusal comes before the decoder is called, so nothing has been drawn. */
    if (!fits(self->max_pixels, count, bytes)) return DORVEX_ERR_TOO_LARGE;
    const size_t n = (size_t)count;
    uint8_t* out = NULL;
    if (what != DECODE_DRAW) {
        *pixels = PyByteArray_FromStringAndSize(NULL, (Py_ssize_t)(n * bytes));
        if (*pixels == NULL) return PYTHON_ERROR;
        out = (uint8_t*)PyByteArray_AS_STRING(*pixels);
    }
    /* Fetched while the GIL is held, so that the code in the released section touches no field of
       the Python object. The caller must already have set `busy`. */
    dorvex_decoder* decoder = self->decoder;
    int status;
    Py_BEGIN_ALLOW_THREADS status = decode_frame_into(decoder, what, out, n, width);
    /* Dropping the bytearray changes a reference count, so it waits until the GIL is back. Callers
       can then take a NULL *pixels as no picture. */
    Py_END_ALLOW_THREADS if (status < 0) Py_CLEAR(*pixels);
    return status;
}

/* The facts of the current frame, and the canvas and loop count, as step() gives them. */
static PyObject* frame_facts(const walk* self, int status) {
    /* Reads what the last successful walk_step_frame stored, so it is called straight after one,
       before another step can replace the frame. */
    const dorvex_frame_info* f = &self->frame;
    PyObject* palette = palette_rgb(f->palette, f->colours);
    if (palette == NULL) return NULL;
    PyObject* result =
        Py_BuildValue("(iOI(IIII)IiiiIIi)", status, palette, (unsigned)f->index, (unsigned)f->left,
                      (unsigned)f->top, (unsigned)f->width, (unsigned)f->height, (unsigned)f->delay,
                      f->disposal, f->transparent, f->control, (unsigned)self->canvas_width,
                      (unsigned)self->canvas_height, (int)self->loop_count);
    Py_DECREF(palette);
    return result;
}

/* One decoder serves one thread at a time: a second thread's call while the first
 * has the GIL released is refused, as a generator refuses to be entered twice. */
static int walk_enter(walk* self) {
    /* Testing and setting form one step because the GIL is held across both. After a return of 0
       the caller must clear `busy` on every way out, errors included, or the walk would refuse all
       later calls. */
    if (self->busy) {
        PyErr_SetString(PyExc_ValueError, "frame walk already executing");
        return -1;
    }
    self->busy = 1;
    return 0;
}

PyDoc_STRVAR(walk_next_doc,
             "next() -> (status, pixels, width, height, palette, index, rect, delay, "
             "disposal, transparent, damage)\n\nMoves to the next frame and decodes it: "
             "the canvas as RGBA, or with raw\nthe frame's own indices. status is "
             "DORVEX_END at the end of the walk.");

/* Step and decode in one call, under a single walk_enter so that no other thread can move the walk
   between them. The tuple is built before `busy` is cleared, since it reads the current frame and
   the decoder's damage. */
static PyObject* walk_next(walk* self, PyObject* unused) {
    (void)unused;
    if (walk_enter(self) < 0) return NULL;
    PyObject* result = NULL;
    PyObject* pixels = NULL;
    int status = walk_step_frame(self);
    if (status == DORVEX_OK) {
        status = walk_decode_frame(self, self->raw ? DECODE_RAW : DECODE_CANVAS, &pixels);
        /* Tested before the general failure branch: PYTHON_ERROR is negative too, and would
           otherwise be returned as a library status while a Python exception is pending. */
        if (status == PYTHON_ERROR) goto done;
    }
    /* The end of the walk is not an error, so it needs its own test beside the negative values.
       Both give a two-item tuple, and the caller has to look at the status before unpacking more. */
    if (status < 0 || status == DORVEX_END) {
        result = Py_BuildValue("(iO)", status, Py_None);
        goto done;
    }
    const dorvex_frame_info* f = &self->frame;
    /* The same choice as in walk_decode_frame, so that the width and height reported match the
       layout of the bytearray. */
    const unsigned width = self->raw ? f->width : self->canvas_width;
    const unsigned height = self->raw ? f->height : self->canvas_height;
    PyObject* palette = palette_rgb(f->palette, f->colours);
    PyObject* damage = palette == NULL ? NULL : damage_tuple(self->decoder);
    if (damage != NULL)
        result = Py_BuildValue("(iOIIOI(IIII)IiiO)", status, pixels, width, height, palette,
                               (unsigned)f->index, (unsigned)f->left, (unsigned)f->top,
                               (unsigned)f->width, (unsigned)f->height, (unsigned)f->delay,
                               f->disposal, f->transparent, damage);
    Py_XDECREF(palette);
    Py_XDECREF(damage);
done:
    Py_XDECREF(pixels);
    self->busy = 0;
    return result;
}

PyDoc_STRVAR(walk_step_doc,
             "step() -> (status, palette, index, rect, delay, disposal, transparent, "
             "control,\ncanvas_width, canvas_height, loop_count)\n\nMoves to the next "
             "frame without decoding it (a frame left undecoded is walked\nover); "
             "(status,) for DORVEX_END or a failure.");

/* Goes with walk_decode: stepping and decoding apart lets the caller look at a frame's facts
   first, then choose how to decode it or move on. */
static PyObject* walk_step(walk* self, PyObject* unused) {
    (void)unused;
    if (walk_enter(self) < 0) return NULL;
    const int status = walk_step_frame(self);
    PyObject* result =
        status == DORVEX_OK ? frame_facts(self, status) : Py_BuildValue("(i)", status);
    self->busy = 0;
    return result;
}

PyDoc_STRVAR(walk_decode_doc,
             "decode(what) -> (status, pixels or None, damage)\n\nDecodes the current "
             "frame: what 0 gives the canvas as RGBA, 1 the frame's\nown indices, 2 draws "
             "it onto the canvas and gives no pixels.");

static PyObject* walk_decode(walk* self, PyObject* arg) {
    const long what = PyLong_AsLong(arg);
    /* -1 is also what PyLong_AsLong returns on failure, so only a pending exception tells the two
       apart. A real -1 falls through to the range check. */
    if (what == -1 && PyErr_Occurred()) return NULL;
    if (what < DECODE_CANVAS || what > DECODE_DRAW) {
        PyErr_SetString(PyExc_ValueError, "what must be 0, 1 or 2");
        return NULL;
    }
    /* Entered only after the argument is accepted, so the early returns above have no `busy` to
       clear. */
    if (walk_enter(self) < 0) return NULL;
    PyObject* pixels = NULL;
    PyObject* result = NULL;
    const int status = walk_decode_frame(self, (int)what, &pixels);
    if (status != PYTHON_ERROR) {
        /* Fetched for a failed decode as well, so the caller gets the damage along with the
           status. After a Python error it is skipped and the pending exception is raised. */
        PyObject* damage = damage_tuple(self->decoder);
        if (damage != NULL)
            result = Py_BuildValue("(iOO)", status, pixels != NULL ? pixels : Py_None, damage);
        Py_XDECREF(damage);
    }
    Py_XDECREF(pixels);
    self->busy = 0;
    return result;
}

static PyMethodDef walk_methods[] = {
    {"start", (PyCFunction)walk_start, METH_NOARGS, walk_start_doc},
    {"animation", (PyCFunction)walk_animation, METH_NOARGS, walk_animation_doc},
    {"next", (PyCFunction)walk_next, METH_NOARGS, walk_next_doc},
    {"step", (PyCFunction)walk_step, METH_NOARGS, walk_step_doc},
    {"decode", (PyCFunction)walk_decode, METH_O, walk_decode_doc},
    {NULL, NULL, 0, NULL}};

/* No base-type flag is set, so Python code cannot subclass it. tp_alloc and tp_free are not named
   here and are inherited when PyType_Ready runs, which has to happen before the first object is
   made. */
static PyTypeObject walk_type = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "dorvex._dorvex.Walk",
    .tp_basicsize = sizeof(walk),
    .tp_dealloc = (destructor)walk_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Walk(path, data, raw, max_pixels): one frame walk over one input.",
    .tp_methods = walk_methods,
    .tp_new = walk_new,
};

/* ---- Encoding ---- */

/* A target: a path (bytes) or NULL for memory output. */
static int target_parse(PyObject* path, const char** out) {
    *out = NULL;
    if (path == Py_None) return 0;
    /* The pointer given out is borrowed from the bytes object. The argument tuple keeps that
       object alive for the length of the call, including the stretches without the GIL. */
    if (!PyBytes_Check(path)) {
        PyErr_SetString(PyExc_TypeError, "path must be bytes");
        return -1;
    }
    *out = PyBytes_AS_STRING(path);
    return 0;
}

/* The result of an encode: (status, bytes or None); frees `gif`. */
static PyObject* encoded(int status, void* gif, size_t size) {
    /* Starts from None, which stays the answer for a failure or for output that went to a file.
       None is counted like any other object, so the release at the end is right in either case. */
    PyObject* data = Py_None;
    Py_INCREF(data);
    if (status == DORVEX_OK && gif != NULL) {
        Py_DECREF(data);
        data = PyBytes_FromStringAndSize((const char*)gif, (Py_ssize_t)size);
    }
    /* Placed after the copy and before the first return, so the library's buffer is given back
       even when the bytes object could not be made. */
    dorvex_free(gif);
    if (data == NULL) return NULL;
    PyObject* result = Py_BuildValue("(iO)", status, data);
    Py_DECREF(data);
    return result;
}

/* Fills `picture` with `width` x `height` indices at `pixels`, top line first, and a
 * table of RGBQUADs. */
static int picture_set(dorvex_picture* picture, const Py_buffer* pixels, unsigned width,
                       unsigned height, unsigned bits, const Py_buffer* quads) {
    /* The tests run left to right, so `bits` is known to be from 1 to 8 before it is used as a
       shift. A table must have all 2^bits entries of four bytes: 16 bytes for 2 bits, 1024 for 8. */
    if ((uint64_t)width * height > (uint64_t)pixels->len || bits < 1 || bits > 8 ||
        quads->len < ((Py_ssize_t)4 << bits)) {
        PyErr_SetString(PyExc_ValueError, "pixel or palette buffer too small");
        return -1;
    }
    picture->width = width;
    picture->height = height;
    picture->bits_per_pixel = bits;
    /* Only pointers are stored, so both buffers must stay held until the library call that reads
       the picture has returned. */
    picture->pixels = (const uint8_t*)pixels->buf;
    /* Lines are packed, one byte an index, so the step from one line to the next is the width
       itself. */
    picture->stride = width;
    picture->palette = (const uint8_t*)quads->buf;
    return 0;
}

PyDoc_STRVAR(encode_doc,
             "_encode(path, pixels, width, height, bits, quads) -> (status, bytes or None)\n\n"
             "Encodes one picture of indices, top line first, to a path (bytes) or to\n"
             "memory (path None).");

static PyObject* dv_encode(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* path_obj = NULL;
    Py_buffer pixels, quads;
    unsigned width = 0, height = 0, bits = 0;
    /* A failed parse lets go of any buffer it had already acquired, so this early return has
       nothing to release. From here on, every exit must go through `done`. */
    if (!PyArg_ParseTuple(args, "Oy*IIIy*", &path_obj, &pixels, &width, &height, &bits, &quads))
        return NULL;
    PyObject* result = NULL;
    const char* path = NULL;
    dorvex_picture picture = dorvex_picture_init();
    if (target_parse(path_obj, &path) < 0 ||
        picture_set(&picture, &pixels, width, height, bits, &quads) < 0)
        goto done;
    dorvex_encoder* encoder = dorvex_encoder_new();
    if (encoder == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    void* gif = NULL;
    size_t size = 0;
    int status;
    /* For a path, `gif` stays NULL and encoded() answers None in place of bytes. The encoder is
       used once and freed in the same stretch without the GIL; its error, if any, is already in
       `status`. */
    Py_BEGIN_ALLOW_THREADS status =
        path != NULL ? dorvex_encoder_encode_file(encoder, &picture, path)
                     : dorvex_encoder_encode_memory(encoder, &picture, &gif, &size);
    dorvex_encoder_free(encoder);
    Py_END_ALLOW_THREADS result = encoded(status, gif, size);
done:
    /* Kept until after the encode, because `picture` points into both buffers. */
    PyBuffer_Release(&pixels);
    PyBuffer_Release(&quads);
    return result;
}

PyDoc_STRVAR(animate_doc,
             "_animate(path, width, height, loop_count, flags, global_bits, global_quads,\n"
             "frames) -> (status, bytes or None, frame)\n\nEncodes an animation; each frame "
             "is (pixels, width, height, left, top, bits,\nquads, delay, disposal, "
             "transparent), indices top line first. frame is the\nindex of the frame that "
             "failed, -1 for none.");

/* A new encoder with the animation begun, to `path` or to memory (path NULL); NULL
 * with *result (status, None, -1) when the library refuses it, or with a Python
 * error when memory runs out. */
static dorvex_encoder* animation_begun(const char* path, const dorvex_animation_options* setup,
                                       PyObject** result) {
    dorvex_encoder* encoder = dorvex_encoder_new();
    if (encoder == NULL) {
        PyErr_NoMemory();
        return NULL;
    }
    int status;
    Py_BEGIN_ALLOW_THREADS status = path != NULL
                                        ? dorvex_encoder_begin_animation_file(encoder, setup, path)
                                        : dorvex_encoder_begin_animation_memory(encoder, setup);
    /* The encoder is freed here on refusal, so a NULL return leaves the caller nothing to clean
       up. The caller returns *result as it stands: the tuple, or NULL with an exception when that
       could not be built. */
    Py_END_ALLOW_THREADS if (status != DORVEX_OK) {
        dorvex_encoder_free(encoder);
        *result = Py_BuildValue("(iOi)", status, Py_None, -1);
        return NULL;
    }
    return encoder;
}

/* Finishes the animation under way on `encoder` into memory: the tuple
 * (status, bytes or None, -1) of the animation calls, or NULL with an exception. */
static PyObject* finished(dorvex_encoder* encoder) {
    void* gif = NULL;
    size_t size = 0;
    int status;
    Py_BEGIN_ALLOW_THREADS status = dorvex_encoder_finish_animation(encoder, &gif, &size);
    Py_END_ALLOW_THREADS PyObject* out = encoded(status, gif, size);
    if (out == NULL) return NULL;
    /* The items are borrowed from `out`, and O takes new references to them, so `out` can be
       dropped right after. The -1 says that no single frame is to blame. */
    PyObject* result =
        Py_BuildValue("(OOi)", PyTuple_GET_ITEM(out, 0), PyTuple_GET_ITEM(out, 1), -1);
    Py_DECREF(out);
    return result;
}

/* Begins the animation, adds each frame in order and finishes it, all on one encoder. The first
   failure stops the loop: a library status is returned with the index of its frame, while a
   malformed frame raises. Both leave through `done`, where freeing the encoder gives up the
   unfinished animation. */
static PyObject* dv_animate(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* path_obj = NULL;
    PyObject* frames = NULL;
    Py_buffer global;
    unsigned width = 0, height = 0, flags = 0, global_bits = 0;
    int loop_count = 0;
    if (!PyArg_ParseTuple(args, "OIIiIIy*O", &path_obj, &width, &height, &loop_count, &flags,
                          &global_bits, &global, &frames))
        return NULL;
    PyObject* result = NULL;
    PyObject* seq = NULL;
    const char* path = NULL;
    dorvex_encoder* encoder = NULL;
    if (target_parse(path_obj, &path) < 0) goto done;
    /* 0 bits is accepted here, unlike in picture_set, but still needs a buffer of at least 4
       bytes. The upper bound is tested first so that the shift stays small. */
    if (global_bits > 8 || global.len < ((Py_ssize_t)4 << global_bits)) {
        PyErr_SetString(PyExc_ValueError, "global palette buffer too small");
        goto done;
    }
    /* Gives a list or tuple that can be indexed directly; other iterables are gathered into a new
       list, and something that cannot be iterated raises with this message. */
    seq = PySequence_Fast(frames, "frames must be a sequence");
    if (seq == NULL) goto done;
    dorvex_animation_options setup = dorvex_animation_options_init();
    setup.screen_width = width;
    setup.screen_height = height;
    setup.loop_count = loop_count;
    setup.global_bits = global_bits;
    setup.global_palette = (const uint8_t*)global.buf;
    setup.flags = flags;
    encoder = animation_begun(path, &setup, &result);
    if (encoder == NULL) goto done;
    /* Starts as OK so that an empty sequence runs straight on to finished(), where the library
       decides what an animation of no frames is. */
    int status = DORVEX_OK;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq);
    for (Py_ssize_t k = 0; k < count; ++k) {
        Py_buffer pixels, quads;
        dorvex_frame_options frame = dorvex_frame_options_init();
        unsigned bits = 0, frame_width = 0, frame_height = 0;
        /* Parsing a frame takes two new buffer views, which are released again within the same
           turn. If it fails, the views already taken are let go by the parser. */
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq, k), "y*IIIIIy*Iii", &pixels,
                              &frame_width, &frame_height, &frame.left, &frame.top, &bits, &quads,
                              &frame.delay, &frame.disposal, &frame.transparent))
            goto done;
        dorvex_picture picture = dorvex_picture_init();
        /* A picture that does not fit its buffers sets a Python error and skips the library call;
           `status` then still holds the previous frame's OK. */
        if (picture_set(&picture, &pixels, frame_width, frame_height, bits, &quads) == 0) {
            Py_BEGIN_ALLOW_THREADS status = dorvex_encoder_add_frame(encoder, &picture, &frame);
            Py_END_ALLOW_THREADS
        }
        PyBuffer_Release(&pixels);
        PyBuffer_Release(&quads);
        /* Must come before the status test for that reason, or a bad frame would be passed over in
           silence. It stands after the two releases so that the jump leaks neither buffer. */
        if (PyErr_Occurred()) goto done;
        if (status != DORVEX_OK) {
            result = Py_BuildValue("(iOn)", status, Py_None, k);
            goto done;
        }
    }
    result = finished(encoder);
done:
    /* Frees an animation left under way (a temporary file is removed). */
    if (encoder != NULL) dorvex_encoder_free(encoder);
    Py_XDECREF(seq);
    PyBuffer_Release(&global);
    return result;
}

/* ---- True-colour pictures, reduced by the library ---- */

/* Parses (colours, dither, dither_strength, quality, palette, threads). */
static int colour_options_parse(PyObject* tuple, dorvex_colour_options* options) {
    *options = dorvex_colour_options_init();
    /* The format covers all six options, so the defaults set before it serve the fields it does
       not name. It needs a real tuple, and the text after the semicolon replaces the standard
       error message. */
    return PyArg_ParseTuple(tuple, "IiIIiI;colour options", &options->colours, &options->dither,
                            &options->dither_strength, &options->quality, &options->palette,
                            &options->threads)
               ? 0
               : -1;
}

/* Fills `picture` with `width` x `height` pixels of `channels` bytes, packed, top line
 * first. */
static int rgba_picture_set(dorvex_rgba_picture* picture, const Py_buffer* pixels, unsigned width,
                            unsigned height, unsigned channels) {
    /* The channel count is checked first, so the size is worked out with 3 or 4 only. */
    if ((channels != 3 && channels != 4) ||
        (uint64_t)width * height * channels > (uint64_t)pixels->len) {
        PyErr_SetString(PyExc_ValueError, "bad true-colour pixel buffer");
        return -1;
    }
    picture->width = width;
    picture->height = height;
    picture->channels = channels;
    picture->pixels = (const uint8_t*)pixels->buf;
    /* In bytes, not pixels: 10 pixels of 3 channels make a line of 30. The width is widened first
       so that the product is taken in size_t. */
    picture->stride = (size_t)width * channels;
    return 0;
}

PyDoc_STRVAR(encode_rgba_doc,
             "_encode_rgba(path, pixels, width, height, channels, options) -> (status, bytes "
             "or None)\n\nReduces a true-colour picture to a palette and encodes it, to a path "
             "(bytes)\nor to memory (path None); options is (colours, dither, "
             "dither_strength,\nquality, palette, threads).");

static PyObject* dv_encode_rgba(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* path_obj = NULL;
    PyObject* options_obj = NULL;
    Py_buffer pixels;
    unsigned width = 0, height = 0, channels = 0;
    if (!PyArg_ParseTuple(args, "Oy*IIIO", &path_obj, &pixels, &width, &height, &channels,
                          &options_obj))
        return NULL;
    PyObject* result = NULL;
    const char* path = NULL;
    dorvex_rgba_picture picture = dorvex_rgba_picture_init();
    dorvex_colour_options options;
    /* The order matters: `options` has no value until colour_options_parse runs, and a failure in
       any step leaves its own exception set and skips the rest. */
    if (target_parse(path_obj, &path) < 0 || colour_options_parse(options_obj, &options) < 0 ||
        rgba_picture_set(&picture, &pixels, width, height, channels) < 0)
        goto done;
    dorvex_encoder* encoder = dorvex_encoder_new();
    if (encoder == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    void* gif = NULL;
    size_t size = 0;
    int status;
    /* Here the library does the colour reduction as well as the encoding, both inside the one call
       without the GIL. */
    Py_BEGIN_ALLOW_THREADS status =
        path != NULL ? dorvex_encoder_encode_rgba_file(encoder, &picture, &options, path)
                     : dorvex_encoder_encode_rgba_memory(encoder, &picture, &options, &gif, &size);
    dorvex_encoder_free(encoder);
    Py_END_ALLOW_THREADS result = encoded(status, gif, size);
done:
    PyBuffer_Release(&pixels);
    return result;
}

PyDoc_STRVAR(animate_rgba_doc,
             "_animate_rgba(path, width, height, loop_count, flags, options, frames) -> "
             "(status,\nbytes or None, frame)\n\nEncodes an animation of true-colour frames, "
             "each (pixels, channels, delay),\nscreen-sized, packed, top line first; the "
             "library reduces their colours.\nframe is the index of the frame that failed, "
             "-1 for none.");

/* The same course as dv_animate, but with one set of colour options for the whole animation and no
   palettes from the caller. Frames carry no size of their own: each is checked against the
   screen's width and height, so a 20 x 10 screen needs at least 600 bytes for a 3-channel frame. */
static PyObject* dv_animate_rgba(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* path_obj = NULL;
    PyObject* options_obj = NULL;
    PyObject* frames = NULL;
    unsigned width = 0, height = 0, flags = 0;
    int loop_count = 0;
    if (!PyArg_ParseTuple(args, "OIIiIOO", &path_obj, &width, &height, &loop_count, &flags,
                          &options_obj, &frames))
        return NULL;
    PyObject* result = NULL;
    PyObject* seq = NULL;
    const char* path = NULL;
    dorvex_encoder* encoder = NULL;
    dorvex_colour_options options;
    if (target_parse(path_obj, &path) < 0 || colour_options_parse(options_obj, &options) < 0)
        goto done;
    seq = PySequence_Fast(frames, "frames must be a sequence");
    if (seq == NULL) goto done;
    dorvex_animation_options setup = dorvex_animation_options_init();
    setup.screen_width = width;
    setup.screen_height = height;
    setup.loop_count = loop_count;
    setup.flags = flags;
    /* Points at a local that lives until this function returns, and so outlasts the encoder, which
       is freed at `done`. */
    setup.colour_options = &options;
    encoder = animation_begun(path, &setup, &result);
    if (encoder == NULL) goto done;
    int status = DORVEX_OK;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq);
    for (Py_ssize_t k = 0; k < count; ++k) {
        Py_buffer pixels;
        dorvex_frame_options frame = dorvex_frame_options_init();
        unsigned channels = 0;
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq, k), "y*II", &pixels, &channels,
                              &frame.delay))
            goto done;
        dorvex_rgba_picture picture = dorvex_rgba_picture_init();
        if (rgba_picture_set(&picture, &pixels, width, height, channels) == 0) {
            /* The frame is copied by the library: the buffer may go once it returns. */
            Py_BEGIN_ALLOW_THREADS status =
                dorvex_encoder_add_rgba_frame(encoder, &picture, &frame);
            Py_END_ALLOW_THREADS
        }
        PyBuffer_Release(&pixels);
        /* A rejected buffer leaves `status` at OK from the frame before, so the exception is
           looked for first. */
        if (PyErr_Occurred()) goto done;
        if (status != DORVEX_OK) {
            result = Py_BuildValue("(iOn)", status, Py_None, k);
            goto done;
        }
    }
    result = finished(encoder);
done:
    if (encoder != NULL) dorvex_encoder_free(encoder);
    Py_XDECREF(seq);
    return result;
}

/* ---- Numbering the colours of a true-colour picture ---- */

/* The colour of a pixel read as alpha < 128 when transparency is asked for: beyond
 * every 24-bit colour. */
#define TRANSPARENT_KEY 0x1000000u
/* The shift and the mask in number_colour are tied to this size: a 32-bit hash shifted right by 20
   leaves 12 bits, 0 to 4095. */
#define NUMBER_SLOTS 4096u /* a power of two, well above 256 */

typedef struct colour_numbers {
    /* The one added to each colour lets black, which is 0, be told from an empty slot. A zeroed
       table is therefore an empty one. */
    uint32_t keys[NUMBER_SLOTS]; /* colour + 1; 0 for an empty slot */
    uint8_t index[NUMBER_SLOTS];
    /* The way back from index to colour, in order of first appearance; entries below `count` are
       valid. */
    uint32_t colours[256];
    unsigned count;
} colour_numbers;

/* The colour's index, numbered on when new; -1 past 256 colours. */
static int number_colour(colour_numbers* t, uint32_t colour) {
    /* Multiplying spreads neighbouring colours over the table, and the top 12 bits pick the slot:
       colour 0 starts at slot 0 and colour 1 at slot 2531. */
    uint32_t slot = (colour * 2654435761u) >> 20;
    /* On a collision the next slot is tried, wrapping from 4095 to 0. At most 256 slots are ever
       filled, so an empty one is always met and the loop ends. */
    for (;; slot = (slot + 1) & (NUMBER_SLOTS - 1)) {
        if (t->keys[slot] == colour + 1) return t->index[slot];
        if (t->keys[slot] == 0) break;
    }
    /* Only a new colour can fail: the 256 already known were found in the loop above. Nothing is
       stored on failure, and the largest index given out is 255, which fits the byte. */
    if (t->count == 256) return -1;
    t->keys[slot] = colour + 1;
    t->index[slot] = (uint8_t)t->count;
    t->colours[t->count] = colour;
    return (int)t->count++;
}

/* Numbers `pixels` pixels of `channels` bytes (3 or 4) in the order they first
 * appear; with `alpha`, alpha < 128 is one colour of its own. Returns the colours
 * numbered, or 0 past 256. */
static unsigned number_pixels(colour_numbers* t, const uint8_t* px, size_t pixels,
                              unsigned channels, int alpha, uint8_t* out) {
    /* Remembers the previous pixel's colour so that runs of one colour skip the table.
       `last_index` below 0 marks that there is none yet, which matters because a first pixel of
       black would equal the initial `last`. */
    uint32_t last = 0;
    int last_index = -1;
    for (size_t i = 0; i < pixels; ++i, px += channels) {
        /* The fourth byte is read only when `alpha` is set, which needs 4 channels. Alpha 127
           gives the transparent key whatever the colour, while 128 keeps it: 255, 0, 16 becomes
           0xFF0010. */
        const uint32_t colour = alpha && px[3] < 128
                                    ? TRANSPARENT_KEY
                                    : (uint32_t)px[0] << 16 | (uint32_t)px[1] << 8 | px[2];
        if (last_index < 0 || colour != last) {
            last_index = number_colour(t, colour);
            /* Stops at once, with `out` filled only up to the pixel before. */
            if (last_index < 0) return 0;
            last = colour;
        }
        out[i] = (uint8_t)last_index;
    }
    return t->count;
}

PyDoc_STRVAR(number_doc,
             "_number(pixels, count, channels, alpha) -> (indices, palette, transparent) "
             "or None\n\nNumbers the colours of `count` RGB or RGBA pixels in the order they "
             "first\nappear; with alpha, alpha < 128 is a transparent entry (black in the "
             "palette,\nits index `transparent`, -1 when no pixel has it). None past 256 "
             "colours.");

/* Returns the indices with the palette they refer to, or None when the picture has too many
   colours to be numbered exactly. None is an answer and not an error, so the caller can turn to
   another way of encoding. */
static PyObject* dv_number(PyObject* self, PyObject* args) {
    (void)self;
    Py_buffer data;
    Py_ssize_t count = 0;
    unsigned channels = 0;
    int alpha = 0;
    if (!PyArg_ParseTuple(args, "y*nIp", &data, &count, &channels, &alpha)) return NULL;
    PyObject* result = NULL;
    PyObject* indices = NULL;
    colour_numbers* t = NULL;
    if ((channels != 3 && channels != 4) || (alpha && channels != 4) || count < 0 ||
        (uint64_t)count * channels > (uint64_t)data.len) {
        PyErr_SetString(PyExc_ValueError, "bad pixel buffer");
        goto done;
    }
    indices = PyByteArray_FromStringAndSize(NULL, count);
    /* Zeroing is what makes every slot empty. At about 21 KB the table is kept on the heap and not
       on the stack. */
    t = (colour_numbers*)calloc(1, sizeof *t);
    if (indices == NULL || t == NULL) {
        /* A failed bytearray has already set its own exception, so this one is added only for the
           table. */
        if (t == NULL) PyErr_NoMemory();
        goto done;
    }
    unsigned colours;
    uint8_t* out = (uint8_t*)PyByteArray_AS_STRING(indices);
    Py_BEGIN_ALLOW_THREADS colours =
        number_pixels(t, (const uint8_t*)data.buf, (size_t)count, channels, alpha, out);
    /* 0 has two meanings, too many colours or no pixels at all, and the count tells them apart. An
       empty picture goes on to give empty indices, an empty palette and -1. */
    Py_END_ALLOW_THREADS if (colours == 0 && count > 0) {
        result = Py_None;
        Py_INCREF(result);
        goto done;
    }
    /* Room for the full 256 colours of three bytes; only the first 3 * colours are filled and
       passed on. */
    uint8_t rgb[768];
    int transparent = -1;
    for (unsigned i = 0; i < colours; ++i) {
        const uint32_t c = t->colours[i];
        /* All transparent pixels share one key, so at most one entry matches. It is written as
           black because the key itself lies outside the 24 bits of a colour. */
        if (c == TRANSPARENT_KEY) transparent = (int)i;
        rgb[3 * i] = c == TRANSPARENT_KEY ? 0 : (uint8_t)(c >> 16);
        rgb[3 * i + 1] = c == TRANSPARENT_KEY ? 0 : (uint8_t)(c >> 8);
        rgb[3 * i + 2] = c == TRANSPARENT_KEY ? 0 : (uint8_t)c;
    }
    /* The length for y# must be a Py_ssize_t, as PY_SSIZE_T_CLEAN is defined before Python.h is
       included; an int there would be misread from the argument list. */
    result =
        Py_BuildValue("(Oy#i)", indices, (const char*)rgb, (Py_ssize_t)3 * colours, transparent);
done:
    free(t);
    Py_XDECREF(indices);
    PyBuffer_Release(&data);
    return result;
}

PyDoc_STRVAR(status_text_doc, "status_text(status) -> str\n\nThe library's sentence for a status.");

static PyObject* dv_status_text(PyObject* self, PyObject* arg) {
    (void)self;
    const long status = PyLong_AsLong(arg);
    if (status == -1 && PyErr_Occurred()) return NULL;
    /* Where long is wider than int, a plain cast could turn a large number into some real status.
       Such values are asked about as INT_MIN instead. */
    if (status < INT_MIN || status > INT_MAX)
        return PyUnicode_FromString(dorvex_status_text(INT_MIN));
    return PyUnicode_FromString(dorvex_status_text((int)status));
}

static PyMethodDef module_methods[] = {
    {"_read", dv_read, METH_VARARGS, read_doc},
    {"_encode", dv_encode, METH_VARARGS, encode_doc},
    {"_animate", dv_animate, METH_VARARGS, animate_doc},
    {"_number", dv_number, METH_VARARGS, number_doc},
    {"_encode_rgba", dv_encode_rgba, METH_VARARGS, encode_rgba_doc},
    {"_animate_rgba", dv_animate_rgba, METH_VARARGS, animate_rgba_doc},
    {"status_text", dv_status_text, METH_O, status_text_doc},
    {NULL, NULL, 0, NULL}};

/* The size of -1 says that the module keeps its state in globals, such as the static Walk type,
   and does not support sub-interpreters. */
static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "dorvex._dorvex",
    "The compiled half of the dorvex package, over the library's C API.",
    -1,
    module_methods,
    NULL,
    NULL,
    NULL,
    NULL};

/* Readies the Walk type, creates the module, then adds the constants so that Python code can use
   the library's own values by name. Any failure drops the module and returns NULL with the
   exception set. */
PyMODINIT_FUNC PyInit__dorvex(void) {
    if (PyType_Ready(&walk_type) < 0) return NULL;
    PyObject* module = PyModule_Create(&module_def);
    if (module == NULL) return NULL;
    static const struct {
        const char* name;
        int value;
    } statuses[] = {{"OK", DORVEX_OK},
                    {"DAMAGED", DORVEX_DAMAGED},
                    {"END", DORVEX_END},
                    {"ERR_ARGUMENT", DORVEX_ERR_ARGUMENT},
                    {"ERR_OPEN", DORVEX_ERR_OPEN},
                    {"ERR_READ", DORVEX_ERR_READ},
                    {"ERR_WRITE", DORVEX_ERR_WRITE},
                    {"ERR_NOT_GIF", DORVEX_ERR_NOT_GIF},
                    {"ERR_TRUNCATED", DORVEX_ERR_TRUNCATED},
                    {"ERR_NO_IMAGE", DORVEX_ERR_NO_IMAGE},
                    {"ERR_TOO_LARGE", DORVEX_ERR_TOO_LARGE},
                    {"ERR_NO_MEMORY", DORVEX_ERR_NO_MEMORY},
                    {"ERR_BUDGET", DORVEX_ERR_BUDGET},
                    {"ERR_STATE", DORVEX_ERR_STATE}};
    for (size_t i = 0; i < sizeof statuses / sizeof statuses[0]; ++i) {
        if (PyModule_AddIntConstant(module, statuses[i].name, statuses[i].value) < 0) goto fail;
    }
    if (PyModule_AddIntConstant(module, "ANIMATION_PLAIN", (long)DORVEX_ANIMATION_PLAIN) < 0)
        goto fail;
    if (PyModule_AddIntConstant(module, "LIBRARY_VERSION", (long)dorvex_version()) < 0) goto fail;
    static const struct {
        const char* name;
        int value;
    } choices[] = {{"DITHER_DEFAULT", DORVEX_DITHER_DEFAULT},
                   {"DITHER_NONE", DORVEX_DITHER_NONE},
                   {"DITHER_FLOYD_STEINBERG", DORVEX_DITHER_FLOYD_STEINBERG},
                   {"DITHER_SIERRA", DORVEX_DITHER_SIERRA},
                   {"DITHER_ORDERED", DORVEX_DITHER_ORDERED},
                   {"PALETTE_AUTO", DORVEX_PALETTE_AUTO},
                   {"PALETTE_GLOBAL", DORVEX_PALETTE_GLOBAL},
                   {"PALETTE_PER_FRAME", DORVEX_PALETTE_PER_FRAME}};
    for (size_t i = 0; i < sizeof choices / sizeof choices[0]; ++i) {
        if (PyModule_AddIntConstant(module, choices[i].name, choices[i].value) < 0) goto fail;
    }
    /* PyModule_AddObject takes over a reference only when it succeeds. One is made for it
       beforehand, and on failure it has to be given back here. */
    Py_INCREF(&walk_type);
    if (PyModule_AddObject(module, "Walk", (PyObject*)&walk_type) < 0) {
        Py_DECREF(&walk_type);
        goto fail;
    }
    return module;
fail:
    Py_DECREF(module);
    return NULL;
}
