# Sourced by the X11 integration tests: what they need of a running X server.

# Waits up to 20 s for a window; prints its id. $1: an xwininfo tree line pattern.
window_like() {
  local id
  for _ in $(seq 200); do
    id=$(xwininfo -root -tree | grep -E "$1" | awk '{print $1}' | head -1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

# Starts the notification area (trayer) and waits for it; pids+= takes its process. Seen on a
# loaded machine: the panel never showed; it gets one more start. $1: its log file.
start_notification_area() {
  local log=$1 tray
  for _ in 1 2; do
    trayer --edge bottom --align right --widthtype pixel --width 200 --height 32 >>"$log" 2>&1 &
    tray=$!
    pids+=("$tray")
    window_like '"panel": \("panel" "trayer"\)' >/dev/null && return 0
    kill "$tray" 2>/dev/null || true
  done
  return 1
}
