#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs, from Debian's packages, everything the build and the tests need.
# Run as root (or with sudo available). Packages already present are left alone.
set -eu

PACKAGES="build-essential cmake pkg-config clang libclang-rt-14-dev clang-format clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev libgif-dev libstb-dev libfreeimage-dev
  libspng-dev libjpeg62-turbo-dev
  python3 python3-pil imagemagick gifsicle chromium
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine wine64 wine32:i386"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# 32-bit Wine needs the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    NEED_UPDATE=1
fi

missing=""
for p in $PACKAGES; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
    $SUDO apt-get update
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
elif [ "${NEED_UPDATE:-0}" = 1 ]; then
    $SUDO apt-get update
fi
