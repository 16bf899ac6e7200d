#!/usr/bin/env bash
# Store-level benchmark of the FIFO balance and the keg registry: builds bench_stores (Release)
# and runs it at 100, 1,000 and 10,000 lots and kegs, first without flushing to disk (the cost
# of the stores' own code) and then with the production setting (every write flushed to disk).
# Each writing call is shown beside the floor: one atomic write of a file of the same size.
# Then checks that no call grows faster than linearly: its time per row at 10,000 may be at
# most three times its time per row at 1,000 (caches and allocation make the largest size
# dearer per row on this shared machine; a quadratic step would be ten times dearer).
#   bench/stores/run.sh                      build in build-bench/
#   BUILD_DIR=/path bench/stores/run.sh      another build directory
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-bench}"
CALLS="${CALLS:-100}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORTA_BUILD_BENCH=ON \
  -DVORTA_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" bench_stores >/dev/null
BIN="$BUILD/bench/stores/bench_stores"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

echo "== without flushing to disk"
"$BIN" -dir "$WORK/s" -sync=false -calls "$CALLS" | tee "$WORK/nosync.txt"
echo
echo "== with flushing to disk (production setting)"
"$BIN" -dir "$WORK/s" -sync=true -calls "$((CALLS / 4 > 0 ? CALLS / 4 : 1))"

echo
fail=0
for op in balance_attribute_us balance_deduction_us balance_reconcile_us kegs_pour_by_code_us \
  kegs_pour_by_tap_us kegs_snapshot_us kegs_pending_us kegs_reconcile_us; do
  small=$(awk -v k="${op}_1000" '$1 == k {print $2}' "$WORK/nosync.txt")
  large=$(awk -v k="${op}_10000" '$1 == k {print $2}' "$WORK/nosync.txt")
  # Attribution looks three GTINs up: its cost per call, not per row, is what must not grow.
  per=10
  case "$op" in balance_attribute_us) per=1 ;; esac
  ratio=$(awk -v a="$large" -v b="$small" -v p="$per" 'BEGIN {printf "%.2f", a / (b * p)}')
  verdict=ok
  if awk -v r="$ratio" 'BEGIN {exit !(r > 3.0)}'; then verdict=FAIL; fail=1; fi
  printf "%-24s %10.1f us at 1,000 %10.1f us at 10,000  growth per row %s  %s\n" "$op" "$small" "$large" "$ratio" "$verdict"
done
exit "$fail"
