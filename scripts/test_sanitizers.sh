#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything with clang under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), then under ThreadSanitizer (build-tsan/),
# and runs the whole test suite in each.
#
#   scripts/test_sanitizers.sh [extra ctest arguments...]
#
# Any sanitizer report stops the test that made it, and the script exits non-zero
# when any test fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-asan
jobs=$(nproc 2>/dev/null || echo 4)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVEX_SANITIZE=address,undefined \
    -DDORVEX_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
export UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}report_objects=1

ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"

# The same suite under ThreadSanitizer (build-tsan/), for the threads that share the
# library lock, the batch workers and the images they expand together.
tsan_build=$root/build-tsan
CC=clang CXX=clang++ cmake -S "$root" -B "$tsan_build" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVEX_SANITIZE=thread \
    -DDORVEX_BUILD_TESTS=ON >/dev/null
cmake --build "$tsan_build" -j "$jobs"
TSAN_OPTIONS=${TSAN_OPTIONS:+$TSAN_OPTIONS:}halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$tsan_build" --output-on-failure -j "$jobs" "$@"
