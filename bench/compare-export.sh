#!/usr/bin/env bash
# Times `pagora-cli export` of every page at 96 dpi beside mutool and pdftoppm
# writing the same pages, in one run, and prints wall time, CPU time and peak
# memory of each and the ratios:
#   PNG   beside `mutool draw -c rgb -r 96 -o DIR/%d.png` and `pdftoppm -r 96 -png`
#         (targets: at most 0.45 x mutool's and 0.2 x pdftoppm's wall time);
#   TIFF  beside `pdftoppm -r 96 -tiff` (skipped when --format tif is refused);
#   JPEG  beside `pdftoppm -r 96 -jpeg`;
# and the peak memory of the all-pages PNG export against a 10-page one
# (target: at most 1.5 x).
#
#   bench/compare-export.sh [file.pdf]   (default: ../shared/corpus/latin-book-352p.pdf)
#
# DPI=300 runs every command at that resolution instead (pagora-cli --dpi,
# mutool and pdftoppm -r); the targets above are for 96 dpi, and at 300 dpi
# the goal is to be ahead of mutool. mutool renders with -c rgb: without it,
# it draws grey, a third of the pixels.
#
# Uses the pagora-cli named by PAGORA_CLI, or builds one with the release
# preset (build/release). RUNS (default 1) sets how often each command runs;
# the fastest run counts, and the largest peak memory. Time and memory come from
# GNU time (/usr/bin/time, package `time`). The page images go to a temporary
# folder, emptied after every run and removed at the end.
#
# Ours and mutool draw the CropBox; pdftoppm without -cropbox draws the
# MediaBox, which on the corpus book has about twice the pixels.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
file="$(realpath "${1:-$root/../shared/corpus/latin-book-352p.pdf}")"
runs="${RUNS:-1}"
dpi="${DPI:-96}"

if [ ! -f "$file" ]; then
    echo "compare-export.sh: $file not found (is the shared corpus there?)" >&2
    exit 1
fi
for tool in mutool pdftoppm pdfinfo python3; do
    command -v "$tool" >/dev/null || { echo "compare-export.sh: $tool is missing" >&2; exit 1; }
done
if [ ! -x /usr/bin/time ]; then
    echo "compare-export.sh: /usr/bin/time is missing (package time)" >&2
    exit 1
fi

cli="${PAGORA_CLI:-}"
if [ -z "$cli" ]; then
    (cd "$root" && cmake --preset release >/dev/null && cmake --build build/release --target pagora-cli -j2)
    cli="$root/build/release/cli/pagora-cli"
fi

pages="$(pdfinfo "$file" 2>/dev/null | awk '/^Pages:/ {print $2}')"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/out"

# measure CMD...: "wall cpu max-rss-kB" of the fastest of $runs runs into $work/out.
source "$root/bench/measure.sh"

ours() { measure "$cli" export "$file" --format "$1" --dpi "$dpi" --out "$work/out" "${@:2}"; }

echo "file: $file ($pages pages), $dpi dpi, fastest of $runs run(s)"

results="$work/results"
: >"$results"
# Appends "KEY wall cpu rss" for the command after KEY to the results.
record() {
    local key="$1" measured
    shift
    measured=$("$@")
    echo "$key $measured" >>"$results"
}
record "png ours" ours png
record "png mutool" measure mutool draw -q -c rgb -r "$dpi" -o "$work/out/%d.png" "$file"
record "png pdftoppm" measure pdftoppm -r "$dpi" -png "$file" "$work/out/p"
if "$cli" export "$file" --format tif --page 1 --out "$work/out" >/dev/null 2>&1; then
    record "tif ours" ours tif
    record "tif pdftoppm" measure pdftoppm -r "$dpi" -tiff "$file" "$work/out/p"
else
    echo "tif skipped" >>"$results"
fi
record "jpg ours" ours jpg
record "jpg pdftoppm" measure pdftoppm -r "$dpi" -jpeg "$file" "$work/out/p"
record "png10 ours" ours png --pages 1-10

python3 - "$results" "$pages" "$dpi" <<'PY'
import sys
dpi = sys.argv[3]
rows = {}
skipped = set()
for line in open(sys.argv[1]):
    f = line.split()
    if f[1] == "skipped":
        skipped.add(f[0])
        continue
    rows[(f[0], f[1])] = (float(f[2]), float(f[3]), int(f[4]) / 1024)
pages = int(sys.argv[2])

names = {
    ("png", "ours"): "pagora-cli export png",
    ("png", "mutool"): f"mutool draw -c rgb -r {dpi} (png)",
    ("png", "pdftoppm"): f"pdftoppm -r {dpi} -png",
    ("tif", "ours"): "pagora-cli export tif",
    ("tif", "pdftoppm"): f"pdftoppm -r {dpi} -tiff",
    ("jpg", "ours"): "pagora-cli export jpg",
    ("jpg", "pdftoppm"): f"pdftoppm -r {dpi} -jpeg",
    ("png10", "ours"): "pagora-cli export png, 10 pages",
}
print(f"{'':34}{'wall s':>9}{'ms/page':>9}{'CPU s':>9}{'peak MB':>9}")
for key, name in names.items():
    if key in rows:
        wall, cpu, mb = rows[key]
        n = 10 if key[0] == "png10" else pages
        print(f"{name:34}{wall:9.2f}{wall / n * 1000:9.2f}{cpu:9.2f}{mb:9.1f}")
print()

def ratio(fmt, other, target=None):
    a, b = rows[(fmt, "ours")][0], rows[(fmt, other)][0]
    goal = f"   (target: at most {target:g})" if target is not None else ""
    verdict = "" if target is None else ("   met" if a / b <= target else "   MISSED")
    print(f"{fmt} ours / {other:9} wall = {a / b:5.2f}{goal}{verdict}")

if dpi == "96":
    ratio("png", "mutool", 0.45)
    ratio("png", "pdftoppm", 0.2)
else:
    ratio("png", "mutool", 1.0)
    ratio("png", "pdftoppm")
if "tif" in skipped:
    print("tif: skipped, this pagora-cli refuses --format tif")
else:
    ratio("tif", "pdftoppm")
ratio("jpg", "pdftoppm")
all_mb, ten_mb = rows[("png", "ours")][2], rows[("png10", "ours")][2]
verdict = "met" if all_mb / ten_mb <= 1.5 else "MISSED"
print(f"peak memory, {pages} pages / 10 pages = {all_mb:.1f} / {ten_mb:.1f} MB = "
      f"{all_mb / ten_mb:.2f}   (target: at most 1.5)   {verdict}")
PY
