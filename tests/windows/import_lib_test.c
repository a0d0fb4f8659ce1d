/* A C program that links DORVEX.dll the ordinary way, through its import library and
 * the public header, and makes one conversion each way. A 32-bit import library that
 * named the entry points without their argument bytes fails to link here. */
#include <stdio.h>
#include <string.h>

#include "dorvex.h"

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        ++failures;
        printf("FAIL [import library] %s\n", what);
    }
}

static unsigned le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((unsigned)p[3] << 24);
}

int main(void) {
    /* 1 x 1 at one bit per pixel, colours (1,2,3) and (4,5,6), pixel 0. */
    static const unsigned char expected[35] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01,
                                               0x00, 0x80, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                               0x06, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01,
                                               0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
    unsigned char dib[40 + 8 + 1];
    unsigned char file[64];
    char temp[MAX_PATH], path[MAX_PATH];
    size_t n = 0;
    FILE* f;
    HGLOBAL block;

    memset(dib, 0, sizeof dib);
    dib[0] = 40;
    dib[4] = 1;
    dib[8] = 1;
    dib[12] = 1;
    dib[14] = 1;
    dib[40] = 3; /* blue, green, red, reserved */
    dib[41] = 2;
    dib[42] = 1;
    dib[44] = 6;
    dib[45] = 5;
    dib[46] = 4;

    check(WEP(0) == 1, "WEP(0) != 1");
    check(___EXPORTEDSTUB() == 0, "___EXPORTEDSTUB() != 0");

    GetTempPathA(sizeof temp, temp);
    snprintf(path, sizeof path, "%sdorvex-import-test-%lu.gif", temp,
             (unsigned long)GetCurrentProcessId());
    check(GIFENCODE(path, dib) == 1, "GIFENCODE did not return 1");
    f = fopen(path, "rb");
    if (f) {
        n = fread(file, 1, sizeof file, f);
        fclose(f);
    }
    check(n == sizeof expected && memcmp(file, expected, n) == 0,
          "GIFENCODE wrote other bytes than the 35 expected");

    block = GIF_FILE_TO_DIB(path);
    check(block != NULL, "GIF_FILE_TO_DIB returned 0");
    if (block) {
        const unsigned char* d = (const unsigned char*)GlobalLock(block);
        check(GlobalSize(block) >= 1064 + 4, "result block smaller than 1068 bytes");
        check(d && le32(d + 4) == 1 && le32(d + 8) == 1 && le32(d + 20) == 4 && le32(d + 36) == 2,
              "result header is not 1 x 1, 4 image bytes, 2 colours");
        check(d && memcmp(d + 40, "\3\2\1\0\6\5\4\0", 8) == 0 && le32(d + 48) == 0,
              "result colour table is not (1,2,3), (4,5,6), then zeros");
        check(d && le32(d + 1064) == 0, "result pixel row is not 00 00 00 00");
        GlobalUnlock(block);
        check(GlobalFree(block) == NULL, "GlobalFree of the result failed");
    }
    DeleteFileA(path);

    if (failures) {
        printf("%d check(s) failed\n", failures);
        return 1;
    }
    printf("import library: all checks passed\n");
    return 0;
}
