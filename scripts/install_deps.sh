#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs, from Debian's packages, everything the build and the tests need, or with
# `tool` only what the library and the tool need to build (scripts/demo.sh).
# Run as root (or with sudo available). Packages already present are left alone.
set -eu

TOOL_PACKAGES="build-essential cmake pkg-config libspng-dev libjpeg62-turbo-dev"
PACKAGES="build-essential cmake pkg-config clang libclang-rt-14-dev clang-format clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev libgif-dev libstb-dev libfreeimage-dev
  libspng-dev libjpeg62-turbo-dev
  python3 python3-pil python3-dev python3-setuptools python3-numpy python3-pytest
  python3-dask python3-distributed imagemagick gifsicle chromium
  emscripten nodejs ffmpeg
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine wine64 wine32:i386"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ "${1:-}" = tool ]; then
    PACKAGES=$TOOL_PACKAGES
# 32-bit Wine needs the i386 architecture.
elif ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    NEED_UPDATE=1
fi

missing=""
for p in $PACKAGES; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
# npm is Debian's package of its own, or comes with another build of nodejs.
if [ "${1:-}" != tool ] && ! command -v npm >/dev/null 2>&1; then
    missing="$missing npm"
fi
if [ -n "$missing" ]; then
    $SUDO apt-get update
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
elif [ "${NEED_UPDATE:-0}" = 1 ]; then
    $SUDO apt-get update
fi
