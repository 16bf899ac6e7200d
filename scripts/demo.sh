#!/usr/bin/env bash
# The whole agent against the simulator, as one short story: every fake is started (UTM with a
# few outgoing documents, vendor cloud with tunnel, control and marking API, True API with
# permissive access and CDN information, two CDN hosts, local marking module, CryptoPro tools),
# the agent is configured, `start chz` switches its marking service on, `run` starts it, and each
# step prints one line of what it did and what came back: documents delivered, a till's code
# check answered online; a keg tapped and a glass poured; the same check answered offline by the
# local module, then "degrade"; a bottle opening queued during a marking-cloud outage and
# delivered after it; the cloud's "__sign" answered through the tunnel.
#   scripts/demo.sh           the story, then the agent keeps running until Ctrl+C
#   scripts/demo.sh --once    the story alone; exits 0 only when every step saw what it expected
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

ARGS=()
for a in "$@"; do
  case "$a" in
    --once|--keep) ARGS+=("$a") ;;
    *) echo "usage: scripts/demo.sh [--once] [--keep]" >&2; exit 2 ;;
  esac
done

scripts/setup-deps.sh
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$ROOT/build" vorta-egais >/dev/null

exec /usr/bin/python3 -m tools.sim.story --agent "$ROOT/build/vorta-egais" "${ARGS[@]}"
