#!/usr/bin/env bash
# Times one multi-page black-and-white G4 TIFF of a document, made by
#   pagora-cli export --format tif --mono --tiff-compression g4 --single-file
# beside the usual pipeline of the poppler tools,
#   pdftoppm -mono -tiff (one 1-bit TIFF per page), then tiffcp -c g4 (one file),
# Prints wall time, CPU time, peak memory and output size of each, and the
# ratio of the wall times; both sides render the same pages at the same
# resolution and both files are checked with tiffinfo for the page count.
#
#   bench/compare-multipage.sh [file.pdf]   (default: ../shared/corpus/latin-book-352p.pdf)
#
# DPI (default 300) sets the resolution, PAGES=FIRST-LAST a range of pages
# (default every page). Uses the pagora-cli named by PAGORA_CLI, or builds one
# with the release preset. RUNS (default 1): the fastest run counts.
#
# Ours and pdftoppm -cropbox draw the same box (the CropBox), so the pages
# have the same pixels.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
file="$(realpath "${1:-$root/../shared/corpus/latin-book-352p.pdf}")"
runs="${RUNS:-1}"
dpi="${DPI:-300}"

if [ ! -f "$file" ]; then
    echo "compare-multipage.sh: $file not found (is the shared corpus there?)" >&2
    exit 1
fi
for tool in pdftoppm pdfinfo tiffcp tiffinfo python3; do
    command -v "$tool" >/dev/null || { echo "compare-multipage.sh: $tool is missing" >&2; exit 1; }
done
if [ ! -x /usr/bin/time ]; then
    echo "compare-multipage.sh: /usr/bin/time is missing (package time)" >&2
    exit 1
fi

cli="${PAGORA_CLI:-}"
if [ -z "$cli" ]; then
    (cd "$root" && cmake --preset release >/dev/null && cmake --build build/release --target pagora-cli -j2)
    cli="$root/build/release/cli/pagora-cli"
fi

count="$(pdfinfo "$file" 2>/dev/null | awk '/^Pages:/ {print $2}')"
first=1
last="$count"
if [ -n "${PAGES:-}" ]; then
    first="${PAGES%-*}"
    last="${PAGES#*-}"
fi
pages=$((last - first + 1))
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/out"
source "$root/bench/measure.sh"

name="$(basename "${file%.*}")"
# Each command leaves its one file in $work/kept, for the size and the check
# (measure empties $work/out before every run and after the last).
mkdir "$work/kept"
ours() {
    "$cli" export "$file" --format tif --mono --tiff-compression g4 --single-file \
        --dpi "$dpi" --pages "$first-$last" --out "$work/out" -q &&
        cp "$work/out/$name.tif" "$work/kept/ours.tif"
}
poppler() {
    pdftoppm -cropbox -r "$dpi" -mono -tiff -f "$first" -l "$last" "$file" "$work/out/p" &&
        tiffcp -c g4 "$work/out"/p-*.tif "$work/kept/poppler.tif"
}
export -f ours poppler
export cli file dpi first last work name

echo "file: $file, pages $first-$last ($pages), $dpi dpi, fastest of $runs run(s)"
read -r ours_wall ours_cpu ours_rss < <(measure bash -c ours)
read -r pop_wall pop_cpu pop_rss < <(measure bash -c poppler)

for f in ours poppler; do
    directories=$(tiffinfo "$work/kept/$f.tif" 2>/dev/null | grep -c "TIFF Directory")
    if [ "$directories" -ne "$pages" ]; then
        echo "compare-multipage.sh: $f.tif holds $directories pages, not $pages" >&2
        exit 1
    fi
done

python3 - "$pages" "$ours_wall" "$ours_cpu" "$ours_rss" "$(stat -c %s "$work/kept/ours.tif")" \
    "$pop_wall" "$pop_cpu" "$pop_rss" "$(stat -c %s "$work/kept/poppler.tif")" "$dpi" <<'PY'
import sys
pages = int(sys.argv[1])
rows = [("pagora-cli --single-file g4", *sys.argv[2:6]),
        (f"pdftoppm -mono -r {sys.argv[10]} + tiffcp -c g4", *sys.argv[6:10])]
print(f"{'':40}{'wall s':>9}{'ms/page':>9}{'CPU s':>9}{'peak MB':>9}{'file MB':>9}")
for name, wall, cpu, rss, size in rows:
    wall, cpu = float(wall), float(cpu)
    print(f"{name:40}{wall:9.2f}{wall / pages * 1000:9.2f}{cpu:9.2f}"
          f"{int(rss) / 1024:9.1f}{int(size) / 1e6:9.2f}")
ratio = float(rows[0][1]) / float(rows[1][1])
print(f"\nours / poppler pipeline wall = {ratio:.2f}   (goal: at most 1.0)   "
      f"{'met' if ratio <= 1.0 else 'MISSED'}")
PY
