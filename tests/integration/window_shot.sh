#!/usr/bin/env bash
# The control application in a real X server (Xvfb) with a window manager (openbox) and a
# notification area (trayer): screenshots of the splash (the about box) and of the main window
# into OUT_DIR, the window's size (559 x 428) and that it is drawn, then minimise: the window
# leaves the screen for its icon, and a click on the icon brings it back; Help opens the guide
# beside the program in the desktop's help viewer.
# Usage: window_shot.sh QUORVELAPP OUT_DIR
set -euo pipefail
app=$1
out=$2
if [ -z "${QV_IN_XVFB:-}" ]; then
  export QV_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

source "$(dirname "$(realpath "$0")")/x11.sh"
wm_state() { xprop -id "$1" WM_STATE 2>/dev/null | awk '/window state:/ {print $3}'; }
shot() {
  import -window "$1" "$2"
  local colours
  colours=$(convert "$2" -format %k info:)
  [ "$colours" -gt 16 ] || fail "$2 looks blank ($colours colours)"
  echo "screenshot $2 ($colours colours)"
}

openbox >/dev/null 2>&1 & pids+=($!)
start_notification_area "$work/trayer.log" || fail "no notification area: $(cat "$work/trayer.log")"

mkdir -m 700 "$work/runtime"
# A port of the system's choosing, so that the gateway starts as it does for a user.
printf '[config]\r\npop3=0\r\n' > "$work/quorvelapp.ini"
XDG_CONFIG_HOME=$work XDG_RUNTIME_DIR=$work/runtime "$app" & pids+=($!)

splash=$(window_like '"Quorvel": \("quorvelapp"') || fail "no splash"
sleep 0.5
shot "$splash" "$out/quorvelapp-about.png"

main=$(window_like '"Quorvel V2.0": \("quorvelapp" "quorvelapp"\)  559x428') || fail "no main window"
sleep 1  # let it paint
geometry=$(xwininfo -id "$main")
size="$(awk '/Width:/ {print $2}' <<<"$geometry")x$(awk '/Height:/ {print $2}' <<<"$geometry")"
echo "main window $size"
[ "$size" = 559x428 ] || fail "the window is $size, not 559x428"
shot "$main" "$out/quorvelapp-window.png"

icon=$(window_like '\("quorvelapp" "quorvelapp"\)  [0-9]{1,2}x[0-9]{1,2}\+') || fail "no icon in the notification area"
xdotool windowminimize "$main"
for _ in $(seq 50); do [ "$(wm_state "$main")" = Withdrawn ] || [ -z "$(wm_state "$main")" ] && break; sleep 0.1; done
state=$(wm_state "$main")
echo "minimised: window state '${state:-none}'"
[ "$state" = Withdrawn ] || [ -z "$state" ] || fail "minimising left the window $state instead of hiding it"

xdotool mousemove --window "$icon" 5 5 click 1
for _ in $(seq 50); do [ "$(wm_state "$main")" = Normal ] && break; sleep 0.1; done
xwininfo -id "$main" | grep -q "IsViewable" || fail "a click on the icon did not bring the window back"
echo "restored by a click on the icon"

# Help: the desktop opens quorvelapp.chm (xchm on this desktop).
sleep 0.5
xdotool mousemove --window "$main" 156 20 click 1
viewer=$(window_like '"xCHM[^"]*Quorvel V2.0"') || fail "Help opened no guide"
echo "Help opened the guide"
# The viewer's window is listed as soon as it exists; it can be read once it is on screen.
for _ in $(seq 100); do xwininfo -id "$viewer" | grep -q IsViewable && break; sleep 0.1; done
sleep 0.5
shot "$viewer" "$out/quorvelapp-help.png"
# The viewer the desktop started, and no other program of that name on the machine.
if pid=$(xdotool getwindowpid "$viewer" 2>/dev/null); then kill "$pid" || true; else xdotool windowkill "$viewer" || true; fi
