/* The public header and the shared library as a C caller sees them: the exact
 * bytes of two small pictures, and a read back through the block operations. */
#include <stdio.h>
#include <string.h>

#include "dorvex_legacy.h"

/* Encodes a tiny picture from memory to a file, compares that file with a fixed array, then
   decodes it and inspects the returned block. The decode needs the file the encode wrote. Failed
   checks only add to this counter, which decides the exit status. */
static int failures;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

static int reportsA, reportsB;
static void handlerA(const char* text, const char* caption, unsigned style, void* context) {
    (void)text, (void)caption, (void)style;
    ++*(int*)context;
}
static void handlerB(const char* text, const char* caption, unsigned style, void* context) {
    (void)text, (void)caption, (void)style;
    ++*(int*)context;
}

/* Gives -1 if the file can't be opened, which never equals an expected length; a longer file is
   cut at max. */
static long readAll(const char* path, unsigned char* buf, long max) {
    FILE* f = fopen(path, "rb");
    if (!f) return -1;
    long n = (long)fread(buf, 1, (size_t)max, f);
    fclose(f);
    return n;
}

int main(void) {
    static const unsigned char expected[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x02, 0x00, 0x02,
                                             0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
                                             0xFF, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02,
                                             0x00, 0x00, 0x02, 0x03, 0x0C, 0x10, 0x05, 0x00, 0x3B};
    unsigned char dib[40 + 8 + 4] = {40};
    unsigned char got[64];
    char path[] = "public_api_test.gif";

    dib[4] = 2; /* width */
    dib[8] = 2; /* height */
    dib[12] = 1;
    dib[14] = 1;               /* bits per pixel */
    memset(dib + 44, 0xFF, 3); /* colour 1 white, colour 0 black */
    dib[48] = 0;
    dib[49] = 1; /* bottom row 0, 1 */
    dib[50] = 1;
    dib[51] = 0; /* top row 1, 0 */

    CHECK(WEP(0) == 1);
    CHECK(___EXPORTEDSTUB() == 0);
    CHECK(GIFENCODE(path, dib) == 1);
    CHECK(readAll(path, got, sizeof got) == (long)sizeof expected);
    CHECK(memcmp(got, expected, sizeof expected) == 0);

    HGLOBAL h = GIF_FILE_TO_DIB(path);
    CHECK(h != NULL);
    if (h) {
        const unsigned char* p = GlobalLock(h);
        CHECK(p != NULL);
        CHECK(GlobalSize(h) == 1064 + 8);
        CHECK(p && p[1064] == 0 && p[1065] == 1 && p[1068] == 1 && p[1069] == 0);
        GlobalUnlock(h);
        CHECK(GlobalFree(h) == NULL);
        CHECK(GlobalLock(h) == NULL); /* stale now */
    }
    remove(path);

    /* The report hook hands back the handler and context it replaces, so that a
     * handler installed for a while can be put back as it was. */
    void* previous = &previous;
    CHECK(dorvex_set_message_handler(handlerA, &reportsA, &previous) == NULL);
    CHECK(previous == NULL);
    CHECK(dorvex_set_message_handler(handlerB, &reportsB, &previous) == handlerA);
    CHECK(previous == &reportsA);
    CHECK(GIF_FILE_TO_DIB("public-api-no-such-file.gif") == NULL);
    CHECK(reportsA == 0 && reportsB == 1);
    CHECK(dorvex_set_message_handler(handlerA, previous, NULL) == handlerB);
    CHECK(GIF_FILE_TO_DIB("public-api-no-such-file.gif") == NULL);
    CHECK(reportsA == 1 && reportsB == 1);
    CHECK(dorvex_set_message_handler(NULL, NULL, &previous) == handlerA);
    CHECK(previous == &reportsA);

    if (failures == 0) printf("public API: all checks passed\n");
    return failures ? 1 : 0;
}
