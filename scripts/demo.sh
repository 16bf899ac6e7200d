#!/usr/bin/env bash
# The agent's main job against the simulator: a fake UTM with a few outgoing documents and a fake
# vendor cloud. The agent runs in the foreground; its log shows the tunnel coming up, the
# documents cached and delivered, a cloud request answered from the UTM and the health pings.
#   scripts/demo.sh           until Ctrl+C
#   scripts/demo.sh --once    stops by itself after a few seconds (for CI and a quick look)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

ONCE=0
for a in "$@"; do
  case "$a" in
    --once) ONCE=1 ;;
    *) echo "usage: scripts/demo.sh [--once]" >&2; exit 2 ;;
  esac
done

scripts/setup-deps.sh
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$ROOT/build" vorta-egais >/dev/null

WORK="$(mktemp -d /tmp/vorta-demo.XXXXXX)"
SIM_PID=""
cleanup() {
  [ -n "$SIM_PID" ] && kill -INT "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "== simulator (log: $WORK/sim.log)"
/usr/bin/python3 -m tools.sim --docs 3 --delete-from-utm --write-config "$WORK/vorta-egais.yaml" \
  >"$WORK/sim.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do
  [ -s "$WORK/vorta-egais.yaml" ] && break
  kill -0 "$SIM_PID" 2>/dev/null || { cat "$WORK/sim.log" >&2; exit 1; }
  sleep 0.1
done
sed -n '/^vorta-egais simulator/,/^Ctrl+C/p' "$WORK/sim.log"
# Ping every 2 s so that the health pings show up in a short demo.
sed -i 's/^  heartbeat_s: .*/  heartbeat_s: 2/' "$WORK/vorta-egais.yaml"

echo "== agent: build/vorta-egais run --config $WORK/vorta-egais.yaml"
if [ "$ONCE" -eq 1 ]; then
  ./build/vorta-egais run --config "$WORK/vorta-egais.yaml" &
  AGENT_PID=$!
  sleep 6
  kill -INT "$AGENT_PID"
  wait "$AGENT_PID"
  rc=$?
else
  set +e
  ./build/vorta-egais run --config "$WORK/vorta-egais.yaml"
  rc=$?
  set -e
fi
echo "== what the simulator saw"
grep -E "handshake|doc_push|doc_ack|rpc|ping|DELETE" "$WORK/sim.log" | head -n 30 || true
exit "$rc"
