#!/usr/bin/env bash
# Installs what is missing (Debian 12), builds the gateway and starts it in the foreground.
# Arguments go to quorvel-gateway (see --help); Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ netbase)
source scripts/install-missing.sh
install_missing "${packages[@]}"

cmake --preset release -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build --preset release --target quorvel-gateway
exec build/release/gateway/quorvel-gateway "$@"
