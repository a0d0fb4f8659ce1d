#!/bin/sh
# Every C program shown in README.md and docs/*.md builds against the public headers
# and links against the library, as a reader would build it:
#   CC -std=c99 -pedantic -Wall -Wextra -Werror -I SOURCE_DIR/include snippet.c LIBRARY
#
# The convention: a block fenced as ```c is a whole program (includes and main()).
# Fragments are fenced as ```text or indented, and are not built.
#
#   docs_snippets_check.sh SOURCE_DIR CC LIBRARY [WORK_DIR]
set -eu
source_dir=$1
cc=$2
library=$3
if [ $# -ge 4 ]; then
    work=$4
    mkdir -p "$work"
    rm -f "$work"/*.c "$work"/*.log
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi

# Each ```c block of a file becomes WORK/<file>-<n>.c; a block left open is an error.
extract() {
    awk -v out="$work/$2" -v file="$1" '
        inside && /^```[[:space:]]*$/ { inside = 0; close(name); next }
        inside { print > name; next }
        /^```c[[:space:]]*$/ { inside = 1; n++; name = out "-" n ".c"; printf "" > name; next }
        END {
            if (inside) { printf "%s: a ```c block is not closed\n", file > "/dev/stderr"; exit 1 }
        }
    ' "$1"
}

status=0
found=0
for doc in "$source_dir"/README.md "$source_dir"/docs/*.md; do
    [ -f "$doc" ] || continue
    stem=$(basename "$doc" .md)
    [ "$doc" = "$source_dir/README.md" ] || stem=docs_$stem
    extract "$doc" "$stem" || status=1
done
for snippet in "$work"/*.c; do
    [ -f "$snippet" ] || continue
    found=$((found + 1))
    if ! "$cc" -std=c99 -pedantic -Wall -Wextra -Werror -I "$source_dir/include" "$snippet" \
        "$library" -o "${snippet%.c}" 2> "${snippet%.c}.log"; then
        echo "docs_snippets_check: $(basename "$snippet") does not build:" >&2
        cat "${snippet%.c}.log" >&2
        status=1
    fi
done
if [ "$found" -eq 0 ]; then
    echo "docs_snippets_check: no \`\`\`c block found in README.md or docs/" >&2
    status=1
fi
[ "$status" -eq 0 ] && echo "docs_snippets_check: $found programs build"
exit "$status"
