#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, ASan + UBSan, in build-fuzz/) and runs each one for the
# given number of seconds (default 60), starting from its seed corpus in fuzz/corpus/<name>/.
#   scripts/fuzz.sh [seconds] [-j N] [name...]
#     -j N     run N targets at a time (default 1)
#     name...  only these targets (base64, frame, ...); default every target
# New inputs that reach new code go to build-fuzz/fuzz-corpus/<name>/ (never into the seed
# corpus); a crash leaves its reproducer in build-fuzz/fuzz-artifacts/<name>/ and the run fails.
# Rerun one with: build-fuzz/fuzz/fuzz_<name> <reproducer>. When you fix it, add the reproducer
# to fuzz/corpus/<name>/ so that every later run replays it.
# Ends with one line per target (executions, executions per second, coverage at start and end)
# and "N passed, N failed".
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

SECONDS_EACH=60
PARALLEL=1
NAMES=()
while [ $# -gt 0 ]; do
  case "$1" in
    -j) PARALLEL="${2:?-j needs a number}"; shift 2 ;;
    -j*) PARALLEL="${1#-j}"; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    [0-9]*) SECONDS_EACH="$1"; shift ;;
    *) NAMES+=("$1"); shift ;;
  esac
done

# Every target: each fuzz/<name>.cpp is one.
ALL=()
for f in "$ROOT"/fuzz/*.cpp; do ALL+=("$(basename "$f" .cpp)"); done
[ ${#NAMES[@]} -eq 0 ] && NAMES=("${ALL[@]}")

BUILD="$ROOT/build-fuzz"
if ! cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 -DVORTA_FUZZ=ON -DVORTA_BUILD_TESTS=OFF \
    >"$BUILD.configure.log" 2>&1; then
  cat "$BUILD.configure.log" >&2
  echo "0 passed, 1 failed"; exit 1
fi
targets=()
for n in "${NAMES[@]}"; do targets+=("fuzz_$n"); done
if ! ninja -C "$BUILD" -j"${FUZZ_BUILD_JOBS:-1}" "${targets[@]}"; then
  echo "fuzz build failed" >&2
  echo "0 passed, 1 failed"; exit 1
fi

# The dictionary of a target, if it has one.
dict_of() {
  case "$1" in
    frame|docqueue_entry|json_body|lmchz_outcheck|chzcloud_answer) echo "$ROOT/fuzz/dict/json.dict" ;;
    optout_listing) echo "$ROOT/fuzz/dict/xml.dict" ;;
    config_yaml) echo "$ROOT/fuzz/dict/yaml.dict" ;;
    http_response) echo "$ROOT/fuzz/dict/http.dict" ;;
  esac
}

LOGS="$BUILD/fuzz-logs"
mkdir -p "$LOGS"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

run_one() {
  local n="$1"
  local work="$BUILD/fuzz-corpus/$n" art="$BUILD/fuzz-artifacts/$n"
  mkdir -p "$work" "$art"
  rm -f "$LOGS/$n.log" "$LOGS/$n.rc"
  local args=(-max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$art/")
  local d; d="$(dict_of "$n")"
  [ -n "$d" ] && args+=(-dict="$d")
  "$BUILD/fuzz/fuzz_$n" "${args[@]}" "$work" "$ROOT/fuzz/corpus/$n" >"$LOGS/$n.log" 2>&1
}

# One summary line from a target's log.
report() {
  local n="$1" rc="$2" log="$LOGS/$1.log"
  local start end execs rate
  start=$(grep -m1 -E '^#[0-9]+[[:space:]]+INITED' "$log" | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  end=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|RELOAD)' "$log" | tail -n1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  execs=$(grep -oE 'stat::number_of_executed_units:[[:space:]]+[0-9]+' "$log" | grep -oE '[0-9]+$' || true)
  rate=$(grep -oE 'stat::average_exec_per_sec:[[:space:]]+[0-9]+' "$log" | grep -oE '[0-9]+$' || true)
  printf '%-18s %s  execs %-10s exec/s %-7s start %-18s end %s\n' "$n" \
    "$([ "$rc" -eq 0 ] && echo ok || echo FAILED)" "${execs:-?}" "${rate:-?}" "${start:-?}" "${end:-?}"
}

for n in "${NAMES[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$PARALLEL" ]; do wait -n || true; done
  ( run_one "$n"; echo $? >"$LOGS/$n.rc" ) &
done
wait

passed=0
failed=0
echo
for n in "${NAMES[@]}"; do
  rc=$(cat "$LOGS/$n.rc" 2>/dev/null || echo 1)
  report "$n" "$rc"
  if [ "$rc" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "--- $n: see $LOGS/$n.log; reproducer(s) in $BUILD/fuzz-artifacts/$n/" >&2
    grep -E 'ERROR: |invariant broken|SUMMARY: ' "$LOGS/$n.log" | head -n5 >&2
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
