#!/usr/bin/env bash
# Installs what is missing (Debian 12), builds the gateway and starts it in the foreground.
# Arguments go to quorvel-gateway (see --help); Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ netbase)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake --preset release >/dev/null
cmake --build --preset release --target quorvel-gateway
exec build/release/gateway/quorvel-gateway "$@"
