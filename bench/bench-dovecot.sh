# Sourced by the benchmark scripts.

# new_bench_dir NAME: a folder of its own for a benchmark's Dovecot (/tmp/qv-NAME-bench-*, open
# to the user Dovecot reads the mail as), with its run, state, mail and home folders and the
# user bench (password "secret"); prints its path.
new_bench_dir() {
  local dir
  dir=$(mktemp -d "/tmp/qv-$1-bench-XXXX")
  chmod 755 "$dir"
  mkdir -p "$dir"/{run,state,mail,home}
  echo 'bench:{PLAIN}secret::::::' > "$dir/passwd"
  echo "$dir"
}

# A free port on 127.0.0.1.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# write_bulk_mail DIR NAME: the user bench's 64 MiB message (lines of 76 random letters) as
# DIR/mail/bench/cur/NAME, owned by the user Dovecot runs the mail as.
write_bulk_mail() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
d, name = sys.argv[1], sys.argv[2]
rnd = random.Random(1)
line = bytes(rnd.choice(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
             for _ in range(76)) + b"\r\n"
head = b"From: a@example.org\r\nSubject: bulk\r\n\r\n"
for sub in ("cur", "new", "tmp"):
    os.makedirs(os.path.join(d, "mail", "bench", sub), exist_ok=True)
with open(os.path.join(d, "mail", "bench", "cur", name), "wb") as f:
    f.write(head + line * (((64 << 20) - len(head)) // len(line)))
PY
  chown -R 65534:65534 "$1/mail" "$1/home"
}

# write_dovecot_conf DIR PORT TLSPORT [PROTOCOL] writes
# DIR/dovecot.conf for a Dovecot of the benchmark's own: PROTOCOL (pop3, the default, or imap) on
# PORT; with TLSPORT other than 0 also its implicit-TLS port there and STLS/STARTTLS, with
# DIR/server.pem and DIR/server.key; users in DIR/passwd, mail in DIR/mail.
write_dovecot_conf() {
  local dir=$1 port=$2 tls_port=$3 protocol=${4:-pop3} ssl="ssl = no"
  [ "$tls_port" = 0 ] || ssl="ssl = yes
ssl_cert = <$dir/server.pem
ssl_key = <$dir/server.key"
  cat > "$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
protocols = $protocol
listen = 127.0.0.1
$ssl
disable_plaintext_auth = no
auth_mechanisms = plain
mail_location = maildir:$dir/mail/%u
first_valid_uid = 1
mail_max_userip_connections = 5000
default_process_limit = 3000
default_client_limit = 6000
passdb {
  driver = passwd-file
  args = scheme=PLAIN $dir/passwd
}
userdb {
  driver = static
  args = uid=65534 gid=65534 home=$dir/home/%u
}
service $protocol-login {
  inet_listener $protocol {
    port = $port
  }
  inet_listener ${protocol}s {
    port = $tls_port
    ssl = yes
  }
  service_count = 0
  process_min_avail = 2
}
service anvil {
  client_limit = 7000
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
CONF
}
