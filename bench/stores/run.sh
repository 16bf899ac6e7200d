#!/usr/bin/env bash
# Store-level benchmark of the FIFO balance and the keg registry: builds bench_stores (Release)
# and runs it at 100, 1,000 and 10,000 lots and kegs, first without flushing to disk (the cost
# of the stores' own code) and then with the production setting (every write flushed to disk).
# Each writing call is shown beside the floor: one atomic write of a file of the same size.
# Then checks that no call grows faster than linearly, on the processor time of the calling
# thread (wall-clock figures on this shared two-core machine mostly measure the wait for a
# processor): from 1,000 to 10,000 rows the time per row may at most triple (a quadratic call
# would take ten times as long per row). It does grow somewhat: the 1,000-row store fits in the
# processor's 1 MiB second-level cache and the larger ones do not, so every row read costs a
# trip to main memory. 30,000 rows are measured as well, for the same comparison beyond cache.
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
"$BIN" -dir "$WORK/s" -sync=false -calls "$CALLS" -sizes 100,1000,10000,30000 | tee "$WORK/nosync.txt"
echo
echo "== with flushing to disk (production setting)"
"$BIN" -dir "$WORK/s" -sync=true -calls "$((CALLS / 4 > 0 ? CALLS / 4 : 1))" -sizes 100,1000,10000

echo
fail=0
printf "%-20s %11s %11s %11s %11s  %s\n" "processor time" "100" "1,000" "10,000" "30,000" "per row: 10k/1k 30k/10k"
for op in balance_attribute balance_deduction balance_reconcile kegs_pour_by_code kegs_pour_by_tap kegs_snapshot \
  kegs_pending kegs_reconcile floor_sealed_write; do
  v() { awk -v k="${op}_cpu_us_$1" '$1 == k {print $2}' "$WORK/nosync.txt"; }
  a=$(v 100) b=$(v 1000) c=$(v 10000) d=$(v 30000)
  # Attribution looks three GTINs up whatever the size: its cost per call must stay flat.
  p1=10 p2=3
  case "$op" in balance_attribute) p1=1 p2=1 ;; esac
  r1=$(awk -v x="$c" -v y="$b" -v p="$p1" 'BEGIN {printf "%.2f", x / (y * p)}')
  r2=$(awk -v x="$d" -v y="$c" -v p="$p2" 'BEGIN {printf "%.2f", x / (y * p)}')
  verdict=ok
  case "$op" in
    floor_*) verdict="(the floor)" ;;
    *) if awk -v r="$r1" 'BEGIN {exit !(r > 3.0)}'; then verdict=FAIL; fail=1; fi ;;
  esac
  printf "%-20s %8s us %8s us %8s us %8s us  %5s %5s  %s\n" "$op" "$a" "$b" "$c" "$d" "$r1" "$r2" "$verdict"
done
exit "$fail"
