#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the JavaScript package into WORK_DIR/package and runs web_page_test.py on
# examples/web with it; the screenshot and the GIF made go to WORK_DIR.
#   run_web_page.sh SOURCE_DIR PYTHON WORK_DIR
# Exits 77 (skipped) when emcc is missing (unless DORVEX_REQUIRE_JS=1) or Chromium
# cannot start (unless DORVEX_REQUIRE_BROWSER=1).
set -eu
src=$1
python=$2
work=$3
mkdir -p "$work"
status=0
"$src/js/build.sh" "$work/package" >"$work/build.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    cat "$work/build.log"
    exit "$status"
fi
exec "$python" "$src/tests/browser/web_page_test.py" --package "$work/package" \
    --page "$src/examples/web" --corpus "$src/tests/data/corpus" --out "$work"
