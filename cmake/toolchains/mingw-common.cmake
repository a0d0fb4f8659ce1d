# SPDX-License-Identifier: MIT
# The part of the MinGW-w64 toolchain files that both targets share; the including
# file sets CMAKE_SYSTEM_PROCESSOR and _dorvex_mingw_prefix first.
set(CMAKE_SYSTEM_NAME Windows)

find_program(CMAKE_C_COMPILER NAMES ${_dorvex_mingw_prefix}-gcc-win32
             ${_dorvex_mingw_prefix}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_dorvex_mingw_prefix}-g++-win32
             ${_dorvex_mingw_prefix}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_dorvex_mingw_prefix}-windres)
find_program(CMAKE_AR NAMES ${_dorvex_mingw_prefix}-gcc-ar-win32
             ${_dorvex_mingw_prefix}-ar)
find_program(CMAKE_RANLIB NAMES ${_dorvex_mingw_prefix}-gcc-ranlib-win32
             ${_dorvex_mingw_prefix}-ranlib)

set(CMAKE_FIND_ROOT_PATH /usr/${_dorvex_mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
