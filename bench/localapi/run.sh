#!/usr/bin/env bash
# The local API's benchmarks: installs wrk and nginx when missing, builds vorta-egais and
# localapi_probe (Release), then runs the throughput comparison with nginx and the code-check
# overhead (bench_localapi.py); `--idle` also compares the idle footprint with the build before
# the local API (idle.sh, which builds that revision: slow).
#   bench/localapi/run.sh [--idle]          build in build-run/
#   BUILD_DIR=/path bench/localapi/run.sh    another build directory
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-run}"

missing=()
for p in wrk nginx; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" vorta-egais localapi_probe >/dev/null
rc=0
/usr/bin/python3 "$ROOT/bench/localapi/bench_localapi.py" throughput --agent "$BUILD/vorta-egais" || rc=1
/usr/bin/python3 "$ROOT/bench/localapi/bench_localapi.py" codes --probe "$BUILD/localapi_probe" || rc=1
if [ "${1:-}" = "--idle" ]; then
  BUILD_DIR="$BUILD" "$ROOT/bench/localapi/idle.sh" || rc=1
fi
exit "$rc"
