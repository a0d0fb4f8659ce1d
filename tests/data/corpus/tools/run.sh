#!/bin/sh
# SPDX-License-Identifier: MIT
# Regenerates every NAME.ref of the corpus with giflib (tools/gifref.c, Debian's
# gcc and libgif-dev) and checks each file's result against the giflib column of
# MANIFEST.tsv. Run from the corpus folder:  sh tools/run.sh
# The .ref files are then as committed when `git status .` shows nothing.
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -Wall -Wextra tools/gifref.c -lgif -o "$work/gifref"
status=0
for gif in *.gif; do
    name=${gif%.gif}
    rm -f "$name.ref"
    got=$("$work/gifref" "$gif" "$name.ref" | cut -d' ' -f1)
    want=$(awk -F'\t' -v f="$gif" '$1 == f { print $11 }' MANIFEST.tsv)
    if [ "$got" != "$want" ]; then
        echo "$gif: giflib gives $got, MANIFEST.tsv says $want" >&2
        status=1
    fi
done
exit $status
