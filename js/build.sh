#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the JavaScript package into OUT: the library and js/src/glue.c compiled
# with emcc to dorvex.wasm, beside the package's modules, types and README.
#   js/build.sh OUT
# Exits 77 (skipped) when emcc is missing, unless DORVEX_REQUIRE_JS=1.
# DORVEX_JS_CFLAGS adds compiler flags (as -msimd128 for a trial), DORVEX_JS_LDFLAGS
# linker flags (as --profiling-funcs, to see what each function costs), and
# DORVEX_JS_EXPORTS replaces the list of exports (to see what a part costs).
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

# The loops that touch every pixel or code are compiled for speed, the rest for size
# (the whole at -O3 is 5 KB larger and no faster; see js/README.md). emmalloc is 7 KB
# smaller than the default allocator and as fast here.
hot="decoder/lzw_expander.cpp decoder/code_reader.cpp decoder/compositor.cpp
  decoder/row_placement.cpp encoder/lzw_compressor.cpp encoder/quantizer.cpp"
hot_level=${DORVEX_JS_HOT:--O3}
cold_level=${DORVEX_JS_COLD:--Os}
link_level=${DORVEX_JS_LINK:--O3}
flags="-DNDEBUG ${DORVEX_JS_CFLAGS:-}"
# The true-colour entry points, where this tree's library has them.
glue_flags=""
# With a list of exports given, the glue's functions are kept only when listed.
if [ -n "${DORVEX_JS_EXPORTS:-}" ]; then glue_flags="-DEXPORT="; fi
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
export DVXJS_FLAGS="$flags" DVXJS_SRC="$src" DVXJS_OBJECTS="$objects" DVXJS_HOT="$hot" \
    DVXJS_HOT_LEVEL="$hot_level" DVXJS_COLD_LEVEL="$cold_level"
printf '%s\n' $sources | xargs -P 3 -I{} sh -c '
    f={}; part=$(basename "$(dirname "$f")"); name=$(basename "$f" .cpp)
    level=$DVXJS_COLD_LEVEL
    case " $(echo $DVXJS_HOT) " in *" $part/$name.cpp "*) level=$DVXJS_HOT_LEVEL ;; esac
    exec em++ -std=c++20 $level $DVXJS_FLAGS -fno-rtti -Wall -Wextra -Werror -I"$DVXJS_SRC" \
        -I"$DVXJS_SRC/include" -c "$f" -o "$DVXJS_OBJECTS/${part}_$name.o"'
list=$(ls "$objects"/*.o)
# shellcheck disable=SC2086
emcc $hot_level $flags $glue_flags -Wall -Wextra -Werror -I"$src/include" -c "$here/src/glue.c" \
    -o "$objects/glue.o"

# The exports are the glue's dvxjs_ functions; everything else is stripped.
# shellcheck disable=SC2086
exports=$(emcc -E $(echo "$glue_flags" | sed 's/-DEXPORT=//') -I"$src/include" "$here/src/glue.c" |
    sed -n 's/.*__attribute__((used, visibility("default"))) [^(]*[ *]\(dvxjs_[a-z_]*\)(.*/_\1/p' |
    tr '\n' ',')
exports=${DORVEX_JS_EXPORTS:-$exports}
# A standalone module: no JavaScript runtime of emscripten's, the page's or Node's
# loader (js/dorvex.mjs) instantiates it with the few imports it has.
# shellcheck disable=SC2086
emcc $link_level $flags ${DORVEX_JS_LDFLAGS:-} $list "$objects/glue.o" -o "$out/dorvex.wasm" --no-entry -sSTANDALONE_WASM \
    -sALLOW_MEMORY_GROWTH -sINITIAL_MEMORY=1MB -sTOTAL_STACK=256KB -sMALLOC=emmalloc \
    -sEXPORTED_FUNCTIONS="${exports%,}" --js-library "$here/src/imports.js"
rm -rf "$objects"
cp "$here"/package.json "$here"/README.md "$here"/*.mjs "$here"/index.d.ts "$out/"
