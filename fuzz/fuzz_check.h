// SPDX-License-Identifier: MIT
// The fuzz targets' check: a broken promise prints what was broken and aborts, so
// libFuzzer keeps the input.
#ifndef DORVEX_FUZZ_FUZZ_CHECK_H
#define DORVEX_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

#endif
