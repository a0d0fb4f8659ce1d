/* SPDX-License-Identifier: MIT */
/* The library's own API as a C program sees it, through the shared library alone:
 * every corpus file decoded from a file, a buffer and a read callback to the DIB
 * GIF_FILE_TO_DIB gives; cut copies of them; each status on a fixture of its own;
 * the image's facts, its lines of indices, its damage; encodes byte-identical to
 * GIFENCODE through every output; the file output's replacement of an existing file;
 * eight threads at once; and never a report from a dorvex_ call.
 *
 *   dorvex_api_test CORPUS_DIR
 *
 * Scratch files go into a new folder under the current one, removed at the end. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dorvex_legacy.h"

/* ---- Checks ---------------------------------------------------------------- */

static atomic_int failures;
static _Thread_local char context[512];

static void setContext(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(context, sizeof context, format, args);
    va_end(args);
}

/* Failures at each line of this file: the first few are printed. */
static atomic_int failuresAt[4096];

static int check(int ok, const char* file, int line, const char* what) {
    if (!ok) {
        atomic_fetch_add(&failures, 1);
        if (atomic_fetch_add(&failuresAt[line & 4095], 1) < 5) {
            fprintf(stderr, "%s:%d: check failed: %s%s%s\n", file, line, what,
                    context[0] ? " -- " : "", context);
        }
    }
    return ok;
}
#define CHECK(cond) check((cond) != 0, __FILE__, __LINE__, #cond)
static void checkEq(long long got, long long want, const char* file, int line, const char* what) {
    if (!check(got == want, file, line, what) && atomic_load(&failuresAt[line & 4095]) <= 5) {
        fprintf(stderr, "    %lld != %lld\n", got, want);
    }
}
#define CHECK_EQ(a, b) checkEq((long long)(a), (long long)(b), __FILE__, __LINE__, #a " == " #b)

/* ---- Reports ---------------------------------------------------------------- */

/* Reports made while a drop-in entry point runs are theirs; any other report came
 * from a dorvex_ call, which must never make one. */
static atomic_int inLegacyCall;
static atomic_int legacyReports;
static atomic_int apiReports;

static void countReport(const char* text, const char* caption, unsigned style, void* user) {
    (void)caption;
    (void)style;
    (void)user;
    if (atomic_load(&inLegacyCall)) {
        atomic_fetch_add(&legacyReports, 1);
    } else {
        atomic_fetch_add(&apiReports, 1);
        fprintf(stderr, "a dorvex_ call made a report: %s (%s)\n", text, context);
    }
}

/* ---- Bytes ------------------------------------------------------------------ */

typedef struct {
    unsigned char* data;
    size_t size;
    size_t capacity;
} Buf;

static void bufReserve(Buf* b, size_t more) {
    if (b->capacity - b->size >= more) return;
    size_t capacity = b->capacity ? b->capacity : 256;
    while (capacity - b->size < more) capacity *= 2;
    b->data = realloc(b->data, capacity);
    if (!b->data) {
        perror("realloc");
        exit(2);
    }
    b->capacity = capacity;
}
static void bufPut(Buf* b, const void* data, size_t size) {
    if (size == 0) return;
    bufReserve(b, size);
    memcpy(b->data + b->size, data, size);
    b->size += size;
}
static void bufByte(Buf* b, unsigned v) {
    unsigned char c = (unsigned char)v;
    bufPut(b, &c, 1);
}
static void bufWord(Buf* b, unsigned v) {
    bufByte(b, v & 0xFF);
    bufByte(b, (v >> 8) & 0xFF);
}
static void bufFree(Buf* b) {
    free(b->data);
    b->data = NULL;
    b->size = b->capacity = 0;
}
static int bufEqual(const Buf* b, const void* data, size_t size) {
    return b->size == size && (size == 0 || memcmp(b->data, data, size) == 0);
}

static uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

static uint64_t hashOf(const void* data, size_t size) {
    const unsigned char* p = data;
    uint64_t h = 1469598103934665603u;
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211u;
    return h ^ size;
}

static uint32_t nextRandom(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

static int readWhole(const char* path, Buf* out) {
    out->size = 0;
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bufPut(out, chunk, n);
    fclose(f);
    return 1;
}

static void writeWhole(const char* path, const void* data, size_t size) {
    FILE* f = fopen(path, "wb");
    if (!f || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", path);
        exit(2);
    }
}

/* ---- Scratch folder --------------------------------------------------------- */

static char scratchDir[PATH_MAX];

static const char* scratch(const char* name) {
    static char path[PATH_MAX + 64];
    snprintf(path, sizeof path, "%s/%s", scratchDir, name);
    return path;
}

static void removeTree(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return;
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        char path[PATH_MAX + 300];
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            removeTree(path);
        } else {
            unlink(path);
        }
    }
    closedir(d);
    rmdir(dir);
}

/* Entries of a folder, "." and ".." left out. */
static int entriesIn(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
    }
    closedir(d);
    return n;
}

static int openFiles(void) {
    return entriesIn("/proc/self/fd");
}

/* ---- The drop-in entry points, for reference -------------------------------- */

/* The block GIF_FILE_TO_DIB returns for `path`, copied out (data NULL for 0). */
static Buf legacyDecode(const char* path) {
    Buf out = {0};
    atomic_store(&inLegacyCall, 1);
    HGLOBAL h = GIF_FILE_TO_DIB(path);
    if (h) {
        const void* p = GlobalLock(h);
        size_t size = GlobalSize(h);
        if (p && size > 0) bufPut(&out, p, size);
        GlobalUnlock(h);
        GlobalFree(h);
    }
    atomic_store(&inLegacyCall, 0);
    return out;
}

static Buf legacyDecodeBytes(const void* data, size_t size) {
    const char* path = scratch("reference-input.gif");
    writeWhole(path, data, size);
    Buf out = legacyDecode(path);
    unlink(path);
    return out;
}

/* The bytes GIFENCODE writes for the packed DIB `dib` (CHECKs that it writes one). */
static Buf legacyEncode(const void* dib) {
    Buf out = {0};
    const char* path = scratch("reference-output.gif");
    unlink(path);
    atomic_store(&inLegacyCall, 1);
    int written = GIFENCODE(path, dib);
    atomic_store(&inLegacyCall, 0);
    CHECK(written == 1);
    if (!readWhole(path, &out)) CHECK(!"GIFENCODE left no file");
    unlink(path);
    return out;
}

/* ---- Inputs ------------------------------------------------------------------ */

/* A read callback over bytes in memory that hands out at most the next count of
 * `pieces` per call (all that is asked for when there are none). It notes the
 * furthest byte any call asked for, and fails from byte `failAt` on. */
typedef struct {
    const unsigned char* data;
    size_t size;
    size_t pos;
    const unsigned* pieces;
    size_t pieceCount;
    size_t nextPiece;
    size_t failAt;
    long calls;
    int ended;          /* it has returned 0 */
    long callsAfterEnd; /* calls made after that */
} Source;

static Source sourceOf(const void* data, size_t size, const unsigned* pieces, size_t pieceCount) {
    Source s;
    memset(&s, 0, sizeof s);
    s.data = data;
    s.size = size;
    s.pieces = pieces;
    s.pieceCount = pieceCount;
    s.failAt = SIZE_MAX;
    return s;
}

static ptrdiff_t DORVEX_CALL sourceRead(void* user, void* buffer, size_t size) {
    Source* s = user;
    ++s->calls;
    if (s->ended) ++s->callsAfterEnd;
    if (size > SIZE_MAX - s->pos) size = SIZE_MAX - s->pos;
    if (s->pos >= s->failAt) return -1;
    size_t n = size;
    if (s->pieceCount > 0) {
        size_t piece = s->pieces[s->nextPiece++ % s->pieceCount];
        if (piece < n) n = piece;
    }
    if (n > s->size - s->pos) n = s->size - s->pos;
    if (n > s->failAt - s->pos) n = s->failAt - s->pos;
    memcpy(buffer, s->data + s->pos, n);
    s->pos += n;
    if (n == 0) s->ended = 1;
    return (ptrdiff_t)n;
}

static const unsigned kPieces1[] = {1};
static const unsigned kPieces3[] = {3};
static const unsigned kPieces7[] = {7};
static const unsigned kPiecesMixed[] = {1, 3, 7, 2, 5, 1, 1, 7};

/* The result of one decode to a DIB. */
typedef struct {
    int status;
    void* dib;
    size_t size;
    dorvex_damage damage;
} Decoded;

static Decoded decodeDib(dorvex_decoder* d) {
    Decoded r;
    r.dib = (void*)&r; /* must be replaced */
    r.size = 12345;
    r.status = dorvex_decoder_decode_dib(d, &r.dib, &r.size);
    memset(&r.damage, 0xEE, sizeof r.damage); /* every field must be written */
    r.damage.size = DORVEX_DAMAGE_MIN_SIZE;
    CHECK(dorvex_decoder_get_damage(d, &r.damage) == DORVEX_OK);
    if (r.status < 0) {
        CHECK(r.dib == NULL);
        CHECK(r.size == 0);
    } else {
        CHECK(r.dib != NULL);
    }
    return r;
}

static void freeDecoded(Decoded* r) {
    dorvex_free(r->dib);
    r->dib = NULL;
}

static Decoded decodeMemory(dorvex_decoder* d, const void* data, size_t size) {
    CHECK(dorvex_decoder_set_memory(d, data, size) == DORVEX_OK);
    return decodeDib(d);
}

static int sameDecode(const Decoded* a, const Decoded* b) {
    return a->status == b->status && a->size == b->size &&
           (a->size == 0 || memcmp(a->dib, b->dib, a->size) == 0) &&
           a->damage.kind == b->damage.kind && a->damage.line == b->damage.line &&
           a->damage.code_size == b->damage.code_size;
}

/* A decode matches GIF_FILE_TO_DIB's block: the same bytes, or no DIB exactly when
 * the block was 0; DAMAGED exactly when damage was found. */
static void checkAgainstLegacy(const Decoded* r, const Buf* legacy) {
    if (legacy->data) {
        CHECK(r->status >= 0);
        CHECK(r->status < 0 || bufEqual(legacy, r->dib, r->size));
    } else {
        CHECK(r->status < 0);
    }
    CHECK((r->status == DORVEX_DAMAGED) == (r->damage.kind != DORVEX_DAMAGE_NONE));
}

/* ---- GIF structure ------------------------------------------------------------ */

/* The first image as the decoder finds it: the blocks before it are walked (an
 * extension skipped by its sub-blocks, any other byte passed over). */
typedef struct {
    long descriptor; /* offset of the 0x2C, -1 when there is no image */
    long data;       /* offset of the minimum code size */
    long end;        /* offset just past the block terminator, -1 when the input ends first */
    unsigned width, height;
    int interlaced;
    int codeSize; /* -1 when the input ends before it */
    Buf payload;  /* the sub-blocks' bytes */
} Walk;

static Walk walkGif(const unsigned char* b, size_t size) {
    Walk w;
    memset(&w, 0, sizeof w);
    w.descriptor = w.data = w.end = -1;
    w.codeSize = -1;
    if (size < 13) return w;
    size_t at = 13;
    if (b[10] & 0x80) at += (size_t)3 << ((b[10] & 7) + 1);
    while (at < size) {
        unsigned t = b[at++];
        if (t == 0x3B) return w;
        if (t == 0x21) {
            ++at;
            while (at < size && b[at] != 0) at += (size_t)b[at] + 1;
            ++at;
            continue;
        }
        if (t != 0x2C) continue;
        w.descriptor = (long)at - 1;
        if (at + 9 > size) return w;
        w.width = b[at + 4] | (unsigned)b[at + 5] << 8;
        w.height = b[at + 6] | (unsigned)b[at + 7] << 8;
        w.interlaced = (b[at + 8] & 0x40) != 0;
        unsigned packed = b[at + 8];
        at += 9;
        if (packed & 0x80) at += (size_t)3 << ((packed & 7) + 1);
        if (at > size) return w;
        w.data = (long)at;
        if (at == size) return w;
        w.codeSize = b[at++];
        while (at < size) {
            size_t n = b[at];
            if (n == 0) {
                w.end = (long)at + 1;
                break;
            }
            if (n > size - at - 1) n = size - at - 1;
            bufPut(&w.payload, b + at + 1, n);
            at += 1 + n;
        }
        return w;
    }
    return w;
}

/* Runs the codes of the first image's data by string lengths alone: whether a code
 * beyond the string table comes before the image is complete (or the data ends),
 * and how many pixels the complete codes before that give. */
typedef struct {
    int badCode;
    uint64_t pixels;
} CodeRun;

static CodeRun runCodes(const Walk* w) {
    CodeRun r = {0, 0};
    if (w->codeSize < 2 || w->codeSize > 9) return r;
    const uint64_t total = (uint64_t)w->width * w->height;
    const unsigned clear = 1u << w->codeSize, end = clear + 1;
    unsigned width = (unsigned)w->codeSize + 1, next = clear + 2, prev = 0;
    int first = 1;
    static _Thread_local uint32_t length[4096];
    for (unsigned i = 0; i < 4096; ++i) length[i] = 1;
    const size_t bitsAvailable = w->payload.size * 8;
    for (size_t bit = 0; bit + width <= bitsAvailable && r.pixels < total;) {
        unsigned code = 0;
        for (unsigned i = 0; i < width; ++i, ++bit) {
            code |= (unsigned)((w->payload.data[bit / 8] >> (bit % 8)) & 1) << i;
        }
        if (code == clear) {
            width = (unsigned)w->codeSize + 1;
            next = clear + 2;
            first = 1;
            continue;
        }
        if (code == end) break;
        if (first) {
            if (code >= next) {
                r.badCode = 1;
                return r;
            }
            prev = code;
            r.pixels += 1;
            first = 0;
            continue;
        }
        if (code > next) {
            r.badCode = 1;
            return r;
        }
        r.pixels += code == next ? length[prev] + 1 : length[code];
        if (next < 4096) {
            length[next] = length[prev] + 1;
            if (++next == (1u << width) && width < 12) ++width;
        }
        prev = code;
    }
    return r;
}

/* ---- Hand-made fixtures -------------------------------------------------------- */

enum Ending {
    END_NORMAL,     /* every pixel, the end code, the terminator, the trailer */
    END_CUT,        /* the input ends inside the data */
    END_TERMINATOR, /* the block terminator comes early, without an end code */
    END_EARLY_CODE, /* the end code comes early */
    END_BAD_CODE,   /* a clear code, then a code beyond the table */
    END_NO_DATA,    /* the input ends right after the image descriptor */
};

typedef struct {
    unsigned screenWidth, screenHeight, background;
    unsigned globalColours, localColours; /* 0: no such table */
    unsigned left, top, width, height;
    int interlaced;
    int codeSize;       /* the byte written; 2..8 for pixels given as codes */
    size_t pixelsCoded; /* with an early ending: pixels in data order before it */
    int ending;
} Fixture;

static unsigned fixturePixel(const Fixture* f, unsigned x, unsigned y) {
    unsigned bits = f->codeSize >= 2 && f->codeSize <= 8 ? (unsigned)f->codeSize : 8;
    return (x * 3 + y * 5 + (x * y) % 7) & ((1u << bits) - 1);
}

static void fixtureRgb(unsigned i, unsigned salt, unsigned char rgb[3]) {
    rgb[0] = (unsigned char)(i * 7 + 1 + salt);
    rgb[1] = (unsigned char)(i * 13 + 2 + salt);
    rgb[2] = (unsigned char)(i * 29 + 3 + salt);
}

static unsigned tableBits(unsigned colours) {
    unsigned bits = 0;
    while ((2u << bits) < colours) ++bits;
    return bits;
}

static void colourTable(Buf* b, unsigned colours, unsigned salt) {
    for (unsigned i = 0; i < colours; ++i) {
        unsigned char rgb[3];
        fixtureRgb(i, salt, rgb);
        bufPut(b, rgb, 3);
    }
}

/* Picture row of the k-th line of the data. */
static unsigned dataRow(unsigned k, unsigned height, int interlaced) {
    if (!interlaced) return k;
    static const unsigned start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        unsigned n =
            height > start[pass] ? (height - start[pass] + step[pass] - 1) / step[pass] : 0;
        if (k < n) return start[pass] + k * step[pass];
        k -= n;
    }
    return UINT_MAX;
}

typedef struct {
    Buf bytes;
    uint32_t acc;
    int bits;
} Packer;

static void putCode(Packer* p, unsigned code, int width) {
    p->acc |= (uint32_t)code << p->bits;
    p->bits += width;
    while (p->bits >= 8) {
        bufByte(&p->bytes, p->acc & 0xFF);
        p->acc >>= 8;
        p->bits -= 8;
    }
}

static void subBlocks(Buf* out, const Buf* payload, size_t maxLength) {
    for (size_t at = 0; at < payload->size; at += maxLength) {
        size_t n = payload->size - at < maxLength ? payload->size - at : maxLength;
        bufByte(out, (unsigned)n);
        bufPut(out, payload->data + at, n);
    }
}

static Buf buildGif(const Fixture* f) {
    Buf b = {0};
    bufPut(&b, "GIF89a", 6);
    bufWord(&b, f->screenWidth);
    bufWord(&b, f->screenHeight);
    bufByte(&b, f->globalColours ? 0x80 | tableBits(f->globalColours) : 0);
    bufByte(&b, f->background);
    bufByte(&b, 0);
    colourTable(&b, f->globalColours, 0);
    bufByte(&b, 0x2C);
    bufWord(&b, f->left);
    bufWord(&b, f->top);
    bufWord(&b, f->width);
    bufWord(&b, f->height);
    unsigned packed = f->interlaced ? 0x40 : 0;
    if (f->localColours) packed |= 0x80 | tableBits(f->localColours);
    bufByte(&b, packed);
    colourTable(&b, f->localColours, 100);
    if (f->ending == END_NO_DATA) return b;

    bufByte(&b, (unsigned)f->codeSize);
    Packer p = {{0}, 0, 0};
    if (f->codeSize >= 2 && f->codeSize <= 8) {
        /* Literals only, a clear code before every clear - 2 of them, so that the
         * code width stays at codeSize + 1. */
        const unsigned clear = 1u << f->codeSize;
        const int width = f->codeSize + 1;
        size_t total = (size_t)f->width * f->height;
        size_t count = f->ending == END_NORMAL ? total : f->pixelsCoded;
        for (size_t i = 0; i < count; ++i) {
            if (i % (clear - 2) == 0) putCode(&p, clear, width);
            unsigned y = dataRow((unsigned)(i / f->width), f->height, f->interlaced);
            putCode(&p, fixturePixel(f, (unsigned)(i % f->width), y), width);
        }
        if (f->ending == END_BAD_CODE) {
            putCode(&p, clear, width);
            putCode(&p, 2 * clear - 1, width);
        }
        if (f->ending != END_CUT && f->ending != END_TERMINATOR) putCode(&p, clear + 1, width);
        if (p.bits > 0) bufByte(&p.bytes, p.acc & 0xFF);
    } else {
        bufPut(&p.bytes, "\x01\x02\x03\x04", 4);
    }
    subBlocks(&b, &p.bytes, 255);
    bufFree(&p.bytes);
    if (f->ending != END_CUT) {
        bufByte(&b, 0);    /* block terminator */
        bufByte(&b, 0x3B); /* trailer */
    }
    return b;
}

/* A fixture of `width` x `height` with a global table of 16 colours, whole. */
static Fixture plainFixture(unsigned width, unsigned height) {
    Fixture f;
    memset(&f, 0, sizeof f);
    f.screenWidth = width;
    f.screenHeight = height;
    f.globalColours = 16;
    f.width = width;
    f.height = height;
    f.codeSize = 4;
    f.ending = END_NORMAL;
    return f;
}

/* The colour-table entry the DIB and dorvex_image_info give for entry i. */
static void fixtureQuad(const Fixture* f, unsigned i, unsigned char quad[4]) {
    unsigned colours = f->localColours ? f->localColours : f->globalColours;
    memset(quad, 0, 4);
    if (i >= colours) return;
    unsigned char rgb[3];
    fixtureRgb(i, f->localColours ? 100 : 0, rgb);
    quad[0] = rgb[2];
    quad[1] = rgb[1];
    quad[2] = rgb[0];
}

/* ---- Decoding: the corpus ------------------------------------------------------- */

typedef struct {
    char name[256];
    char giflib[32]; /* ok, empty, fail, partial:N */
    int interlaced;
} Entry;

static Entry* entries;
static size_t entryCount;
static char corpusDir[PATH_MAX];

static void readManifest(void) {
    char path[PATH_MAX + 32];
    snprintf(path, sizeof path, "%s/MANIFEST.tsv", corpusDir);
    FILE* f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "cannot read %s\n", path);
        exit(2);
    }
    char line[8192];
    int header = 1, nameColumn = -1, giflibColumn = -1, interlacedColumn = -1;
    while (fgets(line, sizeof line, f)) {
        if (line[0] == '#') continue;
        line[strcspn(line, "\r\n")] = '\0';
        char* cells[64];
        int n = 0;
        for (char* cell = line; n < 64;) {
            cells[n++] = cell;
            char* tab = strchr(cell, '\t');
            if (!tab) break;
            *tab = '\0';
            cell = tab + 1;
        }
        if (header) {
            for (int i = 0; i < n; ++i) {
                if (strcmp(cells[i], "name") == 0) nameColumn = i;
                if (strcmp(cells[i], "giflib") == 0) giflibColumn = i;
                if (strcmp(cells[i], "interlaced") == 0) interlacedColumn = i;
            }
            header = 0;
            continue;
        }
        if (nameColumn < 0 || giflibColumn < 0 || interlacedColumn < 0 || n <= giflibColumn ||
            n <= nameColumn || n <= interlacedColumn) {
            continue;
        }
        entries = realloc(entries, (entryCount + 1) * sizeof *entries);
        Entry* e = &entries[entryCount++];
        snprintf(e->name, sizeof e->name, "%s", cells[nameColumn]);
        snprintf(e->giflib, sizeof e->giflib, "%s", cells[giflibColumn]);
        e->interlaced = strcmp(cells[interlacedColumn], "1") == 0;
    }
    fclose(f);
    CHECK(entryCount > 300);
}

/* Lines of indices from dorvex_decoder_decode_indices against the DIB's rows, top-down and
 * bottom-up, tight and with bytes between the lines, none of which may change; and
 * a buffer one byte short, or a stride below the width, refused untouched. */
static void checkIndices(dorvex_decoder* d, const void* gif, size_t gifSize, const Decoded* ref) {
    const unsigned char* dib = ref->dib;
    const uint32_t width = le32(dib + 4), height = le32(dib + 8);
    const size_t dibStride = (width + 3) & ~(size_t)3;
    if (width == 0 || height == 0) return;
    static const size_t pads[] = {0, 3};
    for (int p = 0; p < 2; ++p) {
        for (int bottomUp = 0; bottomUp <= 1; ++bottomUp) {
            const size_t stride = width + pads[p];
            const size_t size = stride * (height - 1) + width;
            unsigned char* buffer = malloc(size + 16);
            memset(buffer, 0xCD, size + 16);
            CHECK(dorvex_decoder_set_memory(d, gif, gifSize) == DORVEX_OK);
            CHECK_EQ(dorvex_decoder_decode_indices(d, buffer, size, stride, bottomUp), ref->status);
            int rowsOk = 1, gapsOk = 1;
            for (uint32_t y = 0; y < height; ++y) {
                const unsigned char* line = buffer + (bottomUp ? height - 1 - y : y) * stride;
                const unsigned char* row = dib + 1064 + (height - 1 - y) * dibStride;
                if (memcmp(line, row, width) != 0) rowsOk = 0;
                for (size_t x = width; x < stride && y + 1 < height; ++x) {
                    if (line[x] != 0xCD) gapsOk = 0;
                }
            }
            for (size_t i = size; i < size + 16; ++i) {
                if (buffer[i] != 0xCD) gapsOk = 0;
            }
            CHECK(rowsOk);
            CHECK(gapsOk);

            /* One byte short, and a stride below the width: nothing written. */
            memset(buffer, 0xCD, size + 16);
            CHECK(dorvex_decoder_set_memory(d, gif, gifSize) == DORVEX_OK);
            CHECK_EQ(dorvex_decoder_decode_indices(d, buffer, size - 1, stride, bottomUp),
                     DORVEX_ERR_ARGUMENT);
            if (width > 1) {
                CHECK(dorvex_decoder_set_memory(d, gif, gifSize) == DORVEX_OK);
                CHECK_EQ(dorvex_decoder_decode_indices(d, buffer, size + 16, width - 1, bottomUp),
                         DORVEX_ERR_ARGUMENT);
            }
            int untouched = 1;
            for (size_t i = 0; i < size + 16; ++i) {
                if (buffer[i] != 0xCD) untouched = 0;
            }
            CHECK(untouched);
            free(buffer);
        }
    }
}

/* A cut copy of `bytes`: decoded from memory and from a file, it gives the same as
 * GIF_FILE_TO_DIB on the cut file. Returns the decode. */
static Decoded decodeCut(dorvex_decoder* d, const Buf* bytes, size_t cut) {
    const char* path = scratch("cut.gif");
    writeWhole(path, bytes->data, cut);
    Buf legacy = legacyDecode(path);
    CHECK(dorvex_decoder_set_file(d, path) == DORVEX_OK);
    Decoded fromFile = decodeDib(d);
    Decoded r = decodeMemory(d, bytes->data, cut);
    CHECK(sameDecode(&fromFile, &r));
    checkAgainstLegacy(&r, &legacy);
    freeDecoded(&fromFile);
    bufFree(&legacy);
    unlink(path);
    return r;
}

/* Facts of each corpus file that the threads compare with. */
typedef struct {
    int usable; /* decoded to a DIB small enough to share out */
    int status;
    uint64_t dibHash;
    uint64_t gifHash; /* the DIB's picture, encoded again */
} Reference;
static Reference* references;

static uint64_t encodeDibHash(dorvex_encoder* e, const unsigned char* dib, int* status);

static void checkCorpusFile(dorvex_decoder* d, dorvex_encoder* e, size_t index) {
    const Entry* entry = &entries[index];
    char path[PATH_MAX + 300];
    snprintf(path, sizeof path, "%s/%s", corpusDir, entry->name);
    setContext("%s", entry->name);
    Buf bytes = {0};
    if (!CHECK(readWhole(path, &bytes))) return;
    Buf legacy = legacyDecode(path);

    /* One input three ways. */
    CHECK(dorvex_decoder_set_file(d, path) == DORVEX_OK);
    Decoded fromFile = decodeDib(d);
    Decoded fromMemory = decodeMemory(d, bytes.data, bytes.size);
    static const unsigned* const patterns[] = {kPieces1, kPieces3, kPieces7, kPiecesMixed};
    static const size_t patternSizes[] = {1, 1, 1, sizeof kPiecesMixed / sizeof *kPiecesMixed};
    Source source = sourceOf(bytes.data, bytes.size, patterns[index % 4], patternSizes[index % 4]);
    CHECK(dorvex_decoder_set_stream(d, sourceRead, &source) == DORVEX_OK);
    Decoded fromStream = decodeDib(d);
    CHECK(sameDecode(&fromFile, &fromMemory));
    CHECK(sameDecode(&fromFile, &fromStream));
    checkAgainstLegacy(&fromFile, &legacy);

    /* The stream is read front to back and never asked again once it has ended. */
    Walk walk = walkGif(bytes.data, bytes.size);
    CHECK(source.callsAfterEnd == 0);

    /* The status the data calls for: DAMAGED when the minimum code size is out of
     * range or missing, when a code beyond the string table comes first, or when
     * the data ends before the last pixel; else OK. giflib reading a file whole
     * vouches that its data is whole (giflib stops at a cut sub-block even when
     * every pixel came before the cut, so "partial" alone does not mean damage). */
    const CodeRun run = runCodes(&walk);
    const uint64_t pixels = (uint64_t)walk.width * walk.height;
    const int whole =
        walk.codeSize >= 2 && walk.codeSize <= 9 && !run.badCode && run.pixels >= pixels;
    if (strcmp(entry->giflib, "ok") == 0 && pixels > 0) {
        CHECK(whole || run.badCode || walk.codeSize < 2 || walk.codeSize > 9);
    }
    if (walk.descriptor >= 0 && fromFile.status >= 0 && pixels > 0) {
        CHECK_EQ(fromFile.status, whole ? DORVEX_OK : DORVEX_DAMAGED);
    }
    if (fromFile.status == DORVEX_DAMAGED && walk.codeSize >= 0 &&
        (walk.codeSize < 2 || walk.codeSize > 9)) {
        CHECK_EQ(fromFile.damage.kind, DORVEX_DAMAGE_CODE_SIZE);
        CHECK_EQ(fromFile.damage.code_size, walk.codeSize);
    }

    if (fromFile.status >= 0) {
        checkIndices(d, bytes.data, bytes.size, &fromFile);
        const uint32_t width = le32((unsigned char*)fromFile.dib + 4);
        const uint32_t height = le32((unsigned char*)fromFile.dib + 8);
        if ((uint64_t)width * height <= (1u << 20) && width <= 32767 && height <= 32767) {
            Reference* r = &references[index];
            r->usable = 1;
            r->status = fromFile.status;
            r->dibHash = hashOf(fromFile.dib, fromFile.size);
            int status = 0;
            r->gifHash = encodeDibHash(e, fromFile.dib, &status);
            CHECK_EQ(status, DORVEX_OK);
        }
    }

    /* Cut copies: inside the image descriptor, right after it, and in the middle of
     * the image data. */
    if (walk.descriptor >= 0) {
        setContext("%s cut inside the image descriptor", entry->name);
        Decoded inside = decodeCut(d, &bytes, (size_t)walk.descriptor + 5);
        CHECK_EQ(inside.status, DORVEX_ERR_TRUNCATED);
        freeDecoded(&inside);
    }
    if (walk.data > 0) {
        setContext("%s cut after the image descriptor", entry->name);
        Decoded after = decodeCut(d, &bytes, (size_t)walk.data);
        CHECK_EQ(after.status, DORVEX_DAMAGED);
        CHECK_EQ(after.damage.kind, DORVEX_DAMAGE_NO_DATA);
        CHECK_EQ(after.damage.code_size, 0);
        freeDecoded(&after);

        const size_t dataEnd = walk.end > 0 ? (size_t)walk.end : bytes.size;
        const size_t middle = (size_t)walk.data + (dataEnd - (size_t)walk.data) / 2;
        if (middle > (size_t)walk.data + 1) {
            setContext("%s cut at %zu, in the middle of its image data", entry->name, middle);
            Decoded cut = decodeCut(d, &bytes, middle);
            CHECK(cut.status >= 0);
            if (whole) {
                Walk cutWalk = walkGif(bytes.data, middle);
                const CodeRun cutRun = runCodes(&cutWalk);
                const int complete = cutRun.pixels >= (uint64_t)walk.width * walk.height;
                CHECK_EQ(cut.status, complete ? DORVEX_OK : DORVEX_DAMAGED);
                if (!complete) CHECK_EQ(cut.damage.kind, DORVEX_DAMAGE_CUT);
                bufFree(&cutWalk.payload);
            }
            freeDecoded(&cut);
        }
    }

    freeDecoded(&fromFile);
    freeDecoded(&fromMemory);
    freeDecoded(&fromStream);
    bufFree(&legacy);
    bufFree(&bytes);
    bufFree(&walk.payload);
    setContext("%s", "");
}

static void testCorpus(void) {
    readManifest();
    references = calloc(entryCount, sizeof *references);
    dorvex_decoder* d = dorvex_decoder_new();
    dorvex_encoder* e = dorvex_encoder_new();
    CHECK(d != NULL && e != NULL);
    if (!d || !e) return;
    const int files = openFiles();
    for (size_t i = 0; i < entryCount; ++i) checkCorpusFile(d, e, i);
    CHECK_EQ(openFiles(), files);
    dorvex_decoder_free(d);
    dorvex_encoder_free(e);
}

/* ---- Decoding: statuses, facts, damage ------------------------------------------ */

/* A fixture decoded from memory (and from a file and a stream, which must agree),
 * compared with GIF_FILE_TO_DIB. */
static Decoded decodeFixture(dorvex_decoder* d, const Buf* gif) {
    Buf legacy = legacyDecodeBytes(gif->data, gif->size);
    Decoded r = decodeMemory(d, gif->data, gif->size);
    Source s = sourceOf(gif->data, gif->size, kPiecesMixed, 8);
    CHECK(dorvex_decoder_set_stream(d, sourceRead, &s) == DORVEX_OK);
    Decoded fromStream = decodeDib(d);
    CHECK(sameDecode(&r, &fromStream));
    checkAgainstLegacy(&r, &legacy);
    freeDecoded(&fromStream);
    bufFree(&legacy);
    return r;
}

/* The fixture's rows in the DIB: lines of the data before `goodLines` as the
 * fixture holds them, lines after it zero (all lines: goodLines = height). */
static void checkFixtureRows(const Fixture* f, const Decoded* r, unsigned goodLines) {
    if (!CHECK(r->dib != NULL)) return;
    const unsigned char* dib = r->dib;
    const size_t stride = (f->width + 3) & ~(size_t)3;
    CHECK_EQ(r->size, 1064 + stride * f->height);
    CHECK_EQ(le32(dib + 4), f->width);
    CHECK_EQ(le32(dib + 8), f->height);
    int rowsOk = 1;
    for (unsigned k = 0; k < f->height; ++k) {
        if (k == goodLines) continue; /* the line where the damage is */
        const unsigned y = dataRow(k, f->height, f->interlaced);
        const unsigned char* row = dib + 1064 + (f->height - 1 - y) * stride;
        for (unsigned x = 0; x < f->width; ++x) {
            if (row[x] != (k < goodLines ? fixturePixel(f, x, y) : 0)) rowsOk = 0;
        }
    }
    CHECK(rowsOk);
}

static void testInfo(dorvex_decoder* d) {
    Fixture fixtures[4];
    /* A global table, placed on a larger screen. */
    fixtures[0] = plainFixture(7, 5);
    fixtures[0].screenWidth = 20;
    fixtures[0].screenHeight = 10;
    fixtures[0].background = 3;
    fixtures[0].left = 5;
    fixtures[0].top = 2;
    /* Interlaced, a local table and no global one. */
    fixtures[1] = plainFixture(9, 11);
    fixtures[1].globalColours = 0;
    fixtures[1].localColours = 8;
    fixtures[1].interlaced = 1;
    fixtures[1].codeSize = 3;
    /* Both tables: the local one applies. */
    fixtures[2] = plainFixture(3, 3);
    fixtures[2].globalColours = 256;
    fixtures[2].localColours = 2;
    fixtures[2].codeSize = 2;
    fixtures[2].background = 200;
    /* No table at all. */
    fixtures[3] = plainFixture(4, 2);
    fixtures[3].globalColours = 0;
    fixtures[3].codeSize = 2;

    for (int i = 0; i < 4; ++i) {
        const Fixture* f = &fixtures[i];
        setContext("info fixture %d", i);
        Buf gif = buildGif(f);
        dorvex_image_info info = dorvex_image_info_init();
        memset(&info, 0xEE, sizeof info); /* every field must be written */
        info.size = DORVEX_IMAGE_INFO_MIN_SIZE;
        Source s = sourceOf(gif.data, gif.size, kPieces1, 1);
        CHECK(dorvex_decoder_set_stream(d, sourceRead, &s) == DORVEX_OK);
        CHECK_EQ(dorvex_decoder_get_info(d, &info), DORVEX_OK);
        CHECK_EQ(info.size, sizeof info);
        CHECK_EQ(info.width, f->width);
        CHECK_EQ(info.height, f->height);
        CHECK_EQ(info.screen_width, f->screenWidth);
        CHECK_EQ(info.screen_height, f->screenHeight);
        CHECK_EQ(info.left, f->left);
        CHECK_EQ(info.top, f->top);
        CHECK_EQ(info.interlaced, f->interlaced);
        CHECK_EQ(info.colours, f->localColours ? f->localColours : f->globalColours);
        CHECK_EQ(info.global_colours, f->globalColours);
        CHECK_EQ(info.background, f->background);
        int paletteOk = 1;
        for (unsigned c = 0; c < 256; ++c) {
            unsigned char quad[4];
            fixtureQuad(f, c, quad);
            if (memcmp(info.palette + 4 * c, quad, 4) != 0) paletteOk = 0;
        }
        CHECK(paletteOk);

        /* The facts come from the input up to the descriptor and its local table;
         * asking again reads nothing more and tells the same; the decode goes on
         * from there to the DIB that a decode without the question gives. */
        const size_t consumed = s.pos;
        Walk w = walkGif(gif.data, gif.size);
        CHECK(consumed <= (size_t)w.data);
        bufFree(&w.payload);
        dorvex_image_info again = dorvex_image_info_init();
        CHECK_EQ(dorvex_decoder_get_info(d, &again), DORVEX_OK);
        CHECK(memcmp(&again, &info, sizeof info) == 0);
        CHECK_EQ(s.pos, consumed);
        Decoded afterInfo = decodeDib(d);
        CHECK_EQ(afterInfo.status, DORVEX_OK);
        Decoded plain = decodeFixture(d, &gif);
        CHECK(sameDecode(&afterInfo, &plain));
        checkFixtureRows(f, &plain, f->height);
        /* The DIB's colour table is the info's palette. */
        CHECK(plain.dib && memcmp((unsigned char*)plain.dib + 40, info.palette, 1024) == 0);
        freeDecoded(&afterInfo);
        freeDecoded(&plain);
        bufFree(&gif);
    }
}

static void testStatuses(dorvex_decoder* d) {
    dorvex_image_info info = dorvex_image_info_init();

    /* Each failure status from a fixture of its own, from get_info and from both
     * decodes, with GIF_FILE_TO_DIB giving 0 for each. */
    Fixture whole = plainFixture(7, 5);
    Buf good = buildGif(&whole);
    struct {
        const char* name;
        Buf bytes;
        int status;
    } cases[5];
    memset(cases, 0, sizeof cases);
    cases[0].name = "not a GIF";
    bufPut(&cases[0].bytes, "GIX89a", 6);
    bufPut(&cases[0].bytes, good.data + 6, good.size - 6);
    cases[0].status = DORVEX_ERR_NOT_GIF;
    cases[1].name = "a header cut in the screen descriptor";
    bufPut(&cases[1].bytes, good.data, 9);
    cases[1].status = DORVEX_ERR_TRUNCATED;
    cases[2].name = "a global colour table cut short";
    bufPut(&cases[2].bytes, good.data, 13 + 20);
    cases[2].status = DORVEX_ERR_TRUNCATED;
    cases[3].name = "the trailer first";
    bufPut(&cases[3].bytes, good.data, 13 + 48);
    bufByte(&cases[3].bytes, 0x3B);
    bufPut(&cases[3].bytes, good.data + 13 + 48, good.size - 13 - 48);
    cases[3].status = DORVEX_ERR_NO_IMAGE;
    cases[4].name = "only \"GIF\"";
    bufPut(&cases[4].bytes, "GIF", 3);
    cases[4].status = DORVEX_ERR_TRUNCATED;
    for (int i = 0; i < 5; ++i) {
        setContext("%s", cases[i].name);
        const Buf* b = &cases[i].bytes;
        Buf legacy = legacyDecodeBytes(b->data, b->size);
        CHECK(legacy.data == NULL);
        CHECK(dorvex_decoder_set_memory(d, b->data, b->size) == DORVEX_OK);
        CHECK_EQ(dorvex_decoder_get_info(d, &info), cases[i].status);
        /* The input is spent by the failure. */
        CHECK_EQ(dorvex_decoder_get_info(d, &info), DORVEX_ERR_STATE);
        Decoded r = decodeMemory(d, b->data, b->size);
        CHECK_EQ(r.status, cases[i].status);
        CHECK_EQ(r.damage.kind, DORVEX_DAMAGE_NONE);
        unsigned char line[8];
        CHECK(dorvex_decoder_set_memory(d, b->data, b->size) == DORVEX_OK);
        CHECK_EQ(dorvex_decoder_decode_indices(d, line, sizeof line, 8, 0), cases[i].status);
        Source s = sourceOf(b->data, b->size, kPieces1, 1);
        CHECK(dorvex_decoder_set_stream(d, sourceRead, &s) == DORVEX_OK);
        Decoded fromStream = decodeDib(d);
        CHECK_EQ(fromStream.status, cases[i].status);
        bufFree(&legacy);
        bufFree(&cases[i].bytes);
    }

    /* The pixel limit: the image's own size passes, one pixel less does not, and 0
     * lifts it. The facts are still given. */
    setContext("pixel limit");
    dorvex_decoder_set_max_pixels(d, 35);
    Decoded r = decodeMemory(d, good.data, good.size);
    CHECK_EQ(r.status, DORVEX_OK);
    freeDecoded(&r);
    dorvex_decoder_set_max_pixels(d, 34);
    CHECK(dorvex_decoder_set_memory(d, good.data, good.size) == DORVEX_OK);
    CHECK_EQ(dorvex_decoder_get_info(d, &info), DORVEX_OK);
    r = decodeDib(d);
    CHECK_EQ(r.status, DORVEX_ERR_TOO_LARGE);
    unsigned char lines[64];
    memset(lines, 0xCD, sizeof lines);
    CHECK(dorvex_decoder_set_memory(d, good.data, good.size) == DORVEX_OK);
    CHECK_EQ(dorvex_decoder_decode_indices(d, lines, sizeof lines, 7, 0), DORVEX_ERR_TOO_LARGE);
    CHECK(lines[0] == 0xCD && lines[34] == 0xCD);
    dorvex_decoder_set_max_pixels(d, 0);
    r = decodeMemory(d, good.data, good.size);
    CHECK_EQ(r.status, DORVEX_OK);
    freeDecoded(&r);
    dorvex_decoder_set_max_pixels(d, DORVEX_DEFAULT_MAX_PIXELS);
    {
        /* 2^28 + 16384 pixels, over the default limit; declared, never allocated. */
        Fixture huge = plainFixture(16385, 16384);
        huge.ending = END_NO_DATA;
        Buf hugeGif = buildGif(&huge);
        r = decodeMemory(d, hugeGif.data, hugeGif.size);
        CHECK_EQ(r.status, DORVEX_ERR_TOO_LARGE);
        CHECK(dorvex_decoder_set_memory(d, hugeGif.data, hugeGif.size) == DORVEX_OK);
        CHECK_EQ(dorvex_decoder_get_info(d, &info), DORVEX_OK);
        CHECK_EQ(info.width, 16385);
        bufFree(&hugeGif);
    }

    /* A missing file. */
    setContext("missing file");
    errno = 0;
    CHECK_EQ(dorvex_decoder_set_file(d, scratch("no-such-file.gif")), DORVEX_ERR_OPEN);
    CHECK_EQ(errno, ENOENT);
    r = decodeDib(d); /* the failed set left no input */
    CHECK_EQ(r.status, DORVEX_ERR_STATE);

    /* A read callback's error, at the first call, in the header, in the data. */
    const size_t failAt[] = {0, 10, good.size - 8};
    for (int i = 0; i < 3; ++i) {
        setContext("read error from byte %zu", failAt[i]);
        Source s = sourceOf(good.data, good.size, kPieces3, 1);
        s.failAt = failAt[i];
        CHECK(dorvex_decoder_set_stream(d, sourceRead, &s) == DORVEX_OK);
        r = decodeDib(d);
        CHECK_EQ(r.status, DORVEX_ERR_READ);
        s = sourceOf(good.data, good.size, kPieces7, 1);
        s.failAt = failAt[i];
        CHECK(dorvex_decoder_set_stream(d, sourceRead, &s) == DORVEX_OK);
        CHECK_EQ(dorvex_decoder_decode_indices(d, lines, sizeof lines, 7, 1), DORVEX_ERR_READ);
    }

    /* Calls that do not fit the decoder's state. */
    setContext("state");
    r = decodeMemory(d, good.data, good.size);
    CHECK_EQ(r.status, DORVEX_OK);
    freeDecoded(&r);
    r = decodeDib(d); /* the input is spent */
    CHECK_EQ(r.status, DORVEX_ERR_STATE);
    CHECK_EQ(dorvex_decoder_decode_indices(d, lines, sizeof lines, 7, 0), DORVEX_ERR_STATE);
    dorvex_decoder* fresh = dorvex_decoder_new();
    r = decodeDib(fresh); /* no input set */
    CHECK_EQ(r.status, DORVEX_ERR_STATE);
    CHECK_EQ(dorvex_decoder_get_info(fresh, &info), DORVEX_ERR_STATE);
    dorvex_decoder_free(fresh);

    /* Null arguments. */
    setContext("null arguments");
    void* dib = &dib;
    size_t dibSize = 99;
    CHECK_EQ(dorvex_decoder_set_file(NULL, scratch("x.gif")), DORVEX_ERR_ARGUMENT);
    CHECK_EQ(dorvex_decoder_set_file(d, NULL), DORVEX_ERR_ARGUMENT);
    CHECK_EQ(dorvex_decoder_set_memory(NULL, good.data, good.size), DORVEX_ERR_ARGUMENT);
    CHECK_EQ(dorvex_decoder_set_memory(d, NULL, 5), DORVEX_ERR_ARGUMENT);
    CHECK_EQ(dorvex_decoder_set_stream(NULL, sourceRead, NULL), DORVEX_ERR_ARGUMENT);
    CHECK_EQ(dorvex_decoder_set_stream(d, NULL, NULL), DORVEX_ERR_ARGUMENT);
    CHECK_EQ(dorvex_decoder_get_info(NULL, &info), DORVEX_ERR_ARGUMENT);
    CHECK_EQ(dorvex_decoder_decode_dib(NULL, &dib, &dibSize), DORVEX_ERR_ARGUMENT);
    CHECK(dib == NULL && dibSize == 0);
    CHECK_EQ(dorvex_decoder_decode_indices(NULL, lines, sizeof lines, 7, 0), DORVEX_ERR_ARGUMENT);
    dorvex_damage damage = dorvex_damage_init();
    CHECK_EQ(dorvex_decoder_get_damage(NULL, &damage), DORVEX_ERR_ARGUMENT);
    CHECK_EQ(dorvex_decoder_get_damage(d, NULL), DORVEX_ERR_ARGUMENT);
    CHECK(dorvex_decoder_set_memory(d, good.data, good.size) == DORVEX_OK);
    CHECK_EQ(dorvex_decoder_get_info(d, NULL), DORVEX_ERR_ARGUMENT);
    CHECK(dorvex_decoder_set_memory(d, good.data, good.size) == DORVEX_OK);
    CHECK_EQ(dorvex_decoder_decode_dib(d, NULL, &dibSize), DORVEX_ERR_ARGUMENT);
    CHECK(dorvex_decoder_set_memory(d, good.data, good.size) == DORVEX_OK);
    dib = &dib;
    CHECK_EQ(dorvex_decoder_decode_dib(d, &dib, NULL), DORVEX_ERR_ARGUMENT);
    CHECK(dib == NULL);
    CHECK(dorvex_decoder_set_memory(d, good.data, good.size) == DORVEX_OK);
    CHECK_EQ(dorvex_decoder_decode_indices(d, NULL, 64, 7, 0), DORVEX_ERR_ARGUMENT);
    dorvex_decoder_set_max_pixels(NULL, 5);
    dorvex_decoder_free(NULL);
    dorvex_encoder_free(NULL);
    dorvex_free(NULL);
    /* An empty buffer is an input (that holds no GIF). */
    CHECK_EQ(dorvex_decoder_set_memory(d, NULL, 0), DORVEX_OK);
    r = decodeDib(d);
    CHECK(r.status < 0 && r.status != DORVEX_ERR_ARGUMENT);

    /* A file is closed when the decode is done, when another input is set, and when
     * the decoder is freed. */
    setContext("open files");
    const char* path = scratch("good.gif");
    writeWhole(path, good.data, good.size);
    const int files = openFiles();
    CHECK(dorvex_decoder_set_file(d, path) == DORVEX_OK);
    CHECK_EQ(openFiles(), files + 1);
    r = decodeDib(d);
    CHECK_EQ(r.status, DORVEX_OK);
    freeDecoded(&r);
    CHECK_EQ(openFiles(), files);
    CHECK(dorvex_decoder_set_file(d, path) == DORVEX_OK);
    CHECK(dorvex_decoder_set_memory(d, good.data, good.size) == DORVEX_OK);
    CHECK_EQ(openFiles(), files);
    dorvex_decoder* other = dorvex_decoder_new();
    CHECK(dorvex_decoder_set_file(other, path) == DORVEX_OK);
    CHECK(dorvex_decoder_set_file(other, path) == DORVEX_OK);
    CHECK_EQ(openFiles(), files + 1);
    dorvex_decoder_free(other);
    CHECK_EQ(openFiles(), files);
    unlink(path);
    bufFree(&good);
}

static void testDamage(dorvex_decoder* d) {
    typedef struct {
        const char* name;
        Fixture f;
        int kind;
        unsigned line;
        unsigned codeSize;
    } Case;
    Case cases[10];
    int n = 0;
    const Fixture base = plainFixture(7, 5);
    Fixture interlaced = plainFixture(9, 11);
    interlaced.interlaced = 1;

    static const int endings[] = {END_CUT, END_TERMINATOR, END_EARLY_CODE, END_BAD_CODE};
    static const char* const names[] = {"input cut in the data", "terminator before the end",
                                        "end code before the last line", "a code beyond the table"};
    for (int i = 0; i < 4; ++i) {
        cases[n].name = names[i];
        cases[n].f = base;
        cases[n].f.ending = endings[i];
        cases[n].f.pixelsCoded = 2 * 7 + 3;
        cases[n].kind = endings[i] == END_BAD_CODE ? DORVEX_DAMAGE_BAD_CODE : DORVEX_DAMAGE_CUT;
        cases[n].line = 2;
        cases[n].codeSize = 4;
        ++n;
    }
    cases[n].name = "interlaced, input cut after three lines";
    cases[n].f = interlaced;
    cases[n].f.ending = END_CUT;
    cases[n].f.pixelsCoded = 3 * 9 + 4;
    cases[n].kind = DORVEX_DAMAGE_CUT;
    cases[n].line = 3;
    cases[n].codeSize = 4;
    ++n;
    cases[n].name = "interlaced, a code beyond the table after six lines";
    cases[n].f = interlaced;
    cases[n].f.ending = END_BAD_CODE;
    cases[n].f.pixelsCoded = 6 * 9;
    cases[n].kind = DORVEX_DAMAGE_BAD_CODE;
    cases[n].line = 6;
    cases[n].codeSize = 4;
    ++n;
    static const int badSizes[] = {1, 10, 12};
    for (int i = 0; i < 3; ++i) {
        cases[n].name = "minimum code size out of range";
        cases[n].f = base;
        cases[n].f.codeSize = badSizes[i];
        cases[n].kind = DORVEX_DAMAGE_CODE_SIZE;
        cases[n].line = 0;
        cases[n].codeSize = (unsigned)badSizes[i];
        ++n;
    }
    cases[n].name = "input ends after the image descriptor";
    cases[n].f = base;
    cases[n].f.ending = END_NO_DATA;
    cases[n].kind = DORVEX_DAMAGE_NO_DATA;
    cases[n].line = 0;
    cases[n].codeSize = 0;
    ++n;

    for (int i = 0; i < n; ++i) {
        const Case* c = &cases[i];
        setContext("%s (code size %d)", c->name, c->f.codeSize);
        Buf gif = buildGif(&c->f);
        Decoded r = decodeFixture(d, &gif);
        CHECK_EQ(r.status, DORVEX_DAMAGED);
        CHECK_EQ(r.damage.kind, c->kind);
        CHECK_EQ(r.damage.line, c->line);
        CHECK_EQ(r.damage.code_size, c->codeSize);
        checkFixtureRows(&c->f, &r, c->line);
        if (r.dib) checkIndices(d, gif.data, gif.size, &r);
        freeDecoded(&r);
        /* Setting an input forgets the damage. */
        CHECK(dorvex_decoder_set_memory(d, gif.data, gif.size) == DORVEX_OK);
        dorvex_damage damage = dorvex_damage_init();
        memset(&damage, 0xEE, sizeof damage);
        damage.size = DORVEX_DAMAGE_MIN_SIZE;
        CHECK(dorvex_decoder_get_damage(d, &damage) == DORVEX_OK);
        CHECK_EQ(damage.kind, DORVEX_DAMAGE_NONE);
        CHECK_EQ(damage.line, 0);
        bufFree(&gif);
    }

    /* A 45 x 3 image without a colour table, damaged, whose one sub-block is cut
     * short: its lines, top-down and bottom-up, are the DIB's rows. */
    {
        static const unsigned char cutShort[] = {
            'G',  'I',  'F',  '8',  '9',  'a',  0x00, 0x2C, 0x20, 0x00, 0x00, 0xFF,
            0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x2D, 0x00, 0x03, 0x00, 0x00, 0x02,
            0x84, 0x9C, 0x8F, 0xA9, 0xCB, 0x8D, 0x4D, 0x3D, 0x1B, 0x8C, 0x3D, 0x1B};
        setContext("45x3, a sub-block cut short");
        Buf gif = {0};
        bufPut(&gif, cutShort, sizeof cutShort);
        Decoded r = decodeFixture(d, &gif);
        CHECK_EQ(r.status, DORVEX_DAMAGED);
        if (r.dib) checkIndices(d, gif.data, gif.size, &r);
        freeDecoded(&r);
        bufFree(&gif);
    }

    /* Whole images, plain and interlaced, of odd sizes: no damage, every row, and
     * their lines of indices. */
    const unsigned sizes[][2] = {{1, 1}, {7, 5}, {9, 11}, {37, 23}, {2, 17}};
    for (int i = 0; i < 5; ++i) {
        for (int lace = 0; lace <= 1; ++lace) {
            Fixture f = plainFixture(sizes[i][0], sizes[i][1]);
            f.interlaced = lace;
            setContext("whole %ux%u%s", f.width, f.height, lace ? " interlaced" : "");
            Buf gif = buildGif(&f);
            Decoded r = decodeFixture(d, &gif);
            CHECK_EQ(r.status, DORVEX_OK);
            CHECK_EQ(r.damage.kind, DORVEX_DAMAGE_NONE);
            CHECK_EQ(r.damage.code_size, 4);
            checkFixtureRows(&f, &r, f.height);
            if (r.dib) checkIndices(d, gif.data, gif.size, &r);
            freeDecoded(&r);
            bufFree(&gif);
        }
    }

    /* Images of no pixels: a DIB of the header alone, and no line written. */
    const unsigned empty[][2] = {{0, 5}, {6, 0}, {0, 0}};
    for (int i = 0; i < 3; ++i) {
        Fixture f = plainFixture(empty[i][0], empty[i][1]);
        setContext("empty %ux%u", f.width, f.height);
        Buf gif = buildGif(&f);
        Decoded r = decodeFixture(d, &gif);
        CHECK(r.status >= 0);
        CHECK_EQ(r.size, 1064);
        freeDecoded(&r);
        unsigned char canary[16];
        memset(canary, 0xCD, sizeof canary);
        CHECK(dorvex_decoder_set_memory(d, gif.data, gif.size) == DORVEX_OK);
        CHECK(dorvex_decoder_decode_indices(d, canary, sizeof canary, f.width, 0) >= 0);
        int untouched = 1;
        for (size_t k = 0; k < sizeof canary; ++k) {
            if (canary[k] != 0xCD) untouched = 0;
        }
        CHECK(untouched);
        bufFree(&gif);
    }

    /* A stream is read ahead in chunks, so bytes after the image may be taken, but
     * they change nothing: the decode is that of the image alone, in pieces of any
     * size, and a stream that has ended is not asked again. */
    setContext("bytes after the image");
    Fixture f = plainFixture(37, 23);
    Buf gif = buildGif(&f);
    Decoded alone = decodeMemory(d, gif.data, gif.size);
    CHECK_EQ(alone.status, DORVEX_OK);
    bufPut(&gif, "next input", 10);
    for (int p = 0; p < 3; ++p) {
        static const unsigned* const patterns[] = {kPieces1, kPieces7, NULL};
        setContext("bytes after the image, pieces of %u", patterns[p] ? *patterns[p] : 0);
        Source s = sourceOf(gif.data, gif.size, patterns[p], patterns[p] ? 1 : 0);
        CHECK(dorvex_decoder_set_stream(d, sourceRead, &s) == DORVEX_OK);
        Decoded r = decodeDib(d);
        CHECK(sameDecode(&alone, &r));
        CHECK(s.callsAfterEnd == 0);
        freeDecoded(&r);
    }
    freeDecoded(&alone);
    bufFree(&gif);
}

/* ---- Encoding -------------------------------------------------------------------- */

typedef struct {
    unsigned width, height, bits;
    size_t pad; /* stride = width + pad */
    int bottomUp;
    int stray; /* pixel values beyond the colour table */
    uint32_t seed;
} PictureCase;

/* A picture laid out as the case says, with the same picture as a packed DIB. */
typedef struct {
    unsigned char* buffer; /* lines `stride` apart; the bytes between them 0xEE */
    unsigned char palette[256][4];
    dorvex_picture picture;
    Buf dib;
} Made;

static void makePicture(const PictureCase* c, Made* made) {
    Made m;
    memset(&m, 0, sizeof m);
    uint32_t rng = c->seed;
    const unsigned colours = 1u << c->bits;
    for (unsigned i = 0; i < 256; ++i) {
        for (int k = 0; k < 4; ++k) m.palette[i][k] = (unsigned char)nextRandom(&rng);
    }
    const size_t stride = c->width + c->pad;
    const size_t bytes = c->height ? stride * c->height : 0;
    m.buffer = malloc(bytes + 1);
    memset(m.buffer, 0xEE, bytes + 1);

    unsigned char header[40];
    memset(header, 0, sizeof header);
    put32(header, 40);
    put32(header + 4, c->width);
    put32(header + 8, c->height);
    header[12] = 1;
    header[14] = (unsigned char)c->bits;
    bufPut(&m.dib, header, sizeof header);
    bufPut(&m.dib, m.palette, 4 * colours);
    const size_t rowsAt = m.dib.size;
    bufReserve(&m.dib, (size_t)c->width * c->height + 1);
    m.dib.size += (size_t)c->width * c->height;

    for (unsigned y = 0; y < c->height; ++y) {
        unsigned char* line = m.buffer + (c->bottomUp ? c->height - 1 - y : y) * stride;
        unsigned char* row = m.dib.data + rowsAt + (size_t)(c->height - 1 - y) * c->width;
        for (unsigned x = 0; x < c->width; ++x) {
            unsigned v = (x / 3 + y / 2) % 5 < 2 ? nextRandom(&rng) : (x + y) / 4;
            line[x] = row[x] = (unsigned char)(c->stray ? v : v & (colours - 1));
        }
    }
    m.picture = dorvex_picture_init();
    m.picture.width = c->width;
    m.picture.height = c->height;
    m.picture.bits_per_pixel = c->bits;
    m.picture.pixels = c->width && c->height ? m.buffer : NULL;
    m.picture.stride = stride;
    m.picture.bottom_up = c->bottomUp;
    *made = m;
    made->picture.palette = &made->palette[0][0];
}

static void freeMade(Made* m) {
    free(m->buffer);
    bufFree(&m->dib);
}

/* A write callback that keeps what it is given, in pieces; it fails at call
 * `failCall` (1 = the first) by returning `failWith` (a count other than the size
 * when nonnegative, else that value itself). */
typedef struct {
    Buf bytes;
    long calls;
    long callsAfterFailure;
    size_t largestPiece;
    long failCall;
    int failHow; /* 0: -1; 1: one byte short; 2: one byte more */
    int failed;
} Sink;

static ptrdiff_t DORVEX_CALL sinkWrite(void* user, const void* data, size_t size) {
    Sink* s = user;
    if (s->failed) ++s->callsAfterFailure;
    ++s->calls;
    if (size > s->largestPiece) s->largestPiece = size;
    if (s->failCall != 0 && s->calls == s->failCall) {
        s->failed = 1;
        return s->failHow == 0 ? -1 : s->failHow == 1 ? (ptrdiff_t)size - 1 : (ptrdiff_t)size + 1;
    }
    bufPut(&s->bytes, data, size);
    return (ptrdiff_t)size;
}

/* The three outputs of `picture` each give `expected`. */
static void checkEncodes(dorvex_encoder* e, const dorvex_picture* picture, const Buf* expected) {
    const char* path = scratch("encoded.gif");
    unlink(path);
    CHECK_EQ(dorvex_encoder_encode_file(e, picture, path), DORVEX_OK);
    Buf fromFile = {0};
    CHECK(readWhole(path, &fromFile));
    CHECK(bufEqual(expected, fromFile.data, fromFile.size));
    unlink(path);
    bufFree(&fromFile);

    void* gif = &gif;
    size_t gifSize = 1;
    CHECK_EQ(dorvex_encoder_encode_memory(e, picture, &gif, &gifSize), DORVEX_OK);
    CHECK(bufEqual(expected, gif, gifSize));
    dorvex_free(gif);

    Sink sink;
    memset(&sink, 0, sizeof sink);
    CHECK_EQ(dorvex_encoder_encode_stream(e, picture, sinkWrite, &sink), DORVEX_OK);
    CHECK(bufEqual(expected, sink.bytes.data, sink.bytes.size));
    CHECK(sink.largestPiece <= 16384);
    if (expected->size > 16384) CHECK(sink.calls > 1);
    bufFree(&sink.bytes);
}

/* An encode that must fail with `status` before writing anything. */
static void checkEncodeRefused(dorvex_encoder* e, const dorvex_picture* picture, int status) {
    const char* path = scratch("refused.gif");
    unlink(path);
    CHECK_EQ(dorvex_encoder_encode_file(e, picture, path), status);
    CHECK(access(path, F_OK) != 0);
    void* gif = &gif;
    size_t gifSize = 1;
    CHECK_EQ(dorvex_encoder_encode_memory(e, picture, &gif, &gifSize), status);
    CHECK(gif == NULL && gifSize == 0);
    Sink sink;
    memset(&sink, 0, sizeof sink);
    CHECK_EQ(dorvex_encoder_encode_stream(e, picture, sinkWrite, &sink), status);
    CHECK_EQ(sink.calls, 0);
}

static uint64_t encodeDibHash(dorvex_encoder* e, const unsigned char* dib, int* status) {
    dorvex_picture p = dorvex_picture_init();
    p.width = le32(dib + 4);
    p.height = le32(dib + 8);
    p.bits_per_pixel = 8;
    p.pixels = dib + 1064;
    p.stride = (p.width + 3) & ~3u;
    p.bottom_up = 1;
    p.palette = dib + 40;
    void* gif = NULL;
    size_t size = 0;
    *status = dorvex_encoder_encode_memory(e, &p, &gif, &size);
    uint64_t h = hashOf(gif, size);
    dorvex_free(gif);
    return h;
}

static void testEncodes(dorvex_encoder* e) {
    static const PictureCase cases[] = {
        {0, 0, 1, 0, 1, 0, 1},        {0, 5, 8, 3, 0, 0, 2},      {7, 0, 3, 0, 1, 0, 3},
        {1, 1, 1, 0, 1, 0, 4},        {1, 1, 2, 5, 0, 0, 5},      {1, 1, 3, 0, 0, 0, 6},
        {1, 1, 4, 1, 1, 0, 7},        {1, 1, 5, 0, 1, 0, 8},      {1, 1, 6, 2, 0, 0, 9},
        {1, 1, 7, 0, 1, 0, 10},       {1, 1, 8, 0, 0, 0, 11},     {3, 5, 2, 0, 1, 0, 12},
        {3, 5, 2, 1, 0, 0, 13},       {37, 23, 4, 5, 0, 0, 14},   {37, 23, 4, 5, 1, 0, 15},
        {101, 67, 8, 3, 1, 0, 16},    {255, 3, 7, 0, 0, 0, 17},   {64, 64, 1, 64, 0, 0, 18},
        {33, 9, 2, 0, 1, 1, 19},      {33, 9, 5, 7, 0, 1, 20},    {640, 97, 8, 0, 1, 0, 21},
        {1000, 300, 8, 13, 0, 0, 22}, {32767, 1, 1, 0, 1, 0, 23}, {1, 2000, 6, 4, 0, 0, 24},
    };
    for (size_t i = 0; i < sizeof cases / sizeof *cases; ++i) {
        const PictureCase* c = &cases[i];
        setContext("encode %ux%u, %u bits, stride +%zu, %s%s", c->width, c->height, c->bits, c->pad,
                   c->bottomUp ? "bottom-up" : "top-down", c->stray ? ", stray values" : "");
        Made m;
        makePicture(c, &m);
        Buf expected = legacyEncode(m.dib.data);
        checkEncodes(e, &m.picture, &expected);
        /* The packed DIB itself, as the header describes it. */
        dorvex_picture packed = m.picture;
        packed.pixels = m.dib.data + 40 + (4u << c->bits);
        packed.stride = c->width;
        packed.bottom_up = 1;
        packed.palette = m.dib.data + 40;
        checkEncodes(e, &packed, &expected);
        bufFree(&expected);
        freeMade(&m);
    }

    /* A write callback that fails: -1 at the first call, a short count and a long
     * one at later calls. Never called again after it failed. */
    const PictureCase big = {1000, 300, 8, 0, 1, 0, 99};
    Made m;
    makePicture(&big, &m);
    struct {
        long call;
        int how;
    } failures[] = {{1, 0}, {3, 0}, {2, 1}, {2, 2}, {1, 1}};
    for (size_t i = 0; i < sizeof failures / sizeof *failures; ++i) {
        setContext("write callback fails at call %ld (%d)", failures[i].call, failures[i].how);
        Sink sink;
        memset(&sink, 0, sizeof sink);
        sink.failCall = failures[i].call;
        sink.failHow = failures[i].how;
        CHECK_EQ(dorvex_encoder_encode_stream(e, &m.picture, sinkWrite, &sink), DORVEX_ERR_WRITE);
        CHECK_EQ(sink.calls, failures[i].call);
        CHECK_EQ(sink.callsAfterFailure, 0);
        bufFree(&sink.bytes);
    }

    /* A folder that does not exist. */
    setContext("missing folder");
    errno = 0;
    CHECK_EQ(dorvex_encoder_encode_file(e, &m.picture, scratch("no-such-folder/out.gif")),
             DORVEX_ERR_OPEN);
    CHECK_EQ(errno, ENOENT);

    /* Pictures out of range, and null arguments. */
    struct {
        const char* name;
        dorvex_picture p;
    } bad[9];
    for (int i = 0; i < 9; ++i) bad[i].p = m.picture;
    bad[0].name = "depth 0";
    bad[0].p.bits_per_pixel = 0;
    bad[1].name = "depth 9";
    bad[1].p.bits_per_pixel = 9;
    bad[2].name = "width 32768";
    bad[2].p.width = 32768;
    bad[2].p.height = 1;
    bad[2].p.stride = 32768;
    bad[3].name = "height 32768";
    bad[3].p.height = 32768;
    bad[3].p.width = 1;
    bad[3].p.stride = 1;
    bad[4].name = "stride below the width";
    bad[4].p.stride = bad[4].p.width - 1;
    bad[5].name = "no pixels";
    bad[5].p.pixels = NULL;
    bad[6].name = "no palette";
    bad[6].p.palette = NULL;
    bad[7].name = "width 2^32 - 1";
    bad[7].p.width = UINT32_MAX;
    bad[8].name = "stride 0 with width 1";
    bad[8].p.width = 1;
    bad[8].p.stride = 0;
    for (int i = 0; i < 9; ++i) {
        setContext("refused: %s", bad[i].name);
        checkEncodeRefused(e, &bad[i].p, DORVEX_ERR_ARGUMENT);
    }
    setContext("encoder null arguments");
    void* gif = &gif;
    size_t gifSize = 1;
    CHECK_EQ(dorvex_encoder_encode_file(NULL, &m.picture, scratch("null.gif")),
             DORVEX_ERR_ARGUMENT);
    CHECK_EQ(dorvex_encoder_encode_file(e, NULL, scratch("null.gif")), DORVEX_ERR_ARGUMENT);
    CHECK_EQ(dorvex_encoder_encode_file(e, &m.picture, NULL), DORVEX_ERR_ARGUMENT);
    CHECK(access(scratch("null.gif"), F_OK) != 0);
    CHECK_EQ(dorvex_encoder_encode_memory(NULL, &m.picture, &gif, &gifSize), DORVEX_ERR_ARGUMENT);
    CHECK(gif == NULL && gifSize == 0);
    CHECK_EQ(dorvex_encoder_encode_memory(e, NULL, &gif, &gifSize), DORVEX_ERR_ARGUMENT);
    CHECK_EQ(dorvex_encoder_encode_memory(e, &m.picture, NULL, &gifSize), DORVEX_ERR_ARGUMENT);
    CHECK_EQ(dorvex_encoder_encode_memory(e, &m.picture, &gif, NULL), DORVEX_ERR_ARGUMENT);
    CHECK_EQ(dorvex_encoder_encode_stream(NULL, &m.picture, sinkWrite, NULL), DORVEX_ERR_ARGUMENT);
    CHECK_EQ(dorvex_encoder_encode_stream(e, NULL, sinkWrite, NULL), DORVEX_ERR_ARGUMENT);
    CHECK_EQ(dorvex_encoder_encode_stream(e, &m.picture, NULL, NULL), DORVEX_ERR_ARGUMENT);

    /* After all the failures the encoder still gives GIFENCODE's bytes. */
    setContext("encoder reused after failures");
    Buf expected = legacyEncode(m.dib.data);
    checkEncodes(e, &m.picture, &expected);
    bufFree(&expected);
    freeMade(&m);
}

/* dorvex_encoder_encode_file over an existing file: a failed encode leaves it as it was and
 * nothing beside it; a good one keeps its permission bits; a symbolic link stays a
 * link, its target replaced. */
static void testReplacement(dorvex_encoder* e) {
    char folder[PATH_MAX + 64], other[PATH_MAX + 64], target[PATH_MAX + 128];
    snprintf(folder, sizeof folder, "%s", scratch("replace"));
    snprintf(other, sizeof other, "%s", scratch("elsewhere"));
    CHECK(mkdir(folder, 0755) == 0);
    CHECK(mkdir(other, 0755) == 0);
    snprintf(target, sizeof target, "%s/picture.gif", folder);
    static const char old[] = "the file as it was";

    const PictureCase c = {300, 200, 8, 0, 1, 0, 77};
    Made m;
    makePicture(&c, &m);
    Buf expected = legacyEncode(m.dib.data);
    Buf now = {0};

    /* A bad picture. */
    setContext("replacement: refused picture");
    writeWhole(target, old, sizeof old);
    dorvex_picture bad = m.picture;
    bad.bits_per_pixel = 9;
    CHECK_EQ(dorvex_encoder_encode_file(e, &bad, target), DORVEX_ERR_ARGUMENT);
    CHECK(readWhole(target, &now) && bufEqual(&now, old, sizeof old));
    CHECK_EQ(entriesIn(folder), 1);

    /* A write the system refuses: files may grow to 1000 bytes only. */
    setContext("replacement: write refused by the file size limit");
    struct rlimit saved;
    CHECK(getrlimit(RLIMIT_FSIZE, &saved) == 0);
    void (*savedSignal)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1000;
    CHECK(setrlimit(RLIMIT_FSIZE, &small) == 0);
    const int status = dorvex_encoder_encode_file(e, &m.picture, target);
    CHECK(setrlimit(RLIMIT_FSIZE, &saved) == 0);
    signal(SIGXFSZ, savedSignal);
    CHECK_EQ(status, DORVEX_ERR_WRITE);
    CHECK(readWhole(target, &now) && bufEqual(&now, old, sizeof old));
    CHECK_EQ(entriesIn(folder), 1);

    /* A good encode keeps the file's permission bits. */
    static const mode_t modes[] = {0640, 0604, 0600};
    for (int i = 0; i < 3; ++i) {
        setContext("replacement: mode %o", (unsigned)modes[i]);
        writeWhole(target, old, sizeof old);
        CHECK(chmod(target, modes[i]) == 0);
        CHECK_EQ(dorvex_encoder_encode_file(e, &m.picture, target), DORVEX_OK);
        struct stat st;
        CHECK(stat(target, &st) == 0);
        CHECK_EQ(st.st_mode & 07777, modes[i]);
        CHECK(readWhole(target, &now) && bufEqual(&now, expected.data, expected.size));
        CHECK_EQ(entriesIn(folder), 1);
    }

    /* A read-only file is refused, whoever the caller is. */
    setContext("replacement: read-only file");
    writeWhole(target, old, sizeof old);
    CHECK(chmod(target, 0444) == 0);
    errno = 0;
    CHECK_EQ(dorvex_encoder_encode_file(e, &m.picture, target), DORVEX_ERR_OPEN);
    CHECK_EQ(errno, EACCES);
    CHECK(readWhole(target, &now) && bufEqual(&now, old, sizeof old));
    CHECK_EQ(entriesIn(folder), 1);
    chmod(target, 0644);
    unlink(target);

    /* A symbolic link to a file in another folder. */
    setContext("replacement: symbolic link");
    char linkPath[PATH_MAX + 128], linked[PATH_MAX + 128];
    snprintf(linkPath, sizeof linkPath, "%s/link.gif", folder);
    snprintf(linked, sizeof linked, "%s/linked.gif", other);
    writeWhole(linked, old, sizeof old);
    CHECK(chmod(linked, 0640) == 0);
    CHECK(symlink("../elsewhere/linked.gif", linkPath) == 0);
    CHECK_EQ(dorvex_encoder_encode_file(e, &m.picture, linkPath), DORVEX_OK);
    struct stat st;
    CHECK(lstat(linkPath, &st) == 0 && S_ISLNK(st.st_mode));
    CHECK(stat(linked, &st) == 0 && (st.st_mode & 07777) == 0640);
    CHECK(readWhole(linked, &now) && bufEqual(&now, expected.data, expected.size));
    CHECK_EQ(entriesIn(folder), 1);
    CHECK_EQ(entriesIn(other), 1);

    bufFree(&now);
    bufFree(&expected);
    freeMade(&m);
}

/* ---- Threads ------------------------------------------------------------------------ */

enum { kThreads = 8 };

typedef struct {
    int index;
    long mismatches;
    long runs;
} Worker;

static void* workerMain(void* arg) {
    Worker* w = arg;
    dorvex_decoder* d = dorvex_decoder_new();
    dorvex_encoder* e = dorvex_encoder_new();
    if (!d || !e) {
        ++w->mismatches;
        dorvex_decoder_free(d);
        dorvex_encoder_free(e);
        return NULL;
    }
    Buf bytes = {0};
    for (size_t k = 0; k < entryCount; ++k) {
        const size_t i = (k + (size_t)w->index * 37) % entryCount;
        const Reference* ref = &references[i];
        if (!ref->usable) continue;
        char path[PATH_MAX + 300];
        snprintf(path, sizeof path, "%s/%s", corpusDir, entries[i].name);
        if (!readWhole(path, &bytes)) {
            ++w->mismatches;
            continue;
        }
        void* dib = NULL;
        size_t size = 0;
        int status;
        Source s = sourceOf(bytes.data, bytes.size, kPiecesMixed, 8);
        switch ((k + (size_t)w->index) % 3) {
            case 0:
                status = dorvex_decoder_set_memory(d, bytes.data, bytes.size);
                break;
            case 1:
                status = dorvex_decoder_set_stream(d, sourceRead, &s);
                break;
            default:
                status = dorvex_decoder_set_file(d, path);
                break;
        }
        if (status == DORVEX_OK) status = dorvex_decoder_decode_dib(d, &dib, &size);
        if (status != ref->status || !dib || hashOf(dib, size) != ref->dibHash) {
            ++w->mismatches;
        } else {
            int encoded = 0;
            if (encodeDibHash(e, dib, &encoded) != ref->gifHash || encoded != DORVEX_OK)
                ++w->mismatches;
        }
        dorvex_free(dib);
        ++w->runs;
    }
    bufFree(&bytes);
    dorvex_decoder_free(d);
    dorvex_encoder_free(e);
    return NULL;
}

static void testThreads(void) {
    setContext("threads");
    pthread_t threads[kThreads];
    Worker workers[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        workers[i].index = i;
        workers[i].mismatches = 0;
        workers[i].runs = 0;
        CHECK(pthread_create(&threads[i], NULL, workerMain, &workers[i]) == 0);
    }
    long runs = 0;
    for (int i = 0; i < kThreads; ++i) {
        CHECK(pthread_join(threads[i], NULL) == 0);
        CHECK_EQ(workers[i].mismatches, 0);
        runs += workers[i].runs;
    }
    size_t usable = 0;
    for (size_t i = 0; i < entryCount; ++i) usable += references[i].usable;
    CHECK(usable > 200);
    CHECK_EQ(runs, (long)usable * kThreads);
}

/* ---- Status texts ---------------------------------------------------------------------- */

static void testStatusTexts(void) {
    setContext("status texts");
    const char* texts[14];
    for (int s = DORVEX_ERR_STATE; s <= DORVEX_END; ++s) {
        const char* t = dorvex_status_text(s);
        texts[s - DORVEX_ERR_STATE] = t;
        if (!CHECK(t != NULL)) return;
        CHECK(t[0] != '\0' && t[strlen(t) - 1] != '.');
        CHECK(strcmp(t, "unknown status") != 0);
        CHECK(dorvex_status_text(s) == t);
    }
    for (int a = 0; a < 14; ++a) {
        for (int b = a + 1; b < 14; ++b) CHECK(strcmp(texts[a], texts[b]) != 0);
    }
    CHECK(strcmp(dorvex_status_text(DORVEX_ERR_BUDGET),
                 "the frame walk went over its budget of pixels") == 0);
    const int unknown[] = {3, -12, 100, INT_MIN, INT_MAX};
    for (int i = 0; i < 5; ++i) {
        const char* t = dorvex_status_text(unknown[i]);
        CHECK(t != NULL && strcmp(t, "unknown status") == 0);
    }
}

/* ---- Main -------------------------------------------------------------------------------- */

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    snprintf(corpusDir, sizeof corpusDir, "%s", argv[1]);
    snprintf(scratchDir, sizeof scratchDir, "api-test-XXXXXX");
    if (!mkdtemp(scratchDir)) {
        perror("mkdtemp");
        return 2;
    }
    dorvex_set_message_handler(countReport, NULL, NULL);

    testStatusTexts();
    setContext("version");
    CHECK_EQ(dorvex_version(), DORVEX_VERSION_NUMBER);
    CHECK_EQ(DORVEX_VERSION_NUMBER, 10100);
    char version[16];
    snprintf(version, sizeof version, "%d.%d.%d", DORVEX_VERSION_MAJOR, DORVEX_VERSION_MINOR,
             DORVEX_VERSION_PATCH);
    CHECK(strcmp(version, DORVEX_VERSION_STRING) == 0);
    dorvex_decoder* d = dorvex_decoder_new();
    dorvex_encoder* e = dorvex_encoder_new();
    if (!CHECK(d != NULL && e != NULL)) return 1;
    testInfo(d);
    testStatuses(d);
    testDamage(d);
    testEncodes(e);
    testReplacement(e);
    dorvex_decoder_free(d);
    dorvex_encoder_free(e);
    testCorpus();
    testThreads();

    setContext("reports");
    /* The handler is the one in use: a drop-in call's failure reaches it. */
    const int before = atomic_load(&legacyReports);
    Buf missing = legacyDecode(scratch("no-such-input.gif"));
    CHECK(missing.data == NULL);
    CHECK_EQ(atomic_load(&legacyReports), before + 1);
    CHECK_EQ(atomic_load(&apiReports), 0);
    dorvex_set_message_handler(NULL, NULL, NULL);

    free(references);
    free(entries);
    removeTree(scratchDir);
    const int failed = atomic_load(&failures);
    for (int line = 0; line < 4096; ++line) {
        const int n = atomic_load(&failuresAt[line]);
        if (n > 5) printf("line %d: %d checks failed (5 shown)\n", line, n);
    }
    if (failed == 0) {
        printf("API: all checks passed\n");
    } else {
        printf("API: %d checks failed\n", failed);
    }
    return failed ? 1 : 0;
}
