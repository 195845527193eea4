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
