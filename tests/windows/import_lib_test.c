/* A C program that links DORVEX.dll the ordinary way, through its import library and
 * the public header: one conversion each way through the drop-in face, then the
 * checks of the dorvex_ functions (api_checks.c) on the functions as the import
 * library gives them. A 32-bit import library that named the WINAPI entry points
 * without their argument bytes, or the __cdecl dorvex_ functions with them, fails to
 * link here.
 *
 * Usage: dorvex_import_lib_test <data folder> */
#include <stdio.h>
#include <string.h>

#include "api_checks.h"
#include "dorvex_legacy.h"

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

/* The module's message boxes, caught in its import table: counted, never shown. */
static long boxes = 0;
static int WINAPI count_message_box(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
    (void)owner;
    (void)caption;
    (void)style;
    printf("    message box \"%s\"\n", text ? text : "(null)");
    ++boxes;
    return IDOK;
}
static long message_boxes(void) {
    return boxes;
}

/* The dorvex_ functions as the import library links them, in a folder of their own. */
static void check_api(const char* data_folder) {
    ApiTable api;
    char temp[MAX_PATH], folder[MAX_PATH];
#define DORVEX_API_LINKED(name) api.name = dorvex_##name;
    DORVEX_API_FUNCTIONS(DORVEX_API_LINKED)
#undef DORVEX_API_LINKED
    api.gif_file_to_dib = GIF_FILE_TO_DIB;
    api.gifencode = GIFENCODE;

    GetTempPathA(sizeof temp, temp);
    snprintf(folder, sizeof folder, "%sdorvex-import-test-%lu", temp,
             (unsigned long)GetCurrentProcessId());
    if (!CreateDirectoryA(folder, NULL)) {
        check(0, "cannot create the temporary folder");
        return;
    }
    failures += run_api_checks(&api, "import library", data_folder, folder, message_boxes);
    check(RemoveDirectoryA(folder), "files left in the temporary folder");
}

int main(int argc, char** argv) {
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

    if (argc < 2) {
        fprintf(stderr, "usage: %s <data folder>\n", argv[0]);
        return 2;
    }
    check(replace_module_import(GetModuleHandleA("DORVEX.dll"), "USER32.dll", "MessageBoxA",
                                (void*)&count_message_box),
          "DORVEX.dll does not import MessageBoxA from USER32.dll by name");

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
    check(boxes == 0, "a message box was shown");

    check_api(argv[1]);

    if (failures) {
        printf("%d check(s) failed\n", failures);
        return 1;
    }
    printf("import library: all checks passed\n");
    return 0;
}
