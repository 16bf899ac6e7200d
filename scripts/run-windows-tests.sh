#!/usr/bin/env bash
# Runs every unit test executable of the Windows build under Wine and ends with the line
# "N passed, N failed" over the test cases (a test executable that crashes or hangs counts as one
# failure).
#   scripts/run-windows-tests.sh [build dir]     default build-windows
# Environment:
#   WINEPREFIX        the Wine prefix (default <build dir>/wine, made on first use)
#   VORTA_WIN_TEST_TIMEOUT  seconds one executable may take (default 240)
#   GTEST_FILTER      passed on to every executable
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build-windows}"
export WINEPREFIX="${WINEPREFIX:-$BUILD/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko: the prefix is made offline and without dialogs.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=}"
export WINEARCH=win64
TIMEOUT="${VORTA_WIN_TEST_TIMEOUT:-240}"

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
  early=0
  if ! grep -qE '^\[==========\] [0-9]+ tests? from .* ran\.' "$log" || { [ "$f" -eq 0 ] && [ $rc -ne 0 ]; }; then
    early=1
  fi
  if [ "$early" -eq 1 ]; then
    failed=$((failed + 1))
    f=$((f + 1))
    echo "$name: ended early with status $rc (crash, exit or time-out); see $log" >&2
  fi
  printf '%-28s %4d passed, %3d failed, %4d s\n' "$name" "$p" "$f" $((SECONDS - t0))
  [ "$f" -eq 0 ] || grep -oE '^\[  FAILED  \] [A-Za-z0-9_/]+\.[A-Za-z0-9_/]+' "$log" | sort -u | sed 's/^/    /'
done

# One definition of Asio's internals: a program whose files disagree on Asio's thread types (its
# POSIX or its Windows ones, which change the layout of io_context) misbehaves at random; the
# test executables keep their symbols, so each is checked for both.
NM="$(command -v x86_64-w64-mingw32-nm || true)"
if [ -n "$NM" ]; then
  mixed=0
  for exe in "${tests[@]}"; do
    syms="$("$NM" -C "$exe" 2>/dev/null)"
    if grep -qE 'asio::detail::posix_(thread|event)::' <<<"$syms" && grep -qE 'asio::detail::win_(thread|event)::' <<<"$syms"; then
      echo "$(basename "$exe"): Asio's POSIX and Windows thread types are both built in" >&2
      mixed=$((mixed + 1))
    fi
  done
  if [ "$mixed" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + mixed)); fi
  printf '%-28s %4d passed, %3d failed\n' "one Asio thread type" $((mixed == 0)) "$mixed"
fi

# End-to-end: the Windows executable against the simulator on loopback, through the same pytest
# harness as the Linux build (it starts a .exe under Wine). A few cases that cover what differs on
# Windows: the version line, a key wrapped by the system's protection, the report of validate,
# the tunnel with an RPC answered from the UTM, and documents delivered.
E2E_CASES=(
  tests/e2e/test_cli.py::test_version_prints_two_lines_on_stdout
  tests/e2e/test_configure.py::test_relay_key_is_stored_wrapped_without_dialogue
  tests/e2e/test_validate.py::test_everything_up
  tests/e2e/test_run.py::test_rpc_is_answered_from_the_utm
  tests/e2e/test_documents.py::test_documents_reach_the_cloud_and_are_marked_delivered
)
if [ -n "${VORTA_WIN_E2E_CASES:-}" ]; then read -r -a E2E_CASES <<<"$VORTA_WIN_E2E_CASES"; fi
junit="$BUILD/wine-e2e-junit.xml"
rm -f "$junit"
t0=$SECONDS
(cd "$ROOT" && VORTA_EGAIS_BIN="$BUILD/vorta-egais.exe" VORTA_WINE="$WINE" \
  timeout --kill-after=10 "$TIMEOUT" /usr/bin/python3 -m pytest -q -p no:cacheprovider --junitxml="$junit" \
  "${E2E_CASES[@]}") >"$logdir/e2e.log" 2>&1
rc=$?
ep=0
ef=0
if [ -f "$junit" ]; then
  read -r ep ef es < <(/usr/bin/python3 "$ROOT/scripts/junit-counts.py" "$junit")
  ef=$((ef + es))
fi
# A skipped case counts as failed here: each of them is expected to run under Wine.
[ "$rc" -ne 0 ] && [ "$ef" -eq 0 ] && ef=1
passed=$((passed + ep))
failed=$((failed + ef))
printf '%-28s %4d passed, %3d failed, %4d s\n' "end-to-end" "$ep" "$ef" $((SECONDS - t0))
[ "$ef" -eq 0 ] || tail -n 40 "$logdir/e2e.log"

"$WINESERVER" -k >/dev/null 2>&1 || true
summary
[ "$failed" -eq 0 ]
