#!/usr/bin/env bash
# What the two local API listeners add to the idle footprint of `vorta-egais run`: the existing
# idle bench (bench/idle/idle.py) on this build and on the revision just before the local API
# came (or BASE_REV), alternately, ROUNDS times each. The base revision is exported with
# `git archive` and built in a temporary directory (a full build: it takes a while).
#   bench/localapi/idle.sh [--seconds N]    extra arguments go to idle.py
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-run}"
ROUNDS="${ROUNDS:-2}"
FIRST=$(git -C "$ROOT" log --diff-filter=A --format=%H -- src/localapi/server.h | tail -n1)
BASE_REV="${BASE_REV:-$FIRST^}"
WORK="$(mktemp -d /tmp/vorta-bench-idle-base.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

git -C "$ROOT" archive "$BASE_REV" | tar -x -C "$WORK"
cmake -S "$WORK" -B "$WORK/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORTA_BUILD_TESTS=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
ninja -C "$WORK/build" vorta-egais >/dev/null
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" vorta-egais >/dev/null

echo "base: $(git -C "$ROOT" rev-parse --short "$BASE_REV")  current: $(git -C "$ROOT" rev-parse --short HEAD)"
for round in $(seq "$ROUNDS"); do
  for which in base current; do
    bin="$BUILD/vorta-egais"
    [ "$which" = base ] && bin="$WORK/build/vorta-egais"
    peak=$(/usr/bin/python3 "$ROOT/bench/idle/idle.py" --agent "$bin" "$@" | awk '/^peak_rss_kb/ {print $2}' || true)
    echo "round $round  $which  peak_rss_kb $peak"
  done
done
