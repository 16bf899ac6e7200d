#!/usr/bin/env bash
# The agent under hostile load: builds vorta-egais (Release) and runs one case of hostile.py
# (flood, bigframe, stalled, notfound, oversize). Extra arguments go to hostile.py
# (--baseline BINARY to run the same case against another build beside it, --task-limit N,
# --count N).
#   bench/hostile/run.sh flood --task-limit 300     build in build-run/
#   BUILD_DIR=/path bench/hostile/run.sh bigframe    another build directory
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-run}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" vorta-egais >/dev/null
exec /usr/bin/python3 "$ROOT/bench/hostile/hostile.py" --agent "$BUILD/vorta-egais" "$@"
