#!/bin/sh
# SPDX-License-Identifier: MIT
# The JavaScript benchmark: installs the npm peers from the lock file into
# bench/js/node_modules (npm ci), builds the package (js/build.sh) and the native
# side (native_bench.c with the glue over the C library of BUILD_DIR), and runs
# bench.mjs on the corpus.
#   bench/js/run.sh CORPUS_DIR [BUILD_DIR] [OUT_DIR]
# BUILD_DIR is a Release build of the library (default: build); OUT_DIR gets the
# package, native_bench and js-bench.md (default: BUILD_DIR/js-bench).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
corpus=$(cd "$1" && pwd)
build=$(cd "${2:-$root/build}" && pwd)
out=${3:-$build/js-bench}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The peers' install scripts are not run: gifencoder's optional canvas would be
# compiled, and nothing here uses it; sharp's binaries come as packages of their own.
(cd "$here" && npm ci --ignore-scripts --no-audit --no-fund)
"$root/js/build.sh" "$out/package"
cmake --build "$build" --target dorvex_static -j 3
cc -O2 -o "$out/native_bench" "$here/native_bench.c" "$root/js/src/glue.c" -I"$root/include" \
    -DDVXJS_RGBA -DDVXJS_RGBA_FRAMES "$build/libdorvex_static.a" -lstdc++ -lpthread -lm
cd "$here"
node bench.mjs --package "$out/package" --corpus "$corpus" --native "$out/native_bench" \
    --out "$out/js-bench.md"
