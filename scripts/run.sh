#!/usr/bin/env bash
# Installs what is needed, builds the release configuration and runs Pagora on
# a PDF file (the project's own sample when none is given).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
    bash scripts/install-deps.sh
else
    sudo bash scripts/install-deps.sh
fi

cmake --preset release
cmake --build --preset release -j "$(nproc)" --target pagora-cli

pdf="${1:-samples/sample.pdf}"
cli=build/release/cli/pagora-cli
out="$(mktemp -d)"

"$cli" info "$pdf"
"$cli" text "$pdf" -o "$out/all-pages.txt"
echo "All pages' text (UTF-8) written to $out/all-pages.txt:"
cat "$out/all-pages.txt"
