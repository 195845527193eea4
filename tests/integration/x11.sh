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

# True when something listens on loopback port $1.
listening() { (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; }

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

# A Dovecot of the tests' own on loopback with one message for alice ($2: its subject), running
# in the background until the script ends; sets dovecot_pid, dovecot_port and gateway_port (a
# free loopback port for the gateway). $1: a folder for its note of the ports.
start_dovecot() {
  local note=$1/dovecot.ports
  /usr/bin/python3 - "$(dirname "${BASH_SOURCE[0]}")" "$2" >"$note" <<'PY' &
import signal, sys, time
sys.path.insert(0, sys.argv[1])
import relay_test
d = relay_test.Dovecot()
d.deliver("alice", "1", b"Subject: " + sys.argv[2].encode() + b"\r\n\r\nHello.\r\n")
print(d.port, relay_test.free_port(), flush=True)
signal.signal(signal.SIGTERM, lambda *_: (d.stop(), sys.exit(0)))
while True:
    time.sleep(1)
PY
  dovecot_pid=$!
  for _ in $(seq 100); do [ -s "$note" ] && break; sleep 0.1; done
  read -r dovecot_port gateway_port <"$note"
}
