#!/usr/bin/env bash
# Compares the engine's rendering speed with mutool and pdftoppm on the same
# file at 96 dpi and prints the time per page of each and the ratios.
#
#   bench/compare-render.sh [file.pdf]      (default: ../shared/corpus/latin-book-352p.pdf)
#
# Builds bench_render with the release preset (build/release) unless
# BENCH_RENDER names a bench_render binary already built. RUNS (default 3) sets
# how often mutool and pdftoppm run; the best time counts. Writes its page
# images to a temporary folder that is removed at the end.
#
# The tools write one image file per page and we only fill a buffer, so they
# carry the cost of writing files; pdftoppm without -cropbox also draws the
# whole MediaBox, which is larger than the CropBox on the book's pages.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
file="${1:-$root/../shared/corpus/latin-book-352p.pdf}"
runs="${RUNS:-3}"

if [ ! -f "$file" ]; then
    echo "compare-render.sh: $file not found (is the shared corpus there?)" >&2
    exit 1
fi
for tool in mutool pdftoppm pdfinfo python3; do
    command -v "$tool" >/dev/null || { echo "compare-render.sh: $tool is missing" >&2; exit 1; }
done

bench="${BENCH_RENDER:-}"
if [ -z "$bench" ]; then
    (cd "$root" && cmake --preset release >/dev/null && cmake --build build/release --target bench_render -j2)
    bench="$root/build/release/bench/bench_render"
fi

pages="$(pdfinfo "$file" 2>/dev/null | awk '/^Pages:/ {print $2}')"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Seconds of the fastest of $runs runs of a command.
best_of() {
    local best="" start end t
    for _ in $(seq "$runs"); do
        rm -f "$work"/*
        start=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s.%N)
        t=$(python3 -c "print($end - $start)")
        if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $t < $best else 1)"; then
            best=$t
        fi
    done
    echo "$best"
}

echo "file: $file ($pages pages), 96 dpi"

PAGORA_BENCH_PDF="$file" "$bench" --benchmark_format=json --benchmark_out="$work/bench.json" \
    --benchmark_out_format=json >/dev/null
ours=$(python3 -c "
import json, sys
b = json.load(open('$work/bench.json'))['benchmarks'][0]
if b.get('error_occurred'):
    sys.exit('bench_render: ' + b.get('error_message', 'failed'))
print(b['seconds_per_page'])")

mutool_s=$(best_of mutool draw -c rgb -r 96 -o "$work/x%d.pnm" "$file")
pdftoppm_s=$(best_of pdftoppm -r 96 "$file" "$work/p")

python3 - "$ours" "$mutool_s" "$pdftoppm_s" "$pages" <<'PY'
import sys
ours, mutool, pdftoppm, pages = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
m, p = mutool / pages, pdftoppm / pages
print(f"{'':28}{'ms/page':>10}{'pages/s':>10}")
for name, t in (("engine (bench_render)", ours), ("mutool draw -c rgb -r 96", m), ("pdftoppm -r 96", p)):
    print(f"{name:28}{t * 1000:10.2f}{1 / t:10.1f}")
print(f"engine / mutool   = {ours / m:.2f}   (target: at most 1.10)")
print(f"engine / pdftoppm = {ours / p:.2f}")
PY
