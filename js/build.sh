#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the JavaScript package into OUT: the library and js/src/glue.c compiled
# with emcc to dorvex.wasm, beside the package's modules, types and README.
#   js/build.sh OUT
# Exits 77 (skipped) when emcc is missing, unless DORVEX_REQUIRE_JS=1.
# DORVEX_JS_CFLAGS adds compiler flags (the benchmark's -msimd128 trial).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
out=$1

if ! command -v emcc >/dev/null 2>&1; then
    if [ "${DORVEX_REQUIRE_JS:-0}" = 1 ]; then
        echo "emcc not found (Debian package emscripten)" >&2
        exit 1
    fi
    echo "emcc not found (Debian package emscripten): the JavaScript package is skipped"
    exit 77
fi
# Debian's emscripten finds its JavaScript tools' modules there when the node on
# PATH is not Debian's own.
export NODE_PATH="${NODE_PATH:-/usr/share/nodejs}"

flags="-O3 -DNDEBUG ${DORVEX_JS_CFLAGS:-}"
# The true-colour entry points, where this tree's library has them.
glue_flags=""
if grep -q "dorvex_encoder_encode_rgba_memory(" "$src"/src/*.cpp; then
    glue_flags="$glue_flags -DDVXJS_RGBA"
fi
if grep -q "dorvex_encoder_add_rgba_frame(" "$src"/src/*.cpp; then
    glue_flags="$glue_flags -DDVXJS_RGBA_FRAMES"
fi
objects="$out/objects"
rm -rf "$out"
mkdir -p "$objects"
sources=$(ls "$src"/platform/common.cpp "$src"/platform/platform_posix.cpp "$src"/encoder/*.cpp \
    "$src"/decoder/*.cpp "$src"/src/*.cpp)
# Three compilers at a time; each object is named after its folder and file.
export DVXJS_FLAGS="$flags" DVXJS_SRC="$src" DVXJS_OBJECTS="$objects"
printf '%s\n' $sources | xargs -P 3 -I{} sh -c '
    f={}; o="$DVXJS_OBJECTS/$(basename "$(dirname "$f")")_$(basename "$f" .cpp).o"
    exec em++ -std=c++20 $DVXJS_FLAGS -fno-rtti -Wall -Wextra -Werror -I"$DVXJS_SRC" \
        -I"$DVXJS_SRC/include" -c "$f" -o "$o"'
list=$(ls "$objects"/*.o)
# shellcheck disable=SC2086
emcc $flags $glue_flags -Wall -Wextra -Werror -I"$src/include" -c "$here/src/glue.c" \
    -o "$objects/glue.o"

# The exports are the glue's dvxjs_ functions; everything else is stripped.
# shellcheck disable=SC2086
exports=$(emcc -E $glue_flags -I"$src/include" "$here/src/glue.c" |
    sed -n 's/.*__attribute__((used, visibility("default"))) [^(]*[ *]\(dvxjs_[a-z_]*\)(.*/_\1/p' |
    tr '\n' ',')
# A standalone module: no JavaScript runtime of emscripten's, the page's or Node's
# loader (js/dorvex.mjs) instantiates it with the few imports it has.
# shellcheck disable=SC2086
emcc $flags $list "$objects/glue.o" -o "$out/dorvex.wasm" --no-entry -sSTANDALONE_WASM \
    -sALLOW_MEMORY_GROWTH -sINITIAL_MEMORY=1MB -sTOTAL_STACK=256KB \
    -sEXPORTED_FUNCTIONS="${exports%,}"
rm -rf "$objects"
cp "$here"/package.json "$here"/README.md "$here"/*.mjs "$here"/index.d.ts "$out/"
