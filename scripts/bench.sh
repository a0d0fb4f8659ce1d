#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the benchmark and measures dorvex against giflib, stb_image and FreeImage.
#
#   scripts/bench.sh [options] [CORPUS_DIR] [-- gif_bench options]
#
# Steps, each of which can be left out:
#   bench    gif_bench on the corpus: checks, then decode and encode tables
#   batch    the tool's batch decode of the corpus on 1, 2, 4 and 8 workers, the
#            worker counts interleaved round by round with N one-worker runs at once,
#            the machine's own ceiling for that work (bench/batch_scaling.py)
#   profile  instructions per pixel under callgrind for every library on one photo,
#            with the annotated hot spots, and perf stat where the machine allows it
#
# The corpus is a folder of GIF files whose names start with their category
# (photo_, flat_, icon_, int_, low16_/low2_, sys_). Without CORPUS_DIR the folder
# BUILD_DIR/perf-corpus is used, and built first when it holds no GIF, with the
# corpus script given by --corpus-script or DORVEX_PERF_CORPUS_SCRIPT.
#
# Options:
#   --corpus-script PATH  script that builds the corpus into the folder it is given
#   --build-dir DIR       build folder (default: build-bench), Release at -O2
#   --out DIR             where the results go (default: BUILD_DIR/bench-results)
#   --profile-file NAME   corpus file to profile (default: photo_raindrops_1920x1200.gif,
#                         else the first photo_ file)
#   --batch-runs N        rounds of the batch step (default: 15)
#   --no-bench, --no-batch, --no-profile
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=build-bench
out=
corpus=
corpus_script=${DORVEX_PERF_CORPUS_SCRIPT:-}
profile_file=
batch_runs=15
do_bench=1
do_batch=1
do_profile=1

while [ $# -gt 0 ]; do
    case $1 in
        --corpus-script) corpus_script=$2; shift 2 ;;
        --build-dir) build=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --profile-file) profile_file=$2; shift 2 ;;
        --batch-runs) batch_runs=$2; shift 2 ;;
        --no-bench) do_bench=0; shift ;;
        --no-batch) do_batch=0; shift ;;
        --no-profile) do_profile=0; shift ;;
        -h|--help) sed -n '2,/^set -eu/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
        --) shift; break ;;
        -*) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
        *) corpus=$1; shift ;;
    esac
done

cd "$root"
# The peers and tools, from Debian: the test dependencies (giflib, stb, FreeImage,
# ImageMagick) and valgrind for the profiles.
scripts/install_deps.sh
for tool in valgrind; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        sudo=
        [ "$(id -u)" = 0 ] || sudo=sudo
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$tool"
    fi
done
case $build in /*) ;; *) build=$root/$build ;; esac
[ -n "$out" ] || out=$build/bench-results
mkdir -p "$out"
[ -n "$corpus" ] || corpus=$build/perf-corpus

# ---------------------------------------------------------------- corpus
has_gifs() { ls "$1"/*.gif >/dev/null 2>&1; }
if ! has_gifs "$corpus"; then
    if [ -z "$corpus_script" ]; then
        echo "bench.sh: $corpus holds no GIF files; pass CORPUS_DIR, or --corpus-script" \
             "(or DORVEX_PERF_CORPUS_SCRIPT) to build it" >&2
        exit 2
    fi
    install=
    [ "$(id -u)" = 0 ] && install=--install
    echo "building the corpus into $corpus"
    bash "$corpus_script" $install "$corpus"
fi
corpus=$(cd "$corpus" && pwd)

# ---------------------------------------------------------------- build
# The codec's sources as built, for the annotated profiles: the tree may move on
# while the benchmark runs.
rm -rf "$out/src"
mkdir -p "$out/src"
(cd "$root" && tar cf - decoder encoder platform src include) | (cd "$out/src" && tar xf -)
revision=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if ! git -C "$root" diff --quiet HEAD -- decoder encoder platform src include 2>/dev/null; then
    revision="$revision with local changes"
fi
echo "codec sources: commit $revision" | tee "$out/revision.txt"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_C_FLAGS_RELEASE=-O2 -g -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g -DNDEBUG" \
    -DDORVEX_BUILD_BENCH=ON -DDORVEX_BUILD_TESTS=OFF -DDORVEX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
bench=$build/bench/gif_bench
tool=$build/tools/dorvex

# Scratch space in memory where the system has it, for files written in a loop.
scratch_base=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_base=/dev/shm; fi
scratch=$(mktemp -d "$scratch_base/dorvex-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM

convert=convert
if [ -x /usr/bin/convert ]; then convert=/usr/bin/convert; fi

# ---------------------------------------------------------------- bench
if [ $do_bench = 1 ]; then
    status=0
    "$bench" --convert "$convert" --tmp "$scratch" "$@" "$corpus" >"$out/bench.md" || status=$?
    cat "$out/bench.md"
    if [ $status != 0 ]; then
        echo "gif_bench: exit status $status (1: dorvex differs from giflib)" >&2
    fi
fi

# ---------------------------------------------------------------- batch
if [ $do_batch = 1 ]; then
    if [ ! -x "$tool" ]; then
        echo "batch: $tool is not built; batch scaling not measured"
    else
        echo | tee "$out/batch.md"
        python3 "$root/bench/batch_scaling.py" "$tool" "$corpus" "$scratch" \
            --rounds "$batch_runs" | tee -a "$out/batch.md"
    fi
fi

# ---------------------------------------------------------------- profile
if [ $do_profile = 1 ]; then
    if [ -z "$profile_file" ]; then
        profile_file=photo_raindrops_1920x1200.gif
        if [ ! -f "$corpus/$profile_file" ]; then
            profile_file=$(cd "$corpus" && ls photo_*.gif 2>/dev/null | head -1)
        fi
    fi
    if ! command -v valgrind >/dev/null 2>&1; then
        echo "profile: valgrind is not installed; not profiled"
    elif [ -z "$profile_file" ] || [ ! -f "$corpus/$profile_file" ]; then
        echo "profile: no photo to profile in $corpus"
    else
        {
            echo
            echo "### Instructions per pixel (callgrind), one call on $profile_file"
            echo
            echo "| call | instructions | per pixel |"
            echo "|---|---:|---:|"
        } | tee "$out/callgrind.md"
        for target in decode:giflib decode:dorvex decode:stb decode:FreeImage \
                      encode:giflib encode:dorvex encode:FreeImage; do
            kind=${target%:*}
            lib=${target#*:}
            fn=bench_${kind}_$(echo "$lib" | tr 'A-Z' 'a-z')
            cg=$out/callgrind.$kind.$lib.out
            pixels=$(valgrind --tool=callgrind --callgrind-out-file="$cg" --toggle-collect="$fn" \
                "$bench" --tmp "$scratch" --profile "$kind" "$lib" "$corpus/$profile_file" \
                2>/dev/null | awk '/^pixels/ { print $2 }')
            ir=$(awk '/^(summary|totals):/ { print $2; exit }' "$cg")
            awk -v t="$kind $lib" -v ir="$ir" -v px="$pixels" \
                'BEGIN { printf "| %s | %d | %.1f |\n", t, ir, ir / px }'
            # Source lines are read from the snapshot taken at build time.
            sed "s|$root/|$out/src/|" "$cg" >"$cg.snapshot"
            callgrind_annotate --inclusive=no "$cg.snapshot" \
                >"$out/callgrind.$kind.$lib.functions.txt" 2>/dev/null || true
            callgrind_annotate --inclusive=no --auto=yes "$cg.snapshot" \
                >"$out/callgrind.$kind.$lib.lines.txt" 2>/dev/null || true
            rm -f "$cg.snapshot"
            # The hottest source lines, most instructions first.
            awk '/^-- Auto-annotated source: / { file = $4; line = 1; next }
                /^-- line [0-9]+ -/ { line = $3; next }
                file == "" || !/^ *([0-9,]+|\.) / { next }
                {
                    n = $1; code = $0
                    sub(/^ *([0-9,]+|\.) (\( *[0-9.]+%\))? */, "", code)
                    if (code ~ /^=>/ || code ~ /events annotated/) next
                    if (n != ".") { gsub(",", "", n); printf "%12d  %s:%d  %s\n", n, file, line, code }
                    line++
                }' "$out/callgrind.$kind.$lib.lines.txt" | sort -rn | head -40 \
                >"$out/callgrind.$kind.$lib.hotlines.txt"
        done | tee -a "$out/callgrind.md"
        echo
        echo "Annotated profiles: $out/callgrind.*.txt"

        # perf stat: 1 call and 21 calls, so that the set-up (reading the photo for the
        # encoders) drops out; instructions where the machine exposes the counters.
        if command -v perf >/dev/null 2>&1; then
            {
                echo
                echo "### perf stat, per call on $profile_file (21 calls minus 1 call)"
                echo
                echo "| call | ms per call | instructions per pixel |"
                echo "|---|---:|---:|"
            } | tee "$out/perf-stat.md"
            for kind in decode encode; do
                for lib in giflib dorvex; do
                    for n in 1 21; do
                        perf stat -x, -e task-clock,instructions -o "$out/perf.$kind.$lib.$n.csv" \
                            -- "$bench" --tmp "$scratch" --profile "$kind" "$lib" \
                            "$corpus/$profile_file" --repeat $n >"$out/perf.$kind.$lib.$n.log" \
                            2>&1 || true
                    done
                    pixels=$(awk '/^pixels/ { print $2 }' "$out/perf.$kind.$lib.1.log")
                    awk -F, -v t="$kind $lib" -v px="$pixels" '
                        FNR == 1 { f++ }
                        $3 ~ /^task-clock/ { ms[f] = $1 }
                        $3 ~ /^instructions/ { ins[f] = $1 }
                        END {
                            per = (ms[2] - ms[1]) / 20
                            ipp = "not supported here"
                            if (ins[1] ~ /^[0-9.]+$/ && ins[2] ~ /^[0-9.]+$/)
                                ipp = sprintf("%.1f", (ins[2] - ins[1]) / 20 / px)
                            printf "| %s | %.2f | %s |\n", t, per, ipp
                        }' "$out/perf.$kind.$lib.1.csv" "$out/perf.$kind.$lib.21.csv"
                done
            done | tee -a "$out/perf-stat.md"
        fi
    fi
fi
