/* A C caller of the installed library: decodes GIF files and compares the first
 * image with giflib's reference decode (NAME.ref beside NAME.gif: width, height,
 * 768 RGB bytes, indices top row first).
 *
 *   corpus_check NAME.gif...    exits 0 when every file matches */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dorvex_legacy.h"

static unsigned char* readAll(const char* path, long* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    *size = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* buf = malloc((size_t)*size + 1);
    if (buf && fread(buf, 1, (size_t)*size, f) != (size_t)*size) {
        free(buf);
        buf = NULL;
    }
    fclose(f);
    return buf;
}

static unsigned long le32(const unsigned char* p) {
    return p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16 | (unsigned long)p[3] << 24;
}

/* 0 when the DIB of `gif` equals its reference. */
static int check(const char* gif) {
    char ref[4096];
    long refSize;
    size_t n = strlen(gif);
    if (n < 4 || n + 1 > sizeof ref) return 1;
    memcpy(ref, gif, n - 4);
    strcpy(ref + n - 4, ".ref");
    unsigned char* r = readAll(ref, &refSize);
    if (!r || refSize < 776) {
        fprintf(stderr, "%s: no reference\n", gif);
        free(r);
        return 1;
    }
    unsigned long w = le32(r), h = le32(r + 4);
    int bad = 0;
    HGLOBAL handle = GIF_FILE_TO_DIB(gif);
    if (!handle) {
        fprintf(stderr, "%s: no DIB\n", gif);
        free(r);
        return 1;
    }
    const unsigned char* dib = GlobalLock(handle);
    unsigned long stride = (w + 3) & ~3ul;
    if (le32(dib + 4) != w || le32(dib + 8) != h || le32(dib + 20) != stride * h ||
        GlobalSize(handle) != 1064 + stride * h) {
        bad = 1;
    }
    for (int i = 0; i < 256 && !bad; ++i) {
        const unsigned char* q = dib + 40 + 4 * i;
        const unsigned char* c = r + 8 + 3 * i;
        bad = q[2] != c[0] || q[1] != c[1] || q[0] != c[2] || q[3] != 0;
    }
    for (unsigned long y = 0; y < h && !bad; ++y) {
        bad = memcmp(dib + 1064 + (h - 1 - y) * stride, r + 776 + y * w, w) != 0;
    }
    if (bad) fprintf(stderr, "%s: differs from giflib's decode\n", gif);
    GlobalUnlock(handle);
    GlobalFree(handle);
    free(r);
    return bad;
}

int main(int argc, char** argv) {
    int failed = 0;
    for (int i = 1; i < argc; ++i) failed += check(argv[i]);
    printf("corpus check: %d of %d files match giflib\n", argc - 1 - failed, argc - 1);
    return failed ? 1 : 0;
}
