#!/usr/bin/env bash
# Outbound HTTP client against libcurl: builds bench_http (Release) and runs bench_http.py, which
# starts the simulator's UTM and fetches 2,000 documents of 10 KiB one after another, through the
# agent's client and through the curl command line. Extra arguments go to bench_http.py
# (--count, --size, --docs, --rounds, --no-curl).
#   bench/http/run.sh                     build in build-bench/
#   BUILD_DIR=/path bench/http/run.sh     another build directory
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-bench}"

if ! command -v curl >/dev/null; then
  apt-get install -y -qq --no-install-recommends curl >/dev/null
fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORTA_BUILD_BENCH=ON \
  -DVORTA_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" bench_http >/dev/null
exec /usr/bin/python3 "$ROOT/bench/http/bench_http.py" --bench "$BUILD/bench/http/bench_http" "$@"
