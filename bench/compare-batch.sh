#!/usr/bin/env bash
# Converts the corpus to PNG four ways and prints pages per second of each:
#   loop      a shell loop of `pagora-cli export`, one document after another;
#   batch 1   `pagora-cli batch` in one process;
#   batch 2   two `pagora-cli batch --shard K/2` processes side by side;
#   dask 2    scripts/pagora-dask with a local cluster of two worker processes
#             (documents longer than CHUNK pages, default 50, split into ranges);
# and the scheduler's cost per task: the seconds per task of 200 empty tasks on
# a local cluster of two workers, and the driver's own estimate for the run.
#
#   bench/compare-batch.sh [folder]   (default: ../shared/corpus)
#
# The documents are the folder's PDF files without page-huge-8400pt-stress.pdf
# (one 11200 x 11200 page that takes the time of the whole rest). DPI (default
# 96) sets the resolution. Uses the pagora-cli named by PAGORA_CLI, or builds
# one with the release preset (build/release). Output goes to a temporary
# folder, removed at the end. Damaged documents fail in every way alike.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
corpus="$(realpath "${1:-$root/../shared/corpus}")"
dpi="${DPI:-96}"
chunk="${CHUNK:-50}"

if ! /usr/bin/python3 -c 'import distributed' 2>/dev/null; then
    echo "compare-batch.sh: Debian's python3-distributed is missing (scripts/install-deps.sh)" >&2
    exit 1
fi
cli="${PAGORA_CLI:-}"
if [ -z "$cli" ]; then
    (cd "$root" && cmake --preset release >/dev/null && cmake --build build/release --target pagora-cli -j2)
    cli="$root/build/release/cli/pagora-cli"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
for f in "$corpus"/*.pdf; do
    [ "$(basename "$f")" = page-huge-8400pt-stress.pdf ] || ln -s "$f" "$work/in/"
done
documents=$(ls "$work/in" | wc -l)

now() { date +%s.%N; }
# row NAME SECONDS PAGES
row() { awk -v n="$1" -v s="$2" -v p="$3" 'BEGIN { printf "%-10s %8.1f s %7d pages %8.1f pages/s\n", n, s, p, p / s }'; }
# The pages a batch summary on standard error counts.
pages_of() { sed -n 's/.* \([0-9]*\) pages, .*/\1/p' "$1" | awk '{ s += $1 } END { print s + 0 }'; }

echo "$documents documents of $corpus at $dpi dpi, PNG; $(nproc) cores"

start=$(now)
pages=0
for f in "$work"/in/*.pdf; do
    name=$(basename "$f" .pdf)
    if "$cli" export "$f" --format png --dpi "$dpi" --out "$work/loop/$name" -q 2>/dev/null; then
        pages=$((pages + $("$cli" info "$f" | awk '/^Pages:/ {print $2}')))
    fi
done
row loop "$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')" "$pages"

start=$(now)
"$cli" batch "$work/in" --out "$work/batch1" --format png --dpi "$dpi" 2>"$work/batch1.err" || true
row "batch 1" "$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')" "$(pages_of "$work/batch1.err")"

start=$(now)
for k in 1 2; do
    "$cli" batch "$work/in" --out "$work/batch2" --shard "$k/2" --format png --dpi "$dpi" \
        2>"$work/batch2-$k.err" &
done
wait || true
row "batch 2" "$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')" \
    "$(cat "$work"/batch2-*.err | pages_of /dev/stdin)"

start=$(now)
/usr/bin/python3 "$root/scripts/pagora-dask" "$work/in" --out "$work/dask" --workers 2 \
    --chunk-pages "$chunk" --pagora-cli "$cli" --format png --dpi "$dpi" -v 2>"$work/dask.err" || true
row "dask 2" "$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')" "$(pages_of "$work/dask.err")"
grep 'scheduling costs' "$work/dask.err" | sed 's/^pagora-dask: /  driver: /'

# The workers are processes of their own, which import the main module: a file.
cat >"$work/empty-tasks.py" <<'PY'
import time
from distributed import Client, LocalCluster


def nothing(i):
    return i


if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        client.gather(client.map(nothing, range(20)))  # warm up
        start = time.monotonic()
        client.gather(client.map(nothing, range(200), pure=False))
        seconds = time.monotonic() - start
    print("  empty tasks: 200 on 2 workers in %.2f s, %.1f ms per task" % (seconds, seconds * 5))
PY
timeout 120 /usr/bin/python3 "$work/empty-tasks.py" 2>/dev/null
