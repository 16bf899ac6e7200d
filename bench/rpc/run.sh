#!/usr/bin/env bash
# RPC through the tunnel against the direct path: builds vorta-egais (Release) and runs
# bench_rpc.py, which starts the simulator's UTM and cloud and the agent. Extra arguments go to
# bench_rpc.py (--count, --inflight, --size, --rounds, --serial, --curl, --env NAME=VALUE).
#   bench/rpc/run.sh                     build in build-run/
#   BUILD_DIR=/path bench/rpc/run.sh     another build directory
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-run}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" vorta-egais >/dev/null
exec /usr/bin/python3 "$ROOT/bench/rpc/bench_rpc.py" --agent "$BUILD/vorta-egais" "$@"
