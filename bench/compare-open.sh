#!/usr/bin/env bash
# Compares opening a document in the window (every page rendered into the
# thumbnail strip, the progress window included) with mutool rendering the same
# pages at 96 dpi in RGB (-c rgb: without it mutool renders grey, a third of
# the pixels); prints wall and CPU time of each and the ratios (target: at
# most 1.5).
#
#   bench/compare-open.sh [file.pdf]      (default: ../shared/corpus/latin-book-352p.pdf)
#
# Builds bench_open with the release preset (build/release) unless BENCH_OPEN
# names a bench_open binary already built. RUNS (default 3) sets how often
# mutool runs; the fastest run counts. mutool writes one PNM file per page
# into a temporary folder that is removed at the end; the window keeps a
# thumbnail per page and shows page 1. The time to the first page in the
# viewer is compared with mutool rendering page 1 alone (target: at most 2),
# the whole open with mutool rendering every page (target: at most 0.7). The
# open runs once more on one core (taskset -c 0; the window renders on one
# thread per processor it may use) for the speed-up from one core to two
# (target: at least 1.8).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
file="$(realpath "${1:-$root/../shared/corpus/latin-book-352p.pdf}")"
runs="${RUNS:-3}"

if [ ! -f "$file" ]; then
    echo "compare-open.sh: $file not found (is the shared corpus there?)" >&2
    exit 1
fi
for tool in mutool pdfinfo python3 taskset; do
    command -v "$tool" >/dev/null || { echo "compare-open.sh: $tool is missing" >&2; exit 1; }
done

bench="${BENCH_OPEN:-}"
if [ -z "$bench" ]; then
    (cd "$root" && cmake --preset release >/dev/null && cmake --build build/release --target bench_open -j2)
    bench="$root/build/release/bench/bench_open"
fi

pages="$(pdfinfo "$file" 2>/dev/null | awk '/^Pages:/ {print $2}')"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Wall and CPU (user + system) seconds of the fastest of $runs mutool runs.
cat > "$work/time_mutool.py" <<'PY'
import glob, os, resource, subprocess, sys, time
file, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
pages = sys.argv[4:]  # nothing: every page
best = None
for _ in range(runs):
    for f in glob.glob(os.path.join(work, "*.pnm")):
        os.remove(f)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(["mutool", "draw", "-q", "-c", "rgb", "-r", "96", "-o", os.path.join(work, "x%d.pnm"), file, *pages],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if best is None or wall < best[0]:
        best = (wall, cpu)
for f in glob.glob(os.path.join(work, "*.pnm")):
    os.remove(f)
print(best[0], best[1])
PY
read -r mutool_wall mutool_cpu < <(python3 "$work/time_mutool.py" "$file" "$work" "$runs")
read -r mutool_one_wall mutool_one_cpu < <(python3 "$work/time_mutool.py" "$file" "$work" "$runs" 1)

# run_bench CORES OUT.json: the open on the processors CORES.
run_bench() {
    PAGORA_BENCH_PDF="$file" QT_QPA_PLATFORM=offscreen taskset -c "$1" "$bench" \
        --benchmark_format=json --benchmark_out="$2" --benchmark_out_format=json >/dev/null 2>&1
}
run_bench "0-$(($(nproc) - 1))" "$work/bench.json"
run_bench 0 "$work/bench1.json"

python3 - "$work/bench.json" "$mutool_wall" "$mutool_cpu" "$pages" "$mutool_one_wall" \
    "$work/bench1.json" <<'PY'
import json, sys
def load(path):
    b = json.load(open(path))['benchmarks'][0]
    if b.get('error_occurred'):
        sys.exit('bench_open: ' + b.get('error_message', 'failed'))
    return b
b = load(sys.argv[1])
one = load(sys.argv[6])
pages = int(sys.argv[4])
ours_wall, ours_cpu = b['real_time'], b['cpu_time']   # seconds per open
mutool_wall, mutool_cpu = float(sys.argv[2]), float(sys.argv[3])
print(f"{'':30}{'wall s':>9}{'ms/page':>9}{'CPU s':>9}")
print(f"{'window open (bench_open)':30}{ours_wall:9.2f}{ours_wall / pages * 1000:9.2f}{ours_cpu:9.2f}")
print(f"{'window open, one core':30}{one['real_time']:9.2f}{one['real_time'] / pages * 1000:9.2f}{one['cpu_time']:9.2f}")
print(f"{'mutool draw -c rgb -r 96':30}{mutool_wall:9.2f}{mutool_wall / pages * 1000:9.2f}{mutool_cpu:9.2f}")
first_s, mutool_one = b['first_page_ms'] / 1000, float(sys.argv[5])
print(f"{'first page in the viewer':30}{first_s:9.3f}")
print(f"{'mutool draw -c rgb, page 1':30}{mutool_one:9.3f}")
print(f"first page / mutool page 1 = {first_s / mutool_one:.2f}   (target: at most 2)")
print(f"open / mutool, wall = {ours_wall / mutool_wall:.2f}   (target: at most 0.7)")
print(f"open, one core / all cores = {one['real_time'] / ours_wall:.2f}   (target: at least 1.8)")
print(f"open / mutool, CPU  = {ours_cpu / mutool_cpu:.2f}")
print(f"longest time without handling events during the open: {b['longest_gap_ms']:.0f} ms")
PY
