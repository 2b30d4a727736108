#!/usr/bin/env bash
# Installs what is needed, builds the release configuration and runs Pagora on
# a PDF file (the project's own sample when none is given): pagora-cli prints
# the document's pages and text, then the window starts with the document open.
# Without a display (no $DISPLAY or $WAYLAND_DISPLAY) the window runs once on a
# virtual X display (xvfb-run) and a screenshot of it is saved instead.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
    bash scripts/install-deps.sh
else
    sudo bash scripts/install-deps.sh
fi

cmake --preset release
cmake --build --preset release -j "$(nproc)" --target pagora-cli pagora

pdf="${1:-samples/sample.pdf}"
cli=build/release/cli/pagora-cli
out="$(mktemp -d)"

"$cli" info "$pdf"
"$cli" text "$pdf" -o "$out/all-pages.txt"
echo "All pages' text (UTF-8) written to $out/all-pages.txt:"
cat "$out/all-pages.txt"

# The window, with the document open.
app=build/release/app/pagora
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    PAGORA_OPEN_FILE="$(realpath "$pdf")" "$app"
else
    echo "No display: starting the window on a virtual display (xvfb-run) for a screenshot."
    PAGORA_BIN="$app" bash scripts/screenshot.sh "$pdf" "$out/window.png"
fi
