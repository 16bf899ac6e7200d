#!/usr/bin/env bash
# Installs what is missing, builds, runs the unit tests (CTest) and the end-to-end tests (pytest)
# and ends with the line "N passed, N failed" over every test it ran.
#   scripts/test.sh              release build with g++ in build/
#   scripts/test.sh --sanitize   clang 14 with AddressSanitizer and UBSan in build-sanitize/
#   VORTA_UNITY_BUILD=OFF        compile file by file (default ON: in batches, see docs/DEVELOPING.md)
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

SANITIZE=0
for a in "$@"; do
  case "$a" in
    --sanitize) SANITIZE=1 ;;
    *) echo "usage: scripts/test.sh [--sanitize]" >&2; exit 2 ;;
  esac
done

scripts/setup-deps.sh || { echo "setup-deps failed" >&2; echo "0 passed, 1 failed"; exit 1; }

if [ "$SANITIZE" -eq 1 ]; then
  BUILD="$ROOT/build-sanitize"
  CONF=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 -DVORTA_SANITIZE=ON)
  # Reports go to files as well as failing the process: an end-to-end test that expects the
  # agent to fail (or kills it) would otherwise pass over a report on the agent's stderr. Every
  # report file counts as one failure below.
  SANLOG="$BUILD/sanitizer-reports"
  rm -rf "$SANLOG" && mkdir -p "$SANLOG"
  export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:check_initialization_order=1:log_path=$SANLOG/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$SANLOG/ubsan"
else
  BUILD="$ROOT/build"
  CONF=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++)
fi
# Files compiled in batches: a whole build takes half the time (VORTA_UNITY_BUILD=OFF for
# one-file rebuilds while working on a module).
CONF+=(-DVORTA_UNITY_BUILD="${VORTA_UNITY_BUILD:-ON}")

passed=0
failed=0
summary() {
  echo "$passed passed, $failed failed"
}

if ! cmake -S "$ROOT" -B "$BUILD" -G Ninja "${CONF[@]}" >"$BUILD.configure.log" 2>&1; then
  cat "$BUILD.configure.log" >&2
  failed=$((failed + 1)); summary; exit 1
fi
if ! ninja -C "$BUILD"; then
  echo "build failed" >&2
  failed=$((failed + 1)); summary; exit 1
fi

# Unit tests.
ctest_log="$BUILD/ctest.log"
ctest --test-dir "$BUILD" --output-on-failure -j2 2>&1 | tee "$ctest_log"
if line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$ctest_log" | tail -n1); then
  total=$(echo "$line" | sed -E 's/.* out of ([0-9]+).*/\1/')
  nfail=$(echo "$line" | sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/')
  passed=$((passed + total - nfail))
  failed=$((failed + nfail))
elif ! grep -q "No tests were found" "$ctest_log"; then
  failed=$((failed + 1))
fi

# End-to-end tests against the built binary and the simulator.
junit="$BUILD/e2e-junit.xml"
rm -f "$junit"
VORTA_EGAIS_BIN="$BUILD/vorta-egais" /usr/bin/python3 -m pytest -q -m "not slow" \
  --junitxml="$junit" tests/e2e
rc=$?
if [ -f "$junit" ]; then
  read -r ep ef _ < <(/usr/bin/python3 scripts/junit-counts.py "$junit")
  passed=$((passed + ep))
  failed=$((failed + ef))
fi
if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ] && [ "${ef:-0}" -eq 0 ]; then
  failed=$((failed + 1))
fi

if [ "$SANITIZE" -eq 1 ]; then
  shopt -s nullglob
  reports=("$SANLOG"/*)
  for r in "${reports[@]}"; do
    echo "--- sanitizer report $r" >&2
    cat "$r" >&2
  done
  if [ ${#reports[@]} -gt 0 ]; then
    echo "${#reports[@]} sanitizer report(s) in $SANLOG" >&2
    failed=$((failed + ${#reports[@]}))
  fi
fi

summary
[ "$failed" -eq 0 ]
