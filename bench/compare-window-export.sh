#!/usr/bin/env bash
# Times the window's all-pages export (the book opened in the window, then the
# "png" and "tif" items of the all-pages menu, scripted on Qt's offscreen
# platform) beside `pagora-cli export` and pdftoppm writing the same pages, and
# prints wall and CPU time of each and the ratios:
#   window / pagora-cli   (target: at most 1.2, PNG and TIFF)
#   window and pagora-cli / pdftoppm   (PNG target: at most 0.2)
#
#   bench/compare-window-export.sh [file.pdf]   (default: ../shared/corpus/latin-book-352p.pdf)
#
# Builds bench_window_export and pagora-cli with the release preset
# (build/release) unless BENCH_WINDOW_EXPORT and PAGORA_CLI name binaries
# already built. RUNS (default 2) sets how often each export runs; the fastest
# run counts. The window's time leaves out the open and counts the whole
# process's CPU (the window's thread and its writer thread); pagora-cli's
# includes its start and the open (about 10 ms on the book). Output goes to
# temporary folders removed at the end.
#
# Ours draws the CropBox; pdftoppm without -cropbox draws the MediaBox, which
# on the corpus book has about twice the pixels.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
file="$(realpath "${1:-$root/../shared/corpus/latin-book-352p.pdf}")"
runs="${RUNS:-2}"

if [ ! -f "$file" ]; then
    echo "compare-window-export.sh: $file not found (is the shared corpus there?)" >&2
    exit 1
fi
for tool in pdftoppm pdfinfo python3; do
    command -v "$tool" >/dev/null || { echo "compare-window-export.sh: $tool is missing" >&2; exit 1; }
done
if [ ! -x /usr/bin/time ]; then
    echo "compare-window-export.sh: /usr/bin/time is missing (package time)" >&2
    exit 1
fi

bench="${BENCH_WINDOW_EXPORT:-}"
cli="${PAGORA_CLI:-}"
if [ -z "$bench" ] || [ -z "$cli" ]; then
    (cd "$root" && cmake --preset release >/dev/null &&
        cmake --build build/release --target bench_window_export pagora-cli -j2)
    bench="${bench:-$root/build/release/bench/bench_window_export}"
    cli="${cli:-$root/build/release/cli/pagora-cli}"
fi

pages="$(pdfinfo "$file" 2>/dev/null | awk '/^Pages:/ {print $2}')"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/out"

# measure CMD...: "wall cpu max-rss-kB" of the fastest of $runs runs into $work/out.
source "$root/bench/measure.sh"

echo "file: $file ($pages pages), 96 dpi, fastest of $runs run(s)"
results="$work/results"
: >"$results"

PAGORA_BENCH_PDF="$file" QT_QPA_PLATFORM=offscreen "$bench" --benchmark_repetitions="$runs" \
    --benchmark_format=json --benchmark_out="$work/bench.json" --benchmark_out_format=json \
    >/dev/null 2>"$work/bench.err" || { cat "$work/bench.err" >&2; exit 1; }
python3 - "$work/bench.json" >>"$results" <<'PY'
import json, sys
best = {}
for b in json.load(open(sys.argv[1]))['benchmarks']:
    if b.get('error_occurred'):
        sys.exit('bench_window_export: ' + b.get('error_message', 'failed'))
    if b.get('run_type') != 'iteration':
        continue
    fmt = 'png' if 'Png' in b['run_name'] else 'tif'
    if fmt not in best or b['real_time'] < best[fmt][0]:
        best[fmt] = (b['real_time'], b['cpu_time'])
for fmt, (wall, cpu) in best.items():
    print(fmt, 'window', wall, cpu, 0)
PY

for fmt in png tif; do
    echo "$fmt cli $(measure "$cli" export "$file" --format "$fmt" --out "$work/out")" >>"$results"
done
echo "png pdftoppm $(measure pdftoppm -r 96 -png "$file" "$work/out/p")" >>"$results"
echo "tif pdftoppm $(measure pdftoppm -r 96 -tiff "$file" "$work/out/p")" >>"$results"

python3 - "$results" "$pages" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    rows[(f[0], f[1])] = (float(f[2]), float(f[3]))
pages = int(sys.argv[2])
names = {
    ("png", "window"): "window, all pages as PNG",
    ("png", "cli"): "pagora-cli export png",
    ("png", "pdftoppm"): "pdftoppm -r 96 -png",
    ("tif", "window"): "window, all pages as TIFF",
    ("tif", "cli"): "pagora-cli export tif",
    ("tif", "pdftoppm"): "pdftoppm -r 96 -tiff",
}
print(f"{'':30}{'wall s':>9}{'ms/page':>9}{'CPU s':>9}")
for key, name in names.items():
    wall, cpu = rows[key]
    print(f"{name:30}{wall:9.2f}{wall / pages * 1000:9.2f}{cpu:9.2f}")
print()

def ratio(fmt, a, b, target=None):
    r = rows[(fmt, a)][0] / rows[(fmt, b)][0]
    goal = "" if target is None else f"   (target: at most {target:.1f})   " + \
        ("met" if r <= target else "MISSED")
    print(f"{fmt}: {a:6} / {b:8} wall = {r:5.2f}{goal}")

for fmt in ("png", "tif"):
    ratio(fmt, "window", "cli", 1.2)
ratio("png", "window", "pdftoppm", 0.2)
ratio("png", "cli", "pdftoppm", 0.2)
ratio("tif", "window", "pdftoppm", 1.0)
ratio("tif", "cli", "pdftoppm", 1.0)
PY
