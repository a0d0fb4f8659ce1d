#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks that every C and C++ source in git is formatted as .clang-format says.
#   scripts/check_format.sh        report the files that differ (exit 1 if any)
#   scripts/check_format.sh --fix  format them in place
set -eu
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
    echo "check_format: clang-format is not installed" >&2
    exit 1
fi
files=$(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
    # shellcheck disable=SC2086
    clang-format -i $files
    exit 0
fi
# shellcheck disable=SC2086
clang-format --dry-run --Werror $files
