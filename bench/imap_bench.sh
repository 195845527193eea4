#!/usr/bin/env bash
# IMAP through the gateway against a direct connection, in one run: a large FETCH (64 MiB, BODY[])
# from Dovecot's IMAP directly and through quorvel-gateway --imap (plain both ways, so the relay
# splices), taking turns over several rounds; then logins per second (connect, greeting, LOGIN,
# LOGOUT, in a loop per client) with 1, 10 and 100 clients, direct and through the gateway. Each
# figure is the median over the rounds of the ratio to direct in the same round.
#   bench/imap_bench.sh [ROUNDS]      (run as root; builds with the release preset; default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
build=build/release
source scripts/install-missing.sh
source bench/bench-dovecot.sh
install_missing cmake ninja-build g++ netbase libssl-dev dovecot-imapd python3
cmake --preset release >/dev/null
cmake --build "$build" --target quorvel-gateway >/dev/null
gateway="$build/gateway/quorvel-gateway"
ulimit -n "$(ulimit -Hn)"

dir=$(new_bench_dir imap)
dport=$(free_port)
write_dovecot_conf "$dir" "$dport" 0 imap
write_bulk_mail "$dir" "1000.1.bench:2,S"
dovecot -c "$dir/dovecot.conf"
gport=$(free_port)
"$gateway" --no-config --addr 127.0.0.1 --imap "$gport" --max-clients 0 \
  --max-sessions-per-address 0 > "$dir/gateway.log" 2>&1 &
gpid=$!
cleanup() {
  kill "$gpid" 2>/dev/null || true
  dovecot -c "$dir/dovecot.conf" stop 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
sleep 1

python3 - "$dport" "$gport" "$rounds" <<'PY'
import socket, statistics, sys, threading, time
dport, gport, rounds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
user = {dport: "bench", gport: "bench#127.0.0.1:%d" % dport}

def session(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    f = s.makefile("rwb", buffering=1 << 16)
    f.readline()
    return s, f

def command(f, tag, text):
    f.write(b"%s %s\r\n" % (tag, text))
    f.flush()
    while True:
        line = f.readline()
        if not line:
            raise RuntimeError("closed")
        if line.startswith(tag + b" "):
            if not line.startswith(tag + b" OK"):
                raise RuntimeError(line)
            return

def fetch(port):
    s, f = session(port)
    command(f, b"a", b"LOGIN " + user[port].encode() + b" secret")
    command(f, b"b", b"SELECT INBOX")
    started = time.perf_counter()
    f.write(b"c FETCH 1 BODY.PEEK[]\r\n")
    f.flush()
    head = f.readline()
    size = int(head[head.rindex(b"{") + 1:head.rindex(b"}")])
    left = size
    while left:
        left -= len(f.read(min(left, 1 << 20)))
    f.readline()  # ")"
    f.readline()  # c OK
    took = time.perf_counter() - started
    s.close()
    return size / took / (1 << 20)

def logins(port, clients, seconds):
    count = [0] * clients
    failed = [0]
    deadline = time.time() + seconds
    def loop(i):
        while time.time() < deadline:
            try:
                s, f = session(port)
                command(f, b"a", b"LOGIN " + user[port].encode() + b" secret")
                command(f, b"b", b"LOGOUT")
                s.close()
                count[i] += 1
            except Exception:
                failed[0] += 1
    threads = [threading.Thread(target=loop, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(count) / seconds, failed[0]

rows = []
ratios, direct = [], []
for r in range(rounds):
    order = [dport, gport] if r % 2 == 0 else [gport, dport]
    got = {p: fetch(p) for p in order}
    direct.append(got[dport])
    ratios.append(got[gport] / got[dport])
rows.append(("FETCH BODY[] 64 MiB, MiB/s", statistics.median(direct), statistics.median(ratios)))
fails = []
for clients in (1, 10, 100):
    ratios, direct = [], []
    for r in range(rounds):
        order = [dport, gport] if r % 2 == 0 else [gport, dport]
        got = {}
        for p in order:
            got[p], failed = logins(p, clients, 3)
            if failed:
                fails.append("%s/%d:%d" % ("gateway" if p == gport else "direct", clients, failed))
        direct.append(got[dport])
        ratios.append(got[gport] / got[dport])
    rows.append(("logins/s, %d clients" % clients, statistics.median(direct),
                 statistics.median(ratios)))
print("%d rounds; medians of the per-round ratios to direct (direct's own median)" % rounds)
print("%-32s %10s %10s" % ("figure", "direct", "gateway"))
for name, d, ratio in rows:
    print("%-32s %10.1f %10.2f" % (name, d, ratio))
print("failed logins: " + (" ".join(fails) if fails else "none"))
PY
