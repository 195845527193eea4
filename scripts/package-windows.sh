#!/usr/bin/env bash
# The Windows installer: builds the Windows programs (scripts/build-windows.sh) and packs them
# with Debian's NSIS into build/packages/quorvel-<version>-setup.exe.
#   scripts/package-windows.sh          build the installer
#   scripts/package-windows.sh --check  and try it under Wine (install, use, uninstall)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/install-missing.sh
install_missing nsis
./scripts/build-windows.sh >/dev/null
version=$(sed -n 's/^project(Quorvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
mkdir -p build/packages
# The programs as they are installed: without the debugger's information, which is most of
# each static program's size.
stage=build/packages/windows-stage
rm -rf "$stage"
mkdir -p "$stage"
for exe in app/quorvelapp.exe gateway/quorvel-gateway.exe; do
  x86_64-w64-mingw32-strip -o "$stage/$(basename "$exe")" "build/windows/$exe"
done
cp resources/help/quorvelapp.chm build/windows/app/images/quorvelapp.ico "$stage/"
setup=build/packages/quorvel-$version-setup.exe
makensis -V2 -DVERSION="$version" -DSTAGE="$PWD/$stage" -DOUTFILE="$PWD/$setup" \
  resources/windows/quorvel.nsi
echo "$setup ($(stat -c %s "$setup") bytes)"
if [ "${1:-}" = --check ]; then
  install_missing xvfb xauth openbox trayer xdotool x11-utils imagemagick fonts-arphic-uming \
    dovecot-pop3d python3
  mkdir -p build/packages/screenshots
  tests/integration/windows_installer.sh "$setup" build/packages/screenshots
fi
