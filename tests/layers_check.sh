#!/bin/sh
# SPDX-License-Identifier: MIT
# The codec's folders reach each other only as the layering allows: encoder/ and
# decoder/ include neither the other's headers nor the tool's, and reach the system
# through platform/; platform/ includes neither; the tool includes only the public
# header and its own.
#   layers_check.sh SOURCE_DIR
set -eu
cd "$1"
status=0
forbid() {
    folder=$1
    pattern=$2
    if grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($pattern)" "$folder"/*.cpp "$folder"/*.h 2>/dev/null; then
        echo "layers_check: $folder/ includes what it must not (above)" >&2
        status=1
    fi
}
forbid encoder 'decoder/|tools/|src/'
forbid decoder 'encoder/|tools/|src/'
forbid platform 'encoder/|decoder/|tools/|src/'
forbid tools 'encoder/|decoder/|platform/|src/|tools/'
exit $status
