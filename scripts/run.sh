#!/usr/bin/env bash
# Installs what is missing (Debian 12), builds the program and starts it in the foreground: the
# control application when a display is available, otherwise the console gateway (arguments go
# to quorvel-gateway, see --help; Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/install-missing.sh
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  # xdg-utils opens the help file and the web pages through the desktop, and needs `file` to
  # tell the help file's type; xchm reads the help.
  install_missing cmake ninja-build g++ pkg-config netbase libssl-dev libc-ares-dev libcurl4-openssl-dev nlohmann-json3-dev qt6-base-dev qt6-translations-l10n libjpeg62-turbo-dev fonts-arphic-uming \
    xdg-utils file xchm
  cmake --preset release -DQV_BUILD_BENCH=OFF >/dev/null
  # Everything the release build holds (both programs), so that `cmake --install build/release`
  # finds all it installs.
  cmake --build --preset release
  echo "Starting the control application quorvelapp."
  exec build/release/app/quorvelapp
fi

install_missing cmake ninja-build g++ pkg-config netbase libssl-dev libc-ares-dev libcurl4-openssl-dev nlohmann-json3-dev
cmake --preset release -DQV_BUILD_BENCH=OFF >/dev/null
# All of it: on a machine with Qt but no display the window is built too, for `cmake --install`.
cmake --build --preset release
echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): starting the console gateway quorvel-gateway."
exec build/release/gateway/quorvel-gateway "$@"
