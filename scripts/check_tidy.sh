#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs clang-tidy (.clang-tidy) on every C++ source of the project, the benchmarks
# and fuzz targets included, with the compile database of a clang configuration in
# build-tidy/ (configured only; nothing is built). Exits 1 on any finding.
#   scripts/check_tidy.sh [FILE.cpp...]    all sources, or only the ones given
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
for tool in clang-tidy clang++; do
    if ! command -v $tool >/dev/null 2>&1; then
        echo "check_tidy: $tool is not installed" >&2
        exit 1
    fi
done
build=$root/build-tidy
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DDORVEX_BUILD_TESTS=ON -DDORVEX_REQUIRE_TESTS=ON -DDORVEX_BUILD_BENCH=ON \
    -DDORVEX_BUILD_FUZZ=ON -DDORVEX_SANITIZE=address,undefined >"$build/configure.log" 2>&1 || {
    cat "$build/configure.log" >&2
    exit 1
}
if [ $# -gt 0 ]; then
    files=$*
else
    # Every C++ source in the compile database (the .c examples and tests are C).
    files=$(sed -n 's/^ *"file": "\(.*\.cpp\)",*$/\1/p' "$build/compile_commands.json" | sort -u)
fi
jobs=$(nproc 2>/dev/null || echo 2)
if [ "$jobs" -gt 6 ]; then jobs=6; fi
log=$build/tidy.log
# shellcheck disable=SC2086
if printf '%s\n' $files | xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet >"$log" 2>&1; then
    echo "check_tidy: clean"
    exit 0
fi
grep -E 'warning:|error:' "$log" | sort -u >&2 || cat "$log" >&2
echo "check_tidy: findings above (full output: $log)" >&2
exit 1
