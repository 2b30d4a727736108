#!/usr/bin/env bash
# Compares RotateBitmap (30 degrees, smooth edges) and ScaleBitmapToBox
# (500 x 500) on a Letter page at 96 dpi with ImageMagick's `-rotate 30` and
# `-resize 500x500!` on the same pixels, and prints the times and the ratios.
#
#   bench/compare-transforms.sh
#
# Builds bench_transforms with the release preset (build/release) unless
# BENCH_TRANSFORMS names a bench_transforms binary already built. The page is
# the one bench_transforms uses (page 1 of the corpus paper, or its drawn
# stand-in), written out as a PPM for ImageMagick. RUNS (default 5) sets how
# often each ImageMagick command runs; the best time counts.
#
# ImageMagick runs as a program: its times include starting up and reading
# the page. Both are measured on their own (`convert page.ppm null:`) and
# taken off, so the second ImageMagick column is the transform alone. It uses
# all cores (OpenMP); ours runs on one.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${RUNS:-5}"

convert="$(command -v convert-im6.q16 || command -v magick || command -v convert || true)"
if [ -z "$convert" ]; then
    echo "compare-transforms.sh: ImageMagick is missing (apt-get install imagemagick)" >&2
    exit 1
fi
command -v python3 >/dev/null || { echo "compare-transforms.sh: python3 is missing" >&2; exit 1; }

bench="${BENCH_TRANSFORMS:-}"
if [ -z "$bench" ]; then
    (cd "$root" && cmake --preset release >/dev/null && cmake --build build/release --target bench_transforms -j2)
    bench="$root/build/release/bench/bench_transforms"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

PAGORA_BENCH_PAGE_PPM="$work/page.ppm" "$bench" --benchmark_format=json \
    --benchmark_out="$work/bench.json" --benchmark_out_format=json >/dev/null 2>"$work/bench.err" \
    || { cat "$work/bench.err" >&2; exit 1; }
grep '^page:' "$work/bench.err" || true

# Seconds of the fastest of $runs runs of a command.
best_of() {
    python3 - "$runs" "$@" <<'PY'
import subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
best = None
for _ in range(runs):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t = time.perf_counter() - start
    best = t if best is None or t < best else best
print(best)
PY
}

page="$work/page.ppm"
base=$(best_of "$convert" "$page" null:)
rotate=$(best_of "$convert" "$page" -rotate 30 null:)
resize=$(best_of "$convert" "$page" -resize '500x500!' null:)

python3 - "$work/bench.json" "$base" "$rotate" "$resize" "$("$convert" -version | head -1)" <<'PY'
import json, sys
bench = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
base, rotate, resize = (float(v) for v in sys.argv[2:5])
print(sys.argv[5])
def ms(b):
    scale = {"ms": 1, "us": 1e-3, "ns": 1e-6, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale
rows = (("rotate 30", ms(bench["BM_RotateBitmap30"]), rotate),
        ("resize 500x500", ms(bench["BM_ScaleBitmapToBox500"]), resize))
print(f"{'':16}{'ours ms':>10}{'IM ms':>10}{'IM-start ms':>13}{'ours/IM':>10}{'ours/(IM-start)':>17}")
for name, ours, im in rows:
    im_ms = im * 1000
    net = (im - base) * 1000
    print(f"{name:16}{ours:10.2f}{im_ms:10.2f}{net:13.2f}{ours / im_ms:10.2f}{ours / net:17.2f}")
print(f"(ImageMagick start-up and reading the page: {base * 1000:.2f} ms; target: ours/(IM-start) below 1)")
PY
