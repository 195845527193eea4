#!/usr/bin/env bash
# Cross-builds the Windows programs and their tests with mingw-w64 (preset windows, into
# build/windows), after the libraries they need (scripts/windows-deps.sh, cached by version).
#   scripts/build-windows.sh          build
#   scripts/build-windows.sh --test   build, then run the tests under Wine
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/install-missing.sh
# ImageMagick and the DejaVu face draw the window's icons and glyphs.
install_missing cmake ninja-build g++-mingw-w64-x86-64-posix wine64 util-linux imagemagick \
  fonts-dejavu-core
deps=$(./scripts/windows-deps.sh)
QV_WINDOWS_DEPS=$(paste -sd';' "$deps/folders")
export QV_WINDOWS_DEPS
cmake --preset windows
cmake --build --preset windows
if [ "${1:-}" = --test ]; then
  # The real peers on Linux loopback: the SOCKS proxies, Dovecot, curl and openssl (the test
  # certificates).
  install_missing microsocks dante-server dovecot-pop3d curl openssl python3
  # The window's: an X server, a window manager, a notification area, the X tools and the Song
  # face (AR PL UMing for SimSun).
  install_missing xvfb xauth openbox trayer xdotool x11-utils imagemagick fonts-arphic-uming
  # Now and then a test program that has finished (its output says PASSED) does not end under
  # Wine and is stopped at its time-out; such a test is run once more, never one that failed.
  ctest --preset windows -j "$(nproc)" --repeat after-timeout:2
fi
