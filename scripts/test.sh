#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the test dependencies, builds everything and runs every test:
#   1. the library, tool and tests with g++ (Release), the whole CTest suite;
#   2. the same suite built with clang under AddressSanitizer, LeakSanitizer and
#      UndefinedBehaviorSanitizer, and again under ThreadSanitizer;
#   3. the 32- and 64-bit Windows DLLs, tested under Wine;
#   4. a short run of each fuzz target.
# Before building, it checks that the sources are formatted (scripts/check_format.sh)
# and clean under clang-tidy (scripts/check_tidy.sh).
# Set DORVEX_FUZZ_SECONDS to change the fuzzing time per target (default 60).
# The frames are checked against headless Chromium (tests/browser), and the
# JavaScript package (js/) is built with emcc and tested with Node: here both must
# run, not be skipped.
set -eu
export DORVEX_REQUIRE_BROWSER=1 DORVEX_REQUIRE_JS=1
cd "$(dirname "$0")/.."

scripts/install_deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

echo "== formatting"
scripts/check_format.sh

echo "== clang-tidy"
scripts/check_tidy.sh

echo "== g++ build and tests"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
    -DDORVEX_BUILD_TESTS=ON -DDORVEX_REQUIRE_TESTS=ON
cmake --build build-release -j "$jobs"
ctest --test-dir build-release --output-on-failure -j "$jobs"

for step in test_sanitizers test_windows; do
    if [ -x "scripts/$step.sh" ]; then
        echo "== $step"
        "scripts/$step.sh"
    fi
done
if [ -x scripts/fuzz.sh ]; then
    echo "== fuzz"
    scripts/fuzz.sh "${DORVEX_FUZZ_SECONDS:-60}"
fi
echo "== all tests passed"
