// SPDX-License-Identifier: MIT
// Included by one source file of a test program: every open() of the process passes
// through here, so that a test can refuse files without a name (O_TMPFILE) as a file
// system without them refuses them, and show the other way of making a new file.
// The including file must #undef _FORTIFY_SOURCE first: the fortified headers would
// define open() inline.
#ifndef DORVEX_TESTS_SUPPORT_UNNAMED_FILES_H
#define DORVEX_TESTS_SUPPORT_UNNAMED_FILES_H

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

namespace dvx::test {
// While true, an open() that asks for a file without a name fails with EOPNOTSUPP.
inline bool refuseUnnamed = false;
}  // namespace dvx::test

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        std::va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (dvx::test::refuseUnnamed && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

#endif  // DORVEX_TESTS_SUPPORT_UNNAMED_FILES_H
