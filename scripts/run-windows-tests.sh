#!/usr/bin/env bash
# Runs every unit test executable of the Windows build under Wine and ends with the line
# "N passed, N failed" over the test cases (a test executable that crashes or hangs counts as one
# failure).
#   scripts/run-windows-tests.sh [build dir]     default build-windows
# Environment:
#   WINEPREFIX        the Wine prefix (default <build dir>/wine, made on first use)
#   VORTA_WIN_TEST_TIMEOUT  seconds one executable may take (default 900)
#   GTEST_FILTER      passed on to every executable
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build-windows}"
export WINEPREFIX="${WINEPREFIX:-$BUILD/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko: the prefix is made offline and without dialogs.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=}"
export WINEARCH=win64
TIMEOUT="${VORTA_WIN_TEST_TIMEOUT:-900}"

passed=0
failed=0
summary() { echo "$passed passed, $failed failed"; }

# Debian's wine64 package keeps its programs out of PATH.
WINE="$(command -v wine64 || echo /usr/lib/wine/wine64)"
WINESERVER="$(command -v wineserver || echo /usr/lib/wine/wineserver64)"
if [ ! -x "$WINE" ]; then
  echo "run-windows-tests: wine64 is not installed (scripts/build-windows.sh installs it)" >&2
  failed=1; summary; exit 1
fi
shopt -s nullglob
tests=("$BUILD"/unit_*.exe)
if [ ${#tests[@]} -eq 0 ]; then
  echo "run-windows-tests: no unit_*.exe in $BUILD" >&2
  failed=1; summary; exit 1
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "run-windows-tests: making the Wine prefix $WINEPREFIX" >&2
  mkdir -p "$WINEPREFIX"
  "$WINE" wineboot --init >/dev/null 2>&1
  "$WINESERVER" -w
fi

logdir="$BUILD/wine-test-logs"
rm -rf "$logdir" && mkdir -p "$logdir"
for exe in "${tests[@]}"; do
  name="$(basename "$exe" .exe)"
  log="$logdir/$name.log"
  t0=$SECONDS
  timeout --kill-after=10 "$TIMEOUT" "$WINE" "$exe" --gtest_color=no >"$log" 2>&1
  rc=$?
  p=$(grep -cE '^\[       OK \]' "$log")
  # Each failed case is listed twice (when it fails and in the summary).
  f=$(grep -oE '^\[  FAILED  \] [A-Za-z0-9_/]+\.[A-Za-z0-9_/]+' "$log" | sort -u | wc -l)
  passed=$((passed + p))
  failed=$((failed + f))
  # A run that stops before GoogleTest's closing line ended early (a crash, an exit from inside
  # a test, or the time limit), whatever its status.
  if [ "$f" -eq 0 ] && { [ $rc -ne 0 ] || ! grep -qE '^\[==========\] [0-9]+ tests? from .* ran\.' "$log"; }; then
    failed=$((failed + 1))
    f=1
    echo "$name: ended early with status $rc (crash, exit or time-out); see $log" >&2
  fi
  printf '%-28s %4d passed, %3d failed, %4d s\n' "$name" "$p" "$f" $((SECONDS - t0))
  [ "$f" -eq 0 ] || grep -oE '^\[  FAILED  \] [A-Za-z0-9_/]+\.[A-Za-z0-9_/]+' "$log" | sort -u | sed 's/^/    /'
done
"$WINESERVER" -k >/dev/null 2>&1 || true
summary
[ "$failed" -eq 0 ]
