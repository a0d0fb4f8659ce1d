/* SPDX-License-Identifier: MIT */
/*
 * The WebAssembly module's entry points for the JavaScript package, over the public
 * header alone. Each call does a whole job (a picture decoded, a frame composited, a
 * GIF written), so that no pixel crosses the boundary one at a time. Results come
 * back as a status and, where there is more, in the caller's array of words `out`
 * (an address's size: 32 bits in the module, so that JavaScript reads them as a
 * Uint32Array); memory handed out is released with free (or dorvex_free for the
 * library's).
 */
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "dorvex.h"

#ifndef EXPORT
#define EXPORT __attribute__((used, visibility("default")))
#endif

typedef uintptr_t word;

/* Progress of an animation's finish, handed to the JavaScript side. */
extern void dvxjs_progress(uint32_t writer, uint32_t done, uint32_t total);

/* Out words of a decode. */
enum { D_WIDTH, D_HEIGHT, D_PIXELS, D_COLOURS, D_PALETTE, D_TRANSPARENT, D_LEFT, D_TOP };

EXPORT void* dvxjs_malloc(size_t bytes) {
    return malloc(bytes ? bytes : 1);
}
EXPORT void dvxjs_free(void* p) {
    free(p);
}
EXPORT const char* dvxjs_status_text(int status) {
    return dorvex_status_text(status);
}
EXPORT uint32_t dvxjs_version(void) {
    return dorvex_version();
}

/* Bytes of the heap in use: lets a test see that nothing is left behind. */
EXPORT size_t dvxjs_heap_in_use(void) {
#ifdef __EMSCRIPTEN__
    struct mallinfo info = mallinfo();
    return (size_t)info.uordblks;
#else
    return 0; /* built natively for the benchmark, which does not ask */
#endif
}

/* The decoder and encoder of the single-picture calls, made on first use and kept:
 * their tables (about 80 and 30 KiB) are then not allocated and cleared again on
 * every call, which is most of the cost of a small picture's. The module runs one
 * call at a time. */
static dorvex_decoder* shared_decoder(void) {
    static dorvex_decoder* decoder;
    if (!decoder) decoder = dorvex_decoder_new();
    return decoder;
}

static dorvex_encoder* shared_encoder(void) {
    static dorvex_encoder* encoder;
    if (!encoder) encoder = dorvex_encoder_new();
    return encoder;
}

static uint64_t pixel_limit(double max_pixels) {
    if (max_pixels < 0) return DORVEX_DEFAULT_MAX_PIXELS;
    if (max_pixels >= 18446744073709551615.0) return 0;
    return (uint64_t)max_pixels;
}

/* The frame's table as RGB triples (768 bytes). */
static void palette_rgb(const uint8_t* quads, uint32_t colours, uint8_t* rgb) {
    memset(rgb, 0, 768);
    for (uint32_t i = 0; i < colours && i < 256; ++i) {
        rgb[3 * i] = quads[4 * i + 2];
        rgb[3 * i + 1] = quads[4 * i + 1];
        rgb[3 * i + 2] = quads[4 * i];
    }
}

/*
 * The first image of the `size` bytes at `data`: as RGBA (`rgba` nonzero: the
 * image's colours, alpha 0 at its transparent index, else 255) or as its indices,
 * with its table as RGB (768 bytes, zeros past its entries). The first frame of the
 * walk is the first image, and its graphic control extension gives the transparent
 * index. On OK or DAMAGED, out[D_PIXELS] and out[D_PALETTE] hold memory for free.
 */
EXPORT int dvxjs_decode(const uint8_t* data, size_t size, double max_pixels, int rgba, word* out) {
    memset(out, 0, 8 * sizeof *out);
    dorvex_decoder* decoder = shared_decoder();
    if (!decoder) return DORVEX_ERR_NO_MEMORY;
    dorvex_decoder_set_max_pixels(decoder, pixel_limit(max_pixels));
    dorvex_frame_info frame = dorvex_frame_info_init();
    int status = dorvex_decoder_set_memory(decoder, data, size);
    if (status == DORVEX_OK) status = dorvex_decoder_next_frame(decoder, &frame);
    if (status == DORVEX_END) status = DORVEX_ERR_NO_IMAGE;
    uint8_t* indices = NULL;
    uint8_t* palette = NULL;
    size_t count = 0;
    if (status == DORVEX_OK) {
        count = (size_t)frame.width * frame.height;
        if (count != 0 && frame.width != 0 && count / frame.width != frame.height)
            status = DORVEX_ERR_TOO_LARGE;
    }
    if (status == DORVEX_OK && rgba && count > SIZE_MAX / 4) status = DORVEX_ERR_TOO_LARGE;
    if (status == DORVEX_OK) {
        /* The indices go at the end of the RGBA block and are spread front to back. */
        size_t bytes = rgba ? 4 * count : count;
        indices = malloc(bytes ? bytes : 1);
        palette = malloc(768);
        if (!indices || !palette) status = DORVEX_ERR_NO_MEMORY;
    }
    if (status == DORVEX_OK) {
        uint8_t* target = rgba ? indices + 3 * count : indices;
        status = dorvex_decoder_decode_frame_indices(decoder, target, count, frame.width, 0);
        if (status == DORVEX_ERR_ARGUMENT && count == 0) status = DORVEX_OK;
    }
    dorvex_decoder_set_memory(decoder, NULL, 0); /* the input is forgotten */
    if (status != DORVEX_OK && status != DORVEX_DAMAGED) {
        free(indices);
        free(palette);
        return status;
    }
    palette_rgb(frame.palette, frame.colours, palette);
    if (rgba) {
        const uint8_t* from = indices + 3 * count;
        uint32_t colour[256];
        for (unsigned i = 0; i < 256; ++i) {
            uint32_t r = palette[3 * i], g = palette[3 * i + 1], b = palette[3 * i + 2];
            colour[i] =
                r | g << 8 | b << 16 | (uint32_t)((int)i == frame.transparent ? 0 : 255) << 24;
        }
        /* Front to back: pixel i's four bytes end at or before index i + 1's place. */
        for (size_t i = 0; i < count; ++i) {
            uint32_t c = colour[from[i]];
            memcpy(indices + 4 * i, &c, 4);
        }
    }
    out[D_WIDTH] = frame.width;
    out[D_HEIGHT] = frame.height;
    out[D_PIXELS] = (word)indices;
    out[D_COLOURS] = frame.colours;
    out[D_PALETTE] = (word)palette;
    out[D_TRANSPARENT] = (uint32_t)frame.transparent;
    out[D_LEFT] = frame.left;
    out[D_TOP] = frame.top;
    return status;
}

/* ---- The frame walk ---- */

/* Out words of the walk. */
enum {
    W_CANVAS_WIDTH,
    W_CANVAS_HEIGHT,
    W_LOOP,
    W_INDEX,
    W_LEFT,
    W_TOP,
    W_WIDTH,
    W_HEIGHT,
    W_DELAY,
    W_DISPOSAL,
    W_TRANSPARENT,
    W_FRAMES,
    W_TRAILER
};

static void animation_words(dorvex_decoder* decoder, word* out) {
    dorvex_animation_info a = dorvex_animation_info_init();
    if (dorvex_decoder_get_animation(decoder, &a) != DORVEX_OK) return;
    out[W_CANVAS_WIDTH] = a.canvas_width;
    out[W_CANVAS_HEIGHT] = a.canvas_height;
    out[W_LOOP] = (uint32_t)a.loop_count;
    out[W_FRAMES] = a.frames;
    out[W_TRAILER] = (uint32_t)a.trailer;
}

/* A decoder over the `size` bytes at `data` (which stay in place until it is freed),
 * the canvas's size in out; NULL with *status set on failure. */
EXPORT dorvex_decoder* dvxjs_walk_begin(const uint8_t* data, size_t size, double max_pixels,
                                        word* out, int* status) {
    memset(out, 0, 13 * sizeof *out);
    dorvex_decoder* decoder = dorvex_decoder_new();
    if (!decoder) {
        *status = DORVEX_ERR_NO_MEMORY;
        return NULL;
    }
    dorvex_decoder_set_max_pixels(decoder, pixel_limit(max_pixels));
    dorvex_animation_info a = dorvex_animation_info_init();
    *status = dorvex_decoder_set_memory(decoder, data, size);
    if (*status == DORVEX_OK) *status = dorvex_decoder_get_animation(decoder, &a);
    if (*status == DORVEX_OK &&
        (uint64_t)a.canvas_width * a.canvas_height * 4 > (uint64_t)SIZE_MAX / 2)
        *status = DORVEX_ERR_TOO_LARGE;
    if (*status != DORVEX_OK) {
        dorvex_decoder_free(decoder);
        return NULL;
    }
    animation_words(decoder, out);
    return decoder;
}

/* The next frame composited into `rgba` (the canvas, 4 bytes a pixel, RGBA): OK,
 * DAMAGED (drawn as far as the data went; the walk is over), END or a failure. */
EXPORT int dvxjs_walk_next(dorvex_decoder* decoder, uint8_t* rgba, size_t size, word* out) {
    dorvex_frame_info f = dorvex_frame_info_init();
    int status = dorvex_decoder_next_frame(decoder, &f);
    if (status == DORVEX_OK) {
        status = dorvex_decoder_decode_frame_canvas(decoder, rgba, size,
                                                    (size_t)out[W_CANVAS_WIDTH] * 4);
        if (status >= 0) {
            for (size_t i = 0; i + 3 < size; i += 4) {
                uint8_t b = rgba[i];
                rgba[i] = rgba[i + 2];
                rgba[i + 2] = b;
            }
            out[W_INDEX] = f.index;
            out[W_LEFT] = f.left;
            out[W_TOP] = f.top;
            out[W_WIDTH] = f.width;
            out[W_HEIGHT] = f.height;
            out[W_DELAY] = f.delay;
            out[W_DISPOSAL] = (uint32_t)f.disposal;
            out[W_TRANSPARENT] = (uint32_t)f.transparent;
        }
    }
    animation_words(decoder, out);
    return status;
}

EXPORT void dvxjs_walk_end(dorvex_decoder* decoder) {
    dorvex_decoder_free(decoder);
}

/* ---- Encoding ---- */

/* The narrowest table of at least `colours` entries (1..8 bits). */
static unsigned table_bits(unsigned colours) {
    unsigned bits = 1;
    while ((1u << bits) < colours) ++bits;
    return bits;
}

/* `colours` RGB triples as RGBQUADs, zeros to the end of the 2^bits table. */
static void palette_quads(const uint8_t* rgb, unsigned colours, unsigned bits, uint8_t* quads) {
    memset(quads, 0, 4u << bits);
    for (unsigned i = 0; i < colours; ++i) {
        quads[4 * i] = rgb[3 * i + 2];
        quads[4 * i + 1] = rgb[3 * i + 1];
        quads[4 * i + 2] = rgb[3 * i];
    }
}

/* Indices (width bytes a line, top line first) with a table of `colours` RGB
 * triples, as a GIF in new memory: out[0] its address (dorvex_free), out[1] its
 * size. Every index must be below `colours`. */
EXPORT int dvxjs_encode_indexed(uint32_t width, uint32_t height, const uint8_t* indices,
                                const uint8_t* rgb, unsigned colours, word* out) {
    out[0] = out[1] = 0;
    if (colours < 1 || colours > 256) return DORVEX_ERR_ARGUMENT;
    size_t count = (size_t)width * height;
    for (size_t i = 0; i < count; ++i)
        if (indices[i] >= colours) return DORVEX_ERR_ARGUMENT;
    unsigned bits = table_bits(colours);
    uint8_t quads[1024];
    palette_quads(rgb, colours, bits, quads);
    dorvex_encoder* encoder = shared_encoder();
    if (!encoder) return DORVEX_ERR_NO_MEMORY;
    dorvex_picture picture = dorvex_picture_init();
    picture.width = width;
    picture.height = height;
    picture.bits_per_pixel = bits;
    picture.pixels = indices;
    picture.stride = width;
    picture.palette = quads;
    void* gif = NULL;
    size_t gif_size = 0;
    int status = dorvex_encoder_encode_memory(encoder, &picture, &gif, &gif_size);
    out[0] = (word)gif;
    out[1] = (word)gif_size;
    return status;
}

EXPORT void dvxjs_release(void* memory) {
    dorvex_free(memory);
}

/* ---- Animations ---- */

/* A writer: its encoder and the colour options the animation reads at its finish. */
typedef struct writer {
    dorvex_encoder* encoder;
#ifdef DVXJS_RGBA
    dorvex_colour_options colour;
#endif
    uint32_t width, height;
} writer;

#ifdef DVXJS_RGBA
static void DORVEX_CALL writer_progress(void* user, uint32_t done, uint32_t total) {
    dvxjs_progress((word)user, done, total);
}

static int colour_options(dorvex_colour_options* o, unsigned colours, int dither, unsigned strength,
                          unsigned quality, int palette) {
    *o = dorvex_colour_options_init();
    o->colours = colours;
    o->dither = dither;
    o->dither_strength = strength;
    o->quality = quality;
    o->palette = palette;
    return DORVEX_OK;
}

/* A true-colour picture (RGBA, 4 bytes a pixel, top line first) reduced and written
 * as a GIF in new memory: out[0] its address (dorvex_free), out[1] its size. */
EXPORT int dvxjs_encode_rgba(uint32_t width, uint32_t height, const uint8_t* rgba, unsigned colours,
                             int dither, unsigned strength, unsigned quality, word* out) {
    out[0] = out[1] = 0;
    dorvex_colour_options options;
    colour_options(&options, colours, dither, strength, quality, DORVEX_PALETTE_AUTO);
    dorvex_rgba_picture picture = dorvex_rgba_picture_init();
    picture.width = width;
    picture.height = height;
    picture.channels = 4;
    picture.pixels = rgba;
    picture.stride = (size_t)width * 4;
    dorvex_encoder* encoder = shared_encoder();
    if (!encoder) return DORVEX_ERR_NO_MEMORY;
    void* gif = NULL;
    size_t gif_size = 0;
    int status = dorvex_encoder_encode_rgba_memory(encoder, &picture, &options, &gif, &gif_size);
    out[0] = (word)gif;
    out[1] = (word)gif_size;
    return status;
}
#endif

/* An animation into memory; NULL with *status set on failure. */
EXPORT writer* dvxjs_anim_begin(uint32_t width, uint32_t height, int loop, unsigned colours,
                                int dither, unsigned strength, unsigned quality, int palette,
                                int* status) {
    writer* w = calloc(1, sizeof *w);
    if (!w) {
        *status = DORVEX_ERR_NO_MEMORY;
        return NULL;
    }
    w->encoder = dorvex_encoder_new();
    if (!w->encoder) {
        free(w);
        *status = DORVEX_ERR_NO_MEMORY;
        return NULL;
    }
    w->width = width;
    w->height = height;
    dorvex_animation_options options = dorvex_animation_options_init();
    options.screen_width = width;
    options.screen_height = height;
    options.loop_count = loop;
#ifdef DVXJS_RGBA
    colour_options(&w->colour, colours, dither, strength, quality, palette);
    options.colour_options = &w->colour;
    options.progress = writer_progress;
    options.progress_user = w;
#else
    (void)colours, (void)dither, (void)strength, (void)quality, (void)palette;
#endif
    *status = dorvex_encoder_begin_animation_memory(w->encoder, &options);
    if (*status != DORVEX_OK) {
        dorvex_encoder_free(w->encoder);
        free(w);
        return NULL;
    }
    return w;
}

static dorvex_frame_options frame_options(uint32_t delay, uint32_t left, uint32_t top, int disposal,
                                          int transparent) {
    dorvex_frame_options f = dorvex_frame_options_init();
    f.delay = delay;
    f.left = left;
    f.top = top;
    f.disposal = disposal;
    f.transparent = transparent;
    return f;
}

/* An indexed frame: `width` x `height` indices with a table of `colours` RGB
 * triples, placed at left, top. */
EXPORT int dvxjs_anim_add_indexed(writer* w, uint32_t width, uint32_t height,
                                  const uint8_t* indices, const uint8_t* rgb, unsigned colours,
                                  uint32_t delay, uint32_t left, uint32_t top, int disposal,
                                  int transparent) {
    if (colours < 1 || colours > 256) return DORVEX_ERR_ARGUMENT;
    unsigned bits = table_bits(colours);
    uint8_t quads[1024];
    palette_quads(rgb, colours, bits, quads);
    dorvex_picture picture = dorvex_picture_init();
    picture.width = width;
    picture.height = height;
    picture.bits_per_pixel = bits;
    picture.pixels = indices;
    picture.stride = width;
    picture.palette = quads;
    /* Indices past the given colours would paint the table's black padding. */
    size_t count = (size_t)width * height;
    for (size_t i = 0; i < count; ++i)
        if (indices[i] >= colours) return DORVEX_ERR_ARGUMENT;
    dorvex_frame_options f = frame_options(delay, left, top, disposal, transparent);
    return dorvex_encoder_add_frame(w->encoder, &picture, &f);
}

#ifdef DVXJS_RGBA_FRAMES
/* A true-colour frame: the whole screen, RGBA, top line first. */
EXPORT int dvxjs_anim_add_rgba(writer* w, const uint8_t* rgba, uint32_t delay) {
    dorvex_rgba_picture picture = dorvex_rgba_picture_init();
    picture.width = w->width;
    picture.height = w->height;
    picture.channels = 4;
    picture.pixels = rgba;
    picture.stride = (size_t)w->width * 4;
    dorvex_frame_options f = frame_options(delay, 0, 0, 0, -1);
    return dorvex_encoder_add_rgba_frame(w->encoder, &picture, &f);
}
#endif

/* Writes the animation: out[0] its address (dorvex_free), out[1] its size. The
 * writer stays to be freed. */
EXPORT int dvxjs_anim_finish(writer* w, word* out) {
    void* gif = NULL;
    size_t gif_size = 0;
    int status = dorvex_encoder_finish_animation(w->encoder, &gif, &gif_size);
    out[0] = (word)gif;
    out[1] = (word)gif_size;
    return status;
}

/* Ends the animation if it is under way and releases the writer. */
EXPORT void dvxjs_anim_free(writer* w) {
    if (!w) return;
    dorvex_encoder_cancel_animation(w->encoder);
    dorvex_encoder_free(w->encoder);
    free(w);
}
