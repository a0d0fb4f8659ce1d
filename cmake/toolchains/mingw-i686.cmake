# Cross compiling the Windows DLL with Debian's MinGW-w64 compilers
# (packages g++-mingw-w64-i686 and binutils-mingw-w64-i686).
#
# The "-win32" variant of the compilers uses Windows' own threads in its runtime, so
# nothing beyond Windows' DLLs (and msvcrt) is needed at run time; the library takes
# its lock from Windows directly.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_dorvex_mingw_prefix i686-w64-mingw32)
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
