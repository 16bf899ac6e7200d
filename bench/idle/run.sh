#!/usr/bin/env bash
# Idle footprint of `vorta-egais run`: builds vorta-egais (Release) and runs idle.py, which
# connects the agent to the simulator with the default heartbeat and leaves it alone for 60 s.
# Extra arguments go to idle.py (--seconds, --tls, --env NAME=VALUE, --mappings N).
#   bench/idle/run.sh                     build in build-run/
#   BUILD_DIR=/path bench/idle/run.sh     another build directory
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-run}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" vorta-egais >/dev/null
exec /usr/bin/python3 "$ROOT/bench/idle/idle.py" --agent "$BUILD/vorta-egais" "$@"
