#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the JavaScript package into WORK_DIR/package (js/build.sh) and runs its
# tests with Node against it and the tool:
#   run_tests.sh SOURCE_DIR TOOL WORK_DIR
# Exits 77 (skipped) when emcc or node is missing, unless DORVEX_REQUIRE_JS=1.
set -eu
src=$1
tool=$2
work=$3

if ! command -v node >/dev/null 2>&1; then
    if [ "${DORVEX_REQUIRE_JS:-0}" = 1 ]; then
        echo "node not found" >&2
        exit 1
    fi
    echo "node not found: the JavaScript package is skipped"
    exit 77
fi
mkdir -p "$work"
status=0
"$src/js/build.sh" "$work/package" >"$work/build.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    cat "$work/build.log"
    exit "$status"
fi
cd "$work"
DORVEX_JS_PACKAGE="$work/package" DORVEX_TOOL="$tool" exec node --test "$src/js/test/"
