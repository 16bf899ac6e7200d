#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its demo.
# Idempotent: quiet when everything is present; runs apt-get update once when something is
# missing. Works as root, uses sudo otherwise.
set -euo pipefail

PACKAGES=(
  # toolchain
  cmake ninja-build g++ clang-14 libclang-rt-14-dev clang-tidy-14 pkg-config
  # libraries
  libboost1.81-dev libssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libre2-dev libexpat1-dev libgtest-dev libgmock-dev
  # tests, simulator and demo
  python3 python3-pytest python3-aiohttp python3-websockets python3-cryptography python3-yaml openssl
  # real servers and proxies for the end-to-end tests (started by the tests on ephemeral ports,
  # never as system services; unshare and mount give them a private /etc/hosts)
  nginx tinyproxy dante-server util-linux mount
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "setup-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
