/* SPDX-License-Identifier: MIT */
/* The dorvex_ functions of DORVEX.dll against its drop-in face: every DIB they decode
 * is compared with the block GIF_FILE_TO_DIB returns for the same file, every GIF
 * they encode with the file GIFENCODE writes for the same picture. */
#include "api_checks.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* This state is set by run_api_checks before any check runs, and the helpers use it without
   passing it around. `group` is set by each check at its start and only labels failure lines. */
static const ApiTable* api;
static const char* label;
static const char* group;
static const char* data_folder;
static const char* temp_folder;
/* Returns a running count of message boxes. expect_no_boxes compares it with `boxes_seen`, the
   count at the last look. */
static long (*message_boxes)(void);
static long boxes_seen;
static int failures;

/* Records a failure and goes on, so one run can report several. The flush keeps the line even if a
   later call crashes the process. */
static void fail(const char* format, ...) {
    va_list args;
    ++failures;
    printf("FAIL [%s: %s] ", label, group);
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}

/* The message arguments are evaluated only when the condition fails, so they must not do work that
   the test depends on. The do-while form makes the macro a single statement that is safe to place
   after an `if`. */
#define CHECK(cond, ...)                \
    do {                                \
        if (!(cond)) fail(__VA_ARGS__); \
    } while (0)

/* No dorvex_ call may show a message box, failed ones least of all. */
static void expect_no_boxes(void) {
    long now = message_boxes();
    CHECK(now == boxes_seen, "%ld message box(es) shown", now - boxes_seen);
    /* Moving the count forward charges each box to one group instead of reporting it again in
       later ones. */
    boxes_seen = now;
}

/* ---- files and buffers ------------------------------------------------------------ */

typedef struct Buffer {
    /* Owned heap memory, released by buffer_free. In some places a Buffer is filled by hand with
       malloc or calloc instead of buffer_append. */
    uint8_t* data;
    size_t size;
} Buffer;

static void buffer_free(Buffer* b) {
    /* Clearing the fields makes a second call harmless and lets the Buffer be filled again from
       empty. */
    free(b->data);
    b->data = NULL;
    b->size = 0;
}

static void buffer_append(Buffer* b, const void* data, size_t size) {
    /* The extra byte keeps the request above zero, so appending nothing still leaves a non-null
       pointer; read_file uses this for empty files. A null `data` makes realloc act as malloc. */
    uint8_t* grown = (uint8_t*)realloc(b->data, b->size + size + 1);
    if (!grown) {
        fprintf(stderr, "out of memory\n");
        exit(1);
    }
    b->data = grown;
    memcpy(b->data + b->size, data, size);
    b->size += size;
}

static void path_in(char* out, size_t room, const char* folder, const char* name) {
    snprintf(out, room, "%s\\%s", folder, name);
}

static int read_file(const char* path, Buffer* out) {
    uint8_t chunk[4096];
    size_t n;
    FILE* f = fopen(path, "rb");
    /* Cleared before the open can fail, so callers may free the Buffer whatever the result. */
    out->data = NULL;
    out->size = 0;
    if (!f) return 0;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) buffer_append(out, chunk, n);
    fclose(f);
    /* An empty file gets a non-null pointer with size 0, which sets it apart from a file that
       could not be read. */
    if (!out->data) buffer_append(out, "", 0);
    return 1;
}

static int write_file(const char* path, const void* data, size_t size) {
    FILE* f = fopen(path, "wb");
    int ok;
    if (!f) return 0;
    ok = fwrite(data, 1, size, f) == size;
    /* fclose comes first in the expression so that the file is closed even after a short write.
       Its result counts because buffered bytes may only reach the disk, and fail, at that point. */
    return fclose(f) == 0 && ok;
}

static unsigned long le32(const uint8_t* p) {
    /* The casts widen each byte before the shift; a byte of 0x80 or more shifted by 24 as an int
       would not fit. */
    return p[0] | ((unsigned long)p[1] << 8) | ((unsigned long)p[2] << 16) |
           ((unsigned long)p[3] << 24);
}

/* Equal blocks return without output. If one block is the start of the other, the offset reported
   is the shorter length: 10 bytes against the same 10 and 2 more gives offset 10. */
static void compare(const char* what, const uint8_t* actual, size_t actual_size,
                    const uint8_t* expected, size_t expected_size) {
    size_t at = 0;
    if (actual_size == expected_size &&
        (actual_size == 0 || memcmp(actual, expected, actual_size) == 0))
        return;
    while (at < actual_size && at < expected_size && actual[at] == expected[at]) ++at;
    fail("%s: %lu bytes, expected %lu; first difference at offset %lu", what,
         (unsigned long)actual_size, (unsigned long)expected_size, (unsigned long)at);
}

/* The packed DIB in GIF_FILE_TO_DIB's block for `path`, copied out (the block is
 * freed); its size is that of the header, the 256 colours and the padded rows. */
static int reference_dib(const char* path, Buffer* out) {
    HGLOBAL block = api->gif_file_to_dib(path);
    const uint8_t* dib;
    out->data = NULL;
    out->size = 0;
    if (!block) {
        fail("%s: GIF_FILE_TO_DIB returned 0", path);
        return 0;
    }
    dib = (const uint8_t*)GlobalLock(block);
    if (dib) {
        /* The image size at offset 20 of the header covers the padded rows, so the total is 40 +
           1024 + that value. */
        size_t size = 40 + 1024 + (size_t)le32(dib + 20);
        /* GlobalSize may be larger than what was asked for, so only a block that is too small is a
           failure, and then nothing is copied. */
        if (GlobalSize(block) < size)
            fail("%s: GIF_FILE_TO_DIB's block holds %lu bytes, its header says %lu", path,
                 (unsigned long)GlobalSize(block), (unsigned long)size);
        else
            buffer_append(out, dib, size);
        GlobalUnlock(block);
    }
    GlobalFree(block);
    /* Zero tells the caller that there is no reference to compare with; this also covers a block
       that could not be locked or was too small. */
    return out->data != NULL;
}

/* ---- streams ---------------------------------------------------------------------- */

/* Hands out `data` in short pieces of changing size (1 to 61 bytes), or fails with -1
 * once `fail_at` bytes have been handed out. */
typedef struct Reader {
    /* `data` is borrowed and must outlive the reads. `at` counts the bytes handed out so far, and
       `calls` drives the piece sizes. */
    const uint8_t* data;
    size_t size, at, fail_at;
    int calls;
} Reader;

static ptrdiff_t DORVEX_CALL read_pieces(void* user, void* buffer, size_t size) {
    Reader* r = (Reader*)user;
    /* The wanted sizes run 1, 8, 15 and so on up to 57, then wrap: the tenth call gives 1 + 63 %
       61 = 3. Uneven pieces split the GIF's structures at changing places. */
    size_t n = 1 + (size_t)(r->calls++ * 7) % 61;
    if (r->at >= r->fail_at) return -1;
    if (n > size) n = size;
    /* At the end of the data this makes the piece 0 bytes long, which the return value passes on
       as the end of the stream, in contrast to -1 for an error. */
    if (n > r->size - r->at) n = r->size - r->at;
    /* Stops a piece exactly at `fail_at`, so the reader first delivers every byte before that
       point and fails on the next call. */
    if (n > r->fail_at - r->at) n = r->fail_at - r->at;
    memcpy(buffer, r->data + r->at, n);
    r->at += n;
    return (ptrdiff_t)n;
}

/* Collects what the encoder hands out; refuses the `refuse_at`-th piece (1 = the
 * first; 0 never) by returning -1. */
typedef struct Writer {
    /* `out` gathers the pieces and belongs to the caller, who frees it. `largest` and `calls` let
       a check judge how the output was divided. */
    Buffer out;
    size_t largest;
    int calls, refuse_at;
} Writer;

static ptrdiff_t DORVEX_CALL write_pieces(void* user, const void* data, size_t size) {
    Writer* w = (Writer*)user;
    ++w->calls;
    /* The call is counted before the comparison, so `refuse_at` 1 refuses the first piece and 0
       never matches. A refused piece is neither stored nor measured. */
    if (w->calls == w->refuse_at) return -1;
    if (size > w->largest) w->largest = size;
    buffer_append(&w->out, data, size);
    return (ptrdiff_t)size;
}

/* ---- the checks ------------------------------------------------------------------- */

static void check_status_text(void) {
    static const struct {
        int status;
        const char* name;
    } known[] = {{DORVEX_OK, "DORVEX_OK"},
                 {DORVEX_DAMAGED, "DORVEX_DAMAGED"},
                 {DORVEX_ERR_ARGUMENT, "DORVEX_ERR_ARGUMENT"},
                 {DORVEX_ERR_OPEN, "DORVEX_ERR_OPEN"},
                 {DORVEX_ERR_READ, "DORVEX_ERR_READ"},
                 {DORVEX_ERR_WRITE, "DORVEX_ERR_WRITE"},
                 {DORVEX_ERR_NOT_GIF, "DORVEX_ERR_NOT_GIF"},
                 {DORVEX_ERR_TRUNCATED, "DORVEX_ERR_TRUNCATED"},
                 {DORVEX_ERR_NO_IMAGE, "DORVEX_ERR_NO_IMAGE"},
                 {DORVEX_ERR_TOO_LARGE, "DORVEX_ERR_TOO_LARGE"},
                 {DORVEX_ERR_NO_MEMORY, "DORVEX_ERR_NO_MEMORY"},
                 {DORVEX_ERR_BUDGET, "DORVEX_ERR_BUDGET"},
                 {DORVEX_ERR_STATE, "DORVEX_ERR_STATE"},
                 {DORVEX_END, "DORVEX_END"}};
    static const int unknown[] = {3, -12, 1000, -2147483647 - 1};
    const size_t count = sizeof known / sizeof known[0];
    size_t i, j;
    group = "dorvex_status_text";
    for (i = 0; i < count; ++i) {
        const char* text = api->status_text(known[i].status);
        size_t length = text ? strlen(text) : 0;
        CHECK(length > 0 && text[length - 1] != '.' && strcmp(text, "unknown status") != 0,
              "%s: \"%s\"", known[i].name, text ? text : "(null)");
        for (j = 0; text && j < i; ++j) {
            const char* other = api->status_text(known[j].status);
            CHECK(!other || strcmp(text, other) != 0, "%s and %s have the same text \"%s\"",
                  known[i].name, known[j].name, text);
        }
    }
    for (i = 0; i < sizeof unknown / sizeof unknown[0]; ++i) {
        const char* text = api->status_text(unknown[i]);
        CHECK(text && strcmp(text, "unknown status") == 0, "status %d: \"%s\"", unknown[i],
              text ? text : "(null)");
    }
    expect_no_boxes();
}

/* Decodes the decoder's input and compares the DIB with `expected`. */
static void expect_dib(const char* what, dorvex_decoder* d, int expected_status,
                       const Buffer* expected) {
    void* dib = (void*)1;
    size_t size = 1;
    int status = api->decoder_decode_dib(d, &dib, &size);
    CHECK(status == expected_status, "%s: dorvex_decoder_decode_dib returned %d (%s), expected %d",
          what, status, api->status_text(status), expected_status);
    if (dib && dib != (void*)1)
        compare(what, (const uint8_t*)dib, size, expected->data, expected->size);
    else
        fail("%s: no DIB", what);
    if (dib != (void*)1) api->free(dib);
}

/* The lines of the reference DIB (bottom-up, padded) as the indices must give them:
 * line y of the picture at y * stride, or at (height - 1 - y) * stride. */
static void check_indices(const char* what, dorvex_decoder* d, const Buffer* gif,
                          const Buffer* ref) {
    const unsigned long width = le32(ref->data + 4), height = le32(ref->data + 8);
    const size_t dib_stride = (width + 3) & ~3ul, stride = width + 3;
    const size_t size = stride * (height - 1) + width;
    int bottom_up, status;
    uint8_t* buffer = (uint8_t*)malloc(size + 1);
    if (!buffer) return;
    for (bottom_up = 0; bottom_up <= 1; ++bottom_up) {
        unsigned long y, bad_lines = 0, bad_gaps = 0;
        memset(buffer, 0xEE, size + 1);
        api->decoder_set_memory(d, gif->data, gif->size);
        status = api->decoder_decode_indices(d, buffer, size, stride, bottom_up);
        CHECK(status == DORVEX_OK, "%s, bottom_up %d: dorvex_decoder_decode_indices returned %d",
              what, bottom_up, status);
        for (y = 0; y < height; ++y) {
            const uint8_t* line = buffer + (bottom_up ? height - 1 - y : y) * stride;
            const uint8_t* want = ref->data + 1064 + (height - 1 - y) * dib_stride;
            if (memcmp(line, want, width) != 0) ++bad_lines;
            /* the three bytes after the y-th line in memory, up to the last one */
            if (y + 1 < height && memcmp(buffer + y * stride + width, "\xEE\xEE\xEE", 3) != 0)
                ++bad_gaps;
        }
        CHECK(bad_lines == 0, "%s, bottom_up %d: %lu line(s) differ from the DIB's", what,
              bottom_up, bad_lines);
        CHECK(bad_gaps == 0 && buffer[size] == 0xEE,
              "%s, bottom_up %d: bytes between or after the lines were written", what, bottom_up);
    }
    /* One byte short: refused before anything is written. */
    memset(buffer, 0xEE, size + 1);
    api->decoder_set_memory(d, gif->data, gif->size);
    status = api->decoder_decode_indices(d, buffer, size - 1, stride, 0);
    CHECK(status == DORVEX_ERR_ARGUMENT, "%s: a buffer one byte short gave %d", what, status);
    CHECK(buffer[0] == 0xEE && buffer[size - 2] == 0xEE, "%s: a buffer one byte short was written",
          what);
    free(buffer);
}

static void check_decoding(void) {
    static const char* const names[] = {"giflib_fire", "giflib_treescap-interlaced",
                                        "giflib_whatsinagif_sample_1", "wuffs_pjw-thumbnail"};
    size_t i;
    dorvex_decoder* d = api->decoder_new();
    group = "decoding";
    if (!d) {
        fail("dorvex_decoder_new returned NULL");
        return;
    }
    /* One decoder for every input: each new input replaces the last. */
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        char path[MAX_PATH], what[160];
        Buffer gif, ref;
        Reader reader;
        dorvex_image_info info = dorvex_image_info_init();
        int status;
        snprintf(path, sizeof path, "%s\\%s.gif", data_folder, names[i]);
        if (!read_file(path, &gif)) {
            fail("cannot read %s", path);
            continue;
        }
        if (!reference_dib(path, &ref)) {
            buffer_free(&gif);
            continue;
        }

        snprintf(what, sizeof what, "%s from its file", names[i]);
        status = api->decoder_set_file(d, path);
        CHECK(status == DORVEX_OK, "%s: dorvex_decoder_set_file returned %d", what, status);
        expect_dib(what, d, DORVEX_OK, &ref);

        snprintf(what, sizeof what, "%s from memory", names[i]);
        status = api->decoder_set_memory(d, gif.data, gif.size);
        CHECK(status == DORVEX_OK, "%s: dorvex_decoder_set_memory returned %d", what, status);
        memset(&info, 0xAB, sizeof info);
        info.size = sizeof info;
        status = api->decoder_get_info(d, &info);
        /* The files have a global colour table and no local one. */
        CHECK(status == DORVEX_OK && info.width == le32(ref.data + 4) &&
                  info.height == le32(ref.data + 8) &&
                  info.colours == 1u << ((gif.data[10] & 7) + 1) &&
                  memcmp(info.palette, ref.data + 40, 1024) == 0,
              "%s: dorvex_decoder_get_info returned %d, %ux%u, %u colours", what, status,
              info.width, info.height, info.colours);
        expect_dib(what, d, DORVEX_OK, &ref);

        snprintf(what, sizeof what, "%s from a stream", names[i]);
        memset(&reader, 0, sizeof reader);
        reader.data = gif.data;
        reader.size = gif.size;
        reader.fail_at = (size_t)-1;
        status = api->decoder_set_stream(d, read_pieces, &reader);
        CHECK(status == DORVEX_OK, "%s: dorvex_decoder_set_stream returned %d", what, status);
        expect_dib(what, d, DORVEX_OK, &ref);

        snprintf(what, sizeof what, "%s as indices", names[i]);
        check_indices(what, d, &gif, &ref);

        buffer_free(&gif);
        buffer_free(&ref);
    }

    /* Image data cut short: the same damaged DIB both ways. */
    {
        char path[MAX_PATH], cut_path[MAX_PATH];
        Buffer gif, ref;
        dorvex_damage damage = dorvex_damage_init();
        int status;
        snprintf(path, sizeof path, "%s\\giflib_treescap-interlaced.gif", data_folder);
        path_in(cut_path, sizeof cut_path, temp_folder, "cut.gif");
        if (read_file(path, &gif) && gif.size > 300 && write_file(cut_path, gif.data, 300) &&
            reference_dib(cut_path, &ref)) {
            api->decoder_set_memory(d, gif.data, 300);
            expect_dib("cut after 300 bytes", d, DORVEX_DAMAGED, &ref);
            status = api->decoder_get_damage(d, &damage);
            CHECK(status == DORVEX_OK && damage.kind == DORVEX_DAMAGE_CUT && damage.line < 40,
                  "cut after 300 bytes: dorvex_decoder_get_damage returned %d, kind %d, line %u",
                  status, damage.kind, damage.line);
            buffer_free(&ref);
        } else {
            fail("cannot make %s", cut_path);
        }
        buffer_free(&gif);
        DeleteFileA(cut_path);
    }
    api->decoder_free(d);
    expect_no_boxes();
}

static void check_decoding_failures(void) {
    enum Input { NONE, FILE_NAME, MEMORY, STREAM };
    static const uint8_t bitmap[] = {'B', 'M', 0x36, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0};
    char missing[MAX_PATH], gif_path[MAX_PATH];
    Buffer gif;
    struct {
        const char* what;
        enum Input input;
        const char* path;    /* FILE_NAME */
        const uint8_t* data; /* MEMORY, STREAM */
        size_t size;
        size_t fail_at; /* STREAM */
        int set_status, decode_status, error;
    } cases[] = {
        {"a missing file", FILE_NAME, NULL, NULL, 0, 0, DORVEX_ERR_OPEN, DORVEX_ERR_STATE, ENOENT},
        {"a folder", FILE_NAME, NULL, NULL, 0, 0, DORVEX_ERR_OPEN, DORVEX_ERR_STATE, 0},
        {"not a GIF", MEMORY, NULL, bitmap, sizeof bitmap, 0, DORVEX_OK, DORVEX_ERR_NOT_GIF, 0},
        {"ends in the colour table", MEMORY, NULL, NULL, 20, 0, DORVEX_OK, DORVEX_ERR_TRUNCATED, 0},
        {"a stream that fails in the image data", STREAM, NULL, NULL, 0, 100, DORVEX_OK,
         DORVEX_ERR_READ, 0},
        {"no input", NONE, NULL, NULL, 0, 0, DORVEX_OK, DORVEX_ERR_STATE, 0},
    };
    size_t i;
    group = "decoding failures";
    path_in(missing, sizeof missing, temp_folder, "no such file.gif");
    snprintf(gif_path, sizeof gif_path, "%s\\giflib_treescap-interlaced.gif", data_folder);
    if (!read_file(gif_path, &gif)) {
        fail("cannot read %s", gif_path);
        return;
    }
    cases[0].path = missing;
    cases[1].path = temp_folder;
    cases[3].data = gif.data;
    cases[4].data = gif.data;
    cases[4].size = gif.size;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        dorvex_decoder* d = api->decoder_new();
        Reader reader;
        void* dib = (void*)1;
        size_t size = 1;
        int status = DORVEX_OK;
        if (!d) continue;
        errno = 0;
        switch (cases[i].input) {
            case FILE_NAME:
                status = api->decoder_set_file(d, cases[i].path);
                break;
            case MEMORY:
                status = api->decoder_set_memory(d, cases[i].data, cases[i].size);
                break;
            case STREAM:
                memset(&reader, 0, sizeof reader);
                reader.data = cases[i].data;
                reader.size = cases[i].size;
                reader.fail_at = cases[i].fail_at;
                status = api->decoder_set_stream(d, read_pieces, &reader);
                break;
            case NONE:
                break;
        }
        CHECK(status == cases[i].set_status, "%s: setting the input gave %d, expected %d",
              cases[i].what, status, cases[i].set_status);
        CHECK(!cases[i].error || errno == cases[i].error, "%s: errno %d, expected %d",
              cases[i].what, errno, cases[i].error);
        status = api->decoder_decode_dib(d, &dib, &size);
        CHECK(status == cases[i].decode_status,
              "%s: dorvex_decoder_decode_dib gave %d (%s), expected %d", cases[i].what, status,
              api->status_text(status), cases[i].decode_status);
        CHECK(dib == NULL && size == 0, "%s: a failed decode left the DIB %p, size %lu",
              cases[i].what, dib, (unsigned long)size);
        if (dib != (void*)1) api->free(dib);
        api->decoder_free(d);
    }
    buffer_free(&gif);
    expect_no_boxes();
}

/* ---- encoding --------------------------------------------------------------------- */

/* A picture as GIFENCODE reads it: header, 2^bpp colours, rows of exactly `width`
 * bytes, bottom row first. Runs of one colour mixed with noise. */
static void make_dib(Buffer* dib, unsigned width, unsigned height, unsigned bpp, uint32_t seed) {
    /* The file size follows from 2^bpp colours and unpadded rows: 13x7 at bpp 4 gives 40 + 64 + 91
       = 195 bytes. A width or height of zero leaves just the header and colours. */
    const size_t colours = (size_t)1 << bpp, pixels = (size_t)width * height;
    /* The generator below is an xorshift, which would stay at zero for ever if it started there;
       the added 1 keeps the small seeds used here away from that. Equal seeds give equal pictures. */
    uint32_t x = seed * 2654435761u + 1, mask = (1u << bpp) - 1;
    uint8_t run = 0;
    size_t i;
    dib->size = 40 + 4 * colours + pixels;
    dib->data = (uint8_t*)calloc(1, dib->size);
    if (!dib->data) exit(1);
    dib->data[0] = 40;
    memcpy(dib->data + 4, &width, 4);
    memcpy(dib->data + 8, &height, 4);
    dib->data[12] = 1;
    dib->data[14] = (uint8_t)bpp;
    for (i = 0; i < 4 * colours + pixels; ++i) {
        uint32_t r;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        r = x;
        if (i < 4 * colours) {
            /* The fourth byte of each colour is reserved and stays zero. */
            dib->data[40 + i] = (i % 4 == 3) ? 0 : (uint8_t)r;
            continue;
        }
        /* About one pixel in five picks a new run colour and about one in three is noise instead
           of the run. The two values come from different bits of the draw, and the mask keeps both
           within the palette. */
        if (r % 5 == 0) run = (uint8_t)((r >> 8) & mask);
        dib->data[40 + i] = (r % 3 == 0) ? (uint8_t)((r >> 16) & mask) : run;
    }
}

static void compare_with_file(const char* what, const char* path, const Buffer* expected) {
    Buffer written;
    if (!read_file(path, &written)) {
        fail("%s: no file %s", what, path);
        return;
    }
    compare(what, written.data, written.size, expected->data, expected->size);
    buffer_free(&written);
}

/* Counts everything in the temporary folder except the two dot entries and prints each name. A
   check can expect zero only after deleting its own files, and only if the folder was empty at the
   start. */
static int leftover_temporaries(void) {
    char pattern[MAX_PATH];
    WIN32_FIND_DATAA found;
    HANDLE h;
    int n = 0;
    path_in(pattern, sizeof pattern, temp_folder, "*");
    h = FindFirstFileA(pattern, &found);
    /* When the search finds nothing at all, the count is zero. */
    if (h == INVALID_HANDLE_VALUE) return 0;
    do {
        if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0) {
            printf("    left in the folder: %s\n", found.cFileName);
            ++n;
        }
    } while (FindNextFileA(h, &found));
    FindClose(h);
    return n;
}

static void check_encoding(void) {
    static const struct {
        unsigned width, height, bpp;
    } shapes[] = {{1, 1, 1}, {13, 7, 4}, {301, 250, 8}, {0, 3, 2}, {6, 0, 8}};
    char ref_path[MAX_PATH], out_path[MAX_PATH];
    size_t i;
    dorvex_encoder* e = api->encoder_new();
    group = "encoding";
    if (!e) {
        fail("dorvex_encoder_new returned NULL");
        return;
    }
    path_in(ref_path, sizeof ref_path, temp_folder, "gifencode.gif");
    path_in(out_path, sizeof out_path, temp_folder, "dorvex.gif");
    /* One encoder for every picture. */
    for (i = 0; i < sizeof shapes / sizeof shapes[0]; ++i) {
        const unsigned w = shapes[i].width, h = shapes[i].height, bpp = shapes[i].bpp;
        const size_t colours = (size_t)1 << bpp, stride = w + 5;
        char what[96];
        Buffer dib, expected, top_down;
        dorvex_picture packed, padded;
        Writer writer;
        void* gif = (void*)1;
        size_t gif_size = 1, y;
        int status;

        make_dib(&dib, w, h, bpp, (uint32_t)i + 1);
        CHECK(api->gifencode(ref_path, dib.data) == 1, "%ux%u bpp %u: GIFENCODE failed", w, h, bpp);
        if (!read_file(ref_path, &expected)) {
            fail("%ux%u bpp %u: GIFENCODE wrote no file", w, h, bpp);
            buffer_free(&dib);
            continue;
        }

        /* The DIB itself, and the same picture top line first with padded lines. */
        packed = dorvex_picture_init();
        packed.width = w;
        packed.height = h;
        packed.bits_per_pixel = bpp;
        packed.pixels = w && h ? dib.data + 40 + 4 * colours : NULL;
        packed.stride = w;
        packed.bottom_up = 1;
        packed.palette = (dib.data + 40);
        top_down.size = stride * h;
        top_down.data = (uint8_t*)malloc(top_down.size + 1);
        if (!top_down.data) exit(1);
        memset(top_down.data, 0x5A, top_down.size + 1);
        for (y = 0; y < h; ++y)
            memcpy(top_down.data + y * stride, dib.data + 40 + 4 * colours + (h - 1 - y) * w, w);
        padded = packed;
        padded.pixels = w && h ? top_down.data : NULL;
        padded.stride = stride;
        padded.bottom_up = 0;

        snprintf(what, sizeof what, "%ux%u bpp %u to memory", w, h, bpp);
        status = api->encoder_encode_memory(e, &packed, &gif, &gif_size);
        CHECK(status == DORVEX_OK, "%s: dorvex_encoder_encode_memory returned %d", what, status);
        if (status == DORVEX_OK)
            compare(what, (const uint8_t*)gif, gif_size, expected.data, expected.size);
        if (gif != (void*)1) api->free(gif);

        snprintf(what, sizeof what, "%ux%u bpp %u top-down, stride %lu, to memory", w, h, bpp,
                 (unsigned long)stride);
        gif = (void*)1;
        status = api->encoder_encode_memory(e, &padded, &gif, &gif_size);
        CHECK(status == DORVEX_OK, "%s: dorvex_encoder_encode_memory returned %d", what, status);
        if (status == DORVEX_OK)
            compare(what, (const uint8_t*)gif, gif_size, expected.data, expected.size);
        if (gif != (void*)1) api->free(gif);

        snprintf(what, sizeof what, "%ux%u bpp %u to a stream", w, h, bpp);
        memset(&writer, 0, sizeof writer);
        status = api->encoder_encode_stream(e, &packed, write_pieces, &writer);
        CHECK(status == DORVEX_OK, "%s: dorvex_encoder_encode_stream returned %d", what, status);
        compare(what, writer.out.data, writer.out.size, expected.data, expected.size);
        CHECK(writer.largest <= 16384, "%s: a piece of %lu bytes", what,
              (unsigned long)writer.largest);
        CHECK(expected.size <= 16384 || writer.calls > 1, "%s: %lu bytes in %d piece(s)", what,
              (unsigned long)expected.size, writer.calls);
        buffer_free(&writer.out);

        /* A new file, then the same name again over a longer file of other bytes. */
        snprintf(what, sizeof what, "%ux%u bpp %u to a new file", w, h, bpp);
        DeleteFileA(out_path);
        status = api->encoder_encode_file(e, &packed, out_path);
        CHECK(status == DORVEX_OK, "%s: dorvex_encoder_encode_file returned %d", what, status);
        compare_with_file(what, out_path, &expected);
        snprintf(what, sizeof what, "%ux%u bpp %u over an existing file", w, h, bpp);
        write_file(out_path, top_down.data, top_down.size + 1);
        status = api->encoder_encode_file(e, &padded, out_path);
        CHECK(status == DORVEX_OK, "%s: dorvex_encoder_encode_file returned %d", what, status);
        compare_with_file(what, out_path, &expected);

        DeleteFileA(out_path);
        DeleteFileA(ref_path);
        buffer_free(&top_down);
        buffer_free(&expected);
        buffer_free(&dib);
    }
    /* A device is written in place: there is no file to rename over it. */
    {
        static const uint8_t one_pixel[40 + 8 + 1] = {40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1};
        dorvex_picture p = dorvex_picture_init();
        int status;
        p.width = 1;
        p.height = 1;
        p.bits_per_pixel = 1;
        p.pixels = one_pixel + 48;
        p.stride = 1;
        p.bottom_up = 1;
        p.palette = (one_pixel + 40);
        status = api->encoder_encode_file(e, &p, "NUL");
        CHECK(status == DORVEX_OK, "to NUL: dorvex_encoder_encode_file returned %d", status);
    }
    CHECK(leftover_temporaries() == 0, "files left behind in %s", temp_folder);
    api->encoder_free(e);
    expect_no_boxes();
}

static void check_encoding_failures(void) {
    static const char kept[] = "an older file";
    char path[MAX_PATH], missing[MAX_PATH];
    Buffer dib, big;
    dorvex_picture p, bad;
    Writer writer;
    void* gif = (void*)1;
    size_t gif_size = 1;
    int status;
    dorvex_encoder* e = api->encoder_new();
    group = "encoding failures";
    if (!e) return;
    make_dib(&dib, 4, 4, 2, 7);
    p = dorvex_picture_init();
    p.width = 4;
    p.height = 4;
    p.bits_per_pixel = 2;
    p.pixels = dib.data + 40 + 16;
    p.stride = 4;
    p.bottom_up = 1;
    p.palette = (dib.data + 40);

    /* A read-only file is refused and left as it was. */
    path_in(path, sizeof path, temp_folder, "read-only.gif");
    write_file(path, kept, sizeof kept);
    SetFileAttributesA(path, FILE_ATTRIBUTE_READONLY);
    errno = 0;
    status = api->encoder_encode_file(e, &p, path);
    CHECK(status == DORVEX_ERR_OPEN && errno == EACCES,
          "a read-only file: dorvex_encoder_encode_file returned %d, errno %d", status, errno);
    {
        Buffer now;
        CHECK(read_file(path, &now) && now.size == sizeof kept &&
                  memcmp(now.data, kept, now.size) == 0,
              "a read-only file was changed");
        buffer_free(&now);
    }
    SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path);

    /* A folder, and a name in a folder that does not exist. */
    status = api->encoder_encode_file(e, &p, temp_folder);
    CHECK(status == DORVEX_ERR_OPEN, "a folder: dorvex_encoder_encode_file returned %d", status);
    path_in(missing, sizeof missing, temp_folder, "no such folder\\out.gif");
    errno = 0;
    status = api->encoder_encode_file(e, &p, missing);
    CHECK(status == DORVEX_ERR_OPEN && errno == ENOENT,
          "a missing folder: dorvex_encoder_encode_file returned %d, errno %d", status, errno);
    CHECK(GetFileAttributesA(missing) == INVALID_FILE_ATTRIBUTES, "a missing folder: %s exists",
          missing);

    /* A write callback that refuses the first piece, or the second of a larger GIF:
     * the encode ends there and the callback is not called again. */
    memset(&writer, 0, sizeof writer);
    writer.refuse_at = 1;
    status = api->encoder_encode_stream(e, &p, write_pieces, &writer);
    CHECK(status == DORVEX_ERR_WRITE && writer.calls == 1,
          "the first piece refused: dorvex_encoder_encode_stream returned %d after %d call(s)",
          status, writer.calls);
    buffer_free(&writer.out);
    make_dib(&big, 301, 250, 8, 3);
    bad = p;
    bad.width = 301;
    bad.height = 250;
    bad.bits_per_pixel = 8;
    bad.pixels = big.data + 40 + 1024;
    bad.stride = 301;
    bad.palette = (big.data + 40);
    memset(&writer, 0, sizeof writer);
    writer.refuse_at = 2;
    status = api->encoder_encode_stream(e, &bad, write_pieces, &writer);
    CHECK(status == DORVEX_ERR_WRITE && writer.calls == 2,
          "the second piece refused: dorvex_encoder_encode_stream returned %d after %d call(s)",
          status, writer.calls);
    buffer_free(&writer.out);
    buffer_free(&big);

    /* Arguments out of range. */
    bad = p;
    bad.bits_per_pixel = 9;
    status = api->encoder_encode_memory(e, &bad, &gif, &gif_size);
    CHECK(status == DORVEX_ERR_ARGUMENT && gif == NULL && gif_size == 0,
          "9 bits per pixel: dorvex_encoder_encode_memory returned %d", status);
    bad = p;
    bad.stride = 3;
    gif = (void*)1;
    status = api->encoder_encode_memory(e, &bad, &gif, &gif_size);
    CHECK(status == DORVEX_ERR_ARGUMENT && gif == NULL,
          "a stride below the width: dorvex_encoder_encode_memory returned %d", status);
    CHECK(leftover_temporaries() == 0, "files left behind in %s", temp_folder);

    buffer_free(&dib);
    api->encoder_free(e);
    expect_no_boxes();
}

/* An animation: one frame written as GIFENCODE writes the picture, then the same
 * encoder's two-frame animation to a file, to a callback in pieces and into memory
 * (the same bytes each time), a frame outside the screen refused, and a cancelled
 * file that leaves nothing behind. */
static void check_animation(void) {
    const unsigned w = 40, h = 30, bpp = 8;
    char ref_path[MAX_PATH], out_path[MAX_PATH];
    Buffer dib, expected;
    dorvex_picture picture = dorvex_picture_init();
    dorvex_animation_options setup = dorvex_animation_options_init();
    dorvex_frame_options frame = dorvex_frame_options_init();
    Writer writer;
    void* gif = NULL;
    size_t gif_size = 0;
    int status;
    dorvex_encoder* e = api->encoder_new();
    group = "animation";
    if (!e) {
        fail("dorvex_encoder_new returned NULL");
        return;
    }
    path_in(ref_path, sizeof ref_path, temp_folder, "gifencode.gif");
    path_in(out_path, sizeof out_path, temp_folder, "animation.gif");
    make_dib(&dib, w, h, bpp, 9);
    CHECK(api->gifencode(ref_path, dib.data) == 1, "GIFENCODE failed");
    if (!read_file(ref_path, &expected)) {
        fail("GIFENCODE wrote no file");
        buffer_free(&dib);
        api->encoder_free(e);
        return;
    }
    DeleteFileA(ref_path);
    picture.width = w;
    picture.height = h;
    picture.bits_per_pixel = bpp;
    picture.pixels = dib.data + 40 + 4 * 256;
    picture.stride = w;
    picture.bottom_up = 1;
    picture.palette = (dib.data + 40);
    setup.screen_width = w;
    setup.screen_height = h;
    setup.loop_count = -1;
    setup.global_bits = bpp;
    setup.global_palette = picture.palette;

    status = api->encoder_begin_animation_memory(e, &setup);
    CHECK(status == DORVEX_OK, "dorvex_encoder_begin_animation_memory returned %d", status);
    status = api->encoder_add_frame(e, &picture, NULL);
    CHECK(status == DORVEX_OK, "dorvex_encoder_add_frame returned %d", status);
    status = api->encoder_finish_animation(e, &gif, &gif_size);
    CHECK(status == DORVEX_OK, "dorvex_encoder_finish_animation returned %d", status);
    if (status == DORVEX_OK)
        compare("one frame", (const uint8_t*)gif, gif_size, expected.data, expected.size);
    api->free(gif);
    buffer_free(&expected);

    /* Two frames: the picture, then its lower half moved up by three lines. */
    frame = dorvex_frame_options_init();
    frame.delay = 12;
    frame.transparent = -1;
    setup.loop_count = 0;
    status = api->encoder_begin_animation_file(e, &setup, out_path);
    CHECK(status == DORVEX_OK, "dorvex_encoder_begin_animation_file returned %d", status);
    api->encoder_add_frame(e, &picture, &frame);
    picture.height = h / 2;
    frame.top = h / 2 - 3;
    status = api->encoder_add_frame(e, &picture, &frame);
    CHECK(status == DORVEX_OK, "dorvex_encoder_add_frame returned %d", status);
    frame.top = h / 2 + 1;
    status = api->encoder_add_frame(e, &picture, &frame);
    CHECK(status == DORVEX_ERR_ARGUMENT, "a frame past the screen gave %d", status);
    status = api->encoder_finish_animation(e, NULL, NULL);
    CHECK(status == DORVEX_OK, "dorvex_encoder_finish_animation to a file returned %d", status);
    if (!read_file(out_path, &expected)) fail("dorvex_encoder_finish_animation wrote no file");

    memset(&writer, 0, sizeof writer);
    status = api->encoder_begin_animation_stream(e, &setup, write_pieces, &writer);
    CHECK(status == DORVEX_OK, "dorvex_encoder_begin_animation_stream returned %d", status);
    picture.height = h;
    frame.top = 0;
    api->encoder_add_frame(e, &picture, &frame);
    picture.height = h / 2;
    frame.top = h / 2 - 3;
    api->encoder_add_frame(e, &picture, &frame);
    status = api->encoder_finish_animation(e, NULL, NULL);
    CHECK(status == DORVEX_OK, "dorvex_encoder_finish_animation to a callback returned %d", status);
    if (expected.data)
        compare("two frames to a callback", writer.out.data, writer.out.size, expected.data,
                expected.size);
    buffer_free(&writer.out);
    DeleteFileA(out_path);

    /* Cancelled: no file, no temporary. */
    status = api->encoder_begin_animation_file(e, &setup, out_path);
    CHECK(status == DORVEX_OK, "dorvex_encoder_begin_animation_file returned %d", status);
    api->encoder_add_frame(e, &picture, &frame);
    api->encoder_cancel_animation(e);
    CHECK(leftover_temporaries() == 0, "files left behind in %s", temp_folder);
    buffer_free(&expected);
    buffer_free(&dib);
    api->encoder_free(e);
    expect_no_boxes();
}

/* True-colour frames, reduced and compressed on one thread and on four (threads of
 * Windows' own): the same bytes. */
static int rgba_animation(unsigned threads, Buffer* out) {
    enum { kWidth = 48, kHeight = 32, kFrames = 9 };
    static uint8_t rgb[kWidth * kHeight * 3];
    dorvex_colour_options colour = dorvex_colour_options_init();
    dorvex_animation_options setup = dorvex_animation_options_init();
    void* gif = NULL;
    size_t gif_size = 0;
    int status, t;
    dorvex_encoder* e = api->encoder_new();
    if (!e) return DORVEX_ERR_NO_MEMORY;
    colour.threads = threads;
    setup.screen_width = kWidth;
    setup.screen_height = kHeight;
    setup.loop_count = 0;
    setup.colour_options = &colour;
    status = api->encoder_begin_animation_memory(e, &setup);
    for (t = 0; t < kFrames && status == DORVEX_OK; ++t) {
        dorvex_rgba_picture p = dorvex_rgba_picture_init();
        int i;
        for (i = 0; i < kWidth * kHeight; ++i) {
            const int x = i % kWidth, y = i / kWidth;
            const int in_box = x >= 4 * t && x < 4 * t + 10 && y >= 8 && y < 20;
            rgb[3 * i] = (uint8_t)(x * 5);
            rgb[3 * i + 1] = (uint8_t)(in_box ? 255 - y * 3 : y * 7);
            rgb[3 * i + 2] = (uint8_t)((x * y) & 255);
        }
        p.width = kWidth;
        p.height = kHeight;
        p.channels = 3;
        p.pixels = rgb;
        p.stride = kWidth * 3;
        status = api->encoder_add_rgba_frame(e, &p, NULL);
    }
    if (status == DORVEX_OK) status = api->encoder_finish_animation(e, &gif, &gif_size);
    if (status == DORVEX_OK) {
        out->data = (uint8_t*)malloc(gif_size);
        out->size = gif_size;
        if (out->data) memcpy(out->data, gif, gif_size);
    }
    api->free(gif);
    api->encoder_free(e);
    return status;
}

static void check_rgba_animation(void) {
    Buffer one, four;
    int status;
    group = "true-colour animation";
    memset(&one, 0, sizeof one);
    memset(&four, 0, sizeof four);
    status = rgba_animation(1, &one);
    CHECK(status == DORVEX_OK, "on one thread: %d", status);
    status = rgba_animation(4, &four);
    CHECK(status == DORVEX_OK, "on four threads: %d", status);
    if (one.data && four.data) compare("four threads", four.data, four.size, one.data, one.size);
    buffer_free(&one);
    buffer_free(&four);
    expect_no_boxes();
}

/* ---- the frame walk --------------------------------------------------------------- */

/* A GIF89a screen of `width` x `height` with a global table of two entries. */
static void walk_screen(Buffer* gif, unsigned width, unsigned height) {
    const uint8_t head[19] = {'G',
                              'I',
                              'F',
                              '8',
                              '9',
                              'a',
                              (uint8_t)width,
                              (uint8_t)(width >> 8),
                              (uint8_t)height,
                              (uint8_t)(height >> 8),
                              0x80,
                              0,
                              0,
                              0,
                              0,
                              0,
                              255,
                              255,
                              255};
    buffer_free(gif);
    buffer_append(gif, head, sizeof head);
}

/* A frame of one pixel of index 1 at `left`, `top` with `disposal`: 23 bytes. */
static void walk_pixel(Buffer* gif, unsigned left, unsigned top, unsigned disposal) {
    const uint8_t frame[23] = {0x21, 0xF9, 4, (uint8_t)(disposal << 2), 0, 0, 0, 0, 0x2C,
                               (uint8_t)left, (uint8_t)(left >> 8), (uint8_t)top,
                               (uint8_t)(top >> 8), 1, 0, 1, 0, 0,
                               /* code size 2: clear, 1, end */
                               2, 2, 0x4C, 0x01, 0};
    buffer_append(gif, frame, sizeof frame);
}

static dorvex_decoder* walk_decoder(const Buffer* gif, uint64_t max_pixels, uint64_t budget) {
    dorvex_decoder* d = api->decoder_new();
    api->decoder_set_max_pixels(d, max_pixels);
    api->decoder_set_max_walk_pixels(d, budget);
    api->decoder_set_memory(d, gif->data, gif->size);
    return d;
}

/* Screens too large for their canvas: with no limit (or one of 2^31) a canvas of
 * 32768 x 32769 pixels, 4 GiB, does not fit in a 32-bit size_t and is refused, not
 * wrapped to 128 KiB and drawn past; a screen beyond the pixel limit is refused
 * before its DIB is asked for. Then stray bytes between frames, the draw-only call
 * and the walk's budget. */
static void check_frame_walk(void) {
    static const struct {
        unsigned width, height, top;
        uint64_t max_pixels;
        int only_32_bits; /* in a 64-bit build the canvas fits, and would be made */
    } large[] = {{32768, 32769, 32768, 0, 1},
                 {32768, 32769, 32768, (uint64_t)1 << 31, 1},
                 {65535, 65535, 65534, 0, 1},
                 {65535, 65535, 65534, DORVEX_DEFAULT_MAX_PIXELS, 0},
                 {65535, 65535, 65534, (uint64_t)1 << 31, 0}};
    Buffer gif = {NULL, 0};
    dorvex_decoder* d;
    dorvex_frame_info f = dorvex_frame_info_init();
    dorvex_animation_info a = dorvex_animation_info_init();
    dorvex_damage damage = dorvex_damage_init();
    void* dib;
    size_t dib_size, i;
    int status, k;
    group = "frame walk";
    f = dorvex_frame_info_init();
    for (i = 0; i < sizeof large / sizeof large[0]; ++i) {
        if (large[i].only_32_bits && sizeof(size_t) != 4) continue;
        walk_screen(&gif, large[i].width, large[i].height);
        walk_pixel(&gif, 0, large[i].top, 0);
        buffer_append(&gif, ";", 1);
        for (k = 0; k < 2; ++k) {
            d = walk_decoder(&gif, large[i].max_pixels, 0);
            status = api->decoder_next_frame(d, &f);
            CHECK(status == DORVEX_OK, "%ux%u: dorvex_decoder_next_frame returned %d",
                  large[i].width, large[i].height, status);
            dib = (void*)1;
            dib_size = 1;
            status = k == 0 ? api->decoder_decode_frame_dib(d, &dib, &dib_size)
                            : api->decoder_decode_frame_canvas(d, NULL, 0, 0);
            CHECK(status == DORVEX_ERR_TOO_LARGE && (k == 1 || (dib == NULL && dib_size == 0)),
                  "%ux%u, limit %lu: %s returned %d", large[i].width, large[i].height,
                  (unsigned long)large[i].max_pixels,
                  k == 0 ? "dorvex_decoder_decode_frame_dib" : "the draw-only call", status);
            status = api->decoder_next_frame(d, &f);
            CHECK(status == DORVEX_END, "after the refusal: %d", status);
            api->decoder_free(d);
        }
    }

    /* Two frames with five stray bytes between them: one frame. */
    walk_screen(&gif, 4, 4);
    walk_pixel(&gif, 0, 0, 0);
    buffer_append(&gif, "\0\1:\xFF+", 5);
    walk_pixel(&gif, 1, 1, 0);
    buffer_append(&gif, ";", 1);
    d = walk_decoder(&gif, DORVEX_DEFAULT_MAX_PIXELS, DORVEX_DEFAULT_MAX_WALK_PIXELS);
    status = api->decoder_next_frame(d, &f);
    CHECK(status == DORVEX_OK, "stray bytes: the first frame gave %d", status);
    status = api->decoder_next_frame(d, &f);
    CHECK(status == DORVEX_END, "stray bytes: the second call gave %d", status);
    a = dorvex_animation_info_init();
    api->decoder_get_animation(d, &a);
    api->decoder_get_damage(d, &damage);
    CHECK(a.frames == 1 && a.trailer == 0 && damage.kind == DORVEX_DAMAGE_STRAY,
          "stray bytes: %u frames, trailer %d, damage %d", a.frames, a.trailer, damage.kind);
    api->decoder_free(d);

    /* Frames of one pixel, disposal 3 among them, drawn only: each costs one pixel
     * of a budget of three, and the canvas copied at frame 2 is the pixels drawn. */
    walk_screen(&gif, 4, 4);
    for (k = 0; k < 4; ++k) walk_pixel(&gif, (unsigned)k, (unsigned)k, k == 1 ? 3 : 1);
    buffer_append(&gif, ";", 1);
    d = walk_decoder(&gif, DORVEX_DEFAULT_MAX_PIXELS, 3 + 16);
    for (k = 0; k < 4; ++k) {
        uint8_t canvas[64];
        status = api->decoder_next_frame(d, &f);
        CHECK(status == DORVEX_OK, "frame %d: dorvex_decoder_next_frame returned %d", k, status);
        if (k < 2) {
            status = api->decoder_decode_frame_canvas(d, NULL, 0, 0);
            CHECK(status == DORVEX_OK, "frame %d drawn only: %d", k, status);
        } else {
            memset(canvas, 0x55, sizeof canvas);
            status = api->decoder_decode_frame_canvas(d, canvas, sizeof canvas, 16);
            CHECK(status == (k == 2 ? DORVEX_OK : DORVEX_ERR_BUDGET), "frame %d copied: %d", k,
                  status);
            /* Frame 1 restored its pixel: only frames 0 and 2 show, white. */
            CHECK(k != 2 || (canvas[0] == 255 && canvas[3] == 255 && canvas[4 * 5 + 3] == 0 &&
                             canvas[4 * 10] == 255 && canvas[4 * 10 + 3] == 255),
                  "frame 2: the canvas is not frames 0 and 2");
        }
    }
    api->decoder_free(d);
    buffer_free(&gif);
    expect_no_boxes();
}

/* ---- true-colour pictures ---------------------------------------------------------- */

static uint64_t fnv1a(const uint8_t* data, size_t size) {
    uint64_t hash = 14695981039346656037ull;
    size_t i;
    for (i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

/* The reduction is integer arithmetic throughout, so this module writes the bytes
 * every other build writes: the hashes are those of the 64-bit Linux build, which
 * tests/quantizer checks too. */
static void check_truecolour(void) {
    static const struct {
        int dither;
        size_t size;
        uint64_t hash;
    } expected[] = {{DORVEX_DITHER_DEFAULT, 20032, 0xd9407f6ef98457e9ull},
                    {DORVEX_DITHER_NONE, 19350, 0x5a6e2a5efa6ece29ull},
                    {DORVEX_DITHER_SIERRA, 19640, 0x7ba761f7ded9c9bcull},
                    {DORVEX_DITHER_ORDERED, 20366, 0xbab9e7f526e74da6ull}};
    char path[MAX_PATH];
    Buffer ppm;
    unsigned width = 0, height = 0, max = 0;
    int header = 0;
    size_t k;
    dorvex_rgba_picture picture = dorvex_rgba_picture_init();
    dorvex_encoder* e;
    group = "true colour";
    path_in(path, sizeof path, data_folder, "astronaut_160.ppm");
    if (!read_file(path, &ppm)) {
        fail("%s cannot be read", path);
        return;
    }
    if (sscanf((const char*)ppm.data, "P6 %u %u %u%n", &width, &height, &max, &header) != 3 ||
        ppm.size != (size_t)header + 1 + (size_t)width * height * 3) {
        fail("%s is not a binary PPM", path);
        buffer_free(&ppm);
        return;
    }
    picture.width = width;
    picture.height = height;
    picture.channels = 3;
    picture.pixels = ppm.data + header + 1;
    picture.stride = (size_t)width * 3;
    e = api->encoder_new();
    for (k = 0; k < sizeof expected / sizeof expected[0]; ++k) {
        dorvex_colour_options options = dorvex_colour_options_init();
        void* gif = NULL;
        size_t size = 0;
        int status;
        options.dither = expected[k].dither;
        status = api->encoder_encode_rgba_memory(e, &picture, &options, &gif, &size);
        CHECK(status == DORVEX_OK, "dither %d: dorvex_encoder_encode_rgba_memory returned %d",
              expected[k].dither, status);
        if (status == DORVEX_OK) {
            const uint64_t hash = fnv1a((const uint8_t*)gif, size);
            CHECK(size == expected[k].size && hash == expected[k].hash,
                  "dither %d: %lu bytes of hash %08lx%08lx, not the native build's",
                  expected[k].dither, (unsigned long)size, (unsigned long)(hash >> 32),
                  (unsigned long)(hash & 0xFFFFFFFFu));
        }
        api->free(gif);
    }
    {
        /* The reduction itself, and a refused channel count. */
        uint8_t* indices = (uint8_t*)malloc((size_t)width * height);
        uint8_t palette[1024];
        unsigned colours = 0;
        int transparent = 0, status;
        status =
            api->reduce_colours(&picture, NULL, indices, width, palette, &colours, &transparent);
        CHECK(status == DORVEX_OK && colours == 256 && transparent == -1,
              "dorvex_reduce_colours returned %d, %u colours, transparent %d", status, colours,
              transparent);
        picture.channels = 2;
        status =
            api->reduce_colours(&picture, NULL, indices, width, palette, &colours, &transparent);
        CHECK(status == DORVEX_ERR_ARGUMENT, "2 channels: %d", status);
        free(indices);
    }
    api->encoder_free(e);
    buffer_free(&ppm);
    expect_no_boxes();
}

int run_api_checks(const ApiTable* table, const char* table_label, const char* data,
                   const char* temp, long (*boxes)(void)) {
    api = table;
    label = table_label;
    data_folder = data;
    temp_folder = temp;
    message_boxes = boxes;
    boxes_seen = boxes();
    failures = 0;
    check_status_text();
    group = "dorvex_version";
    CHECK(api->version() == DORVEX_VERSION_NUMBER, "dorvex_version gave %u",
          (unsigned)api->version());
    check_decoding();
    check_decoding_failures();
    check_encoding();
    check_encoding_failures();
    check_animation();
    check_rgba_animation();
    check_frame_walk();
    check_truecolour();
    return failures;
}

/* Redirects one imported function of a loaded module by overwriting its slot in the import address
   table. Only calls that go through that module's slot are affected. Returns 1 once the slot is
   changed, and 0 if the module, the DLL or the name does not match or the page cannot be made
   writable. */
int replace_module_import(HMODULE module, const char* dll, const char* function,
                          void* replacement) {
    BYTE* base = (BYTE*)module;
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
    const IMAGE_NT_HEADERS* nt;
    const IMAGE_DATA_DIRECTORY* dir;
    const IMAGE_IMPORT_DESCRIPTOR* imp;
    if (!base || dos->e_magic != IMAGE_DOS_SIGNATURE) return 0;
    nt = (const IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    /* A zero address means that the module has no import table to search. */
    if (dir->VirtualAddress == 0) return 0;
    for (imp = (const IMAGE_IMPORT_DESCRIPTOR*)(base + dir->VirtualAddress); imp->Name != 0;
         ++imp) {
        const IMAGE_THUNK_DATA* names;
        IMAGE_THUNK_DATA* slots;
        /* DLL names are compared without regard to case, as Windows treats them, while the
           function name below must match exactly. */
        if (lstrcmpiA((const char*)(base + imp->Name), dll) != 0) continue;
        /* Loading replaces the names in the address table with addresses, so without the separate
           name table there is nothing left to search. */
        if (imp->OriginalFirstThunk == 0) return 0;
        names = (const IMAGE_THUNK_DATA*)(base + imp->OriginalFirstThunk);
        slots = (IMAGE_THUNK_DATA*)(base + imp->FirstThunk);
        /* The two tables run in parallel, so the entry that holds the name and the slot that holds
           its address are found at the same position; both pointers must move together. */
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            const IMAGE_IMPORT_BY_NAME* by_name;
            DWORD old = 0;
            /* An import by number has no name to compare, and its value must not be used as an
               offset to one. */
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            by_name = (const IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData);
            if (strcmp((const char*)by_name->Name, function) != 0) continue;
            /* The page that holds the slot may be read-only after loading, so it is made writable
               for the change. */
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                                &old))
                return 0;
            slots->u1.Function = (ULONG_PTR)replacement;
            /* Puts the former protection back. VirtualProtect needs somewhere to store the
               previous value, so `old` serves for both. */
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            return 1;
        }
    }
    return 0;
}
