#!/usr/bin/env bash
# TLS through the gateway against a direct POP3S connection, in one run: a 64 MiB RETR read from
# Dovecot's POP3S port directly, through quorvel-gateway with TLS on the mail server's side only
# (the load client plain), and with TLS on both sides (the load client on the gateway's TLS port).
# Then the gateway's CPU per GiB beside what OpenSSL itself needs for the same bytes with the
# negotiated cipher (openssl speed -evp), and TLS sessions (handshake, login, QUIT) per second.
#   bench/tls_bench.sh      (run as root; builds with the release preset)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
source scripts/install-missing.sh
source bench/bench-dovecot.sh
install_missing cmake ninja-build g++ netbase libssl-dev openssl dovecot-pop3d python3 socat
cmake --preset release -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target quorvel-gateway relay_load tls_cost >/dev/null
load="$build/bench/relay_load"

dir=$(new_bench_dir tls)
dport=$(free_port); dtls=$(free_port); gport=$(free_port); gtls=$(free_port); gplain=$(free_port); sport=$(free_port); gslow=$(free_port); gnopace=$(free_port)
mkdir "$dir/gw"
(cd "$dir" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
    -subj /CN=bench-ca -days 2 -addext basicConstraints=critical,CA:TRUE 2>/dev/null &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key \
    -out server.csr -subj /CN=localhost 2>/dev/null &&
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > san.ext &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
    -days 2 -extfile san.ext 2>/dev/null)
write_dovecot_conf "$dir" "$dport" "$dtls"
write_bulk_mail "$dir" "1000.0.bench:2,S"
dovecot -c "$dir/dovecot.conf"
# The gateway's default server is Dovecot's POP3S port, reached with TLS from the first byte.
XDG_CONFIG_HOME="$dir/gw" "$build/gateway/quorvel-gateway" --addr 127.0.0.1 --port "$gport" \
  --tls-port "$gtls" --max-clients 0 --max-sessions-per-address 0 --default-server 127.0.0.1 --default-port "$dtls" \
  --implicit-tls-ports "$dtls" --mailsrv-tls require --mailsrv-ca "$dir/ca.pem" > "$dir/gateway.log" &
gpid=$!
# The same without pacing of bulk reads, to see whether pacing earns its place with TLS.
XDG_CONFIG_HOME="$dir/gw" "$build/gateway/quorvel-gateway" --addr 127.0.0.1 --port "$gnopace" \
  --max-clients 0 --max-sessions-per-address 0 --default-server 127.0.0.1 --default-port "$dtls" --relay-pace 0 \
  --implicit-tls-ports "$dtls" --mailsrv-tls require --mailsrv-ca "$dir/ca.pem" > "$dir/nopace.log" &
nopid=$!
# The same relay without TLS, as the reference for what relaying alone costs here.
XDG_CONFIG_HOME="$dir/gw" "$build/gateway/quorvel-gateway" --addr 127.0.0.1 --port "$gplain" \
  --max-clients 0 --max-sessions-per-address 0 --default-server 127.0.0.1 --default-port "$dport" --mailsrv-tls off \
  --no-client-tls > "$dir/plain.log" &
ppid=$!
# socat as the reference TLS relay: TLS (OpenSSL) towards Dovecot, plain towards the client, a
# process per connection (its CPU is counted from the parent's children's times).
socat TCP-LISTEN:"$sport",bind=127.0.0.1,reuseaddr,fork,nodelay \
  OPENSSL:127.0.0.1:"$dtls",verify=0,nodelay 2>/dev/null &
spid=$!
# The same plain relay fed at TLS speed (by socat's TLS relay): what relaying alone costs when the
# bytes come as slowly and in as small pieces as they do from the POP3S server. It copies, as a
# TLS relay must (a plain one moves bytes with splice, which no TLS session can).
XDG_CONFIG_HOME="$dir/gw" "$build/gateway/quorvel-gateway" --addr 127.0.0.1 --port "$gslow" \
  --max-clients 0 --max-sessions-per-address 0 --default-server 127.0.0.1 --default-port "$sport" --mailsrv-tls off \
  --no-client-tls --no-zero-copy > "$dir/slow.log" &
slowpid=$!
cleanup() {
  kill "$gpid" "$ppid" "$spid" "$slowpid" "$nopid" 2>/dev/null || true
  dovecot -c "$dir/dovecot.conf" stop 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
sleep 1

cpu_ticks() {  # user and system ticks
  if [ "$1" = "$spid" ]; then awk '{print $16, $17}' "/proc/$1/stat"; else awk '{print $14, $15}' "/proc/$1/stat"; fi
}
hz=$(getconf CLK_TCK)
# name:port:client-TLS:gateway process
targets=("direct:$dtls:1:$gpid" "server-side:$gport:0:$gpid" "both-sides:$gtls:1:$gpid"
         "server-side-nopace:$gnopace:0:$nopid"
         "plain-direct:$dport:0:$ppid" "plain:$gplain:0:$ppid" "socat:$sport:0:$spid"
         "plain-tls-speed:$gslow:0:$slowpid")
declare -A rate cpu record

# The targets take turns, seven rounds, so that a slow spell of the machine falls on all of them
# alike; each keeps its best rate, the rates of every round (for ratios within a round) and its
# CPU over all rounds.
declare -A ticks uticks ucpu bytes_total rounds
for t in "${targets[@]}"; do IFS=: read -r name _ <<< "$t"; rate[$name]=0; ticks[$name]=0; uticks[$name]=0; bytes_total[$name]=0; rounds[$name]=""; done
for rep in 1 2 3 4 5 6 7; do
  for t in "${targets[@]}"; do
    IFS=: read -r name port tls pid <<< "$t"
    read -r ubefore sbefore < <(cpu_ticks "$pid")
    read -r bytes secs rec < <(QV_LOAD_TLS=$([ "$tls" = 1 ] && echo 1 || echo "") "$load" retr 127.0.0.1 "$port" bench secret 1)
    record[$name]=${rec:-}
    [ "$pid" = "$spid" ] && sleep 0.3  # the connection's process has to end to be counted
    read -r uafter safter < <(cpu_ticks "$pid")
    ticks[$name]=$((ticks[$name] + uafter + safter - ubefore - sbefore))
    uticks[$name]=$((uticks[$name] + uafter - ubefore))
    bytes_total[$name]=$((bytes_total[$name] + bytes))
    rate[$name]=$(python3 -c "print(max(${rate[$name]}, $bytes / $secs / 1048576))")
    rounds[$name]+="$(python3 -c "print($bytes / $secs)") "
  done
done
for t in "${targets[@]}"; do
  IFS=: read -r name _ <<< "$t"
  cpu[$name]=$(python3 -c "print(${ticks[$name]} / $hz / (${bytes_total[$name]} / 1073741824))")
  ucpu[$name]=$(python3 -c "print(${uticks[$name]} / $hz / (${bytes_total[$name]} / 1073741824))")
done

# What OpenSSL needs per GiB for the cipher the sessions negotiate (TLS 1.3 here), for records
# of the size that came: Dovecot's (read by the load client directly) are decrypted by the
# gateway, the gateway's own (read by the load client on its TLS port) are what it encrypts.
cipher=$(grep -o 'TLS_[A-Z0-9_]*' "$dir/dovecot.log" | head -1 || true)
[ -n "$cipher" ] || cipher=TLS_AES_256_GCM_SHA384
evp=aes-256-gcm
case "$cipher" in *AES_128_GCM*) evp=aes-128-gcm ;; *CHACHA20*) evp=chacha20-poly1305 ;; esac
in_rec=${record[direct]:-16384}
out_rec=${record[both-sides]:-16384}
speed() {  # seconds per GiB for blocks of $2 bytes
  openssl speed -evp "$evp" $1 -bytes "$2" -seconds 2 2>/dev/null |
    awk -v e="$evp" 'tolower($1) == e { v = $NF; sub(/k$/, "", v); print 1073741824 / (v * 1000) }'
}
dec_s=$(speed -decrypt "$in_rec")
enc_s=$(speed "" "$out_rec")
# OpenSSL's whole record layer, engines on memory buffers as the gateway's are, no sockets.
read -r _ tls_dec_s < <("$build/bench/tls_cost" "$cipher" "$in_rec" 512)
read -r tls_enc_s _ < <("$build/bench/tls_cost" "$cipher" "$out_rec" 512)

# TLS sessions per second (a handshake, a login and QUIT each; 10 clients for 3 s), with full
# handshakes and with clients that resume their last session, and the gateway's CPU per session.
# The gateway resumes its own sessions with Dovecot whatever its client does.
declare -A srate scpu sresumed sfailed
for t in "direct:$dtls:1" "server-side:$gport:0" "both-sides:$gtls:1"; do
  IFS=: read -r name port tls <<< "$t"
  for resume in 0 1; do
    [ "$tls" = 0 ] && [ "$resume" = 1 ] && continue
    read -r ub sb < <(cpu_ticks "$gpid")
    read -r r _ _ f share < <(QV_LOAD_TLS=$tls QV_LOAD_RESUME=$resume "$load" sessions 127.0.0.1 "$port" bench secret 10 3)
    read -r ua sa < <(cpu_ticks "$gpid")
    srate[$name,$resume]=$r; sfailed[$name,$resume]=$f; sresumed[$name,$resume]=$share
    scpu[$name,$resume]=$(python3 -c "print(($ua + $sa - $ub - $sb) / $hz / max($r * 3, 1) * 1e6)")
  done
done

# Memory of the gateway per idle TLS session (logged in, then silent): TLS on both sides (two
# engines) and on the mail server's side only.
pss() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
idle_tls() {  # PORT CLIENT-TLS: KiB of PSS per session, 500 held
  local base now held
  sleep 3  # what the previous figure freed goes back to the system first
  base=$(pss "$gpid")
  coproc HOLD { QV_LOAD_TLS=$2 "$load" idle 127.0.0.1 "$1" bench secret 500; }
  read -r held <&"${HOLD[0]}"
  sleep 3  # the gateway hands freed memory back after a quiet second
  now=$(pss "$gpid")
  echo done >&"${HOLD[1]}"
  wait "$HOLD_PID" 2>/dev/null || true
  sleep 1
  python3 -c "print('%.1f' % (($now - $base) / $held))"
}
idle_both=$(idle_tls "$gtls" 1)
idle_server=$(idle_tls "$gport" "")

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
echo "cipher $cipher; mean record: $in_rec bytes from Dovecot, $out_rec bytes from the gateway"
printf '%-40s %10s %10s %10s\n' figure direct server-side both-sides
printf '%-40s %10.1f %10.1f %10.1f\n' "RETR 64 MiB over POP3S, MiB/s" "${rate[direct]}" "${rate[server-side]}" "${rate[both-sides]}"
printf '%-40s %10s %10s %10s\n' "  ratio of the best to direct's best" 1.00 "$(ratio "${rate[server-side]}" "${rate[direct]}")" "$(ratio "${rate[both-sides]}" "${rate[direct]}")"
paired() {  # the median over the rounds of the rate's ratio to direct in the same round
  python3 -c "import statistics,sys; a=[float(x) for x in sys.argv[1].split()]; d=[float(x) for x in sys.argv[2].split()]; print('%.2f' % statistics.median(x / y for x, y in zip(a, d)))" "$1" "$2"
}
printf '%-40s %10s %10s %10s\n' "  median of the ratios round by round" 1.00 "$(paired "${rounds[server-side]}" "${rounds[direct]}")" "$(paired "${rounds[both-sides]}" "${rounds[direct]}")"
printf '%-40s %10s %10.2f %10.2f\n' "gateway CPU s per GiB" - "${cpu[server-side]}" "${cpu[both-sides]}"
evp_both=$(python3 -c "print($dec_s + $enc_s)")
tls_both=$(python3 -c "print($tls_dec_s + $tls_enc_s)")
printf '%-40s %10s %10.2f %10.2f\n' "OpenSSL cipher (speed -evp), s per GiB" - "$dec_s" "$evp_both"
printf '%-40s %10s %10s %10s\n' "  gateway / OpenSSL cipher" - "$(ratio "${cpu[server-side]}" "$dec_s")" "$(ratio "${cpu[both-sides]}" "$evp_both")"
# The gateway's time in user space (TLS and its own work) apart from the kernel's socket work,
# which a relay pays whatever it relays (see the plain gateway's figure below).
printf '%-40s %10s %10.2f %10.2f\n' "  of which user space, s per GiB" - "${ucpu[server-side]}" "${ucpu[both-sides]}"
printf '%-40s %10s %10s %10s\n' "  user space / OpenSSL cipher" - "$(ratio "${ucpu[server-side]}" "$dec_s")" "$(ratio "${ucpu[both-sides]}" "$evp_both")"
printf '%-40s %10s %10.2f %10.2f\n' "OpenSSL TLS in memory (tls_cost), s/GiB" - "$tls_dec_s" "$tls_both"
printf '%-40s %10s %10.2f %10s\n' "socat TLS relay, CPU s per GiB" - "${cpu[socat]}" -
printf '%-40s %10s %10s %10s\n' "  gateway / socat" - "$(ratio "${cpu[server-side]}" "${cpu[socat]}")" -
printf '%-40s %10s %10.1f %10s\n' "socat TLS relay, RETR 64 MiB MiB/s" - "${rate[socat]}" -
printf '%-40s %10s %10.2f %10s\n' "plain gateway fed at TLS speed, s/GiB" - "${cpu[plain-tls-speed]}" -
printf '%-40s %10s %10.2f %10s\n' "  TLS's own share (server-side), s/GiB" - "$(python3 -c "print(${cpu[server-side]} - ${cpu[plain-tls-speed]})")" -
printf '%-40s %10s %10s %10s\n' "  TLS's own share / OpenSSL cipher" - "$(ratio "$(python3 -c "print(${cpu[server-side]} - ${cpu[plain-tls-speed]})")" "$dec_s")" -
printf '%-40s %10s %10s %10s\n' "  TLS's own share / OpenSSL TLS" - "$(ratio "$(python3 -c "print(${cpu[server-side]} - ${cpu[plain-tls-speed]})")" "$tls_dec_s")" -
printf '%-40s %10.0f %10.0f %10.0f\n' "TLS sessions/s, 10 clients, full" "${srate[direct,0]}" "${srate[server-side,0]}" "${srate[both-sides,0]}"
printf '%-40s %10.0f %10s %10.0f\n' "  the clients resuming" "${srate[direct,1]}" - "${srate[both-sides,1]}"
printf '%-40s %10s %10s %10s\n' "  share of client handshakes resumed" "${sresumed[direct,1]}" - "${sresumed[both-sides,1]}"
printf '%-40s %10s %10.0f %10.0f\n' "gateway CPU us per TLS session, full" - "${scpu[server-side,0]}" "${scpu[both-sides,0]}"
printf '%-40s %10s %10s %10.0f\n' "  the clients resuming" - - "${scpu[both-sides,1]}"
echo "failed sessions (direct/server-side/both-sides, full; direct/both-sides resuming): ${sfailed[direct,0]}/${sfailed[server-side,0]}/${sfailed[both-sides,0]}; ${sfailed[direct,1]}/${sfailed[both-sides,1]}"
printf '%-40s %10s %10s %10s\n' "pacing off: RETR 64 MiB, ratio to direct" - "$(paired "${rounds[server-side-nopace]}" "${rounds[direct]}")" -
printf '%-40s %10s %10.2f %10s\n' "  gateway CPU s per GiB" - "${cpu[server-side-nopace]}" -
echo "gateway memory per idle TLS session: ${idle_server} KiB PSS with TLS to the mail server only, ${idle_both} KiB with TLS on both sides (500 sessions)"
printf 'reference without TLS: RETR 64 MiB direct %.1f MiB/s, through the gateway %.1f MiB/s (%s), gateway CPU %.2f s per GiB (user space %.2f)\n' \
  "${rate[plain-direct]}" "${rate[plain]}" "$(ratio "${rate[plain]}" "${rate[plain-direct]}")" "${cpu[plain]}" "${ucpu[plain]}"
echo "(both-sides sessions make two handshakes each: the client's with the gateway, the gateway's with Dovecot)"
