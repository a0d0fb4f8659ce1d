/* SPDX-License-Identifier: MIT */
/*
 * dorvex: GIF files to and from 8-bit Windows device-independent bitmaps.
 *
 * Two faces share one codec.
 *
 * The library's own API, for programs written today (the dorvex_ functions below):
 * decoder and encoder objects that share nothing, so that any number of threads,
 * each with objects of its own, work at once; input from a file, a buffer or a read
 * callback, output to a file, a buffer or a write callback; every result a status
 * code (DORVEX_OK, DORVEX_DAMAGED, DORVEX_ERR_...). These functions never show,
 * print or hand on a message.
 *
 * The drop-in face of the original module (GIFENCODE, GIF_FILE_TO_DIB) is declared
 * in dorvex_legacy.h, which includes this header.
 *
 * A packed DIB is one piece of memory: a 40-byte BITMAPINFOHEADER, a table of
 * RGBQUAD entries (blue, green, red, reserved) and the pixel rows, bottom row first.
 */
#ifndef DORVEX_H
#define DORVEX_H

#include <stddef.h>
#include <stdint.h>

/* The calling convention of the dorvex_ functions (__cdecl on 32-bit Windows), and
 * what makes a declaration visible outside the shared library. */
#ifdef _WIN32
#define DORVEX_CALL __cdecl
#define DORVEX_EXPORT
#else
#define DORVEX_CALL
#define DORVEX_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------ */
/* The library's own API.                                                           */
/* ------------------------------------------------------------------------------ */

/*
 * Status codes. Every dorvex_ call that can fail returns one, as an int: 0 is
 * success; a positive value is not a failure but says more (DORVEX_DAMAGED: the
 * result is given, damaged; DORVEX_END: a walk has no further frame); a negative
 * value is a failure. Values are never reused: later versions may add codes, and a
 * caller should treat any negative code it does not know as a failure.
 *
 * A call's arguments are checked before its object's state: a required pointer that
 * is null, and a struct size below its minimum, give DORVEX_ERR_ARGUMENT whatever
 * the state.
 */
typedef enum dorvex_status {
    DORVEX_OK = 0,
    /* An image was returned, but its data was cut short or damaged: the lines after
     * the damage are zero (the same image GIF_FILE_TO_DIB returns).
     * dorvex_decoder_get_damage says what was wrong and where. */
    DORVEX_DAMAGED = 1,
    /* dorvex_decoder_next_frame: the walk has ended, there is no further frame. */
    DORVEX_END = 2,
    /* A null pointer, a size or depth out of range, a buffer too small, a struct size
     * below its minimum. */
    DORVEX_ERR_ARGUMENT = -1,
    /* The file could not be opened or created; errno is left as the system set it. */
    DORVEX_ERR_OPEN = -2,
    /* Reading failed: the system refused a read, or a read callback returned an error. */
    DORVEX_ERR_READ = -3,
    /* Writing failed: a full disk, a write callback that refused the data. */
    DORVEX_ERR_WRITE = -4,
    /* The input does not start with "GIF". */
    DORVEX_ERR_NOT_GIF = -5,
    /* The input ends before the first image's data. */
    DORVEX_ERR_TRUNCATED = -6,
    /* The input holds no image: its trailer comes before any image descriptor. */
    DORVEX_ERR_NO_IMAGE = -7,
    /* The image has more pixels than the decoder's limit. */
    DORVEX_ERR_TOO_LARGE = -8,
    /* Memory could not be had. */
    DORVEX_ERR_NO_MEMORY = -9,
    /* A frame decode would take the frame walk past its budget of pixels
     * (dorvex_decoder_set_max_walk_pixels); the walk ends. */
    DORVEX_ERR_BUDGET = -10,
    /* A call that does not fit the object's state, which it leaves as it was: a
     * decode with no input set (or with an input spent), a frame decode with no
     * current frame, a second decode of the same frame, a canvas decode after a frame
     * that was not drawn, first-image calls once a frame walk has started,
     * dorvex_encoder_add_frame or dorvex_encoder_finish_animation without an
     * animation under way, a single-picture encode while one is under way, and a
     * begin while one is under way. */
    DORVEX_ERR_STATE = -11
} dorvex_status;

/*
 * Sized structs. Every struct the library fills or reads (dorvex_image_info,
 * dorvex_damage, dorvex_animation_info, dorvex_frame_info, dorvex_picture,
 * dorvex_animation_options, dorvex_frame_options, dorvex_rgba_picture,
 * dorvex_colour_options) starts with `size_t size`, the
 * number of bytes of it the caller holds, so that a later library may add fields at
 * the end and still serve programs built against this header, and a program built
 * against a later header may still run with this library. Each has a frozen
 * minimum, DORVEX_<NAME>_MIN_SIZE: the end of its last field in the version that
 * brought it in (1.0, or 1.1 for the true-colour structs; its
 * sizeof may be larger, by padding or by fields added later). The library accepts any
 * `size` from that minimum up; it reads and fills only the fields that lie within
 * `size`, takes fields past it as their defaults, and never touches a byte past it.
 * A `size` below the minimum gives DORVEX_ERR_ARGUMENT.
 *
 * Take each from its init function (dorvex_frame_info f = dorvex_frame_info_init();),
 * which returns it zeroed, with `size` set and the defaults filled in.
 */

/* Zeroes `bytes` bytes at `p`: the init functions' first step (this header includes
 * no <string.h>). */
static inline void dorvex_zero_bytes(void* p, size_t bytes) {
    unsigned char* byte = (unsigned char*)p;
    size_t i;
    for (i = 0; i < bytes; ++i) byte[i] = 0;
}

/* A short English sentence for a status, without a final full stop; any other value
 * gives "unknown status". The text is static: never freed, never changed. */
DORVEX_EXPORT const char* DORVEX_CALL dorvex_status_text(int status);

/* The version of this header; dorvex_version() gives the library's. A program may
 * compare the two: the library's API only grows within a major version. */
#define DORVEX_VERSION_MAJOR 1
#define DORVEX_VERSION_MINOR 1
#define DORVEX_VERSION_PATCH 0
#define DORVEX_VERSION_NUMBER \
    (DORVEX_VERSION_MAJOR * 10000 + DORVEX_VERSION_MINOR * 100 + DORVEX_VERSION_PATCH)
#define DORVEX_VERSION_STRING "1.1.0"

/* The library's version, as DORVEX_VERSION_NUMBER gives it (10100 for 1.1.0). */
DORVEX_EXPORT uint32_t DORVEX_CALL dorvex_version(void);

/* Releases memory that a dorvex_ function handed out (a DIB, an encoded GIF).
 * NULL is allowed. */
DORVEX_EXPORT void DORVEX_CALL dorvex_free(void* memory);

/* ---- Decoding ---- */

/*
 * A decoder reads one input at a time and may be reused for input after input:
 * setting a new input forgets the old one (and closes a file it opened). It holds
 * about 80 KiB of tables, kept from one input to the next. Different decoders may
 * be used on different threads at once; one decoder must not be used by two
 * threads at the same time.
 */
typedef struct dorvex_decoder dorvex_decoder;

/* A new decoder with no input and the default pixel limit; NULL when out of memory. */
DORVEX_EXPORT dorvex_decoder* DORVEX_CALL dorvex_decoder_new(void);
/* Releases the decoder and closes a file it has open. NULL is allowed. */
DORVEX_EXPORT void DORVEX_CALL dorvex_decoder_free(dorvex_decoder* decoder);

/* The largest image, in pixels (width x height of the first image), that the
 * decoder will decode: larger ones give DORVEX_ERR_TOO_LARGE before anything is
 * allocated for them. The default is 2^28 (a 256 MiB bitmap); 0 means no limit
 * beyond what the output can hold: an image (or, for a frame walk, a canvas) whose
 * bytes do not fit in a size_t gives DORVEX_ERR_TOO_LARGE too, whatever the limit
 * (so in a 32-bit build a 32768 x 32769 canvas, 4 GiB, is refused). */
#define DORVEX_DEFAULT_MAX_PIXELS ((uint64_t)1 << 28)
DORVEX_EXPORT void DORVEX_CALL dorvex_decoder_set_max_pixels(dorvex_decoder* decoder,
                                                             uint64_t max_pixels);

/* The input is the file `path`, opened at once and read front to back.
 * DORVEX_ERR_OPEN when it cannot be opened (errno tells why), DORVEX_ERR_ARGUMENT
 * for a null argument. The file is closed when the decode is done, when another
 * input is set or when the decoder is freed. */
DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_set_file(dorvex_decoder* decoder, const char* path);
/* The input is the `size` bytes at `data`, read in place: they must stay unchanged
 * until the decode is done. DORVEX_ERR_ARGUMENT for a null decoder, or null data
 * with a size above 0. */
DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_set_memory(dorvex_decoder* decoder, const void* data,
                                                        size_t size);

/* A read callback: puts up to `size` bytes into `buffer` and returns how many, 0 at
 * the end of the input, or a negative value for an error (which ends the decode with
 * DORVEX_ERR_READ). It may return fewer bytes than asked for at any time. */
typedef ptrdiff_t(DORVEX_CALL* dorvex_read_fn)(void* user, void* buffer, size_t size);

/* The input is what `read` hands out, called with `user`. The input is read front to
 * back exactly once, so a pipe or a socket works, and `read` is not called again
 * once it has returned 0. It is read ahead in chunks of up to 64 KiB: bytes after
 * the image's data may have been taken from it when the decode returns. */
DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_set_stream(dorvex_decoder* decoder,
                                                        dorvex_read_fn read, void* user);

/* What the input says of its first image before its data is read. */
typedef struct dorvex_image_info {
    size_t size;                          /* see "Sized structs" above */
    uint32_t width, height;               /* of the first image */
    uint32_t screen_width, screen_height; /* the logical screen */
    uint32_t left, top;                   /* the image's place on the screen */
    int interlaced;                       /* 1 when the image's lines are interlaced */
    /* Entries of the colour table the image uses (its local table, else the global
     * one), 0 when it has none; the table itself as a DIB's RGBQUADs: blue, green,
     * red, 0, and zeros past `colours`. */
    uint32_t colours;
    uint8_t palette[1024];
    uint32_t global_colours; /* entries of the global table, 0 for none */
    uint32_t background;     /* the screen's background colour index */
} dorvex_image_info;
#define DORVEX_IMAGE_INFO_MIN_SIZE \
    (offsetof(dorvex_image_info, background) + sizeof(((dorvex_image_info*)0)->background))
static inline dorvex_image_info dorvex_image_info_init(void) {
    dorvex_image_info v;
    dorvex_zero_bytes(&v, sizeof v);
    v.size = sizeof v;
    return v;
}

/*
 * Reads the input up to the first image's descriptor (and its local colour table)
 * and fills `info`. The decode that follows goes on from there; calling this again
 * gives the same facts without reading more.
 *
 * Returns DORVEX_OK, DORVEX_ERR_NOT_GIF, DORVEX_ERR_TRUNCATED (the input ends before
 * the image data), DORVEX_ERR_NO_IMAGE, DORVEX_ERR_READ, DORVEX_ERR_ARGUMENT (a null
 * pointer, `info->size` below DORVEX_IMAGE_INFO_MIN_SIZE) or DORVEX_ERR_STATE (no
 * input set, an input spent, a frame walk started). The input is spent by a failure
 * or a decode: set it again to read it again.
 */
DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_get_info(dorvex_decoder* decoder,
                                                      dorvex_image_info* info);

/*
 * Decodes the first image into a new packed DIB, byte for byte what GIF_FILE_TO_DIB
 * puts in its block for the same input: a BITMAPINFOHEADER (8 bits per pixel,
 * positive height, biClrUsed 0 and biClrImportant the entries of the image's colour
 * table), 256 RGBQUADs
 * and the rows bottom-up, each padded to four bytes. `*dib` receives memory that
 * dorvex_free releases and `*dib_size` its size (either pointer's target is set to
 * NULL / 0 on failure).
 *
 * Returns DORVEX_OK; DORVEX_DAMAGED when the image data was cut short, ended early,
 * held a code beyond the string table or had a minimum code size outside 2..9 (the
 * DIB is then returned too, its lines after the damage zero); DORVEX_ERR_TOO_LARGE;
 * DORVEX_ERR_NO_MEMORY; or a status of dorvex_decoder_get_info. The input is spent:
 * set it again to decode it again.
 */
DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_decode_dib(dorvex_decoder* decoder, void** dib,
                                                        size_t* dib_size);

/*
 * Decodes the first image's palette indices into the caller's `buffer` of `size`
 * bytes: line y (0 at the top) at buffer + y * stride, or with `bottom_up` nonzero at
 * buffer + (height - 1 - y) * stride, `width` bytes each. `stride` must be at least
 * the width and `size` at least stride * (height - 1) + width; both are checked
 * (DORVEX_ERR_ARGUMENT) before anything is written. The bytes between lines are left
 * as they were. An image of no pixels writes nothing.
 *
 * Returns what dorvex_decoder_decode_dib returns; with DORVEX_DAMAGED the lines after the
 * damage are zero. On a negative status the buffer's lines may have been written.
 */
DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_decode_indices(dorvex_decoder* decoder,
                                                            uint8_t* buffer, size_t size,
                                                            size_t stride, int bottom_up);

/* What was wrong with the image data of the last decode that returned DORVEX_DAMAGED. */
#define DORVEX_DAMAGE_NONE 0      /* the last decode found no damage */
#define DORVEX_DAMAGE_CUT 1       /* the data ended (or the input did) before the last line */
#define DORVEX_DAMAGE_BAD_CODE 2  /* a code beyond the string table */
#define DORVEX_DAMAGE_NO_DATA 3   /* the input ends right after the image descriptor */
#define DORVEX_DAMAGE_CODE_SIZE 4 /* a minimum code size outside 2..9 */
/* A frame walk ended at a byte between frames that starts no block (see
 * dorvex_decoder_next_frame); line and code_size are 0. */
#define DORVEX_DAMAGE_STRAY 5
typedef struct dorvex_damage {
    size_t size;        /* see "Sized structs" above */
    int kind;           /* one of DORVEX_DAMAGE_... */
    uint32_t line;      /* lines decoded in full before the damage, in the order the
                           data holds them (for an interlaced image, not the line's
                           place in the picture) */
    unsigned code_size; /* the minimum code size read (0 when none was) */
} dorvex_damage;
#define DORVEX_DAMAGE_MIN_SIZE \
    (offsetof(dorvex_damage, code_size) + sizeof(((dorvex_damage*)0)->code_size))
static inline dorvex_damage dorvex_damage_init(void) {
    dorvex_damage v;
    dorvex_zero_bytes(&v, sizeof v);
    v.size = sizeof v;
    return v;
}

/* Fills `damage` for the decoder's last decode (kind DORVEX_DAMAGE_NONE when it found
 * none, or when no decode has run since the input was set), or for how a frame walk
 * ended between frames (DORVEX_DAMAGE_STRAY, or DORVEX_DAMAGE_CUT with line 0: see
 * dorvex_decoder_next_frame). DORVEX_ERR_ARGUMENT for a null pointer or `damage->size`
 * below DORVEX_DAMAGE_MIN_SIZE. */
DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_get_damage(const dorvex_decoder* decoder,
                                                        dorvex_damage* damage);

/* ---- Frames of an animation ---- */

/*
 * A decoder walks the frames of its input in order, reading the input once, front
 * to back (so a stream works):
 *
 *     dorvex_animation_info a = dorvex_animation_info_init();
 *     dorvex_frame_info f = dorvex_frame_info_init();
 *     dorvex_decoder_set_file(d, "anim.gif");
 *     while (dorvex_decoder_next_frame(d, &f) == DORVEX_OK) {
 *         int status = dorvex_decoder_decode_frame_canvas(d, bgra, size, stride);
 *         if (status < 0) break;
 *         ... show bgra for f.delay hundredths of a second ...
 *     }
 *     dorvex_decoder_get_animation(d, &a);  (a.frames and a.loop_count are final)
 *
 * Once the first dorvex_decoder_next_frame has succeeded, the first-image functions
 * (dorvex_decoder_get_info, dorvex_decoder_decode_dib, dorvex_decoder_decode_indices) give
 * DORVEX_ERR_STATE until another input is set. The first frame is the image those
 * functions decode, and gives the same indices.
 *
 * Composition, as web browsers show an animation (checked frame by frame against
 * Chromium 156, whose WebCodecs ImageDecoder the tests run): the canvas is the
 * logical screen grown to the first frame's rectangle measured from the origin,
 * canvas_width = max(screen_width, left + width) and canvas_height =
 * max(screen_height, top + height) of the first frame (dorvex_animation_info gives
 * both; a 0 x 0 screen gives the first frame's extent); later frames do not grow it. It starts out
 * transparent (the background colour is not painted). Before frame k is drawn, frame k-1's disposal
 * is applied: 2 clears frame k-1's rectangle (clipped to the canvas) to transparent; 3, and the
 * reserved 4, restore the canvas as it was before frame k-1 was drawn (before the first frame:
 * transparent); 0, 1 and 5..7 keep the canvas. The frame is then drawn clipped to the canvas: its
 * transparent index (only from a graphic control extension right before it) leaves the canvas as it
 * is, every other index paints its colour, opaque. An index beyond the frame's colour table, and
 * every index of a frame with neither a local nor a global table, paints opaque
 * black, as Chromium's decoder does (Pillow paints grey levels there, ImageMagick
 * colour 0). Lines that damaged data never reached leave the canvas as it is.
 *
 * Memory: the canvas (4 bytes a canvas pixel), a copy of the part of it that a
 * frame with disposal 3 or 4 covers (4 bytes a pixel of the largest such frame's
 * rectangle, clipped to the canvas), and one frame's indices, all kept until the
 * walk ends or the input is replaced. The pixel limit (dorvex_decoder_set_max_pixels)
 * applies to each frame's rectangle, and for composited frames also to the canvas.
 *
 * Work: drawing a frame costs its rectangle, not the canvas (a disposal clears or
 * restores only the rectangle of the frame before). A walk's work is bounded by its
 * budget of pixels, counted over one walk from the time the input is set: every
 * frame decode (indices, canvas, DIB or the draw-only call) counts the frame's
 * rectangle (width x height as stored), and every canvas handed out (a canvas copy
 * or a frame DIB) counts the canvas's pixels too. A decode that would take the count
 * past the budget gives DORVEX_ERR_BUDGET before any work or allocation, and ends
 * the walk. Frames walked over count nothing.
 */

/* The budget of a frame walk, in pixels as counted above: by default 2^32 (sixteen
 * times the default pixel limit: 16 canvases of the largest default size, or 4 GiB
 * of indices); 0 means no budget. It may be changed at any time, and applies to the
 * decodes after the call. */
#define DORVEX_DEFAULT_MAX_WALK_PIXELS ((uint64_t)1 << 32)
DORVEX_EXPORT void DORVEX_CALL dorvex_decoder_set_max_walk_pixels(dorvex_decoder* decoder,
                                                                  uint64_t max_pixels);

/* What the input says of the animation as a whole. */
typedef struct dorvex_animation_info {
    size_t size; /* see "Sized structs" above */
    uint32_t screen_width, screen_height;
    uint32_t background;          /* the screen's background colour index (never painted) */
    uint32_t global_colours;      /* entries of the global table, 0 for none */
    uint8_t global_palette[1024]; /* as RGBQUADs: blue, green, red, 0; zeros past them */
    /* The loop count of the last NETSCAPE2.0 or ANIMEXTS1.0 application extension
     * read, as Chromium takes it (Pillow takes the first), as stored: 0 = loop for
     * ever, N = N loops; -1 when none has been seen (play once). Such an extension
     * may come after the first frame, so the value is what the walk has seen so far:
     * it is final once dorvex_decoder_next_frame has returned DORVEX_END. */
    int32_t loop_count;
    /* Frames the walk has reached so far (1 before the walk starts: the first image
     * has been found). Counting every frame takes a walk to the end: on a stream,
     * which cannot be read twice, that walk is the only one. The count is final once
     * dorvex_decoder_next_frame has returned DORVEX_END (frames after damage are
     * not counted). */
    uint32_t frames;
    /* 1 once the walk has ended at the trailer; 0 before, and when it ended without
     * reaching it: the input ended (within a frame or between frames), a read
     * failed, or a frame decode ended the walk. A walk that ends at 0 may have
     * missed frames that were cut away. */
    int trailer;
    /* The canvas the frames are composited on (see the composition rules above):
     * the screen grown to the first frame's right and bottom edges. Set before the
     * walk starts, as the first frame's descriptor is read. */
    uint32_t canvas_width, canvas_height;
} dorvex_animation_info;
#define DORVEX_ANIMATION_INFO_MIN_SIZE                \
    (offsetof(dorvex_animation_info, canvas_height) + \
     sizeof(((dorvex_animation_info*)0)->canvas_height))
static inline dorvex_animation_info dorvex_animation_info_init(void) {
    dorvex_animation_info v;
    dorvex_zero_bytes(&v, sizeof v);
    v.size = sizeof v;
    return v;
}

/*
 * Reads the input up to the first image (if no call has yet) and fills `animation`.
 * Returns DORVEX_OK, a status of dorvex_decoder_get_info, DORVEX_ERR_ARGUMENT (a null
 * pointer, `animation->size` below DORVEX_ANIMATION_INFO_MIN_SIZE) or DORVEX_ERR_STATE
 * (no input, an input spent by a first-image decode). It may be called at any point of a walk,
 * also after its end.
 */
DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_get_animation(dorvex_decoder* decoder,
                                                           dorvex_animation_info* animation);

/* The raw facts of one frame. */
typedef struct dorvex_frame_info {
    size_t size;                       /* see "Sized structs" above */
    uint32_t index;                    /* 0 for the first frame */
    uint32_t left, top, width, height; /* the frame's rectangle on the screen, as stored
                                          (it may reach past the screen and the canvas) */
    int interlaced;                    /* 1 when its lines are interlaced */
    int local_table;                   /* 1 when it has a local colour table */
    /* Entries of the table it uses (local, else global; 0 for none) and the table as
     * RGBQUADs, zeros past `colours`. */
    uint32_t colours;
    uint8_t palette[1024];
    /* From the graphic control extension before the frame (all 0, transparent -1,
     * when there is none). */
    int control;     /* 1 when the frame has a graphic control extension */
    uint32_t delay;  /* hundredths of a second */
    int disposal;    /* 0..7, as stored */
    int transparent; /* the transparent index, -1 for none */
    int user_input;  /* 1 when the user-input flag is set */
} dorvex_frame_info;
#define DORVEX_FRAME_INFO_MIN_SIZE \
    (offsetof(dorvex_frame_info, user_input) + sizeof(((dorvex_frame_info*)0)->user_input))
static inline dorvex_frame_info dorvex_frame_info_init(void) {
    dorvex_frame_info v;
    dorvex_zero_bytes(&v, sizeof v);
    v.size = sizeof v;
    return v;
}

/*
 * Moves to the next frame (the first on the first call) and fills `frame`. A frame
 * whose data no decode call asked for is walked over, not expanded.
 *
 * Between frames, blocks are read as they come: extensions (0x21) are read over, an
 * image descriptor (0x2C) starts the next frame, the trailer (0x3B) ends the walk.
 * Any other byte there starts no block and ends the walk too, as browsers end it:
 * dorvex_decoder_get_damage then gives DORVEX_DAMAGE_STRAY, and
 * dorvex_animation_info.trailer stays 0. (Before the first image such bytes are passed
 * over, as the first-image decode and GIF_FILE_TO_DIB have always done.) When the
 * input ends between frames, within a frame's descriptor or colour table, or within
 * the data of a frame walked over or decoded only up to its last line,
 * dorvex_decoder_get_damage gives DORVEX_DAMAGE_CUT with line 0. A frame decode's own
 * damage is never overwritten.
 *
 * Returns DORVEX_OK; DORVEX_END when there is no further frame: at the trailer, at a
 * stray byte or the end of the input as above, after a frame decode that returned
 * DORVEX_DAMAGED or a negative status; on the
 * first call a status of dorvex_decoder_get_info (DORVEX_ERR_NO_IMAGE for an input
 * without frames); DORVEX_ERR_READ; DORVEX_ERR_ARGUMENT (a null pointer, `frame->size`
 * below DORVEX_FRAME_INFO_MIN_SIZE); or DORVEX_ERR_STATE (no input, an input spent by a
 * first-image decode).
 * `frame` is changed only by DORVEX_OK.
 */
DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_next_frame(dorvex_decoder* decoder,
                                                        dorvex_frame_info* frame);

/*
 * For the current frame, at most one of the three decodes below may be called
 * (another gives DORVEX_ERR_STATE). Each returns DORVEX_OK; DORVEX_DAMAGED (what
 * was decoded is given, dorvex_decoder_get_damage says what was wrong, and the walk
 * ends: the next dorvex_decoder_next_frame returns DORVEX_END); DORVEX_ERR_TOO_LARGE;
 * DORVEX_ERR_BUDGET; DORVEX_ERR_NO_MEMORY; DORVEX_ERR_READ; DORVEX_ERR_ARGUMENT (a null
 * pointer, a buffer too small); or DORVEX_ERR_STATE (no current frame: no walk
 * started, the walk ended, or the frame decoded already). A negative status other
 * than DORVEX_ERR_ARGUMENT and DORVEX_ERR_STATE ends the walk too.
 */

/* The current frame's own indices, laid out as dorvex_decoder_decode_indices lays out the
 * first image's: `width` bytes a line, lines `stride` apart, top line first or with
 * `bottom_up` nonzero bottom line first; lines the data never reaches are zero. */
DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_decode_frame_indices(dorvex_decoder* decoder,
                                                                  uint8_t* buffer, size_t size,
                                                                  size_t stride, int bottom_up);

/*
 * The canvas as it shows once the current frame is drawn (see the composition rules
 * above): canvas_width x canvas_height pixels (dorvex_animation_info) of 4 bytes,
 * blue, green, red and alpha (straight, not premultiplied: 0 where nothing is
 * painted, else 255), top line first, lines `stride` apart; `stride` must be at
 * least 4 * canvas_width and `size` at least stride * (canvas_height - 1) + 4 *
 * canvas_width. The bytes between lines
 * are left as they were.
 *
 * With `bgra` NULL, `size` 0 and `stride` 0 the frame is drawn onto the decoder's own
 * canvas and nothing is copied out: the way to reach frame K, which costs the frames'
 * rectangles rather than K canvases (and counts only the rectangle in the walk's
 * budget). The canvas stays valid for the next frame.
 *
 * The canvas is built from every frame before: this call is allowed only when every
 * earlier frame was decoded by it or by dorvex_decoder_decode_frame_dib (not walked over,
 * not decoded as indices); otherwise it gives DORVEX_ERR_STATE, and the walk goes
 * on.
 */
DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_decode_frame_canvas(dorvex_decoder* decoder,
                                                                 uint8_t* bgra, size_t size,
                                                                 size_t stride);

/*
 * The same canvas as a new packed DIB, the form a Windows host takes with its
 * transparency: a 124-byte BITMAPV5HEADER (32 bits per pixel, positive height,
 * BI_BITFIELDS with the masks red 0x00FF0000, green 0x0000FF00, blue 0x000000FF and
 * alpha 0xFF000000, sRGB) and the rows bottom-up, 4 bytes a pixel (blue, green, red,
 * alpha), with no colour table. Pillow, ImageMagick and web browsers read it,
 * written after a 14-byte file header, as a BMP file with its alpha. `*dib` receives
 * memory that dorvex_free releases and `*dib_size` its size (NULL / 0 on failure).
 */
DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_decode_frame_dib(dorvex_decoder* decoder, void** dib,
                                                              size_t* dib_size);

/* ---- Encoding ---- */

/*
 * An encoder writes one picture at a time and may be reused; it holds about 30 KiB
 * of tables. Different encoders may be used on different threads at once.
 */
typedef struct dorvex_encoder dorvex_encoder;

/* A new encoder; NULL when out of memory. */
DORVEX_EXPORT dorvex_encoder* DORVEX_CALL dorvex_encoder_new(void);
/* Releases the encoder. NULL is allowed. */
DORVEX_EXPORT void DORVEX_CALL dorvex_encoder_free(dorvex_encoder* encoder);

/* A picture to encode, in the caller's memory (only read). */
typedef struct dorvex_picture {
    size_t size;             /* see "Sized structs" above */
    uint32_t width, height;  /* 0..32767 */
    unsigned bits_per_pixel; /* 1..8: the colour table has 2^bits entries */
    const uint8_t* pixels;   /* the first byte of the buffer (may be NULL when
                                width or height is 0) */
    size_t stride;           /* bytes from one line to the next, at least width */
    int bottom_up;           /* 0: the top line first; 1: the bottom line first */
    const uint8_t* palette;  /* 2^bits_per_pixel entries: blue, green, red, unused */
} dorvex_picture;
#define DORVEX_PICTURE_MIN_SIZE \
    (offsetof(dorvex_picture, palette) + sizeof(((dorvex_picture*)0)->palette))
static inline dorvex_picture dorvex_picture_init(void) {
    dorvex_picture v;
    dorvex_zero_bytes(&v, sizeof v);
    v.size = sizeof v;
    return v;
}

/*
 * Each of the three writes the bytes GIFENCODE writes for the same picture given as
 * a packed DIB: a GIF89a file with one global colour table of 2^bits_per_pixel
 * entries and one image. (A packed DIB is the picture with `pixels` 40 + 4 *
 * 2^bits bytes in, `stride` = width and `bottom_up` = 1.) Pixel values are written
 * as they are, even those beyond the colour table.
 *
 * They return DORVEX_OK, DORVEX_ERR_ARGUMENT (a null pointer, a size or depth out of
 * range, a stride below the width), DORVEX_ERR_STATE (an animation under way on the
 * encoder), DORVEX_ERR_WRITE or DORVEX_ERR_NO_MEMORY; the file output also
 * DORVEX_ERR_OPEN.
 */

/* Writes the GIF to `path`: into a new file beside it (or beside the file a symbolic
 * link `path` names), put in `path`'s place only when complete, so that a failed
 * encode leaves no broken file and an existing one as it was. Where the system has
 * files without a name (O_TMPFILE), the new file has none until then, and nothing
 * is left beside `path` even when the process is killed while writing; elsewhere it
 * is created new under a short random name. An existing file keeps its permission
 * bits (and, where the caller may give it, its owner), the new file being readable
 * by its owner alone until then; one the caller may not write, or a read-only one
 * (no write permission for anyone, even for a privileged caller), is refused
 * (DORVEX_ERR_OPEN, errno EACCES) and left as it was. A device is written in
 * place. */
DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_encode_file(dorvex_encoder* encoder,
                                                         const dorvex_picture* picture,
                                                         const char* path);
/* Writes the GIF into new memory: `*gif` receives it (dorvex_free releases it) and
 * `*gif_size` its size; NULL / 0 on failure. */
DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_encode_memory(dorvex_encoder* encoder,
                                                           const dorvex_picture* picture,
                                                           void** gif, size_t* gif_size);

/* A write callback: takes all `size` bytes at `data` and returns `size`, or returns a
 * negative value (or any other count) for an error, which ends the encode with
 * DORVEX_ERR_WRITE; it is not called again after that. */
typedef ptrdiff_t(DORVEX_CALL* dorvex_write_fn)(void* user, const void* data, size_t size);

/* Hands the GIF to `write`, called with `user`, in pieces of up to 16 KiB, front to
 * back. */
DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_encode_stream(dorvex_encoder* encoder,
                                                           const dorvex_picture* picture,
                                                           dorvex_write_fn write, void* user);

/* ---- Encoding animations ---- */

/*
 * An encoder writes an animation one frame at a time, to a file, a buffer or a
 * write callback as for a single picture:
 *
 *     dorvex_animation_options a = dorvex_animation_options_init();
 *     a.screen_width = 320; a.screen_height = 200;
 *     a.loop_count = 0;                       (loop for ever)
 *     a.global_bits = 8; a.global_palette = palette;
 *     dorvex_encoder_begin_animation_file(e, &a, "out.gif");
 *     for (each frame) {
 *         dorvex_frame_options f = dorvex_frame_options_init();
 *         f.delay = 10;                       (a tenth of a second; by default no
 *                                              transparent index)
 *         dorvex_encoder_add_frame(e, &picture, &f);
 *     }
 *     dorvex_encoder_finish_animation(e, NULL, NULL);
 *
 * What it shows: the frames, each placed on the screen with its disposal and
 * transparent index, give the canvases of the composition rules above (a frame's
 * transparent pixels leave the canvas as the frame before left it, and a frame
 * with disposal 2 clears its rectangle to transparent once it has been shown; to
 * give full-screen frames whose transparent pixels are see-through, give each
 * disposal 2). A reader that composites as those rules say (this library's frame
 * walk, ImageMagick's -coalesce, web browsers) shows exactly these canvases, frame
 * after frame, with the delays given.
 *
 * Optimised (the default), each frame is written as the smallest rectangle in
 * which its canvas differs from the one it is drawn on, the pixels inside that do
 * not differ either all left to the canvas through a transparent index or all
 * painted again, whichever changes value less often from pixel to pixel; with the
 * global table when the frame's table is the global table (its indices as they
 * are) or when the global table holds every colour it paints and an entry to spare
 * (unless a local table of just those colours, with narrower codes, comes out
 * smaller), else with a local table of just the colours it paints; its data with
 * the code size of the highest index it writes; disposal 2 is written only where it
 * clears something. Plain (DORVEX_ANIMATION_PLAIN), each frame is written as given:
 * its rectangle, indices, disposal and transparent index, with a local table of
 * 2^bits_per_pixel entries unless its table is the global table. Either way each
 * frame's data comes from the compressor of the single-picture encode (a plain
 * frame's is what that writes for the same indices), and the first frame's data
 * has its table's code size: an animation of one frame with the picture's size and
 * table as the global table, no loop count and default frame settings is byte for
 * byte what dorvex_encode_* (and GIFENCODE) write for that picture.
 *
 * Memory: optimised, the canvas (4 bytes a screen pixel), one frame's indices (1
 * byte a screen pixel), and a third screen-sized buffer (4 bytes a pixel) from the
 * first frame with disposal 3, whatever the number of frames; plain, nothing
 * beyond the 16 KiB output buffer. Nothing is kept of the caller's indexed pictures
 * between calls; true-colour frames (dorvex_encoder_add_rgba_frame) are kept, 4 bytes
 * a pixel each, until the animation is finished. While an animation is under way,
 * the encoder's single-picture encodes give DORVEX_ERR_STATE; dorvex_encoder_free
 * ends it as dorvex_encoder_cancel_animation does.
 */

/* The animation's frames are written as given, not optimised. */
#define DORVEX_ANIMATION_PLAIN 1u

/* How the frames of true-colour animations are reduced (see "True-colour pictures"). */
struct dorvex_colour_options;

/* Progress of a long job: `done` of `total` steps (frames), from the calling thread. */
typedef void(DORVEX_CALL* dorvex_progress_fn)(void* user, uint32_t done, uint32_t total);

typedef struct dorvex_animation_options {
    size_t size;                          /* see "Sized structs" above */
    uint32_t screen_width, screen_height; /* 1..32767 */
    /* 0 = loop for ever, N = N loops (1..65535), both in a NETSCAPE2.0 extension;
     * -1 = no loop extension (readers play it once). */
    int32_t loop_count;
    /* The global colour table: 2^global_bits entries (global_bits 1..8) at
     * global_palette, as RGBQUADs; global_bits 0 for none (global_palette is then
     * not read). The table is copied: it need not outlive the call. */
    unsigned global_bits;
    const uint8_t* global_palette;
    /* The most frames the animation may have; 0 for no limit. */
    uint32_t max_frames;
    unsigned flags; /* 0, or DORVEX_ANIMATION_PLAIN */
    /* Since 1.1 (past the 1.0 minimum size; a smaller `size` takes the defaults): */
    const struct dorvex_colour_options* colour_options; /* true-colour frames: NULL =
                                                           defaults */
    dorvex_progress_fn progress;                        /* NULL = none */
    void* progress_user;
} dorvex_animation_options;
#define DORVEX_ANIMATION_OPTIONS_MIN_SIZE \
    (offsetof(dorvex_animation_options, flags) + sizeof(((dorvex_animation_options*)0)->flags))
static inline dorvex_animation_options dorvex_animation_options_init(void) {
    dorvex_animation_options v;
    dorvex_zero_bytes(&v, sizeof v);
    v.size = sizeof v;
    v.loop_count = -1;
    return v;
}

/* How one frame is shown. */
typedef struct dorvex_frame_options {
    size_t size;        /* see "Sized structs" above */
    uint32_t left, top; /* the frame's place on the screen: it must lie inside it */
    uint32_t delay;     /* hundredths of a second, 0..65535 */
    int disposal;       /* 0..3: 0 and 1 keep the canvas, 2 clears the frame's
                           rectangle to transparent, 3 restores the canvas as it
                           was before the frame (see the composition rules) */
    int transparent;    /* the index that leaves the canvas as it is, below
                           2^bits_per_pixel; -1 for none */
} dorvex_frame_options;
#define DORVEX_FRAME_OPTIONS_MIN_SIZE \
    (offsetof(dorvex_frame_options, transparent) + sizeof(((dorvex_frame_options*)0)->transparent))
static inline dorvex_frame_options dorvex_frame_options_init(void) {
    dorvex_frame_options v;
    dorvex_zero_bytes(&v, sizeof v);
    v.size = sizeof v;
    v.transparent = -1;
    return v;
}

/*
 * Each starts an animation on `encoder` and writes its header, screen, global table
 * and loop extension (the output may hold them back until it has 16 KiB or the
 * animation is finished). Returns DORVEX_OK; DORVEX_ERR_ARGUMENT (a null pointer,
 * `setup->size` below DORVEX_ANIMATION_OPTIONS_MIN_SIZE, a screen size, loop count,
 * global depth or flag out of range); DORVEX_ERR_STATE (an animation already under
 * way, which goes on); DORVEX_ERR_NO_MEMORY; DORVEX_ERR_WRITE; and the file output
 * DORVEX_ERR_OPEN. On any other failure no animation is under way.
 */
/* To `path`, through a temporary file beside it renamed over `path` when the
 * animation is finished, with the rules of dorvex_encoder_encode_file. */
DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_begin_animation_file(
    dorvex_encoder* encoder, const dorvex_animation_options* setup, const char* path);
/* Into new memory, handed out by dorvex_encoder_finish_animation. */
DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_begin_animation_memory(
    dorvex_encoder* encoder, const dorvex_animation_options* setup);
/* To `write`, called with `user`, as dorvex_encoder_encode_stream calls it. */
DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_begin_animation_stream(
    dorvex_encoder* encoder, const dorvex_animation_options* setup, dorvex_write_fn write,
    void* user);

/*
 * Adds the next frame: `picture` (its own size, stride, orientation, depth 1..8 and
 * colour table; every pixel value below 2^bits_per_pixel) shown as `frame` says;
 * a null `frame` means {0, 0} with no delay, disposal 0 and no transparent index.
 * The picture is read during the call only.
 *
 * Returns DORVEX_OK; DORVEX_ERR_ARGUMENT, with nothing written and the animation
 * going on without the frame, for an invalid picture, one of no pixels, one that
 * reaches outside the screen, a pixel value or transparent index outside the
 * picture's table, a delay or disposal out of range, `frame->size` below
 * DORVEX_FRAME_OPTIONS_MIN_SIZE, or a frame beyond `max_frames`; DORVEX_ERR_STATE when
 * no animation is under way; DORVEX_ERR_NO_MEMORY or DORVEX_ERR_WRITE, after which the animation is
 * spent: later frames give the same status, and dorvex_encoder_finish_animation reports it
 * and ends the animation.
 */
DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_add_frame(dorvex_encoder* encoder,
                                                       const dorvex_picture* picture,
                                                       const dorvex_frame_options* frame);

/*
 * Writes the trailer and ends the animation (whatever the result, none is under
 * way afterwards). For memory output `*gif` receives the GIF (dorvex_free releases
 * it) and `*gif_size` its size, both required (NULL / 0 on failure); the other
 * outputs ignore them, and may take NULL. A file is renamed over its target only
 * here, when everything was written.
 *
 * Returns DORVEX_OK; DORVEX_ERR_NO_IMAGE when no frame was added (nothing is
 * written: a file's target is left as it was); the status that spent the
 * animation; DORVEX_ERR_WRITE, DORVEX_ERR_NO_MEMORY; DORVEX_ERR_STATE when no
 * animation is under way; DORVEX_ERR_ARGUMENT for memory output without `gif` or
 * `gif_size` (the animation then stays under way).
 */
DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_finish_animation(dorvex_encoder* encoder, void** gif,
                                                              size_t* gif_size);

/* Ends the animation under way, if any, without finishing it: a temporary file is
 * removed (the target is left as it was), memory is released. NULL is allowed. */
DORVEX_EXPORT void DORVEX_CALL dorvex_encoder_cancel_animation(dorvex_encoder* encoder);

/* ---- True-colour pictures ---- */

/*
 * A true-colour picture is reduced to at most 256 colours (a palette and an index a
 * pixel) and then encoded as an indexed one:
 *
 *     dorvex_rgba_picture p = dorvex_rgba_picture_init();
 *     p.width = w; p.height = h; p.channels = 3; p.pixels = rgb; p.stride = 3 * w;
 *     dorvex_encoder_encode_rgba_file(e, &p, NULL, "out.gif");   (default options)
 *
 * The reduction is deterministic: the same input and options give the same bytes on
 * every run, build, system and thread count.
 */

/* A true-colour picture in the caller's memory (only read): `channels` bytes a
 * pixel, red, green, blue (and alpha, 255 opaque) in that order. */
typedef struct dorvex_rgba_picture {
    size_t size;            /* see "Sized structs" */
    uint32_t width, height; /* 1..32767 */
    unsigned channels;      /* 3 (red, green, blue) or 4 (red, green, blue, alpha) */
    const uint8_t* pixels;  /* the first byte of the buffer */
    size_t stride;          /* bytes from one line to the next, at least width * channels */
    int bottom_up;          /* 0: the top line first; 1: the bottom line first */
} dorvex_rgba_picture;
#define DORVEX_RGBA_PICTURE_MIN_SIZE \
    (offsetof(dorvex_rgba_picture, bottom_up) + sizeof(((dorvex_rgba_picture*)0)->bottom_up))
static inline dorvex_rgba_picture dorvex_rgba_picture_init(void) {
    dorvex_rgba_picture v;
    dorvex_zero_bytes(&v, sizeof v);
    v.size = sizeof v;
    return v;
}

/* Dithering: how the colours that the palette lacks are made of those it has. */
#define DORVEX_DITHER_DEFAULT 0         /* the library's choice (error diffusion) */
#define DORVEX_DITHER_NONE 1            /* each pixel its nearest colour */
#define DORVEX_DITHER_FLOYD_STEINBERG 2 /* error diffusion, Floyd-Steinberg weights */
#define DORVEX_DITHER_SIERRA 3          /* error diffusion, Sierra (3-line) weights */
#define DORVEX_DITHER_ORDERED 4         /* a fixed blue-noise threshold pattern */

/* Palettes of an animation made from true-colour frames. */
#define DORVEX_PALETTE_AUTO 0      /* whichever of the two gives the smaller file */
#define DORVEX_PALETTE_GLOBAL 1    /* one global table made from all frames */
#define DORVEX_PALETTE_PER_FRAME 2 /* a local table for each frame */

typedef struct dorvex_colour_options {
    size_t size;              /* see "Sized structs" */
    unsigned colours;         /* the most colours, 2..256 (a transparent index counts
                                 as one); 0 = 256 */
    int dither;               /* DORVEX_DITHER_* */
    unsigned dither_strength; /* 1..100 percent; 0 = the default */
    unsigned quality;         /* 1..100, higher = closer to the source, larger and
                                 slower; 0 = the default */
    int palette;              /* DORVEX_PALETTE_* (animations only) */
    unsigned threads;         /* threads an animation's frames are reduced and
                                 compressed on; 0 or 1 = the calling thread only. The
                                 bytes written are the same whatever the number, and
                                 they are written (and progress reported) on the
                                 calling thread. */
} dorvex_colour_options;
#define DORVEX_COLOUR_OPTIONS_MIN_SIZE \
    (offsetof(dorvex_colour_options, threads) + sizeof(((dorvex_colour_options*)0)->threads))
static inline dorvex_colour_options dorvex_colour_options_init(void) {
    dorvex_colour_options v;
    dorvex_zero_bytes(&v, sizeof v);
    v.size = sizeof v;
    return v;
}

/* Reduces `picture` to a palette and indices, deterministically (the same bytes for
 * the same input and options, on every run, build and thread count). Pixels of
 * alpha below 128 all take one transparent index (`*transparent`, else -1). A
 * picture of no more distinct colours than `options->colours` (transparent counted
 * as one) is numbered exactly, without dithering. `indices`: width bytes a line,
 * `indices_stride` apart, top line first (height lines); `palette`: 1024 bytes,
 * RGBQUADs (blue, green, red, 0), zero past *colours; *colours = entries used (>= 1).
 * NULL options = defaults. Statuses: OK, ERR_ARGUMENT, ERR_NO_MEMORY. */
DORVEX_EXPORT int DORVEX_CALL dorvex_reduce_colours(const dorvex_rgba_picture* picture,
                                                    const dorvex_colour_options* options,
                                                    uint8_t* indices, size_t indices_stride,
                                                    uint8_t* palette, unsigned* colours,
                                                    int* transparent);

/* A true-colour picture as a GIF: reduced as dorvex_reduce_colours reduces it, with
 * the narrowest colour table that holds its colours; a picture with a transparent
 * index is written GIF89a with a graphic control extension naming it. A picture
 * without transparency whose exact numbering fits is written as the indexed encode
 * writes that numbering. Same outputs and statuses as dorvex_encoder_encode_*. */
DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_encode_rgba_file(dorvex_encoder* encoder,
                                                              const dorvex_rgba_picture* picture,
                                                              const dorvex_colour_options* options,
                                                              const char* path);
DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_encode_rgba_memory(
    dorvex_encoder* encoder, const dorvex_rgba_picture* picture,
    const dorvex_colour_options* options, void** gif, size_t* gif_size);
DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_encode_rgba_stream(
    dorvex_encoder* encoder, const dorvex_rgba_picture* picture,
    const dorvex_colour_options* options, dorvex_write_fn write, void* user);

/* Adds a true-colour frame to the animation under way: the whole screen as it is to
 * be shown (its size the screen's; alpha below 128 shows nothing there), for
 * frame->delay (frame's left/top must be 0; its disposal and transparent are the
 * library's choice and are ignored). An animation takes either indexed frames
 * (dorvex_encoder_add_frame) or true-colour ones, decided by its first frame
 * (the other kind then gives DORVEX_ERR_ARGUMENT), and its options must have no
 * global table (global_bits 0) for true-colour frames. The frames are kept
 * (4 bytes a pixel each) and reduced, compressed and written by
 * dorvex_encoder_finish_animation, on colour_options->threads threads, calling
 * `progress` as frames are written. Still regions stay still: where a pixel's
 * source does not change from one frame to the next, the colour shown does not
 * change either; nor, below quality 91, where it changes by a level or two. From
 * quality 91, only a frame whose colours do not all fit the palette leaves a
 * change of one level: an animation whose colours fit is shown exactly. Statuses
 * as dorvex_encoder_add_frame. */
DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_add_rgba_frame(dorvex_encoder* encoder,
                                                            const dorvex_rgba_picture* picture,
                                                            const dorvex_frame_options* frame);

#ifdef __cplusplus
}
#endif

#endif /* DORVEX_H */
