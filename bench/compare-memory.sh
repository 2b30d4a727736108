#!/usr/bin/env bash
# Peak memory of `pagora-cli export` of the largest page of the corpus, an
# 8400-point square page (11200 x 11200 pixels at 96 dpi), in each of the
# seven formats with their default settings. Prints, per format, the peak
# resident memory, the size of the page bitmap (width x height x 3 bytes),
# their ratio and whether the peak stays within 2 x bitmap + 64 MiB (the
# target), and the wall time.
#
#   bench/compare-memory.sh [file.pdf [page]]
#       (default: ../shared/corpus/page-huge-8400pt-stress.pdf, page 1)
#
# Uses the pagora-cli named by PAGORA_CLI, or builds one with the release
# preset (build/release). RUNS (default 1) sets how often each export runs;
# the largest peak counts, and the fastest time. Memory and time come from
# GNU time (/usr/bin/time, package `time`): "Maximum resident set size" of
# the whole process, rendering included. Sizes are in MiB (2^20 bytes). The
# files go to a temporary folder, emptied after every run and removed at the
# end.
#
# Fails, saying so, when the page cannot be found or rendered: a missing
# corpus gives no numbers rather than numbers of another page.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
file="${1:-$root/../shared/corpus/page-huge-8400pt-stress.pdf}"
page="${2:-1}"
runs="${RUNS:-1}"

if [ ! -f "$file" ]; then
    echo "compare-memory.sh: $file not found (is the shared corpus there?)" >&2
    exit 1
fi
file="$(realpath "$file")"
command -v python3 >/dev/null || { echo "compare-memory.sh: python3 is missing" >&2; exit 1; }
if [ ! -x /usr/bin/time ]; then
    echo "compare-memory.sh: /usr/bin/time is missing (package time)" >&2
    exit 1
fi

cli="${PAGORA_CLI:-}"
if [ -z "$cli" ]; then
    (cd "$root" && cmake --preset release >/dev/null && cmake --build build/release --target pagora-cli -j2)
    cli="$root/build/release/cli/pagora-cli"
fi

# The page's bitmap size, as `info` gives it: "Page N: ... pt, W x H px at 96 dpi".
size="$("$cli" info "$file" | awk -v n="$page" '$1 == "Page" && $2 == n ":" && /px at/ && !/too large/ {
    for (i = 1; i <= NF; ++i) if ($i == "px") { print $(i - 3), $(i - 1); exit } }')"
if [ -z "$size" ]; then
    echo "compare-memory.sh: page $page of $file is missing or too large to render" >&2
    exit 1
fi
read -r width height <<<"$size"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/out"

# measure CMD...: "wall cpu max-rss-kB" of the fastest of $runs runs into $work/out.
source "$root/bench/measure.sh"

echo "file: $file, page $page: $width x $height px at 96 dpi, largest peak of $runs run(s)"

results="$work/results"
: >"$results"
for format in bmp jpg png tif gif jp2 pdf; do
    echo "$format $(measure "$cli" export "$file" --page "$page" --format "$format" --out "$work/out")" \
        >>"$results"
done

python3 - "$results" "$width" "$height" <<'PY'
import sys
MiB = 1 << 20
width, height = int(sys.argv[2]), int(sys.argv[3])
bitmap = width * height * 3
bound = 2 * bitmap + 64 * MiB
print(f"page bitmap {width} x {height} x 3 = {bitmap / MiB:.1f} MiB; "
      f"target: peak at most 2 x bitmap + 64 MiB = {bound / MiB:.1f} MiB")
print()
print(f"{'format':8}{'peak MiB':>10}{'bitmap MiB':>12}{'peak/bitmap':>13}{'margin MiB':>12}"
      f"{'wall s':>9}   within target")
missed = 0
for line in open(sys.argv[1]):
    fmt, wall, _cpu, rss_kib = line.split()
    peak = int(rss_kib) * 1024
    within = peak <= bound
    missed += not within
    print(f"{fmt:8}{peak / MiB:10.1f}{bitmap / MiB:12.1f}{peak / bitmap:13.2f}"
          f"{(bound - peak) / MiB:12.1f}{float(wall):9.2f}   {'yes' if within else 'MISSED'}")
print()
print("every format within the target" if missed == 0 else f"{missed} format(s) MISSED the target")
PY
