#!/usr/bin/env bash
# Document cache store benchmark: builds bench_docqueue (Release) and runs it twice:
#   1. COUNT entries (default 10,000) of SIZE bytes (default 10 KiB) without flushing to disk:
#      the cost of the store's own code, file handling and listing;
#   2. SYNC_COUNT entries (default 1,000) with the production setting (each entry flushed to
#      disk before and after its rename): what the disk's flushes add.
# Then checks that ListUndelivered grows linearly: its time per entry at the largest size may
# be at most twice the time per entry at 1,000 entries.
#   bench/docqueue/run.sh                      build in build-bench/
#   BUILD_DIR=/path bench/docqueue/run.sh      another build directory
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-bench}"
COUNT="${COUNT:-10000}"
SIZE="${SIZE:-10240}"
SYNC_COUNT="${SYNC_COUNT:-1000}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORTA_BUILD_BENCH=ON \
  -DVORTA_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" bench_docqueue >/dev/null
BIN="$BUILD/bench/docqueue/bench_docqueue"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

echo "== without flushing to disk"
"$BIN" -dir "$WORK/store" -count "$COUNT" -size "$SIZE" -sync=false | tee "$WORK/nosync.txt"
echo
echo "== with flushing to disk (production setting)"
"$BIN" -dir "$WORK/store" -count "$SYNC_COUNT" -size "$SIZE" -sync=true

small=$(awk '$1 == "list_us_per_entry_at_1000" {print $2}' "$WORK/nosync.txt")
large=$(awk -v n="$COUNT" '$1 == "list_us_per_entry_at_" n {print $2}' "$WORK/nosync.txt")
echo
if [ -z "$small" ] || [ -z "$large" ]; then
  echo "linearity: not measured (needs COUNT >= 1000)"
  exit 0
fi
ratio=$(awk -v a="$large" -v b="$small" 'BEGIN {printf "%.2f", a / b}')
echo "list time per entry: ${small} us at 1000, ${large} us at ${COUNT} (ratio ${ratio})"
if awk -v r="$ratio" 'BEGIN {exit !(r > 2.0)}'; then
  echo "FAIL: ListUndelivered grows faster than linearly"
  exit 1
fi
echo "OK: ListUndelivered grows linearly"
