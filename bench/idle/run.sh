#!/usr/bin/env bash
# Idle footprint of `vorta-egais run`: builds vorta-egais (Release, with the release link of the
# shipped binary) and runs idle.py, which connects the agent to the simulator with the default
# heartbeat and leaves it alone for 60 s. Extra arguments go to idle.py (--seconds, --tls,
# --system-roots, --env NAME=VALUE, --mappings N).
#   bench/idle/run.sh                       release link, build in build-run/
#   RELEASE_LINK=OFF bench/idle/run.sh      shared system libraries, build in build-run-dynamic/
#   BUILD_DIR=/path bench/idle/run.sh       another build directory
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
RELEASE_LINK="${RELEASE_LINK:-ON}"
if [ "$RELEASE_LINK" = ON ]; then
  BUILD="${BUILD_DIR:-$ROOT/build-run}"
else
  BUILD="${BUILD_DIR:-$ROOT/build-run-dynamic}"
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORTA_RELEASE_LINK="$RELEASE_LINK" \
  -DVORTA_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" vorta-egais >/dev/null
exec /usr/bin/python3 "$ROOT/bench/idle/idle.py" --agent "$BUILD/vorta-egais" "$@"
