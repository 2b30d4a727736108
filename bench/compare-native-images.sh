#!/usr/bin/env bash
# Times `pagora-cli images --native` beside `pdfimages -all` on the same
# documents, in one run, and prints wall time, CPU time and peak memory of
# each, the files each wrote, and the ratio of the wall times:
#
#   bench/compare-native-images.sh [file.pdf ...]
#
# By default the image-heavy documents of the shared corpus: the scans
# (CCITT, JBIG2, JPEG 2000, the 9000 x 9000 Flate page), the poster of 40
# images and the paper of 180 small images with soft masks.
#
# Both copy JPEG and JPEG 2000 data as it is. They differ in the rest:
# pdfimages -all writes CCITT and JBIG2 data as it is stored (.ccitt, .jb2e)
# and every other image as PNG; pagora-cli decodes CCITT and JBIG2 and writes
# them as TIFF G4, and saves each stored image once where pdfimages writes
# one file per drawing.
#
# Uses the pagora-cli named by PAGORA_CLI, or builds one with the release
# preset (build/release). RUNS (default 1) sets how often each command runs;
# the fastest run counts, and the largest peak memory. Time and memory come
# from GNU time (/usr/bin/time, package `time`).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
corpus="$root/../shared/corpus"
runs="${RUNS:-1}"

if [ $# -gt 0 ]; then
    files=("$@")
else
    files=("$corpus/image-ccitt-scan-1p.pdf" "$corpus/image-jbig2-scan-rotate270-1p.pdf"
           "$corpus/image-jpx-1p.pdf" "$corpus/image-rotated-4dirs-4p.pdf"
           "$corpus/scanned-mixed-sizes-6p.pdf" "$corpus/page-poster-a1-1p.pdf"
           "$corpus/latin-paper-14p.pdf")
fi
for file in "${files[@]}"; do
    [ -f "$file" ] || { echo "compare-native-images.sh: $file not found" >&2; exit 1; }
done
for tool in pdfimages python3; do
    command -v "$tool" >/dev/null || { echo "compare-native-images.sh: $tool is missing" >&2; exit 1; }
done
if [ ! -x /usr/bin/time ]; then
    echo "compare-native-images.sh: /usr/bin/time is missing (package time)" >&2
    exit 1
fi

cli="${PAGORA_CLI:-}"
if [ -z "$cli" ]; then
    (cd "$root" && cmake --preset release >/dev/null && cmake --build build/release --target pagora-cli -j2)
    cli="$root/build/release/cli/pagora-cli"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/out"

# measure CMD...: "wall cpu max-rss-kB" of the fastest of $runs runs into $work/out.
source "$root/bench/measure.sh"

# files CMD...: how many files CMD writes into $work/out.
files_written() {
    rm -rf "$work/out" && mkdir "$work/out"
    "$@" >/dev/null 2>&1
    find "$work/out" -type f | wc -l
}

results="$work/results"
: >"$results"
for file in "${files[@]}"; do
    name="$(basename "$file")"
    echo "$name ours $(measure "$cli" images "$file" --native --out "$work/out" -q)" \
        "$(files_written "$cli" images "$file" --native --out "$work/out" -q)" >>"$results"
    echo "$name pdfimages $(measure pdfimages -all "$file" "$work/out/img")" \
        "$(files_written pdfimages -all "$file" "$work/out/img")" >>"$results"
done

python3 - "$results" <<'PY'
import sys
rows = {}
order = []
for line in open(sys.argv[1]):
    name, who, wall, cpu, rss, count = line.split()
    rows[(name, who)] = (float(wall), float(cpu), int(rss) / 1024, int(count))
    if name not in order:
        order.append(name)
print(f"{'':38}{'wall s':>9}{'CPU s':>9}{'peak MB':>9}{'files':>7}")
total = {"ours": 0.0, "pdfimages": 0.0}
for name in order:
    for who, label in (("ours", "pagora-cli images --native"), ("pdfimages", "pdfimages -all")):
        wall, cpu, mb, count = rows[(name, who)]
        total[who] += wall
        print(f"{label:38}{wall:9.2f}{cpu:9.2f}{mb:9.1f}{count:7d}")
    a, b = rows[(name, "ours")][0], rows[(name, "pdfimages")][0]
    # GNU time counts hundredths of a second: shorter runs give no ratio.
    ratio = f"{a / b:.2f}" if b >= 0.05 else "- (under 0.05 s)"
    print(f"  {name}: ours / pdfimages wall = {ratio}")
print()
print(f"all documents: ours / pdfimages wall = {total['ours'] / total['pdfimages']:.2f}")
PY
