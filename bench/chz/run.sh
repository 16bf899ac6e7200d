#!/usr/bin/env bash
# Online code checks through the tunnel against the direct path: builds vorta-egais (Release)
# and runs bench_codes_check.py, which starts the simulator's cloud, True API and three HTTPS
# CDN hosts and the agent. Extra arguments go to bench_codes_check.py (--rounds, --codes).
#   bench/chz/run.sh                     build in build-run/
#   BUILD_DIR=/path bench/chz/run.sh     another build directory
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-run}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" vorta-egais >/dev/null
exec /usr/bin/python3 "$ROOT/bench/chz/bench_codes_check.py" --agent "$BUILD/vorta-egais" "$@"
