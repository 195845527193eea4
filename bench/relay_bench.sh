#!/usr/bin/env bash
# The plain relay against a direct connection, in one run: Dovecot directly, through
# quorvel-gateway moving bytes with splice (its default; never paced), through the gateway
# copying them (--no-zero-copy, with and without pacing), through socat (a TCP relay with TCP_NODELAY, a
# process per connection) and through nginx's mail proxy (one worker, like the gateway's one
# loop; its default buffer and 64 KiB), where Debian's libnginx-mod-mail can be installed.
# The targets take turns over several rounds, so that a slow spell of the machine falls on all
# of them alike; each figure is the median over the rounds of its ratio to direct in the same
# round. Then the relays' CPU per GiB, and the gateway's memory per idle client, per idle relayed
# session and with 10,000 idle clients held at once.
#   bench/relay_bench.sh [ROUNDS]      (run as root; builds with the release preset; default 3;
#                                       0: the idle figures alone)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
build=build/release
source scripts/install-missing.sh
source bench/bench-dovecot.sh
install_missing cmake ninja-build g++ netbase libbenchmark-dev libssl-dev dovecot-pop3d socat python3
# nginx must not start a service of its own while it is installed.
if ! dpkg-query -W -f='${Status}' libnginx-mod-mail 2>/dev/null | grep -q "install ok installed"; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d
  install_missing nginx libnginx-mod-mail || echo "nginx's mail proxy could not be installed: left out"
  rm -f /usr/sbin/policy-rc.d
fi
cmake --preset release -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target quorvel-gateway relay_load >/dev/null
load="$build/bench/relay_load"
gateway="$build/gateway/quorvel-gateway"
# 10,000 clients held at once: the load client needs a descriptor for each (the gateway raises
# its own limit).
ulimit -n "$(ulimit -Hn)"

dir=$(new_bench_dir relay)
dport=$(free_port)
echo 'multi:{PLAIN}secret::::::' >> "$dir/passwd"
write_dovecot_conf "$dir" "$dport" 0
# Messages: 64 MiB and 256 MiB for bulk RETR, 50 of 1 MiB for replies in a row.
python3 - "$dir" <<'PY'
import os, random, sys
d = sys.argv[1]
def msg(size, seed):
    rnd = random.Random(seed)
    line = bytes(rnd.choice(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
                 for _ in range(76)) + b"\r\n"
    head = b"From: a@example.org\r\nSubject: bulk\r\n\r\n"
    return head + line * ((size - len(head)) // len(line))
for user, sizes in (("bench", [64 << 20, 256 << 20]), ("multi", [1 << 20] * 50)):
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(d, "mail", user, sub), exist_ok=True)
    for i, size in enumerate(sizes):
        with open(os.path.join(d, "mail", user, "cur", "%d.%d.bench:2,S" % (1000 + i, i)), "wb") as f:
            f.write(msg(size, i))
PY
chown -R 65534:65534 "$dir/mail" "$dir/home"
dovecot -c "$dir/dovecot.conf"

pids=()
cleanup() {
  kill "${pids[@]}" 2>/dev/null || true
  [ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null
  dovecot -c "$dir/dovecot.conf" stop 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# The gateways need no host in the login: their default server is this Dovecot.
start_gateway() {  # PORT OPTIONS...: starts one, its pid in $started
  local port=$1
  shift
  "$gateway" --no-config --addr 127.0.0.1 --port "$port" --max-clients 0 --max-sessions-per-address 0 \
    --default-server 127.0.0.1 --default-port "$dport" "$@" > "$dir/gateway-$port.log" &
  started=$!
  pids+=("$started")
}
declare -A port pid cpu_kind
add_target() { port[$1]=$2; pid[$1]=$3; cpu_kind[$1]=$4; order+=("$1"); }
order=(direct)
port[direct]=$dport
p=$(free_port); start_gateway "$p"; add_target splice "$p" "$started" self
p=$(free_port); start_gateway "$p" --no-zero-copy; add_target copy "$p" "$started" self
p=$(free_port); start_gateway "$p" --no-zero-copy --relay-pace 0; add_target copy-nopace "$p" "$started" self
p=$(free_port)
socat TCP-LISTEN:"$p",bind=127.0.0.1,reuseaddr,fork,nodelay TCP:127.0.0.1:"$dport",nodelay &
pids+=($!)
add_target socat "$p" $! children

# nginx's mail proxy asks an HTTP service of its own where each login goes: this one sends
# every login to the Dovecot above.
if [ -f /usr/lib/nginx/modules/ngx_mail_module.so ]; then
  aport=$(free_port)
  python3 - "$aport" "$dport" <<'PY' &
import http.server, sys
port, dport = int(sys.argv[1]), sys.argv[2]
class Auth(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Auth-Status", "OK")
        self.send_header("Auth-Server", "127.0.0.1")
        self.send_header("Auth-Port", dport)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Auth).serve_forever()
PY
  pids+=($!)
  n64=$(free_port); ndef=$(free_port)
  cat > "$dir/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_mail_module.so;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/nginx.err;
events { worker_connections 30000; }
worker_rlimit_nofile 30000;
mail {
  server_name bench;
  auth_http 127.0.0.1:$aport/auth;
  pop3_auth plain;
  server { listen 127.0.0.1:$n64; protocol pop3; proxy_buffer 64k; }
  server { listen 127.0.0.1:$ndef; protocol pop3; }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir"
  sleep 0.5
  npid=$(pgrep -P "$(cat "$dir/nginx.pid")" | head -1)
  add_target nginx64 "$n64" "$npid" self
  add_target nginx "$ndef" "$npid" self
fi
sleep 1

if [ "$rounds" -gt 0 ]; then
hz=$(getconf CLK_TCK)
cpu_ticks() {  # the relay's CPU ticks so far (socat's connections are its children)
  case "${cpu_kind[$1]:-}" in
    self) awk '{print $14 + $15}' "/proc/${pid[$1]}/stat" ;;
    children) awk '{print $16 + $17}' "/proc/${pid[$1]}/stat" ;;
    *) echo 0 ;;
  esac
}
declare -A rates ticks relayed sticks sessions
figures=(retr1 retr2 multi s1 s10 s100)
failed=""
# Dovecot's messages into the page cache first: the first target of the first round must not pay
# for the disk.
for m in 1 2; do "$load" retr 127.0.0.1 "$dport" bench secret "$m" >/dev/null; done
"$load" multi 127.0.0.1 "$dport" multi secret 50 >/dev/null
for round in $(seq "$rounds"); do
  # Each round starts with another target, so that none always follows the same one.
  n=${#order[@]}
  for i in $(seq 0 $((n - 1))); do
    t=${order[$(((i + round) % n))]}
    before=$(cpu_ticks "$t")
    bytes=0
    for m in 1 2; do
      read -r b secs < <("$load" retr 127.0.0.1 "${port[$t]}" bench secret "$m")
      rates[$t,retr$m]+="$(python3 -c "print($b / $secs / 1048576)") "
      bytes=$((bytes + b))
    done
    read -r b secs < <("$load" multi 127.0.0.1 "${port[$t]}" multi secret 50)
    rates[$t,multi]+="$(python3 -c "print($b / $secs / 1048576)") "
    bytes=$((bytes + b))
    [ "${cpu_kind[$t]:-}" = children ] && sleep 0.3  # a connection's process must end to count
    after=$(cpu_ticks "$t")
    ticks[$t]=$(( ${ticks[$t]:-0} + after - before ))
    relayed[$t]=$(( ${relayed[$t]:-0} + bytes ))
    for c in 1 10 100; do
      before=$(cpu_ticks "$t")
      read -r rate _ _ f _ < <("$load" sessions 127.0.0.1 "${port[$t]}" bench secret "$c" 2)
      [ "${cpu_kind[$t]:-}" = children ] && sleep 0.3
      after=$(cpu_ticks "$t")
      sticks[$t]=$(( ${sticks[$t]:-0} + after - before ))
      sessions[$t]=$(python3 -c "print(${sessions[$t]:-0} + $rate * 2)")
      rates[$t,s$c]+="$rate "
      [ "$f" = 0 ] || failed+=" $t/$c:$f"
    done
  done
done

median_ratio() {  # TARGET FIGURE: the median over the rounds of TARGET's ratio to direct
  python3 -c "import statistics,sys; a=[float(x) for x in sys.argv[1].split()]; d=[float(x) for x in sys.argv[2].split()]; print('%.2f' % statistics.median(x / y for x, y in zip(a, d)))" \
    "${rates[$1,$2]}" "${rates[direct,$2]}"
}
median() { python3 -c "import statistics,sys; print('%.1f' % statistics.median(float(x) for x in sys.argv[1].split()))" "$1"; }
echo "$rounds rounds; medians of the per-round ratios to direct (direct's own median in MiB/s or sessions/s)"
printf '%-26s' figure; for t in "${order[@]}"; do printf ' %11s' "$t"; done; echo
label() { case $1 in retr1) echo "RETR 64 MiB";; retr2) echo "RETR 256 MiB";; multi) echo "50 x RETR 1 MiB";; s*) echo "sessions/s, ${1#s} clients";; esac; }
for f in "${figures[@]}"; do
  printf '%-26s %11s' "$(label "$f")" "$(median "${rates[direct,$f]}")"
  for t in "${order[@]:1}"; do printf ' %11s' "$(median_ratio "$t" "$f")"; done
  echo
done
printf '%-26s %11s' "CPU s per GiB relayed" -
for t in "${order[@]:1}"; do printf ' %11.2f' "$(python3 -c "print(${ticks[$t]} / $hz / (${relayed[$t]} / 1073741824))")"; done
echo
printf '%-26s %11s' "CPU us per session" -
for t in "${order[@]:1}"; do printf ' %11.0f' "$(python3 -c "print(${sticks[$t]} / $hz / ${sessions[$t]} * 1e6)")"; done
echo
echo "failed sessions:${failed:- none}"
fi

# Idle costs of the splicing gateway: a fresh one per figure, so that one figure's freed memory
# is not the next one's. PSS (the process's own pages, shared ones in part) per client.
pss() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
idle_cost() {  # MODE COUNT: KiB of PSS per client held
  local p=$(free_port) g held base
  start_gateway "$p"; g=$started
  sleep 0.5
  "$load" first 127.0.0.1 "$p" bench secret 20 >/dev/null  # what every session needs once
  base=$(pss "$g")
  coproc HOLD { "$load" "$1" 127.0.0.1 "$p" bench secret "$2"; }
  read -r held <&"${HOLD[0]}"
  sleep 3  # the gateway hands freed memory back after a quiet second
  local now=$(pss "$g")
  # With them held: is a new client still greeted and logged in at once?
  read -r g50 gmax l50 lmax < <("$load" first 127.0.0.1 "$p" bench secret 50)
  echo done >&"${HOLD[1]}"
  wait "$HOLD_PID" 2>/dev/null || true
  kill "$g"; wait "$g" 2>/dev/null || true
  printf '%-40s %8.2f KiB PSS each; a new client: greeting %s ms (slowest %s), logged in %s ms (slowest %s)\n' \
    "$3 ($held)" "$(python3 -c "print(($now - $base) / $held)")" "$g50" "$gmax" "$l50" "$lmax"
}
idle_cost greet 1000 "idle client, greeted"
idle_cost idle 1000 "idle relayed session"
idle_cost greet 10000 "idle clients, greeted"
