#!/usr/bin/env bash
# The relay against a direct connection, in one run: Dovecot directly, Dovecot through
# quorvel-gateway, and Dovecot through socat (a plain TCP relay with TCP_NODELAY, the floor of
# what relaying costs). Prints each figure with its ratio to direct.
#   bench/relay_bench.sh      (run as root; builds with the release preset)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
source scripts/install-missing.sh
source bench/bench-dovecot.sh
install_missing cmake ninja-build g++ netbase libbenchmark-dev dovecot-pop3d socat python3 time
cmake --preset release -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target quorvel-gateway relay_load >/dev/null
load="$build/bench/relay_load"

dir=$(mktemp -d /tmp/qv-relay-bench-XXXX)
chmod 755 "$dir"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
dport=$(free_port); gport=$(free_port); sport=$(free_port)
mkdir -p "$dir"/{run,state,mail,home}
echo 'bench:{PLAIN}secret::::::' > "$dir/passwd"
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
"$build/gateway/quorvel-gateway" --addr 127.0.0.1 --port "$gport" --max-clients 0 \
  --default-server 127.0.0.1 --default-port "$dport" > "$dir/gateway.log" &
gpid=$!
socat TCP-LISTEN:"$sport",bind=127.0.0.1,reuseaddr,fork,nodelay TCP:127.0.0.1:"$dport",nodelay &
spid=$!
cleanup() {
  kill "$gpid" "$spid" 2>/dev/null || true
  dovecot -c "$dir/dovecot.conf" stop 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
sleep 1

# The gateway needs no host in the login: its default server is this Dovecot.
targets=("direct:$dport" "gateway:$gport" "socat:$sport")
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
declare -A fig

for t in "${targets[@]}"; do
  name=${t%%:*}; port=${t##*:}
  for m in 1 2; do
    best=0
    for rep in 1 2; do
      read -r bytes secs < <("$load" retr 127.0.0.1 "$port" bench secret "$m")
      rate=$(python3 -c "print($bytes / $secs / 1048576)")
      best=$(python3 -c "print(max($best, $rate))")
    done
    fig[$name,retr$m]=$best
  done
  best=0
  for rep in 1 2; do
    read -r bytes secs < <("$load" multi 127.0.0.1 "$port" multi secret 50)
    best=$(python3 -c "print(max($best, $bytes / $secs / 1048576))")
  done
  fig[$name,multi]=$best
  for c in 1 10 100; do
    read -r rate p50 p99 failed < <("$load" sessions 127.0.0.1 "$port" bench secret "$c" 3)
    fig[$name,s$c]=$rate; fig[$name,p50_$c]=$p50; fig[$name,p99_$c]=$p99; fig[$name,f$c]=$failed
  done
done

# CPU of the gateway per GiB relayed (64 MiB and 256 MiB RETR, three times each).
# The load client's own CPU over the same runs tells whether it could have been the bottleneck.
before=$(cpu_ticks "$gpid")
relayed=0
load_cpu=0
for rep in 1 2; do
  for m in 1 2; do
    /usr/bin/time -f "%U %S" -o "$dir/time" "$load" retr 127.0.0.1 "$gport" bench secret "$m" \
      > "$dir/retr"
    read -r bytes secs < "$dir/retr"
    read -r u s < "$dir/time"
    relayed=$((relayed + bytes))
    load_cpu=$(python3 -c "print($load_cpu + $u + $s)")
  done
done
after=$(cpu_ticks "$gpid")
cpu_per_gib=$(python3 -c "print(($after - $before) / $hz / ($relayed / 1073741824))")
load_per_gib=$(python3 -c "print($load_cpu / ($relayed / 1073741824))")

# Resident memory of the gateway per idle, logged-in session (1000 of them).
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
base_rss=$(rss "$gpid")
coproc IDLE { "$load" idle 127.0.0.1 "$gport" bench secret 1000; }
read -r held <&"${IDLE[0]}"
sleep 1
idle_rss=$(rss "$gpid")
echo done >&"${IDLE[1]}"
wait "$IDLE_PID" 2>/dev/null || true
per_session=$(python3 -c "print(($idle_rss - $base_rss) / $held)")

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
printf '%-34s %10s %10s %10s %8s %8s\n' figure direct gateway socat gw/dir socat/dir
row() {
  printf '%-34s %10.1f %10.1f %10.1f %8s %8s\n' "$1" "${fig[direct,$2]}" "${fig[gateway,$2]}" \
    "${fig[socat,$2]}" "$(ratio "${fig[gateway,$2]}" "${fig[direct,$2]}")" \
    "$(ratio "${fig[socat,$2]}" "${fig[direct,$2]}")"
}
row "RETR 64 MiB, MiB/s" retr1
row "RETR 256 MiB, MiB/s" retr2
row "50 x RETR 1 MiB, MiB/s" multi
for c in 1 10 100; do
  row "sessions/s, $c clients" "s$c"
  row "  p50 ms, $c clients" "p50_$c"
  row "  p99 ms, $c clients" "p99_$c"
done
echo "failed sessions (direct/gateway/socat): ${fig[direct,f1]}+${fig[direct,f10]}+${fig[direct,f100]} / ${fig[gateway,f1]}+${fig[gateway,f10]}+${fig[gateway,f100]} / ${fig[socat,f1]}+${fig[socat,f10]}+${fig[socat,f100]}"
echo "gateway CPU per GiB relayed: $cpu_per_gib s (the load client: $load_per_gib s per GiB)"
echo "gateway memory per idle session: $per_session KiB ($held sessions)"
