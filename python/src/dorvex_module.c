/* SPDX-License-Identifier: MIT */
/*
 * dorvex._dorvex: the compiled half of the Python package, a client of the
 * library's public header alone. It hands out decoded pixels as bytearrays, which
 * the package wraps in numpy arrays without a copy, and status codes, which the
 * package turns into exceptions. The GIL is released around every call that reads
 * input or decodes.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dorvex.h"

/* An input: a path (encoded for the file system) or a buffer read in place. */
typedef struct source {
    PyObject* path; /* bytes, or NULL */
    Py_buffer data; /* data.obj NULL when there is none */
} source;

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

static void source_release(source* src) {
    Py_CLEAR(src->path);
    if (src->data.obj != NULL) PyBuffer_Release(&src->data);
}

/* Sets the decoder's input; called with the GIL held (the path's bytes are read). */
static int source_set(dorvex_decoder* decoder, const source* src) {
    if (src->path != NULL) return dorvex_decoder_set_file(decoder, PyBytes_AS_STRING(src->path));
    return dorvex_decoder_set_memory(decoder, src->data.buf, (size_t)src->data.len);
}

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
    PyObject* out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)colours * 3);
    if (out == NULL) return NULL;
    uint8_t* rgb = (uint8_t*)PyBytes_AS_STRING(out);
    for (uint32_t i = 0; i < colours; ++i) {
        rgb[3 * i] = quads[4 * i + 2];
        rgb[3 * i + 1] = quads[4 * i + 1];
        rgb[3 * i + 2] = quads[4 * i];
    }
    return out;
}

static PyObject* damage_tuple(const dorvex_decoder* decoder) {
    dorvex_damage damage = dorvex_damage_init();
    dorvex_decoder_get_damage(decoder, &damage);
    return Py_BuildValue("(iI)", damage.kind, (unsigned)damage.line);
}

/* The first image's indices expanded to RGBA: an index past the table is opaque
 * black, as the frame walk paints it. */
static void expand_rgba(const uint8_t* indices, size_t pixels, const uint8_t* quads,
                        uint32_t colours, uint8_t* rgba) {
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
    const uint64_t limit = max_pixels < 0 ? DORVEX_DEFAULT_MAX_PIXELS : (uint64_t)max_pixels;
    if (limit != 0 && pixels > limit) return 0;
    return pixels <= (uint64_t)PY_SSIZE_T_MAX / bytes_per_pixel;
}

PyDoc_STRVAR(read_doc,
             "_read(path, data, rgba, max_pixels) -> (status, width, height, pixels, "
             "palette, damage)\n\nDecodes the first image of a path (bytes) or of a "
             "buffer; pixels is None\nfor a negative status.");

static PyObject* dv_read(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* path = NULL;
    PyObject* data = NULL;
    int rgba = 0;
    long long max_pixels = -1;
    if (!PyArg_ParseTuple(args, "OOpL", &path, &data, &rgba, &max_pixels)) return NULL;
    source src;
    if (source_parse(path, data, &src) < 0) return NULL;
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
        Py_BEGIN_ALLOW_THREADS status = dorvex_decoder_get_info(decoder, &info);
        Py_END_ALLOW_THREADS
    }
    const uint64_t count = (uint64_t)info.width * info.height;
    if (status == DORVEX_OK && !fits(max_pixels, count, rgba ? 4 : 1))
        status = DORVEX_ERR_TOO_LARGE;
    if (status < 0) {
        result = Py_BuildValue("(iIIOOO)", status, 0u, 0u, Py_None, Py_None, Py_None);
        goto done;
    }
    const size_t n = (size_t)count;
    pixels = PyByteArray_FromStringAndSize(NULL, (Py_ssize_t)(rgba ? 4 * n : n));
    if (pixels == NULL) goto done;
    uint8_t* out = (uint8_t*)PyByteArray_AS_STRING(pixels);
    if (rgba && n > 0) {
        indices = (uint8_t*)malloc(n);
        if (indices == NULL) {
            PyErr_NoMemory();
            goto done;
        }
    }
    uint8_t empty = 0; /* an image of no pixels: a pointer that is not null */
    Py_BEGIN_ALLOW_THREADS uint8_t* target = n == 0 ? &empty : rgba ? indices : out;
    status = dorvex_decoder_decode_indices(decoder, target, n, info.width, 0);
    if (rgba && status >= 0) expand_rgba(indices, n, info.palette, info.colours, out);
    Py_END_ALLOW_THREADS if (status < 0) {
        result = Py_BuildValue("(iIIOOO)", status, 0u, 0u, Py_None, Py_None, Py_None);
        goto done;
    }
    PyObject* palette = palette_rgb(info.palette, info.colours);
    PyObject* damage = palette == NULL ? NULL : damage_tuple(decoder);
    if (damage != NULL)
        result = Py_BuildValue("(iIIOOO)", status, (unsigned)info.width, (unsigned)info.height,
                               pixels, palette, damage);
    Py_XDECREF(palette);
    Py_XDECREF(damage);
done:
    free(indices);
    Py_XDECREF(pixels);
    if (decoder != NULL) dorvex_decoder_free(decoder);
    source_release(&src);
    return result;
}

/* ---- The frame walk ---- */

typedef struct walk {
    PyObject_HEAD dorvex_decoder* decoder;
    source src;
    int raw;
    long long max_pixels;
    int busy; /* a call has released the GIL: the decoder is in use */
} walk;

static void walk_dealloc(walk* self) {
    if (self->decoder != NULL) dorvex_decoder_free(self->decoder);
    source_release(&self->src);
    Py_TYPE(self)->tp_free((PyObject*)self);
}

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

static PyObject* walk_animation(walk* self, PyObject* unused) {
    (void)unused;
    if (self->busy) {
        PyErr_SetString(PyExc_ValueError, "frame walk already executing");
        return NULL;
    }
    dorvex_animation_info a = dorvex_animation_info_init();
    int status;
    self->busy = 1;
    Py_BEGIN_ALLOW_THREADS status = dorvex_decoder_get_animation(self->decoder, &a);
    Py_END_ALLOW_THREADS self->busy = 0;
    return Py_BuildValue("(iIIiI)", status, (unsigned)a.canvas_width, (unsigned)a.canvas_height,
                         (int)a.loop_count, (unsigned)a.frames);
}

static void bgra_to_rgba(uint8_t* px, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i, px += 4) {
        const uint8_t blue = px[0];
        px[0] = px[2];
        px[2] = blue;
    }
}

PyDoc_STRVAR(walk_next_doc,
             "next() -> (status, pixels, width, height, palette, index, rect, delay, "
             "disposal, transparent, damage)\n\nMoves to the next frame and decodes it: "
             "the canvas as RGBA, or with raw\nthe frame's own indices. status is "
             "DORVEX_END at the end of the walk.");

static PyObject* walk_next_frame(walk* self);

/* One decoder serves one thread at a time: a second thread's call while the first
 * has the GIL released is refused, as a generator refuses to be entered twice. */
static PyObject* walk_next(walk* self, PyObject* unused) {
    (void)unused;
    if (self->busy) {
        PyErr_SetString(PyExc_ValueError, "frame walk already executing");
        return NULL;
    }
    self->busy = 1;
    PyObject* result = walk_next_frame(self);
    self->busy = 0;
    return result;
}

static PyObject* walk_next_frame(walk* self) {
    dorvex_frame_info f = dorvex_frame_info_init();
    dorvex_animation_info a = dorvex_animation_info_init();
    int status;
    Py_BEGIN_ALLOW_THREADS status = dorvex_decoder_next_frame(self->decoder, &f);
    if (status == DORVEX_OK) status = dorvex_decoder_get_animation(self->decoder, &a);
    Py_END_ALLOW_THREADS if (status != DORVEX_OK) return Py_BuildValue("(iO)", status, Py_None);
    const uint32_t width = self->raw ? f.width : a.canvas_width;
    const uint32_t height = self->raw ? f.height : a.canvas_height;
    const unsigned bytes = self->raw ? 1 : 4;
    const uint64_t count = (uint64_t)width * height;
    if (!fits(self->max_pixels, count, bytes))
        return Py_BuildValue("(iO)", DORVEX_ERR_TOO_LARGE, Py_None);
    const size_t n = (size_t)count;
    PyObject* pixels = PyByteArray_FromStringAndSize(NULL, (Py_ssize_t)(n * bytes));
    if (pixels == NULL) return NULL;
    uint8_t* out = (uint8_t*)PyByteArray_AS_STRING(pixels);
    dorvex_decoder* decoder = self->decoder;
    uint8_t empty = 0; /* a frame of no pixels: a pointer that is not null */
    Py_BEGIN_ALLOW_THREADS if (self->raw) {
        status = dorvex_decoder_decode_frame_indices(decoder, n == 0 ? &empty : out, n, width, 0);
    }
    else if (n == 0) {
        /* A canvas of no pixels: the frame is drawn, nothing is copied out. */
        status = dorvex_decoder_decode_frame_canvas(decoder, NULL, 0, 0);
    }
    else {
        status = dorvex_decoder_decode_frame_canvas(decoder, out, n * 4, (size_t)width * 4);
        if (status >= 0) bgra_to_rgba(out, n);
    }
    Py_END_ALLOW_THREADS if (status < 0) {
        Py_DECREF(pixels);
        return Py_BuildValue("(iO)", status, Py_None);
    }
    PyObject* palette = palette_rgb(f.palette, f.colours);
    PyObject* damage = palette == NULL ? NULL : damage_tuple(decoder);
    PyObject* result = NULL;
    if (damage != NULL)
        result = Py_BuildValue("(iOIIOI(IIII)IiiO)", status, pixels, (unsigned)width,
                               (unsigned)height, palette, (unsigned)f.index, (unsigned)f.left,
                               (unsigned)f.top, (unsigned)f.width, (unsigned)f.height,
                               (unsigned)f.delay, f.disposal, f.transparent, damage);
    Py_XDECREF(palette);
    Py_XDECREF(damage);
    Py_DECREF(pixels);
    return result;
}

static PyMethodDef walk_methods[] = {
    {"start", (PyCFunction)walk_start, METH_NOARGS, walk_start_doc},
    {"animation", (PyCFunction)walk_animation, METH_NOARGS, walk_animation_doc},
    {"next", (PyCFunction)walk_next, METH_NOARGS, walk_next_doc},
    {NULL, NULL, 0, NULL}};

static PyTypeObject walk_type = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "dorvex._dorvex.Walk",
    .tp_basicsize = sizeof(walk),
    .tp_dealloc = (destructor)walk_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Walk(path, data, raw, max_pixels): one frame walk over one input.",
    .tp_methods = walk_methods,
    .tp_new = walk_new,
};

PyDoc_STRVAR(status_text_doc, "status_text(status) -> str\n\nThe library's sentence for a status.");

static PyObject* dv_status_text(PyObject* self, PyObject* arg) {
    (void)self;
    const long status = PyLong_AsLong(arg);
    if (status == -1 && PyErr_Occurred()) return NULL;
    if (status < INT_MIN || status > INT_MAX)
        return PyUnicode_FromString(dorvex_status_text(INT_MIN));
    return PyUnicode_FromString(dorvex_status_text((int)status));
}

static PyMethodDef module_methods[] = {{"_read", dv_read, METH_VARARGS, read_doc},
                                       {"status_text", dv_status_text, METH_O, status_text_doc},
                                       {NULL, NULL, 0, NULL}};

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
    if (PyModule_AddIntConstant(module, "LIBRARY_VERSION", (long)dorvex_version()) < 0) goto fail;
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
