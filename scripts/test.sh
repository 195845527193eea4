#!/usr/bin/env bash
# Installs what is missing (Debian 12), then builds and runs every test twice: the normal build
# and the AddressSanitizer + UndefinedBehaviorSanitizer build. Both must pass. Then the Windows
# build under Wine with its installer, the Debian packages, and a minute of fuzzing per fuzz
# target.
set -euo pipefail
cd "$(dirname "$0")/.."

# libssl-dev is the sockets' TLS, libc-ares-dev (found with pkg-config) their DNS on the loop,
# libcurl and nlohmann-json the OAuth logins' HTTP and JSON.
# microsocks and dante-server are the real SOCKS proxies the tests start on loopback; Dovecot,
# aiosmtpd, curl, swaks (with Perl's TLS modules), fetchmail, mpop, msmtp, mbsync and neomutt the real mail
# servers and clients of the gateway's tests, openssl their test certificates; clang with its
# runtime libraries builds the fuzz targets; Qt 6, libjpeg and a Song-style Chinese font the
# control application (with Qt's own Chinese texts); Xvfb, openbox, trayer, xauth, xdotool, x11-utils, ImageMagick,
# xdg-utils, file (xdg-open finds a file's type with it) and xchm its check on a real X desktop;
# iproute2 makes the network namespace that stands for another machine; clang-format checks the
# layout of the code.
packages=(cmake ninja-build g++ pkg-config libc-ares-dev libcurl4-openssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev netbase microsocks
          dante-server dovecot-pop3d dovecot-imapd python3-aiosmtpd curl swaks libnet-ssleay-perl
          libio-socket-ssl-perl fetchmail mpop msmtp isync neomutt openssl clang libclang-rt-14-dev libssl-dev
          qt6-base-dev qt6-translations-l10n libjpeg62-turbo-dev fonts-arphic-uming xvfb openbox trayer xauth xdotool
          x11-utils imagemagick xdg-utils file xchm iproute2 clang-format)
source scripts/install-missing.sh
install_missing "${packages[@]}"

# One layout for all the code (.clang-format); a file that strays from it fails here, first.
echo "=== format ==="
find base platform net gateway app tests bench fuzz -name '*.cpp' -o -name '*.h' |
  xargs clang-format --dry-run --Werror

for preset in dev asan-ubsan; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$(nproc)"
done

# The Windows build: cross-built with mingw-w64 (its libraries from Debian's own source packages,
# cached by version), its tests run under Wine.
echo "=== windows ==="
start=$SECONDS
./scripts/build-windows.sh --test
echo "=== windows: $((SECONDS - start)) s (its libraries' build included when they were not cached) ==="

# The Windows installer (NSIS), installed under Wine for the user and for all users, used and
# uninstalled again.
echo "=== windows installer ==="
./scripts/package-windows.sh --check

# The Debian packages built, checked by lintian and the desktop's validators, installed, used
# and removed again.
echo "=== packages ==="
./scripts/package.sh --check

# A short fuzzing run of every target from the seed corpus.
echo "=== fuzz ==="
./scripts/fuzz.sh 60
