#!/bin/bash
# SPDX-License-Identifier: MIT
# Builds DORVEX.dll for 32-bit and 64-bit Windows with MinGW-w64, checks the names,
# ordinals and imports of both modules, and runs the Windows test programs against
# them under Wine, with no display (nothing is ever shown, nothing waits for a user).
#
# Build folders: build-win32/ and build-win64/ at the top of the repository, each with
# its own Wine prefix (wineprefix/), made afresh on every run.
#
# Debian packages needed (32-bit Wine needs the i386 architecture first:
# dpkg --add-architecture i386 && apt-get update):
#   apt-get install cmake make g++-mingw-w64-i686 g++-mingw-w64-x86-64 \
#       binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 wine wine64 wine32:i386
#
# Exit status 0 only when both modules build, pass the checks and pass every test.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

failed=()
fail() {
    echo "FAIL: $*" >&2
    failed+=("$*")
}

# Wine without a display, without its .NET and HTML add-ons (not needed, and their
# installers would be offered), and quiet.
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="

# The exports are DORVEX.def's names and ordinals (the lines after EXPORTS), undecorated
# on both: the four of the drop-in face keep @1 to @4, the dorvex_ functions follow.
expected_exports=$(awk '/^EXPORTS/ { e = 1; next }
                        e && NF >= 2 { sub(/^@/, "", $2); print $2, $1 }' DORVEX.def | sort -n)
expected_count=$(wc -l <<<"$expected_exports")
# DORVEX.def is the frozen ABI list's exports, names and ordinals.
abi_exports=$(awk '$1 == "export" { print $3, $2 }' tests/abi/abi.txt | sort -n)
if [ "$abi_exports" != "$expected_exports" ]; then
    fail "DORVEX.def does not export what tests/abi/abi.txt lists"
    diff <(echo "$abi_exports") <(echo "$expected_exports") >&2 || true
fi
# Every dorvex_ function the header declares is exported, and nothing more.
header_names=$(grep -o 'DORVEX_CALL dorvex_[a-z_]*' include/dorvex.h | awk '{ print $2 }' | sort)
def_names=$(awk '$2 ~ /^dorvex_/ { print $2 }' <<<"$expected_exports" | sort)
if [ "$header_names" != "$def_names" ]; then
    fail "DORVEX.def does not export exactly the dorvex_ functions of include/dorvex.h"
    diff <(echo "$header_names") <(echo "$def_names") >&2 || true
fi
expected_imports=$'KERNEL32.DLL\nMSVCRT.DLL\nUSER32.DLL'

# Checks the export and import tables of a module against the lists above.
check_module() {
    local objdump=$1 dll=$2 dump exports count imports
    dump=$("$objdump" -p "$dll")
    echo "--- $dll: exports (ordinal name) and imported DLLs"
    # "[Ordinal/Name Pointer] Table" lists "[index] name"; the ordinal is index + base.
    exports=$(awk '
        /Export Address Table -- Ordinal Base/ { base = $NF }
        /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
        names && /^[ \t]*\[/ { gsub(/[][]/, " "); print $1 + base, $2; next }
        names { names = 0 }' <<<"$dump" | sort -n)
    echo "$exports"
    if [ "$exports" != "$expected_exports" ]; then
        fail "$dll: exports differ from DORVEX.def"
    fi
    if [ "$exports" != "$abi_exports" ]; then
        fail "$dll: exports differ from tests/abi/abi.txt"
    fi
    if [ "$(head -n 4 <<<"$exports")" != $'1 WEP\n2 GIF_FILE_TO_DIB\n3 ___EXPORTEDSTUB\n4 GIFENCODE' ]; then
        fail "$dll: ordinals 1 to 4 are not WEP, GIF_FILE_TO_DIB, ___EXPORTEDSTUB, GIFENCODE"
    fi
    # Every function the module exports must have a name: as many addresses as names.
    count=$(awk '/Export Address Table -- Ordinal Base/ { t = 1; next }
                 t && /^[ \t]*\[/ { n++; next } t { t = 0 } END { print n + 0 }' <<<"$dump")
    if [ "$count" != "$expected_count" ]; then
        fail "$dll: $count exported addresses, expected $expected_count"
    fi
    imports=$(awk '/DLL Name:/ { print toupper($3) }' <<<"$dump" | sort -u)
    echo "$imports"
    if [ "$imports" != "$expected_imports" ]; then
        fail "$dll: imports other DLLs than KERNEL32, USER32 and msvcrt"
    fi
}

for bits in 32 64; do
    case $bits in
        32) triplet=i686-w64-mingw32 toolchain=cmake/toolchains/mingw-i686.cmake ;;
        64) triplet=x86_64-w64-mingw32 toolchain=cmake/toolchains/mingw-x86_64.cmake ;;
    esac
    build=$root/build-win$bits
    echo "=== $bits-bit: build in $build"
    cmake -S "$root" -B "$build" --toolchain "$root/$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DDORVEX_BUILD_WINDOWS_TESTS=ON >/dev/null
    cmake --build "$build" --parallel "$(nproc)"

    check_module "$triplet-objdump" "$build/DORVEX.dll"

    echo "=== $bits-bit: Wine prefix $build/wineprefix"
    export WINEPREFIX=$build/wineprefix
    rm -rf "$WINEPREFIX"
    if ! wineboot -i >"$build/wineboot.log" 2>&1; then
        cat "$build/wineboot.log" >&2
        fail "$bits-bit: wineboot could not make the Wine prefix"
        continue
    fi
    data=$(winepath -w "$root/tests/windows/data")

    echo "=== $bits-bit: dorvex_dll_test.exe"
    if ! (cd "$build" && timeout 600 wine ./dorvex_dll_test.exe "$data"); then
        fail "$bits-bit: dorvex_dll_test.exe"
    fi
    echo "=== $bits-bit: dorvex_import_lib_test.exe"
    if ! (cd "$build" && timeout 300 wine ./dorvex_import_lib_test.exe "$data"); then
        fail "$bits-bit: dorvex_import_lib_test.exe"
    fi
    # Stop this prefix's Wine server (and anything still running in the prefix).
    wineserver -k 2>/dev/null || true
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "=== Windows DLL: ${#failed[@]} failure(s):" >&2
    printf '  %s\n' "${failed[@]}" >&2
    exit 1
fi
echo "=== Windows DLL: 32-bit and 64-bit modules built, checked and tested under Wine"
