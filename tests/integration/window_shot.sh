#!/usr/bin/env bash
# Starts the control application in a real X server (Xvfb), takes a screenshot of its window
# with ImageMagick's import into OUT_DIR, and checks that the window is 559 x 428 and drawn.
# Usage: window_shot.sh QUORVELAPP OUT_DIR
set -euo pipefail
app=$1
out=$2
if [ -z "${QV_IN_XVFB:-}" ]; then
  export QV_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

config=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$config"' EXIT
# A port of the system's choosing, so that the gateway starts as it does for a user.
printf '[config]\r\npop3=0\r\n' > "$config/quorvelapp.ini"
XDG_CONFIG_HOME=$config "$app" &
pid=$!

wid=$(timeout 20 xdotool search --sync --name '^Quorvel V2\.0$' | head -1)
[ -n "$wid" ] || { echo "no window"; exit 1; }
sleep 1  # let it paint
geometry=$(xwininfo -id "$wid")
width=$(awk '/Width:/ {print $2}' <<<"$geometry")
height=$(awk '/Height:/ {print $2}' <<<"$geometry")
shot="$out/quorvelapp-window.png"
import -window "$wid" "$shot"
colours=$(convert "$shot" -format %k info:)
echo "window ${width}x${height}, ${colours} colours, screenshot $shot"
[ "$width" = 559 ] && [ "$height" = 428 ] || { echo "wrong size"; exit 1; }
[ "$colours" -gt 16 ] || { echo "the window looks blank"; exit 1; }
