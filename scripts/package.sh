#!/usr/bin/env bash
# Builds the Debian packages quorvel-gateway and quorvel with the Debian tools (debhelper over
# CMake, dpkg-buildpackage) into build/packages/, and shows what lintian, desktop-file-validate
# and appstreamcli say of them; any lintian error or warning fails the build.
#
# With --check it then uses them as a user would (this installs and removes the packages on
# this machine; the test command runs it on a fresh one): each is installed with apt-get and its
# dependencies, its program answers --version with the version built, its manual is found, the
# gateway relays a POP3 session to a mail server on loopback, systemd-analyze accepts its units,
# the window's menu entry and icon are in place; after apt-get remove nothing of it is left but
# its configuration.
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
source scripts/install-missing.sh
install_missing dpkg-dev debhelper lintian desktop-file-utils appstream

# One version: CMake's project version, which --version prints.
version=$(sed -n 's/^project(Quorvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package.sh: no project version in CMakeLists.txt" >&2; exit 1; }
out=build/packages
src=$out/src/quorvel-$version
rm -rf "$out"
mkdir -p "$src"
# The source as it stands (edits not yet committed included), without what builds made.
tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$src"
when=$(git log -1 --format=%aD 2>/dev/null || date -R)
cat >"$src/debian/changelog" <<EOF
quorvel ($version) unstable; urgency=medium

  * Built from the source tree at $(git describe --always --dirty 2>/dev/null || echo "a copy without history").

 -- The Quorvel team <team@quorvel.org>  $when
EOF

echo "=== build dependencies ==="
DEBIAN_FRONTEND=noninteractive $sudo apt-get build-dep -y -q "$(realpath "$src")" >/dev/null
echo "=== dpkg-buildpackage ==="
(cd "$src" && dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1 || { grep -E "error|warning|Error" "$out/build.log" | tail -20; exit 1; }
mv "$out"/src/*.deb "$out"/
rm -rf "$out/src"
ls -l "$out"/*.deb

echo "=== lintian ==="
if ! lintian --display-info --fail-on error,warning "$out"/*.deb; then
  echo "lintian found errors or warnings" >&2
  exit 1
fi
echo "lintian: no errors, no warnings"

# The desktop files as the package ships them.
view=$(mktemp -d)
trap 'rm -rf "$view"' EXIT
dpkg-deb -x "$out"/quorvel_"$version"_*.deb "$view"
echo "=== desktop-file-validate ==="
desktop-file-validate "$view/usr/share/applications/quorvelapp.desktop"
echo "desktop-file-validate: accepted"
echo "=== appstreamcli validate --no-net ==="
appstreamcli validate --no-net "$view/usr/share/metainfo/org.quorvel.quorvelapp.metainfo.xml"

$check || exit 0

install_missing man-db systemd python3

# A file of the package that is still there after its removal, configuration aside.
left_behind() {
  local package=$1 files=$2 conffiles f
  conffiles=$(dpkg-query -W -f='${Conffiles}\n' "$package" 2>/dev/null | awk '{print $1}')
  for f in $files; do
    [ ! -d "$f" ] && { [ -f "$f" ] || [ -L "$f" ]; } || continue
    grep -qxF "$f" <<<"$conffiles" || echo "$f"
  done
}

install_deb() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "$(realpath "$1")" >/dev/null
}

remove_and_check() {
  local package=$1 files left
  files=$(dpkg -L "$package")
  DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -q "$package" >/dev/null
  left=$(left_behind "$package" "$files")
  [ -z "$left" ] || { echo "after apt-get remove $package these are still there:"; echo "$left"; exit 1; }
  echo "apt-get remove $package: nothing left but its configuration ($(dpkg-query -W -f='${Conffiles}' "$package" 2>/dev/null | awk '{print $1}' | xargs))"
}

same() { [ "$1" = "$2" ] || { echo "expected '$2', got '$1'" >&2; exit 1; }; }

echo "=== quorvel-gateway ==="
install_deb "$out"/quorvel-gateway_"$version"_*.deb
same "$(quorvel-gateway --version)" "quorvel-gateway $version"
echo "quorvel-gateway --version: $(quorvel-gateway --version)"
echo "man -w quorvel-gateway: $(man -w quorvel-gateway)"
# systemd-analyze verify: a clean unit gives no output at all.
verify() {
  local said
  said=$("$@" 2>&1) || { echo "$said"; exit 1; }
  [ -z "$said" ] || { echo "$said"; exit 1; }
  echo "  ${*: -1}: accepted, nothing said"
}
echo "systemd-analyze verify:"
verify systemd-analyze verify /lib/systemd/system/quorvel-gateway.service
runtime=$(mktemp -d)
verify env XDG_RUNTIME_DIR="$runtime" systemd-analyze --user verify /usr/lib/systemd/user/quorvel-gateway.service
rm -rf "$runtime"
# The installed gateway between a client and a mail server on loopback.
python3 scripts/pop3-through.py /usr/bin/quorvel-gateway
remove_and_check quorvel-gateway

echo "=== quorvel ==="
install_deb "$out"/quorvel_"$version"_*.deb
same "$(quorvelapp --version)" "quorvelapp $version"
echo "quorvelapp --version: $(quorvelapp --version)"
echo "man -w quorvelapp: $(man -w quorvelapp)"
for f in /usr/share/applications/quorvelapp.desktop /usr/share/icons/hicolor/48x48/apps/quorvelapp.png \
         /usr/share/icons/hicolor/scalable/apps/quorvelapp.svg /usr/share/metainfo/org.quorvel.quorvelapp.metainfo.xml \
         /usr/share/quorvel/quorvelapp.chm; do
  [ -f "$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done
same "$(sed -n 's/^Exec=//p' /usr/share/applications/quorvelapp.desktop)" "quorvelapp"
command -v quorvelapp >/dev/null
echo "menu entry, icons, metainfo and guide in place"
remove_and_check quorvel
# What apt brought in as recommended goes too.
DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -q quorvel-gateway >/dev/null 2>&1 || true
echo "package check passed"
