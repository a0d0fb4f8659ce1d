#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets and runs each of them, side by side, for a while.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 60; the targets are "decoder", "encoder", "tool",
# "frames", "animation" and "rgba_animation" (default: all six, side by side). The build goes to
# build-fuzz/. Each target grows its corpus in fuzz/corpus-<target>/ and leaves what
# it finds (crash-*, timeout-*, oom-*) in fuzz/artifacts/<target>/; both folders stay
# out of git. The log of a run is build-fuzz/fuzz-<target>.log. Exits non-zero when
# any target found something.
set -euo pipefail

seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(decoder encoder tool frames animation rgba_animation); fi
case $seconds in '' | *[!0-9]*) echo "usage: $0 [SECONDS_PER_TARGET] [decoder|encoder|tool|frames|animation|rgba_animation...]" >&2; exit 2 ;; esac

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-fuzz
jobs=$(nproc 2>/dev/null || echo 4)

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVEX_SANITIZE=address,undefined \
    -DDORVEX_BUILD_FUZZ=ON \
    -DDORVEX_BUILD_TESTS=OFF -DDORVEX_BUILD_TOOL=OFF -DDORVEX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

# Seeds: every GIF of the test corpus and the regression fixtures for the decoder and
# the frame walk; small hand-made descriptions for the encoder and the animations.
seeds_decoder=$build/seeds-decoder
rm -rf "$seeds_decoder"
mkdir -p "$seeds_decoder"
shopt -s nullglob
gifs=("$root"/tests/data/corpus/*.gif "$root"/tests/robustness/data/*.gif)
shopt -u nullglob
if [ ${#gifs[@]} -eq 0 ]; then
    echo "warning: no seed GIFs in tests/data/corpus or tests/robustness/data" >&2
else
    cp "${gifs[@]}" "$seeds_decoder"/
fi

# Flags common to every target. Inputs are capped at 64 KiB; a single input may run
# for 10 s before it counts as a hang.
common=(-max_total_time="$seconds" -timeout=10 -max_len=65536 -rss_limit_mb=4096
        -dict="$root/fuzz/gif.dict" -print_final_stats=1)

run_target() {
    local target=$1 seeds
    local corpus=$root/fuzz/corpus-$target artifacts=$root/fuzz/artifacts/$target
    mkdir -p "$corpus" "$artifacts"
    case $target in
        decoder)
            seeds=$seeds_decoder
            # A file of a few bytes may declare a DIB of 4 GiB; ASan would spend
            # seconds on its shadow each time. Such allocations fail instead (the
            # decoder's out-of-memory path), and the target is told to expect that.
            export DORVEX_FUZZ_ALLOCATIONS_CAPPED=1
            export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_may_return_null=1:max_allocation_size_mb=256
            ;;
        encoder) seeds=$root/fuzz/seeds-encoder ;;
        tool) seeds=$root/fuzz/seeds-tool ;;
        frames) seeds=$seeds_decoder ;;
        animation) seeds=$root/fuzz/seeds-animation ;;
        rgba_animation) seeds=$root/fuzz/seeds-rgba-animation ;;
        *) echo "unknown target: $target" >&2; return 2 ;;
    esac
    "$build/fuzz/fuzz_$target" "${common[@]}" -artifact_prefix="$artifacts/" \
        "$corpus" "$seeds" >"$build/fuzz-$target.log" 2>&1
}

declare -A pids
for target in "${targets[@]}"; do
    run_target "$target" &
    pids[$target]=$!
done

status=0
for target in "${targets[@]}"; do
    if wait "${pids[$target]}"; then
        result=ok
    else
        result="FOUND A FAULT (see $build/fuzz-$target.log and fuzz/artifacts/$target/)"
        status=1
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz-$target.log" | tail -1)
    corpus_files=$(find "$root/fuzz/corpus-$target" -type f | wc -l)
    echo "fuzz_$target: ${execs:-?} executions (of up to ${seconds}s), corpus $corpus_files files: $result"
done
if [ $status -ne 0 ]; then
    for target in "${targets[@]}"; do
        grep -E 'ERROR|check failed|runtime error|Test unit written' "$build/fuzz-$target.log" || true
    done
fi
exit $status
