#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Python extension against a build tree's library, into a folder of that
# tree, and runs the package's tests with it. Exits 77 (skipped) when numpy or
# pytest is missing from the system Python.
#   run_tests.sh SOURCE_DIR LIBRARY_DIR TOOL WORK_DIR
set -eu
src=$1
lib=$2
tool=$3
work=$4
python=/usr/bin/python3

if ! "$python" -c 'import numpy, pytest' 2>/dev/null; then
    echo "numpy or pytest missing for $python (python3-numpy python3-pytest): skipped"
    exit 77
fi

# The package is copied into the build tree, so that the build writes nothing
# into the source tree.
rm -rf "$work"
mkdir -p "$work/src"
cp -R "$src/python/setup.py" "$src/python/pyproject.toml" "$src/python/dorvex" \
    "$src/python/src" "$work/src/"
(cd "$work/src" &&
    DORVEX_INCLUDE="$src/include" DORVEX_LIB="$lib" \
        "$python" setup.py -q build -b "$work/build" --build-lib "$work/lib" >"$work/build.log" 2>&1) ||
    { cat "$work/build.log"; exit 1; }

cd "$work"
PYTHONPATH="$work/lib" PYTHONDONTWRITEBYTECODE=1 DORVEX_TOOL="$tool" \
    exec "$python" -m pytest -q -p no:cacheprovider "$src/python/tests"
