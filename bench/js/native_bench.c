/* SPDX-License-Identifier: MIT */
/*
 * The JavaScript package's glue (js/src/glue.c) over the C library, natively, timed
 * as bench.mjs times the WebAssembly module: the same calls on the same files.
 *   native_bench CORPUS_DIR LIST
 * LIST has lines "decode NAME", "encode NAME" and "truecolour NAME WIDTH HEIGHT"
 * (the RGBA beside LIST as LIST.NAME.rgba). Prints {"decode": {NAME: seconds a
 * call}, "encode": {...}, "truecolour": {...}} as JSON.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The results come back through the slots of `out`. As used here, a decode leaves width, height,
   pixels, colour count and palette in slots 0 to 4, with slots 2 and 4 going back through
   dvxjs_free. An encode leaves in slot 0 what dvxjs_release takes. */
int dvxjs_decode(const uint8_t* data, size_t size, double max_pixels, int rgba, uintptr_t* out);
int dvxjs_encode_indexed(uint32_t width, uint32_t height, const uint8_t* indices,
                         const uint8_t* rgb, unsigned colours, uintptr_t* out);
int dvxjs_encode_rgba(uint32_t width, uint32_t height, const uint8_t* rgba, unsigned colours,
                      int dither, unsigned strength, unsigned quality, uintptr_t* out);
void dvxjs_release(void* memory);
void dvxjs_free(void* memory);

/* The glue's progress import, which only animations call. */
void dvxjs_progress(uint32_t writer, uint32_t done, uint32_t total) {
    (void)writer, (void)done, (void)total;
}

/* Finds the size by seeking to the end, then reads the whole file in one go. The caller frees the
   result, and NULL means that opening, allocating or reading failed. */
static uint8_t* read_all(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    /* An empty file still gets one byte, since malloc(0) may return NULL, which would read as a
       failure. */
    uint8_t* p = malloc(n > 0 ? (size_t)n : 1);
    if (p && fread(p, 1, (size_t)n, f) != (size_t)n) {
        free(p);
        p = NULL;
    }
    fclose(f);
    *size = (size_t)n;
    return p;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* One line of LIST made ready to run. `gif` and `rgba` point into the file's buffer in main, while
   `indices` belongs to the decoder's allocator and is set for encode jobs only. */
struct job {
    int kind; /* 0 decode, 1 encode, 2 true colour */
    const uint8_t* gif;
    size_t gif_size;
    uint8_t* indices;
    uint8_t rgb[768];
    unsigned colours;
    uint32_t width, height;
    const uint8_t* rgba;
};

/* One whole call including the release of its results, so the timing covers allocation and freeing
   too. */
static void run(const struct job* j) {
    uintptr_t o[8] = {0};
    if (j->kind == 0) {
        if (dvxjs_decode(j->gif, j->gif_size, -1, 1, o) >= 0) {
            dvxjs_free((void*)o[2]);
            dvxjs_free((void*)o[4]);
        }
    } else if (j->kind == 1) {
        dvxjs_encode_indexed(j->width, j->height, j->indices, j->rgb, j->colours, o);
        dvxjs_release((void*)o[0]);
    } else {
        dvxjs_encode_rgba(j->width, j->height, j->rgba, 256, 0, 0, 0, o);
        dvxjs_release((void*)o[0]);
    }
}

/* The first run is a warm-up outside the clock. Then calls repeat until 20 ms have passed, and the
   mean is returned: calls of 3 ms stop after the seventh, giving 21 / 7 = 3 ms, while one of 50 ms
   is timed once. */
static double time_job(const struct job* j) {
    run(j);
    int calls = 0;
    double start = now(), elapsed;
    do {
        run(j);
        ++calls;
        elapsed = now() - start;
    } while (elapsed < 0.02);
    return elapsed / calls;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    FILE* list = fopen(argv[2], "r");
    if (!list) return 1;
    char line[1024], kind[32], name[512];
    const char* sections[3] = {"decode", "encode", "truecolour"};
    int last = -1, first_in_section = 1;
    printf("{");
    while (fgets(line, sizeof line, list)) {
        unsigned w = 0, h = 0;
        /* Two fields suffice because decode and encode lines have no size; lines with fewer, such
           as blank ones, are skipped. */
        if (sscanf(line, "%31s %511s %u %u", kind, name, &w, &h) < 2) continue;
        struct job j;
        memset(&j, 0, sizeof j);
        j.kind = strcmp(kind, "decode") == 0 ? 0 : strcmp(kind, "encode") == 0 ? 1 : 2;
        char path[2048];
        uint8_t* data = NULL;
        size_t size = 0;
        if (j.kind == 2) {
            snprintf(path, sizeof path, "%s.%s.rgba", argv[2], name);
            data = read_all(path, &size);
            j.rgba = data;
            j.width = w;
            j.height = h;
        } else {
            snprintf(path, sizeof path, "%s/%s", argv[1], name);
            data = read_all(path, &size);
            j.gif = data;
            j.gif_size = size;
        }
        if (!data) return 1;
        uintptr_t o[8] = {0};
        if (j.kind == 1) {
            /* An encode job needs palette indices, so its GIF is decoded here, before the clock
               starts. */
            if (dvxjs_decode(j.gif, j.gif_size, -1, 0, o) < 0) return 1;
            j.width = (uint32_t)o[0];
            j.height = (uint32_t)o[1];
            j.indices = (uint8_t*)o[2];
            j.colours = (unsigned)o[3];
            if (j.colours == 0) j.colours = 1;
            /* The palette (256 x 3 bytes) is copied so that its block can go at once; the indices
               must last until time_job returns. */
            memcpy(j.rgb, (void*)o[4], 768);
            dvxjs_free((void*)o[4]);
        }
        /* A section closes only when the kind changes, so LIST has to keep lines of one kind
           together, or a key would appear twice. */
        if (j.kind != last) {
            printf("%s\"%s\": {", last < 0 ? "" : "}, ", sections[j.kind]);
            last = j.kind;
            first_in_section = 1;
        }
        printf("%s\"%s\": %.9g", first_in_section ? "" : ", ", name, time_job(&j));
        first_in_section = 0;
        free(data);
        if (j.kind == 1) dvxjs_free(j.indices);
    }
    /* With no jobs there is no section to close, and the output is {}. */
    printf("%s}\n", last < 0 ? "" : "}");
    fclose(list);
    return 0;
}
