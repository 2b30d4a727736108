#!/usr/bin/env bash
# How `pagora-cli export` grows with cores, in one run:
#   - the all-pages export of the corpus book at 96 dpi as PNG, TIFF and JPEG,
#     the same command on one core (taskset -c 0) and on two (taskset -c
#     0,1): the workers follow the processors the process may use, so -j is
#     left at its default (target: at least 1.8 x faster on two);
#   - the PNG export beside `mutool draw -c rgb -r 96 -o DIR/%d.png` on both
#     cores (target: at most 0.45 x mutool's wall time);
#   - a 300 dpi export of the largest corpus page that renders (the A1
#     poster) with -j 1 and -j 2 (target: at least 1.6 x faster with two);
#   - peak memory of a 1000-page PNG export (the book three times over, made
#     with qpdf) against a 10-page one, with -j 1 and -j 2 (target: at most
#     1.5 x).
#
#   bench/compare-cores.sh [book.pdf [poster.pdf]]
#       (default: ../shared/corpus/latin-book-352p.pdf and
#        ../shared/corpus/page-poster-a1-1p.pdf)
#
# Uses the pagora-cli named by PAGORA_CLI, or builds one with the release
# preset (build/release). RUNS (default 1) sets how often each command runs;
# the fastest run counts, and the largest peak memory. Needs taskset, qpdf,
# mutool, pdfinfo, python3 and GNU time. Fails, saying so, when a corpus file
# is missing: no numbers rather than numbers of other pages. Other programs
# running on the machine meanwhile make the two-core numbers worse: run it on
# a quiet machine.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
book="$(realpath -m "${1:-$root/../shared/corpus/latin-book-352p.pdf}")"
poster="$(realpath -m "${2:-$root/../shared/corpus/page-poster-a1-1p.pdf}")"
runs="${RUNS:-1}"

for f in "$book" "$poster"; do
    if [ ! -f "$f" ]; then
        echo "compare-cores.sh: $f not found (is the shared corpus there?)" >&2
        exit 1
    fi
done
for tool in taskset qpdf mutool pdfinfo python3; do
    command -v "$tool" >/dev/null || { echo "compare-cores.sh: $tool is missing" >&2; exit 1; }
done
if [ ! -x /usr/bin/time ]; then
    echo "compare-cores.sh: /usr/bin/time is missing (package time)" >&2
    exit 1
fi
if [ "$(nproc --all)" -lt 2 ]; then
    echo "compare-cores.sh: this machine has one core; nothing to compare" >&2
    exit 1
fi

cli="${PAGORA_CLI:-}"
if [ -z "$cli" ]; then
    (cd "$root" && cmake --preset release >/dev/null && cmake --build build/release --target pagora-cli -j2)
    cli="$root/build/release/cli/pagora-cli"
fi

pages="$(pdfinfo "$book" 2>/dev/null | awk '/^Pages:/ {print $2}')"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/out"
source "$root/bench/measure.sh"

# The book three times over, cut at 1000 pages.
qpdf --empty --pages "$book" "$book" "$book" "$book" -- "$work/big.pdf"
qpdf --empty --pages "$work/big.pdf" 1-1000 -- "$work/thousand.pdf"

results="$work/results"
: >"$results"
record() {
    local key="$1" measured
    shift
    measured=$("$@")
    echo "$key $measured" >>"$results"
}
export_on() { # CORES FORMAT [options...]
    local cores="$1" format="$2"
    shift 2
    measure taskset -c "$cores" "$cli" export "$book" --format "$format" --out "$work/out" "$@"
}

echo "book: $book ($pages pages); poster: $poster; fastest of $runs run(s)"
for format in png tif jpg; do
    record "$format-1" export_on 0 "$format"
    record "$format-2" export_on 0,1 "$format"
done
record "mutool-2" measure taskset -c 0,1 mutool draw -q -c rgb -r 96 -o "$work/out/%d.png" "$book"
record "poster-j1" measure "$cli" export "$poster" --format png --dpi 300 -j 1 --out "$work/out"
record "poster-j2" measure "$cli" export "$poster" --format png --dpi 300 -j 2 --out "$work/out"
for j in 1 2; do
    record "mem1000-j$j" measure "$cli" export "$work/thousand.pdf" --format png -j "$j" --out "$work/out"
    record "mem10-j$j" measure "$cli" export "$work/thousand.pdf" --format png -j "$j" --pages 1-10 --out "$work/out"
done

python3 - "$results" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    rows[f[0]] = (float(f[1]), float(f[2]), int(f[3]) / 1024)

def verdict(ok):
    return "met" if ok else "MISSED"

print(f"{'':32}{'wall s':>9}{'CPU s':>9}{'peak MB':>9}")
for key, (wall, cpu, mb) in rows.items():
    print(f"{key:32}{wall:9.2f}{cpu:9.2f}{mb:9.1f}")
print()
for fmt in ("png", "tif", "jpg"):
    one, two = rows[f"{fmt}-1"][0], rows[f"{fmt}-2"][0]
    print(f"{fmt}: one core / two cores = {one / two:.2f}   (target: at least 1.8)   "
          f"{verdict(one / two >= 1.8)}")
png, mutool = rows["png-2"][0], rows["mutool-2"][0]
print(f"png ours / mutool -c rgb, two cores = {png / mutool:.2f}   (target: at most 0.45)   "
      f"{verdict(png / mutool <= 0.45)}")
j1, j2 = rows["poster-j1"][0], rows["poster-j2"][0]
print(f"poster at 300 dpi, -j 1 / -j 2 = {j1 / j2:.2f}   (target: at least 1.6)   "
      f"{verdict(j1 / j2 >= 1.6)}")
for j in (1, 2):
    big, small = rows[f"mem1000-j{j}"][2], rows[f"mem10-j{j}"][2]
    print(f"peak memory -j {j}, 1000 / 10 pages = {big:.1f} / {small:.1f} MB = {big / small:.2f}"
          f"   (target: at most 1.5)   {verdict(big / small <= 1.5)}")
PY
