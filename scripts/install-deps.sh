#!/usr/bin/env bash
# Installs everything Pagora needs to build, run and test on Debian 12.
# Run as root. Safe to run again: apt-get skips what is already there.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps.sh: run as root (for example: sudo bash scripts/install-deps.sh)" >&2
    exit 1
fi

packages=(
    # toolchain
    build-essential cmake ninja-build pkg-config git clang-format
    # GUI
    qt6-base-dev qt6-base-dev-tools libgl-dev
    # PDF engine (MuPDF ships static libraries; these are what they link against)
    libmupdf-dev libgumbo-dev libjbig2dec0-dev libmujs-dev libharfbuzz-dev
    libfreetype-dev libopenjp2-7-dev
    # image coding
    libjpeg62-turbo-dev libpng-dev zlib1g-dev
    # text conversion is glibc's iconv; a CJK font for the window
    fonts-wqy-microhei
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # independent decoders and tools used only by tests and benchmarks
    libtiff-dev libgif-dev giflib-tools qpdf poppler-utils mupdf-tools python3
    libtiff-tools
    # GNU time: wall time and peak memory in bench/compare-export.sh and compare-memory.sh
    time
    # PNG checker of the PNG writer tests
    pngcheck
    # ImageMagick's convert: the reference of the GIF and the transforms benchmarks
    imagemagick
    # headless window tests
    xvfb xauth
    # the window's placement under a real window manager
    # (tests/app/WindowPlacementTest.sh): openbox frames the window, xdotool
    # finds it, xprop and xwininfo (x11-utils) read its frame and the work area
    openbox xdotool x11-utils
    # Qt's own dialogs and buttons in Chinese; the desktop entry's check
    qt6-translations-l10n desktop-file-utils
    # the cluster driver scripts/pagora-dask and its tests (a scheduler and
    # workers on the loopback address); Debian's Dask runs under /usr/bin/python3
    python3-distributed
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps.sh: all packages present"
    exit 0
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
