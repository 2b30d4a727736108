#!/usr/bin/env bash
# Takes a screenshot of the Pagora window with a document open, under a
# virtual X display (Xvfb), and saves it as a PNG.
#
#   scripts/screenshot.sh [FILE.pdf] [OUT.png]
#
# Defaults: the project's sample and build/screenshot.png. Builds `pagora`
# with the dev preset into build/dev unless PAGORA_BIN names a binary already
# built. The run uses a throw-away settings and runtime folder, so neither the
# user's saved settings nor a running Pagora get in the way.
#
# The run never hangs: a document that cannot be shown ends it at once (the
# reason on standard error), and after PAGORA_SCREENSHOT_TIMEOUT seconds
# (default 120) it is stopped, the virtual display with it.
set -euo pipefail
cd "$(dirname "$0")/.."

pdf="$(realpath "${1:-samples/sample.pdf}")"
out="$(realpath -m "${2:-build/screenshot.png}")"

bin="${PAGORA_BIN:-}"
if [ -z "$bin" ]; then
    cmake --preset dev >/dev/null
    cmake --build build/dev --target pagora
    bin=build/dev/app/pagora
fi
for tool in xvfb-run xauth timeout; do
    command -v "$tool" >/dev/null || { echo "screenshot.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/runtime" "$scratch/config"
mkdir -p "$(dirname "$out")"

limit="${PAGORA_SCREENSHOT_TIMEOUT:-120}"
status=0
# timeout signals its whole process group: xvfb-run, Xvfb and pagora.
XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/config" \
PAGORA_OPEN_FILE="$pdf" PAGORA_SCREENSHOT="$out" QT_QPA_PLATFORM=xcb \
    timeout --kill-after=10 "$limit" xvfb-run -a -s "-screen 0 1280x800x24" "$bin" || status=$?
case "$status" in
    0) echo "screenshot.sh: $out" ;;
    124 | 137) echo "screenshot.sh: no screenshot within $limit s; stopped" >&2; exit 1 ;;
    *) echo "screenshot.sh: pagora ended with status $status; no screenshot" >&2; exit "$status" ;;
esac
