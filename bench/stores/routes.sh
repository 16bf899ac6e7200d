#!/usr/bin/env bash
# The balance and keg routes under load (routes.py): installs wrk when missing, builds
# localapi_probe (Release) and runs gtin-attribution and keg-pour-notify under wrk beside the
# floor of one atomic file write.
#   bench/stores/routes.sh                      build in build-run/
#   BUILD_DIR=/path bench/stores/routes.sh      another build directory
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-run}"

if ! dpkg-query -W -f='${Status}' wrk 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends wrk >/dev/null
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" localapi_probe >/dev/null
/usr/bin/python3 "$ROOT/bench/stores/routes.py" --probe "$BUILD/localapi_probe" "$@"
