#!/bin/sh
# SPDX-License-Identifier: MIT
# Compares the frozen ABI list (abi.txt) with what the sources and the build give:
# the names and ordinals of DORVEX.def, the status values of dorvex.h as a C
# compiler sees them, and the dynamic symbols the shared library defines.
#   abi_check.sh SOURCE_DIR LIBRARY C_COMPILER WORK_DIR
set -eu
src=$1
lib=$2
cc=$3
work=$4
list=$src/tests/abi/abi.txt
mkdir -p "$work"
status=0
differ() {
    echo "abi_check: $1 differ from tests/abi/abi.txt (< list, > $1):" >&2
    diff "$work/expected" "$work/actual" >&2 || true
    status=1
}

# DORVEX.def: every name with its ordinal, as the list has them.
awk '$1 == "export" { print $2, $3 }' "$list" | sort >"$work/expected"
awk '/^EXPORTS/ { e = 1; next } e && NF >= 2 { sub(/^@/, "", $2); print $1, $2 }' \
    "$src/DORVEX.def" | sort >"$work/actual"
cmp -s "$work/expected" "$work/actual" || differ "DORVEX.def's exports"

# The status values: the enum's names in the header are the list's, and a program
# built against the header prints the list's values for them.
awk '$1 == "status" { print $2 }' "$list" | sort >"$work/expected"
sed -n '/^typedef enum dorvex_status {/,/^} dorvex_status;/p' "$src/include/dorvex.h" |
    sed -n 's/^ *\(DORVEX_[A-Z_]*\) = .*/\1/p' | sort >"$work/actual"
cmp -s "$work/expected" "$work/actual" || differ "the names of dorvex_status"
{
    echo '#include <stdio.h>'
    echo '#include "dorvex.h"'
    echo 'int main(void) {'
    awk '$1 == "status" { printf "    printf(\"%%s %%d\\n\", \"%s\", (int)%s);\n", $2, $2 }' "$list"
    echo '    return 0;'
    echo '}'
} >"$work/print_statuses.c"
"$cc" -std=c99 -Wall -Wextra -Werror -I"$src/include" -o "$work/print_statuses" \
    "$work/print_statuses.c"
awk '$1 == "status" { print $2, $3 }' "$list" | sort >"$work/expected"
"$work/print_statuses" | sort >"$work/actual"
cmp -s "$work/expected" "$work/actual" || differ "the header's status values"

# The shared library defines the list's exports and nothing else.
awk '$1 == "export" || $1 == "unix" { print $2 }' "$list" | sort >"$work/expected"
nm -D --defined-only "$lib" | awk '{ print $NF }' | sed 's/@.*//' | sort -u >"$work/actual"
cmp -s "$work/expected" "$work/actual" || differ "the shared library's exports"

[ $status -eq 0 ] && echo "abi_check: DORVEX.def, dorvex.h and $(basename "$lib") match the list"
exit $status
