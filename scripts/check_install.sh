#!/bin/sh
# Installs a build tree into a scratch prefix and builds two callers against it:
# a C program through pkg-config, and a CMake project through find_package.
#   check_install.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/dorvex-install-XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/include/dorvex.h"
test -f "$work/prefix/include/dorvex_legacy.h"
lib=$(ls "$work"/prefix/lib*/libdorvex.so | head -n 1)
libdir=$(dirname "$lib")

# Only the module's entry points and the functions the installed headers declare
# leave the library.
nm -D --defined-only "$lib" | awk '{print $3}' | sort >"$work/exports"
{
    printf '%s\n' GIFENCODE GIF_FILE_TO_DIB WEP ___EXPORTEDSTUB
    sed -n 's/.*DORVEX_CALL \(dorvex_[a-z_]*\)(.*/\1/p' "$work/prefix/include/dorvex.h"
    sed -n 's/^DORVEX_EXPORT .* \**\(dorvex_[a-z_]*\)(.*/\1/p' \
        "$work/prefix/include/dorvex_legacy.h"
} | sort >"$work/expected"
diff -u "$work/expected" "$work/exports"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# dorvex.pc gives the header's version.
header_version=$(sed -n 's/^#define DORVEX_VERSION_STRING "\(.*\)"$/\1/p' \
    "$work/prefix/include/dorvex.h")
test -n "$header_version"
test "$(pkg-config --modversion dorvex)" = "$header_version"
cc -std=c99 -Wall -Wextra -Werror -o "$work/c_caller" "$src/tests/public_api_test.c" \
    $(pkg-config --cflags --libs dorvex)
(cd "$work" && LD_LIBRARY_PATH="$libdir" ./c_caller)

# Every corpus file that giflib decodes completely, through the installed library.
cc -std=c99 -Wall -Wextra -Werror -o "$work/corpus_check" "$src/tests/corpus_check.c" \
    $(pkg-config --cflags --libs dorvex)
corpus="$src/tests/data/corpus"
files=$(awk -F'\t' -v d="$corpus" '!/^#/ && $11 == "ok" {print d "/" $1}' "$corpus/MANIFEST.tsv")
# shellcheck disable=SC2086
LD_LIBRARY_PATH="$libdir" "$work/corpus_check" $files

mkdir -p "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(dorvex REQUIRED)
add_executable(c_caller "$src/tests/public_api_test.c")
target_link_libraries(c_caller PRIVATE dorvex::dorvex)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
(cd "$work" && LD_LIBRARY_PATH="$libdir" ./consumer/build/c_caller)
# The installed tool finds the installed library by itself.
env -u LD_LIBRARY_PATH "$work/prefix/bin/dorvex" decode "$src/examples/sample.gif" -o "$work/sample.bmp"
found=$(env -u LD_LIBRARY_PATH ldd "$work/prefix/bin/dorvex" | awk '/libdorvex/ {print $3}')
test "$(dirname "$(readlink -f "$found")")" = "$(readlink -f "$libdir")"

echo "install check: header, library, pkg-config and CMake package all work"
