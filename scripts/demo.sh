#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and the dorvex tool, then takes examples/sample.gif to a BMP
# and back, and describes all three files.
#
#   scripts/demo.sh            (BUILD_DIR=dir to build somewhere else than build/)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
dorvex=$build/tools/dorvex
out=$build/demo

step() { printf '\n==> %s\n' "$*"; }
run() {
    printf '$ %s\n' "$*"
    "$@"
}

step "Installing what the tool needs to build (libspng, libjpeg), where it is missing"
scripts/install_deps.sh tool

step "Building into $build/"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
printf '$ cmake -S . -B %s\n' "$build"
cmake -S . -B "$build" > "$log" 2>&1 || {
    cat "$log"
    exit 1
}
run cmake --build "$build" --parallel

mkdir -p "$out"
step "Decoding the sample GIF into an 8-bit BMP"
run "$dorvex" decode examples/sample.gif -o "$out/sample.bmp"

step "Encoding that BMP back into a GIF"
run "$dorvex" encode "$out/sample.bmp" -o "$out/sample.gif"

step "What the three files hold"
run "$dorvex" info examples/sample.gif "$out/sample.bmp" "$out/sample.gif"

step "Decoding the new GIF again: its bitmap must equal the first one"
run "$dorvex" decode "$out/sample.gif" -o "$out/again.bmp"
if cmp -s "$out/sample.bmp" "$out/again.bmp"; then
    echo "same pixels and colours: the round trip is exact"
else
    echo "the round trip changed the picture" >&2
    exit 1
fi

printf '\nThe files are in %s/. More: %s --help\n' "$out" "$dorvex"
