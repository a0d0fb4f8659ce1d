# SPDX-License-Identifier: MIT
# Cross compiling the Windows DLL with Debian's MinGW-w64 compilers
# (packages g++-mingw-w64-x86-64 and binutils-mingw-w64-x86-64).
#
# The "-win32" variant of the compilers uses Windows' own threads in its runtime, so
# nothing beyond Windows' DLLs (and msvcrt) is needed at run time; the library takes
# its lock from Windows directly.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_dorvex_mingw_prefix x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
