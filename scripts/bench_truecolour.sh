#!/bin/sh
# SPDX-License-Identifier: MIT
# Encodes the true-colour material with dorvex and the peers side by side and
# prints the table and the targets (bench/truecolour/run.py says how).
#
#   scripts/bench_truecolour.sh [options] [-- run.py options]
#
# Options:
#   --build-dir DIR   build folder (default: build-bench), Release at -O2
#   --material DIR    the material (default: BUILD_DIR/tc-material), made by
#                     bench/truecolour/make_material.py when it holds none
#   --work DIR        where the GIFs go (default: BUILD_DIR/tc-work)
#   --peers-only      leave dorvex out
#   --no-install      install nothing (Debian packages, the npm peers)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="build-bench"
material=
work=
peers_only=0
install=1
while [ $# -gt 0 ]; do
    case $1 in
        --build-dir) build=$2; shift 2 ;;
        --material) material=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --peers-only) peers_only=1; shift ;;
        --no-install) install=0; shift ;;
        -h|--help) sed -n '2,/^set -eu/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
        --) shift; break ;;
        *) echo "bench_truecolour.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

cd "$root"
case $build in /*) ;; *) build=$root/$build ;; esac
[ -n "$material" ] || material=$build/tc-material
[ -n "$work" ] || work=$build/tc-work
here=$root/bench/truecolour

if [ $install = 1 ]; then
    sudo=
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        ffmpeg imagemagick gifsicle python3-pil python3-numpy python3-scipy python3-skimage \
        libimagequant-dev libgif-dev libpng-dev libspng-dev nodejs npm >/dev/null
    (cd "$here" && npm ci --no-audit --no-fund >/dev/null)
fi
# Debian's Python, which has the metric's packages.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

if [ ! -f "$material/categories.txt" ]; then
    echo "making the material into $material" >&2
    "$python" "$here/make_material.py" "$material"
fi

if [ $peers_only = 1 ]; then
    set -- --peers-only "$@"
else
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
        "-DCMAKE_C_FLAGS_RELEASE=-O2 -g -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g -DNDEBUG" \
        -DDORVEX_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" -j 3 --target dorvex_tool rgba_anim rgba_photo >/dev/null
    revision=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
    if ! git -C "$root" diff --quiet HEAD -- encoder decoder platform src include tools 2>/dev/null; then
        revision="$revision with local changes"
    fi
    echo "dorvex: commit $revision"
    set -- --dorvex "$build/tools/dorvex" --bench-dir "$build/bench" "$@"
fi
exec "$python" "$here/run.py" "$material" "$work" "$@"
