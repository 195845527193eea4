#!/usr/bin/env bash
# Runs a Windows program of the build under Debian's 64-bit Wine: the test runner's emulator.
# The Wine prefix (QV_WINEPREFIX, default /tmp/quorvel-wine-<uid>) is made once, under a lock,
# so that test programs started side by side never make it twice.
set -euo pipefail
export WINEPREFIX=${QV_WINEPREFIX:-/tmp/quorvel-wine-$(id -u)}
# No debug chatter on the programs' output; no offer to install .NET or a browser engine.
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
# Debian's wine64 keeps its loader and server out of PATH (the wine package's wrapper would
# look for the 32-bit one first and say so on every start).
wine=/usr/lib/wine/wine64 server=/usr/lib/wine/wineserver
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (flock 9
    [ -f "$WINEPREFIX/system.reg" ] || { "$wine" wineboot --init && "$server" --wait; } >/dev/null 2>&1
  ) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$@"
