#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds frames_bench and walks the frames of a set of animations with dorvex,
# giflib, stb_image and Pillow side by side (bench/frames_bench.cpp says how).
#
#   scripts/bench_frames.sh [options] [-- frames_bench options]
#
# Options:
#   --build-dir DIR   build folder (default: build-bench), Release at -O2
#   --set DIR         the animations (default: BUILD_DIR/frames-set), built by
#                     bench/make_frames_set.py when it holds no GIF
#   --pictures DIR    the perf corpus (make_perf_corpus.sh) whose photos the set's
#                     generated animations are made from; without it synthetic
#                     pictures stand in
#   --no-pillow       leave Pillow out
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="build-bench"
set_dir=
pictures=
pillow=1
while [ $# -gt 0 ]; do
    case $1 in
        --build-dir) build=$2; shift 2 ;;
        --set) set_dir=$2; shift 2 ;;
        --pictures) pictures=$2; shift 2 ;;
        --no-pillow) pillow=0; shift ;;
        -h|--help) sed -n '2,/^set -eu/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
        --) shift; break ;;
        *) echo "bench_frames.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

cd "$root"
case $build in /*) ;; *) build=$root/$build ;; esac
[ -n "$set_dir" ] || set_dir=$build/frames-set
# Debian's Python, which has Pillow (python3-pil).
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

if ! ls "$set_dir"/*.gif >/dev/null 2>&1; then
    echo "building the set of animations into $set_dir" >&2
    if [ -n "$pictures" ]; then
        "$python" bench/make_frames_set.py "$set_dir" --pictures "$pictures"
    else
        "$python" bench/make_frames_set.py "$set_dir"
    fi
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_C_FLAGS_RELEASE=-O2 -g -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g -DNDEBUG" \
    -DDORVEX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target frames_bench >/dev/null

revision=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if ! git -C "$root" diff --quiet HEAD -- decoder src include 2>/dev/null; then
    revision="$revision with local changes"
fi
echo "codec sources: commit $revision"
if [ $pillow = 1 ]; then
    set -- --pillow "$root/bench/frames_pillow.py" --python "$python" "$@"
fi
exec "$build/bench/frames_bench" "$@" "$set_dir"
