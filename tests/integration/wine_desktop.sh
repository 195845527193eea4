# Sourced by the tests of the Windows window: a Wine prefix of their own on the X display.

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

# Runs a Windows program in prefix $1: wine_in PREFIX PROGRAM ARGS...
wine_in() {
  local prefix=$1
  shift
  WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" "$@"
}

# The user's roaming application data folder of prefix $1, as a Linux path.
wine_appdata() { echo "$1/drive_c/users/$(id -un)/AppData/Roaming"; }

# Makes prefix $1, with the Song face: SimSun and its Chinese name are AR PL UMing
# (fonts-arphic-uming), and the system's own font falls back to it for Chinese, as a Chinese
# Windows would have them.
make_wine_prefix() {
  local prefix=$1
  wine_in "$prefix" wineboot --init >/dev/null 2>&1
  /usr/bin/python3 - "$prefix/drive_c/fonts.reg" <<'PY'
import sys
link = ",".join("%02x,00" % ord(c) for c in "uming.ttc,AR PL UMing CN") + ",00,00,00,00"
text = ("Windows Registry Editor Version 5.00\n\n"
        "[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\n"
        "\"宋体\"=\"AR PL UMing CN\"\n\"SimSun\"=\"AR PL UMing CN\"\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink]\n"
        "\"Tahoma\"=hex(7):" + link + "\n")
open(sys.argv[1], "wb").write(b"\xff\xfe" + text.replace("\n", "\r\n").encode("utf-16-le"))
PY
  wine_in "$prefix" regedit /S 'C:\fonts.reg' >/dev/null 2>&1
  WINEPREFIX=$prefix "$wineserver" --wait
}

fail() { echo "FAIL: $*"; exit 1; }

# The start of a test of the Windows programs on a desktop; call as wine_desktop_test "$0" "$@".
# The script runs again inside a fresh Xvfb; there it gets a work folder ($work), removed at
# the end with the Wine servers of its prefixes ($work/prefix*), what it started ($pids) and
# its Dovecot; a window manager (openbox) and a notification area (trayer) run.
wine_desktop_test() {
  if [ -z "${QV_IN_XVFB:-}" ]; then
    export QV_IN_XVFB=1
    exec xvfb-run -a -s "-screen 0 1024x768x24" "$@"
  fi
  work=$(mktemp -d)
  pids=()
  trap wine_desktop_cleanup EXIT
  openbox >/dev/null 2>&1 & pids+=($!)
  start_notification_area "$work/trayer.log" || fail "no notification area: $(cat "$work/trayer.log")"
}

wine_desktop_cleanup() {
  kill "${pids[@]}" 2>/dev/null || true
  [ -n "${dovecot_pid:-}" ] && kill "$dovecot_pid" 2>/dev/null && wait "$dovecot_pid" 2>/dev/null
  local p
  for p in "$work"/prefix*; do WINEPREFIX=$p "$wineserver" -k 2>/dev/null || true; done
  rm -rf "$work"
}
