#!/usr/bin/python3
"""The gateway program with real mail servers and real mail clients on loopback.

Dovecot (POP3) and aiosmtpd (SMTP) are started by the test on free ports, with their own
configuration and data; Python's poplib, curl and swaks are the clients. Every client logs in
through quorvel-gateway as user#127.0.0.1:PORT. Usage: relay_test.py PATH-TO-quorvel-gateway
"""
import base64
import hashlib
import json
import os
import poplib
import random
import re
import shutil
import signal
import ssl
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

GATEWAY = None  # set from the command line
SANITIZED = False  # the gateway was built with AddressSanitizer
NOBODY = 65534


_HANDED_OUT = set()


def free_port():
    """A loopback port nothing listens on, never one this test program handed out before: the
    system may offer a port again as soon as the probe has let it go (two servers of one
    Dovecot were once given the same)."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _HANDED_OUT:
            _HANDED_OUT.add(port)
            return port


def wait_for_port(port, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


class Gateway:
    """quorvel-gateway on a port of the system's choice, read from its start line, with a
    settings folder of its own (where it keeps the certificate it makes for its clients)."""

    def __init__(self, *args, addr="127.0.0.1", env=None):
        self.config = tempfile.mkdtemp(prefix="qv-gateway-")
        env = dict(os.environ, XDG_CONFIG_HOME=self.config, **(env or {}))
        self.proc = subprocess.Popen([GATEWAY, "--addr", addr, "--port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env)
        line = self.proc.stdout.readline()
        if line.startswith("{"):  # --log-format json: the same start line as an object
            start = json.loads(line)
            line = "started: %s gateway on %s%s" % (start["protocol"], start["listen"], ", TLS on " + start["tls_listen"]
                                                 if "tls_listen" in start else "")
        m = re.search(r"started: \w+ gateway on [0-9.:\[\]]+:(\d+)(?:, TLS on [0-9.:\[\]]+:(\d+))?$", line)
        if not m:
            raise RuntimeError("gateway did not start: %r %r" % (line, self.proc.stderr.read()))
        self.port = int(m.group(1))
        self.tls_port = int(m.group(2)) if m.group(2) else None
        self.cert = os.path.join(self.config, "quorvel", "gateway-cert.pem")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=10)
        shutil.rmtree(self.config, ignore_errors=True)
        return self.proc.returncode, out, err


def make_test_pki(folder, address="127.0.0.1"):
    """A CA of the test's own and a certificate it signs for localhost and ADDRESS."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30, cwd=folder)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=Quorvel Test CA",
            "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:%s\n" % address)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "30", "-extfile", "san.ext")
    return {n: os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key")}


class Dovecot:
    """A POP3 server of its own: configuration, users and maildirs in a temporary folder. With
    tls, it offers STLS on its port and speaks POP3S on tls_port, with a certificate of the
    test's own authority (pki["ca.pem"])."""

    def __init__(self, tls=False, self_signed=False, oauth_url=None, imap=False):
        """oauth_url: an authorisation server whose introspection endpoint checks the bearer
        tokens of AUTH XOAUTH2 and OAUTHBEARER (instead of passwords). imap: IMAP on imap_port
        too (and IMAPS on imaps_port with tls)."""
        self.dir = tempfile.mkdtemp(prefix="qv-dovecot-")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.tls_port = free_port() if tls else 0
        self.imap_port = free_port() if imap else 0
        self.imaps_port = free_port() if imap and tls else 0
        for d in ("run", "state", "mail", "home"):
            os.mkdir(os.path.join(self.dir, d))
        self.pki = make_test_pki(self.dir) if tls else None
        if self_signed:
            self.self_sign()
        ssl = ("ssl = yes\nssl_min_protocol = TLSv1.2\nssl_cert = <%s\nssl_key = <%s" %
               (self.pki["server.pem"], self.pki["server.key"])) if tls else "ssl = no"
        with open(os.path.join(self.dir, "passwd"), "w") as f:
            for user in ("alice", "bob", "carol", "dave"):
                f.write("%s:{PLAIN}secret::::::\n" % user)
            f.write('erin:{PLAIN}p"w\\d::::::\n')  # a password IMAP must quote or send as a literal
        if oauth_url:
            with open(os.path.join(self.dir, "oauth2.conf.ext"), "w") as f:
                f.write("introspection_mode = post\nintrospection_url = %s/introspect\n"
                        "username_attribute = username\nactive_attribute = active\nactive_value = true\n" % oauth_url)
        conf = os.path.join(self.dir, "dovecot.conf")
        with open(conf, "w") as f:
            f.write("""
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
protocols = {protocols}
listen = {listen}
{ssl}
disable_plaintext_auth = no
auth_mechanisms = {mechanisms}
mail_location = maildir:{d}/mail/%u
first_valid_uid = 1
{passdb}
userdb {{
  driver = static
  args = uid={uid} gid={uid} home={d}/home/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    port = {port}
  }}
  inet_listener pop3s {{
    port = {tls_port}
    ssl = yes
  }}
}}
{imap}
# No penalty for failed logins: they would slow down the runs that follow.
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
""".format(d=self.dir, port=self.port, uid=NOBODY, ssl=ssl, tls_port=self.tls_port,
           protocols="pop3 imap" if imap else "pop3",
           imap=("service imap-login {\n  inet_listener imap {\n    port = %d\n  }\n"
                 "  inet_listener imaps {\n    port = %d\n    ssl = yes\n  }\n}" %
                 (self.imap_port, self.imaps_port)) if imap else "",
           mechanisms="plain xoauth2 oauthbearer" if oauth_url else "plain",
           passdb=("passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = %s/oauth2.conf.ext\n}" %
                   self.dir) if oauth_url else
                  ("passdb {\n  driver = passwd-file\n  args = scheme=PLAIN %s/passwd\n}" % self.dir),
           # 127.0.0.2 reaches the same server under an address its certificate does not name.
           listen="127.0.0.1, 127.0.0.2" if tls else "127.0.0.1"))
        self.conf = conf
        subprocess.run(["dovecot", "-c", conf], check=True, timeout=20)
        wait_for_port(self.port)
        if tls:
            wait_for_port(self.tls_port)
        if imap:
            wait_for_port(self.imap_port)

    def self_sign(self):
        """A new self-signed certificate for localhost and 127.0.0.1 in place of the server's."""
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", self.pki["server.key"], "-out", self.pki["server.pem"],
                        "-subj", "/CN=localhost", "-days", "30",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=30)

    def restart(self):
        subprocess.run(["dovecot", "-c", self.conf, "stop"], timeout=20)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                subprocess.run(["dovecot", "-c", self.conf], check=True, timeout=20,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                break
            except subprocess.CalledProcessError:
                time.sleep(0.2)  # the old master is still going
        wait_for_port(self.port)

    def log(self):
        with open(os.path.join(self.dir, "dovecot.log"), errors="replace") as f:
            return f.read()

    def deliver(self, user, name, data):
        box = os.path.join(self.dir, "mail", user)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(box, sub), exist_ok=True)
        path = os.path.join(box, "new", name)
        with open(path, "wb") as f:
            f.write(data)
        for root, dirs, files in os.walk(os.path.join(self.dir, "mail")):
            os.chown(root, NOBODY, NOBODY)
            for n in files:
                os.chown(os.path.join(root, n), NOBODY, NOBODY)

    def stop(self):
        subprocess.run(["dovecot", "-c", self.conf, "stop"], timeout=20)
        if os.environ.get("QV_KEEP_DOVECOT"):
            print("Dovecot's folder kept:", self.dir)
            return
        shutil.rmtree(self.dir, ignore_errors=True)


def fetchmail(work, rc, *options):
    """Runs fetchmail on the file RC with its state in WORK. Its lock is put there too: as root
    it would be /var/run/fetchmail.pid, shared by every test program running at the same time."""
    return subprocess.run(["fetchmail", "-f", rc, "--nosyslog", "--invisible",
                           "-i", os.path.join(work, "ids"), "--pidfile", os.path.join(work, "pid"),
                           *options], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, HOME=work))


def message(size, seed):
    """A mail of about SIZE bytes with CRLF line ends and no line that starts with a dot."""
    rnd = random.Random(seed)
    head = b"From: sender@example.org\r\nTo: alice@example.org\r\nSubject: test %d\r\n\r\n" % seed
    alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    lines = []
    total = len(head)
    while total < size:
        line = bytes(rnd.choice(alphabet) for _ in range(76)) + b"\r\n"
        lines.append(line)
        total += len(line)
    return head + b"".join(lines)


@unittest.skipUnless(os.geteuid() == 0, "Dovecot is started as root here")
class Pop3ThroughTheGateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dovecot = Dovecot()
        cls.gateway = Gateway()
        cls.login_host = "127.0.0.1:%d" % cls.dovecot.port

    @classmethod
    def tearDownClass(cls):
        rc, out, _ = cls.gateway.stop()
        cls.dovecot.stop()
        assert rc == 0, rc
        assert out.rstrip().endswith("stopped"), out

    def test_a_whole_session_with_poplib(self):
        small = message(2000, 1)
        self.dovecot.deliver("alice", "1.mail", small)
        p = poplib.POP3("127.0.0.1", self.gateway.port, timeout=10)
        self.assertEqual(p.getwelcome(), b"+OK POP3 Gateway ready")
        p.user("alice#" + self.login_host)
        p.pass_("secret")
        self.assertEqual(p.stat(), (1, len(small)))
        self.assertEqual(p.list()[1], [b"1 %d" % len(small)])
        _, lines, _ = p.retr(1)
        self.assertEqual(b"\r\n".join(lines) + b"\r\n", small)
        self.assertTrue(p.dele(1).startswith(b"+OK"))
        self.assertTrue(p.quit().startswith(b"+OK"))
        # The deletion reached the server: a new session finds the box empty.
        p = poplib.POP3("127.0.0.1", self.gateway.port, timeout=10)
        p.user("alice#" + self.login_host)
        p.pass_("secret")
        self.assertEqual(p.stat(), (0, 0))
        p.quit()

    def test_curl_retrieves_a_large_message_byte_for_byte(self):
        big = message(8 * 1024 * 1024, 2)
        self.dovecot.deliver("bob", "2.mail", big)
        url = "pop3://bob%%23127.0.0.1%%3A%d:secret@127.0.0.1:%d/1" % (
            self.dovecot.port, self.gateway.port)
        got = subprocess.run(["curl", "-sS", "--max-time", "60", url], capture_output=True,
                             check=True, timeout=90).stdout
        self.assertEqual(len(got), len(big))
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(big).hexdigest())

    def test_a_wrong_first_command_and_a_missing_server_are_answered(self):
        with socket.create_connection(("127.0.0.1", self.gateway.port), timeout=10) as s:
            f = s.makefile("rwb")
            self.assertEqual(f.readline(), b"+OK POP3 Gateway ready\r\n")
            closed = free_port()
            for line, reply in (
                    (b"LIST\r\n", b"-ERR Invalid Command\r\n"),
                    (b"USER alice\r\n", b"-ERR Invalid Command (no mail server in the user name: log in as "
                                         b"user#mailhost[:port])\r\n"),
                    (b"USER alice#127.0.0.1:%d\r\n" % closed,
                     b"-ERR [SYS/TEMP] Invalid Command (connection refused by 127.0.0.1:%d)\r\n" % closed),
                    (b"USER alice#nohost.invalid\r\n",
                     b"-ERR [SYS/TEMP] Invalid Command (host not found: nohost.invalid)\r\n")):
                f.write(line)
                f.flush()
                self.assertEqual(f.readline(), reply, line)
        # The gateway still serves.
        p = poplib.POP3("127.0.0.1", self.gateway.port, timeout=10)
        p.user("alice#" + self.login_host)
        p.pass_("secret")
        p.quit()


@unittest.skipUnless(os.geteuid() == 0, "Dovecot is started as root here")
class Pop3OverTlsToTheMailServer(unittest.TestCase):
    """Plain mail clients; the gateway speaks TLS to Dovecot (STLS, or POP3S from the first
    byte) and sends no login without it."""

    @classmethod
    def setUpClass(cls):
        cls.dovecot = Dovecot(tls=True)
        cls.gateway = Gateway("--mailsrv-tls", "require", "--mailsrv-ca", cls.dovecot.pki["ca.pem"],
                              "--implicit-tls-ports", str(cls.dovecot.tls_port), "--tls-port", "0")
        # The certificate the gateway made for its clients on its first start.
        cls.client_tls = ssl.create_default_context(cafile=cls.gateway.cert)

    @classmethod
    def tearDownClass(cls):
        rc, out, _ = cls.gateway.stop()
        cls.dovecot.stop()
        assert rc == 0, rc
        # The client that sent garbage to the TLS port ended with a line of its own.
        assert re.search(r"client 127\.0\.0\.1:\d+ ended: TLS: ", out), out

    def log_in_and_take_the_newest(self, p, mail):
        """Alice's login through P; her newest message must be MAIL; it is deleted."""
        p.user("alice#localhost:%d" % self.dovecot.port)
        p.pass_("secret")
        count, _ = p.stat()
        _, lines, _ = p.retr(count)
        self.assertEqual(b"\r\n".join(lines) + b"\r\n", mail)
        p.dele(count)
        p.quit()

    def logins_over_tls(self, user):
        return len(re.findall(r"pop3-login: (?:Info: )?Login: user=<%s>.*\bTLS\b" % user,
                              self.dovecot.log()))

    def test_mpop_and_fetchmail_with_tls_to_the_gateway(self):
        """Both insist on TLS (STLS) and check the gateway's certificate; mpop pipelines."""
        mail = message(200000, 8)
        self.dovecot.deliver("carol", "8.mail", mail)
        work = tempfile.mkdtemp(prefix="qv-clients-")
        try:
            got = os.path.join(work, "mpop.eml")
            run = subprocess.run(
                ["mpop", "--host=127.0.0.1", "--port=%d" % self.gateway.port,
                 "--user=carol#localhost:%d" % self.dovecot.port, "--passwordeval=echo secret",
                 "--auth=user", "--tls=on", "--tls-starttls=on", "--tls-trust-file=" + self.gateway.cert,
                 "--received-header=off", "--keep=on", "--delivery=mda,cat > " + got],
                capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(got, "rb") as f:
                self.assertEqual(f.read().replace(b"\r\n", b"\n"), mail.replace(b"\r\n", b"\n"))

            got = os.path.join(work, "fetchmail.eml")
            rc = os.path.join(work, "fetchmailrc")
            with open(rc, "w") as f:
                f.write('poll localhost service %d protocol pop3 user "carol#localhost:%d" '
                        'password "secret" keep mda "/bin/sh -c \'cat > %s\'" sslcertfile "%s" '
                        'sslcertck\n' % (self.gateway.port, self.dovecot.port, got, self.gateway.cert))
            os.chmod(rc, 0o600)
            run = fetchmail(work, rc)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            with open(got, "rb") as f:
                self.assertEqual(f.read().replace(b"\r\n", b"\n"), mail.replace(b"\r\n", b"\n"))
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_poplib_session_upgraded_with_stls(self):
        mail = message(50000, 3)
        self.dovecot.deliver("alice", "3.mail", mail)
        before = self.logins_over_tls("alice")
        p = poplib.POP3("127.0.0.1", self.gateway.port, timeout=10)
        self.assertEqual(p.getwelcome(), b"+OK POP3 Gateway ready")
        # The gateway's own answer before the login.
        self.assertEqual(p.capa(), {"USER": [], "STLS": []})
        self.log_in_and_take_the_newest(p, mail)
        self.assertEqual(self.logins_over_tls("alice"), before + 1)

    def test_curl_through_pop3s_byte_for_byte(self):
        big = message(4 * 1024 * 1024, 4)
        self.dovecot.deliver("bob", "4.mail", big)
        before = self.logins_over_tls("bob")
        url = "pop3://bob%%23127.0.0.1%%3A%d:secret@127.0.0.1:%d/1" % (
            self.dovecot.tls_port, self.gateway.port)
        run = subprocess.run(["curl", "-sS", "--max-time", "60", url], capture_output=True,
                             timeout=90)
        self.assertEqual(run.returncode, 0, run.stderr[-1500:])
        got = run.stdout
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(big).hexdigest())
        self.assertEqual(self.logins_over_tls("bob"), before + 1)

    def test_poplib_with_stls_on_both_sides(self):
        mail = message(20000, 5)
        self.dovecot.deliver("alice", "5.mail", mail)
        p = poplib.POP3("127.0.0.1", self.gateway.port, timeout=10)
        self.assertEqual(p.capa(), {"USER": [], "STLS": []})
        p.stls(context=self.client_tls)  # checks the certificate, and 127.0.0.1 in it
        self.assertEqual(p.capa(), {"USER": []})
        with self.assertRaises(poplib.error_proto):
            p._shortcmd("STLS")  # a second STLS is refused, the session goes on
        self.log_in_and_take_the_newest(p, mail)

    def test_curl_pop3s_to_the_gateway_and_ssl_reqd(self):
        big = message(3 * 1024 * 1024, 6)
        self.dovecot.deliver("dave", "6.mail", big)
        for url, extra in (
                ("pop3s://dave%%23127.0.0.1%%3A%d:secret@127.0.0.1:%d/1" % (
                    self.dovecot.tls_port, self.gateway.tls_port), []),
                ("pop3://dave%%23localhost%%3A%d:secret@127.0.0.1:%d/1" % (
                    self.dovecot.port, self.gateway.port), ["--ssl-reqd"])):
            run = subprocess.run(["curl", "-sS", "--max-time", "60", "--cacert", self.gateway.cert,
                                  *extra, url], capture_output=True, timeout=90)
            self.assertEqual(run.returncode, 0, (url, run.stderr[-800:]))
            self.assertEqual(hashlib.sha256(run.stdout).hexdigest(), hashlib.sha256(big).hexdigest())

    def test_garbage_instead_of_a_tls_hello_ends_that_session_only(self):
        with socket.create_connection(("127.0.0.1", self.gateway.tls_port), timeout=10) as s:
            s.sendall(b"USER alice\r\n" * 20)
            self.assertIn(s.recv(100)[:1], (b"", b"\x15"))  # at most an alert, then the end
        with socket.create_connection(("127.0.0.1", self.gateway.tls_port), timeout=10) as s:
            pass  # a client that leaves in the middle of its handshake
        p = poplib.POP3_SSL("127.0.0.1", self.gateway.tls_port, context=self.client_tls, timeout=10)
        self.assertEqual(p.getwelcome(), b"+OK POP3 Gateway ready")
        p.quit()


    def test_a_server_that_fails_the_check_gets_no_login(self):
        # The certificate names localhost and 127.0.0.1, not the address 127.0.0.2.
        with socket.create_connection(("127.0.0.1", self.gateway.port), timeout=10) as s:
            f = s.makefile("rwb")
            f.readline()
            f.write(b"USER alice#127.0.0.2:%d\r\nPASS secret\r\n" % self.dovecot.port)
            f.flush()
            reply = f.readline()
            self.assertTrue(reply.startswith(b"-ERR Invalid Command (TLS with 127.0.0.2: "
                                             b"certificate check failed"), reply)
            self.assertEqual(f.readline(), b"-ERR Invalid Command\r\n")
        self.assertNotIn("user=<alice>, method=PLAIN, rip=127.0.0.2", self.dovecot.log())


@unittest.skipUnless(os.path.exists("/usr/bin/swaks"), "swaks is not installed")
class SmtpThroughTheGateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from aiosmtpd.controller import Controller

        class Store:
            def __init__(self):
                self.messages = []
                self.arrived = threading.Event()

            async def handle_DATA(self, server, session, envelope):
                self.messages.append((session.host_name, envelope.content))
                self.arrived.set()
                return "250 OK stored"

        cls.store = Store()
        cls.smtp_port = free_port()
        cls.controller = Controller(cls.store, hostname="127.0.0.1", port=cls.smtp_port)
        cls.controller.start()
        cls.gateway = Gateway("--smtp")

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        cls.controller.stop()

    def take(self):
        self.assertTrue(self.store.arrived.wait(20))
        self.store.arrived.clear()
        return self.store.messages.pop()

    def test_swaks_sends_a_message_that_is_stored_byte_for_byte(self):
        body = message(300 * 1024, 3)
        with tempfile.NamedTemporaryFile(suffix=".eml") as f:
            f.write(body[:-2])  # swaks ends the data with its own line end
            f.flush()
            subprocess.run(["swaks", "--protocol", "SMTP", "--server", "127.0.0.1",
                            "--port", str(self.gateway.port),
                            "--helo", "client.example#127.0.0.1:%d" % self.smtp_port,
                            "--from", "sender@example.org", "--to", "alice@example.org",
                            "--data", "@" + f.name, "--timeout", "30"],
                           check=True, capture_output=True, timeout=60)
        helo, content = self.take()
        self.assertEqual(helo, "client.example")  # the relay host was taken out of HELO
        self.assertEqual(content, body)

    def test_curl_delivers_with_ehlo(self):
        body = message(64 * 1024, 4)
        with tempfile.NamedTemporaryFile(suffix=".eml") as f:
            f.write(body)
            f.flush()
            url = "smtp://127.0.0.1:%d/me.example%%23127.0.0.1%%3A%d" % (
                self.gateway.port, self.smtp_port)
            subprocess.run(["curl", "-sS", "--max-time", "30", url, "--mail-from",
                            "sender@example.org", "--mail-rcpt", "alice@example.org",
                            "--upload-file", f.name], check=True, capture_output=True, timeout=60)
        helo, content = self.take()
        self.assertEqual(helo, "me.example")
        self.assertEqual(content, body)


@unittest.skipUnless(os.geteuid() == 0, "the test authority's files are made by root here")
class SmtpWithTlsAndAuth(unittest.TestCase):
    """swaks with STARTTLS and AUTH through the gateway to an SMTP server (aiosmtpd) that
    offers STARTTLS and takes AUTH only over TLS: TLS on both sides, the login passes."""

    @classmethod
    def setUpClass(cls):
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import AuthResult

        cls.dir = tempfile.mkdtemp(prefix="qv-smtp-")
        pki = make_test_pki(cls.dir)
        server_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_tls.load_cert_chain(pki["server.pem"], pki["server.key"])

        class Store:
            def __init__(self):
                self.messages = []
                self.arrived = threading.Event()

            async def handle_DATA(self, server, session, envelope):
                self.messages.append((session.host_name, session.ssl is not None,
                                      session.authenticated, envelope.content))
                self.arrived.set()
                return "250 OK stored"

        def authenticator(server, session, envelope, mechanism, auth_data):
            return AuthResult(success=(auth_data.login, auth_data.password) == (b"alice", b"secret"))

        cls.store = Store()
        cls.smtp_port = free_port()
        cls.controller = Controller(cls.store, hostname="127.0.0.1", port=cls.smtp_port,
                                    tls_context=server_tls, authenticator=authenticator,
                                    auth_require_tls=True)
        cls.controller.start()
        cls.gateway = Gateway("--smtp", "--mailsrv-tls", "require", "--mailsrv-ca", pki["ca.pem"])

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        cls.controller.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def swaks(self, *args):
        body = message(100 * 1024, 7)
        with tempfile.NamedTemporaryFile(suffix=".eml") as f:
            f.write(body[:-2])
            f.flush()
            run = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(self.gateway.port),
                                  "--helo", "client.example#127.0.0.1:%d" % self.smtp_port,
                                  "--from", "sender@example.org", "--to", "alice@example.org",
                                  "--data", "@" + f.name, "--timeout", "30", *args],
                                 capture_output=True, text=True, timeout=60)
        return body, run

    def test_swaks_with_starttls_and_auth_plain_and_login(self):
        for mechanism in ("PLAIN", "LOGIN"):
            body, run = self.swaks("--tls", "--auth", mechanism, "--auth-user", "alice",
                                   "--auth-password", "secret")
            self.assertEqual(run.returncode, 0, run.stdout[-1500:] + run.stderr[-800:])
            self.assertIn("250-STARTTLS", run.stdout)  # the gateway's own offer
            self.assertTrue(self.store.arrived.wait(20))
            self.store.arrived.clear()
            helo, over_tls, authenticated, content = self.store.messages.pop()
            self.assertEqual(helo, "client.example")
            self.assertTrue(over_tls)
            self.assertTrue(authenticated)
            self.assertEqual(content, body)

    def test_msmtp_with_starttls_and_auth(self):
        body = message(50 * 1024, 9)
        run = subprocess.run(
            ["msmtp", "--host=127.0.0.1", "--port=%d" % self.gateway.port,
             "--domain=client.example#127.0.0.1:%d" % self.smtp_port, "--tls=on",
             "--tls-starttls=on", "--tls-trust-file=" + self.gateway.cert, "--auth=plain",
             "--user=alice", "--passwordeval=echo secret", "--from=sender@example.org",
             "alice@example.org"], input=body, capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(self.store.arrived.wait(20))
        self.store.arrived.clear()
        helo, over_tls, authenticated, content = self.store.messages.pop()
        self.assertEqual((helo, over_tls, authenticated), ("client.example", True, True))
        # msmtp adds a Date and a Message-ID header in front; the rest arrives as sent.
        self.assertTrue(content.replace(b"\r\n", b"\n").endswith(body.replace(b"\r\n", b"\n")))


def pop3_raw(port, lines):
    """A POP3 dialogue over a plain socket: the gateway's greeting, then one reply per line (a
    RETR's up to its end), then everything until the gateway closes. Returns the bytes read."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        f = s.makefile("rwb")
        got = f.readline()
        for line in lines:
            f.write(line)
            f.flush()
            reply = f.readline()
            got += reply
            if line.startswith(b"RETR") and reply.startswith(b"+OK"):
                while True:
                    l = f.readline()
                    got += l
                    if l in (b".\r\n", b""):
                        break
        got += f.read()
        return got


@unittest.skipUnless(os.geteuid() == 0, "Dovecot is started as root here")
class TheGatewaySaysWhatWentWrong(unittest.TestCase):
    """Failures answered with their reason and logged, a log line at every session's end (words
    and JSON), first-use trust of a self-signed server, and POP3S found on a port of its own."""

    def test_failures_and_a_retr_are_logged_with_the_right_counts(self):
        dovecot = Dovecot()
        mail = message(20000, 7)
        dovecot.deliver("alice", "m1", mail)
        try:
            for fmt in ("text", "json"):
                g = Gateway("--log-format", fmt)
                closed = free_port()
                pop3_raw(g.port, [b"USER alice#127.0.0.1:%d\r\n" % closed, b"QUIT\r\n"])
                pop3_raw(g.port, [b"USER alice#nohost.invalid\r\n", b"QUIT\r\n"])
                pop3_raw(g.port, [b"USER alice\r\n", b"QUIT\r\n"])
                # A password the server refuses is the session's end as the server's refusal.
                pop3_raw(g.port, [b"USER bob#127.0.0.1:%d\r\n" % dovecot.port, b"PASS guess\r\n", b"QUIT\r\n"])
                commands = [b"USER alice#127.0.0.1:%d\r\n" % dovecot.port, b"PASS secret\r\n", b"RETR 1\r\n",
                            b"QUIT\r\n"]
                got = pop3_raw(g.port, commands)
                self.assertIn(mail, got.replace(b"\r\n..", b"\r\n."))
                up = len(b"USER alice\r\n") + sum(len(c) for c in commands[1:])
                down = len(got) - len(b"+OK POP3 Gateway ready\r\n")
                time.sleep(0.2)
                rc, out, _ = g.stop()
                self.assertEqual(rc, 0)
                if fmt == "text":
                    self.assertRegex(out, r"session 127\.0\.0\.1:\d+ user=alice server=127\.0\.0\.1:%d tls=none "
                                          r"up=0 down=0 time=[\d.]+s: refused \(connection refused by "
                                          r"127\.0\.0\.1:%d\)\n" % (closed, closed))
                    self.assertRegex(out, r"user=alice server=nohost\.invalid:pop3 .*: not found \(host not found: "
                                          r"nohost\.invalid\)\n")
                    self.assertRegex(out, r"user=- server=- .*: rejected \(no mail server in the user name")
                    self.assertRegex(out, r"user=bob server=127\.0\.0\.1:%d tls=none .*: login refused \(the mail "
                                          r"server refused the login: -ERR \[AUTH\] Authentication failed\.\)\n"
                                          % dovecot.port)
                    self.assertRegex(out, r"user=alice server=127\.0\.0\.1:%d tls=none up=%d down=%d "
                                          r"time=[\d.]+s: closed by server\n" % (dovecot.port, up, down))
                else:
                    records = [json.loads(l) for l in out.splitlines()]
                    ends = [r for r in records if r["event"] == "session-end"]
                    self.assertEqual([r["end"] for r in ends],
                                     ["refused", "not-found", "rejected", "login-refused", "server-closed"])
                    retr = ends[-1]
                    self.assertEqual((retr["user"], retr["server"], retr["bytes_up"], retr["bytes_down"],
                                      retr["client_tls"], retr["server_tls"]),
                                     ("alice", "127.0.0.1:%d" % dovecot.port, up, down, False, False))
                    self.assertEqual(records[-1]["event"], "stopped")
        finally:
            dovecot.stop()

    def test_a_self_signed_server_is_pinned_and_a_new_certificate_refused(self):
        dovecot = Dovecot(tls=True, self_signed=True)
        dovecot.deliver("alice", "m1", message(1000, 1))
        g = Gateway()  # auto, no CA of the server's
        try:
            p = poplib.POP3("127.0.0.1", g.port, timeout=10)
            p.user("alice#127.0.0.1:%d" % dovecot.port)
            p.pass_("secret")
            p.quit()
            self.assertRegex(dovecot.log(), r"pop3-login: (?:Info: )?Login: user=<alice>.*\bTLS\b")
            with open(os.path.join(g.config, "quorvel", "known-servers")) as f:
                known = f.read()
            pin = re.search(r"^127\.0\.0\.1:%d (SHA256:[0-9A-F:]{95})$" % dovecot.port, known, re.M)
            self.assertTrue(pin, known)
            dovecot.self_sign()
            dovecot.restart()
            with socket.create_connection(("127.0.0.1", g.port), timeout=10) as s:
                f = s.makefile("rwb")
                f.readline()
                f.write(b"USER bob#127.0.0.1:%d\r\nPASS secret\r\n" % dovecot.port)
                f.flush()
                reply = f.readline().decode()
                self.assertEqual(f.readline(), b"-ERR Invalid Command\r\n")
            self.assertIn("the certificate of 127.0.0.1:%d has changed: pinned %s, now SHA256:"
                          % (dovecot.port, pin.group(1)), reply)
            self.assertIn("remove line 4 of %s/quorvel/known-servers" % g.config, reply)
            self.assertNotIn("user=<bob>", dovecot.log())
        finally:
            rc, out, _ = g.stop()
            dovecot.stop()
        self.assertIn("trusted on first use: 127.0.0.1:%d (self-signed certificate) %s, pinned in "
                      % (dovecot.port, pin.group(1)), out)
        self.assertRegex(out, r"user=bob .*: certificate changed \(the certificate of")

    def test_pop3s_on_a_port_outside_the_list_is_found(self):
        dovecot = Dovecot(tls=True)
        dovecot.deliver("alice", "m1", message(1000, 1))
        g = Gateway("--mailsrv-ca", dovecot.pki["ca.pem"])
        try:
            for round in range(2):
                started = time.time()
                p = poplib.POP3("127.0.0.1", g.port, timeout=20)
                p.user("alice#127.0.0.1:%d" % dovecot.tls_port)
                p.pass_("secret")
                p.quit()
                took = time.time() - started
                # Five seconds of silence the first time; then the port is known.
                self.assertLess(took, 6 if round == 0 else 1, round)
        finally:
            rc, out, _ = g.stop()
            dovecot.stop()
        self.assertIn("127.0.0.1:%d speaks TLS from its first byte: noted in" % dovecot.tls_port, out)
        self.assertRegex(out, r"server=127\.0\.0\.1:%d tls=server .*closed by (server|client)" % dovecot.tls_port)


@unittest.skipUnless(os.path.exists("/usr/bin/swaks"), "swaks is not installed")
class SmtpToAServerThatCannotBeReached(unittest.TestCase):
    def test_swaks_is_told_to_try_again_later(self):
        g = Gateway("--smtp")
        closed = free_port()
        try:
            run = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(g.port), "--helo",
                                  "me#127.0.0.1:%d" % closed, "--to", "bob@example.org", "--from",
                                  "alice@example.org"], capture_output=True, text=True, timeout=60)
        finally:
            rc, out, _ = g.stop()
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("<** 421 Mail server not available (connection refused by 127.0.0.1:%d)" % closed,
                      run.stdout)
        self.assertRegex(out, r"user=me server=127\.0\.0\.1:%d .*: refused" % closed)


def rss_kib(pid):
    """The resident memory of process PID, in KiB, as the kernel counts it."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


class FakeServer:
    """A mail server on a free loopback port: it greets (unless silent), answers every line with
    "250 ok" (SMTP) or "+OK" (POP3), "354 go" to DATA, and stops reading after DATA when told to
    stall. One thread per connection; stop() ends them."""

    def __init__(self, smtp=True, silent=False, stall=False):
        self.smtp, self.silent, self.stall = smtp, silent, stall
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.done = threading.Event()
        self.closed = threading.Event()  # a connection was closed by the other side
        self.accepted = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.done.is_set():
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        with c:
            f = c.makefile("rwb")
            try:
                if not self.silent:
                    f.write(b"220 fake\r\n" if self.smtp else b"+OK fake\r\n")
                    f.flush()
                while not self.done.is_set():
                    line = f.readline()
                    if not line:
                        self.closed.set()
                        return
                    word = line[:4].upper()
                    if word == b"DATA":
                        f.write(b"354 go\r\n")
                        f.flush()
                        if self.stall:
                            self.done.wait()
                            return
                    elif word == b"QUIT":
                        f.write(b"221 bye\r\n" if self.smtp else b"+OK bye\r\n")
                        f.flush()
                        return
                    elif word == b"CAPA":
                        f.write(b"-ERR no capabilities\r\n")
                        f.flush()
                    else:
                        f.write(b"250 ok\r\n" if self.smtp else b"+OK\r\n")
                        f.flush()
            except OSError:
                self.closed.set()

    def stop(self):
        self.done.set()
        self.listener.close()


def push(sock, chunk, seconds):
    """Sends CHUNK again and again for SECONDS without blocking; returns the bytes taken."""
    sock.setblocking(False)
    sent, deadline = 0, time.time() + seconds
    while time.time() < deadline:
        try:
            sent += sock.send(chunk)
        except BlockingIOError:
            time.sleep(0.005)
        except OSError:
            break
    return sent


class WhatOneClientCanMakeTheGatewayHold(unittest.TestCase):
    """Memory the gateway's process grows by (from /proc) while a client sends without end in
    each of the ways that once made it grow without bound; 2 MiB per client at most."""

    def baseline(self, g):
        """The gateway's memory once a first session has made what every session shares."""
        pop3_raw(g.port, [b"LIST\r\n", b"QUIT\r\n"])
        time.sleep(0.2)
        return rss_kib(g.proc.pid)

    def grown(self, g, before):
        time.sleep(0.3)
        return rss_kib(g.proc.pid) - before

    def still_serves(self, g):
        """Another client's whole session (a wrong command and QUIT) while the hostile one holds on."""
        started = time.time()
        self.assertEqual(pop3_raw(g.port, [b"LIST\r\n", b"QUIT\r\n"]),
                         b"+OK POP3 Gateway ready\r\n-ERR Invalid Command\r\n+OK Bye\r\n")
        self.assertLess(time.time() - started, 1.0)

    def bounded(self, grown, limit_kib, sent):
        sys.stderr.write("(grew by %d KiB after %d bytes) " % (grown, sent))
        # The sanitizers keep freed memory aside on purpose: there the scenario runs for their
        # checks, and the figure says nothing about the gateway.
        if not SANITIZED:
            self.assertLess(grown, limit_kib, "grew by %d KiB after %d bytes" % (grown, sent))

    def test_smtp_data_to_a_server_that_stops_reading_while_another_session_goes_on(self):
        staller, good = FakeServer(stall=True), FakeServer()
        g = Gateway("--smtp")
        try:
            before = self.baseline(g)
            c = socket.create_connection(("127.0.0.1", g.port), timeout=10)
            f = c.makefile("rwb")
            f.readline()
            for line in (b"HELO me#127.0.0.1:%d\r\n" % staller.port, b"MAIL FROM:<a@x>\r\n",
                         b"RCPT TO:<b@x>\r\n", b"DATA\r\n"):
                f.write(line)
                f.flush()
                self.assertTrue(f.readline()[:1] in (b"2", b"3"), line)
            result = {}
            pusher = threading.Thread(target=lambda: result.update(sent=push(c, b"x" * 75 + b"\r\n" * 1 + b"y" * 65459, 3)))
            pusher.start()
            time.sleep(1)
            started = time.time()
            other = socket.create_connection(("127.0.0.1", g.port), timeout=10)
            of = other.makefile("rwb")
            of.readline()
            for line in (b"HELO you#127.0.0.1:%d\r\n" % good.port, b"QUIT\r\n"):
                of.write(line)
                of.flush()
                of.readline()
            other.close()
            took = time.time() - started
            pusher.join()
            grown = self.grown(g, before)
            c.close()
        finally:
            g.stop()
            staller.stop()
            good.stop()
        self.assertGreater(result["sent"], 4 << 20)  # far more than a session may hold
        self.bounded(grown, 2048, result["sent"])
        self.assertLess(took, 1.0)

    def test_bad_lines_from_a_client_that_never_reads(self):
        g = Gateway()
        try:
            before = self.baseline(g)
            c = socket.create_connection(("127.0.0.1", g.port), timeout=10)
            sent = push(c, b"LIST\r\n" * 10000, 3)
            grown = self.grown(g, before)
            self.still_serves(g)
            c.close()
        finally:
            g.stop()
        self.assertGreater(sent, 1 << 20)
        self.bounded(grown, 2048, sent)

    def test_lines_after_the_login_while_the_server_has_not_greeted(self):
        silent = FakeServer(smtp=False, silent=True)
        g = Gateway()
        try:
            before = self.baseline(g)
            c = socket.create_connection(("127.0.0.1", g.port), timeout=10)
            c.recv(100)
            c.sendall(b"USER alice#127.0.0.1:%d\r\n" % silent.port)
            sent = push(c, b"NOOP\r\n" * 10000, 2)
            grown = self.grown(g, before)
            self.still_serves(g)
            c.setblocking(True)
            c.settimeout(5)
            told = b""
            while True:
                part = c.recv(4096)
                if not part:
                    break
                told += part
            c.close()
        finally:
            g.stop()
            silent.stop()
        self.assertEqual(told, b"-ERR Invalid Command (too many lines before the mail server answered)\r\n")
        self.bounded(grown, 2048, sent)

    def test_first_lines_without_an_end_from_forty_clients(self):
        g = Gateway("--max-clients", "0", "--max-sessions-per-address", "0")
        clients = []
        try:
            before = self.baseline(g)
            sent = 0
            for _ in range(40):
                c = socket.create_connection(("127.0.0.1", g.port), timeout=10)
                clients.append(c)
                sent += push(c, b"z" * 65536, 0.05)
            grown = self.grown(g, before)
            self.still_serves(g)
        finally:
            for c in clients:
                c.close()
            g.stop()
        self.assertGreater(sent, 40 << 20)
        self.bounded(grown, 2048 * 40, sent)


class TheGatewayDoesNotWaitForEver(unittest.TestCase):
    def test_a_silent_client_a_silent_session_and_a_silent_server_are_ended(self):
        pop, silent = FakeServer(smtp=False), FakeServer(smtp=False, silent=True)
        g = Gateway("--login-timeout", "2", "--idle-timeout", "1", "--mailsrv-timeout", "1")
        try:
            quiet = socket.create_connection(("127.0.0.1", g.port), timeout=10)
            relayed = socket.create_connection(("127.0.0.1", g.port), timeout=10)
            rf = relayed.makefile("rwb")
            rf.readline()
            rf.write(b"USER alice#127.0.0.1:%d\r\nPASS secret\r\n" % pop.port)
            rf.flush()
            self.assertEqual(rf.readline(), b"+OK\r\n")
            self.assertEqual(rf.readline(), b"+OK\r\n")
            waiting = socket.create_connection(("127.0.0.1", g.port), timeout=10)
            wf = waiting.makefile("rwb")
            wf.readline()
            wf.write(b"USER alice#127.0.0.1:%d\r\n" % silent.port)
            wf.flush()
            started = time.time()
            self.assertEqual(quiet.makefile("rb").read(),
                             b"+OK POP3 Gateway ready\r\n-ERR Invalid Command (no login within 2 s)\r\n")
            self.assertEqual(rf.read(), b"")  # closed, and the mail server's side with it
            self.assertTrue(pop.closed.wait(5))
            self.assertTrue(wf.readline().startswith(b"-ERR [SYS/TEMP] Invalid Command (no greeting from "))
            self.assertLess(time.time() - started, 3)
            for s in (quiet, relayed, waiting):
                s.close()
            time.sleep(0.2)
        finally:
            rc, out, _ = g.stop()
            pop.stop()
            silent.stop()
        self.assertRegex(out, r"server=- .*: timeout \(no login within 2 s\)")
        self.assertRegex(out, r"user=alice server=127\.0\.0\.1:%d .*: idle \(nothing either way for 1 s\)" % pop.port)


class SocksProxy:
    """microsocks (with a user and password) or danted on a free loopback port."""

    def __init__(self, kind, user=None, password=None):
        self.port = free_port()
        self.config = None
        if kind == "microsocks":
            argv = ["microsocks", "-i", "127.0.0.1", "-p", str(self.port)]
            if user:
                argv += ["-u", user, "-P", password]
        else:
            fd, self.config = tempfile.mkstemp(prefix="qv-danted-", suffix=".conf")
            with os.fdopen(fd, "w") as f:
                f.write("logoutput: stderr\ninternal: 127.0.0.1 port = %d\nexternal: 127.0.0.1\n"
                        "socksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                        "user.unprivileged: nobody\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n" % self.port)
            danted = "/usr/sbin/danted" if os.path.exists("/usr/sbin/danted") else "danted"
            argv = [danted, "-f", self.config, "-N", "1"]
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        if self.config:
            os.remove(self.config)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("microsocks"), "Dovecot and microsocks are needed")
class ThroughASocksProxy(unittest.TestCase):
    def test_dovecot_with_stls_through_dante_and_aiosmtpd_through_microsocks(self):
        from aiosmtpd.controller import Controller

        class Store:
            def __init__(self):
                self.messages = []

            async def handle_DATA(self, server, session, envelope):
                self.messages.append(envelope.content)
                return "250 OK stored"

        dovecot = Dovecot(tls=True)
        dovecot.deliver("alice", "m1", message(3000, 3))
        dante = SocksProxy("dante")
        g = Gateway("--socks", "127.0.0.1:%d" % dante.port, "--mailsrv-ca", dovecot.pki["ca.pem"])
        store = Store()
        smtp_port = free_port()
        controller = Controller(store, hostname="127.0.0.1", port=smtp_port)
        controller.start()
        micro = SocksProxy("microsocks", "proxyuser", "proxypass")
        gs = Gateway("--smtp", "--mailsrv-tls", "off", "--socks", "127.0.0.1:%d" % micro.port,
                     "--socks-user", "proxyuser", "--socks-password", "proxypass")
        try:
            # The proxy resolves "localhost"; the login goes over STLS inside the tunnel.
            p = poplib.POP3("127.0.0.1", g.port, timeout=20)
            p.user("alice#localhost:%d" % dovecot.port)
            p.pass_("secret")
            _, lines, _ = p.retr(1)
            self.assertEqual(b"\r\n".join(lines) + b"\r\n", message(3000, 3))
            p.quit()
            self.assertRegex(dovecot.log(), r"pop3-login: (?:Info: )?Login: user=<alice>.*\bTLS\b")
            run = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(gs.port), "--helo",
                                  "me#127.0.0.1:%d" % smtp_port, "--to", "bob@example.org", "--from",
                                  "alice@example.org", "--body", "through the proxy"],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stdout)
            self.assertEqual(len(store.messages), 1)
            # Without the proxy there is no way out.
            dante.stop()
            dante = None
            with socket.create_connection(("127.0.0.1", g.port), timeout=10) as s:
                f = s.makefile("rwb")
                f.readline()
                f.write(b"USER alice#localhost:%d\r\n" % dovecot.port)
                f.flush()
                self.assertTrue(f.readline().startswith(b"-ERR [SYS/TEMP] Invalid Command ("))
        finally:
            g.stop()
            gs.stop()
            micro.stop()
            if dante:
                dante.stop()
            controller.stop()
            dovecot.stop()

class AnotherMachine:
    """A client on another machine: a network namespace joined to this one by a veth pair
    (this side 10.199.7.1, that side 10.199.7.2). Raises unittest.SkipTest where namespaces
    cannot be made."""

    # What "public" and "v6" add: an address of no network of this machine, reached through that
    # one (a mail server out on the internet), and an IPv6 /64 the two sides share.
    PUBLIC = "198.51.100.7"
    HERE6, THERE6 = "fd00:199:7::1", ("fd00:199:7::2", "fd00:199:7::3")

    def __init__(self, public=False, v6=False):
        self.name = "qvtest%d" % os.getpid()
        self.here, self.there = "10.199.7.1", "10.199.7.2"
        here_dev, there_dev = "qvh%d" % (os.getpid() % 10000), "qvt%d" % (os.getpid() % 10000)
        steps = [["ip", "netns", "add", self.name],
                 ["ip", "link", "add", "qvh%d" % (os.getpid() % 10000), "type", "veth", "peer", "name", "qvt%d" % (os.getpid() % 10000)],
                 ["ip", "link", "set", "qvt%d" % (os.getpid() % 10000), "netns", self.name],
                 ["ip", "addr", "add", self.here + "/24", "dev", "qvh%d" % (os.getpid() % 10000)],
                 ["ip", "link", "set", "qvh%d" % (os.getpid() % 10000), "up"],
                 ["ip", "netns", "exec", self.name, "ip", "addr", "add", self.there + "/24", "dev", "qvt%d" % (os.getpid() % 10000)],
                 ["ip", "netns", "exec", self.name, "ip", "link", "set", "qvt%d" % (os.getpid() % 10000), "up"],
                 ["ip", "netns", "exec", self.name, "ip", "link", "set", "lo", "up"]]
        if public:
            steps += [["ip", "netns", "exec", self.name, "ip", "addr", "add", self.PUBLIC + "/32", "dev", "lo"],
                      ["ip", "route", "add", self.PUBLIC + "/32", "via", self.there, "dev", here_dev]]
        if v6:
            steps += [["ip", "addr", "add", self.HERE6 + "/64", "dev", here_dev, "nodad"]]
            steps += [["ip", "netns", "exec", self.name, "ip", "addr", "add", a + "/64", "dev", there_dev, "nodad"]
                      for a in self.THERE6]
        for step in steps:
            r = subprocess.run(step, capture_output=True, text=True, timeout=20)
            if r.returncode != 0:
                self.remove()
                raise unittest.SkipTest("no network namespace here: %s" % r.stderr.strip())

    def talk(self, port, lines):
        """Runs a client there: the gateway's greeting, then one reply per line."""
        code = ("import socket,sys\ns=socket.create_connection((%r,%d),timeout=10);f=s.makefile('rwb')\n"
                "out=[f.readline()]\nfor l in sys.argv[1:]:\n f.write(l.encode()+b'\\r\\n');f.flush();out.append(f.readline())\n"
                "sys.stdout.write(repr(out))" % (self.here, port))
        r = subprocess.run(["ip", "netns", "exec", self.name, sys.executable, "-c", code, *lines],
                           capture_output=True, text=True, timeout=30)
        return eval(r.stdout) if r.stdout else r.stderr

    def run(self, *command, **kwargs):
        """Starts COMMAND there."""
        return subprocess.Popen(["ip", "netns", "exec", self.name, *command], **kwargs)

    def hold(self, port, source):
        """A client there from SOURCE (an address of that side) to this side's port: returns the
        process, whose first line of output is the greeting it read; it holds the session until
        its standard input closes."""
        family = "AF_INET6" if ":" in source else "AF_INET"
        to = self.HERE6 if ":" in source else self.here
        code = ("import socket,sys\ns=socket.socket(socket.%s)\ns.bind((%r,0))\ns.settimeout(10)\n"
                "s.connect((%r,%d))\nprint(repr(s.recv(200)),flush=True)\nsys.stdin.read()\n" % (family, source, to, port))
        p = self.run(sys.executable, "-c", code, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        p.greeting = p.stdout.readline().strip()
        return p

    def remove(self):
        subprocess.run(["ip", "link", "del", "qvh%d" % (os.getpid() % 10000)], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip"), "network namespaces need root and iproute2")
class WhatAnotherMachineMayDo(unittest.TestCase):
    def test_it_may_relay_out_but_never_into_this_machine(self):
        other = AnotherMachine()
        pop = FakeServer(smtp=False)
        try:
            for args, greeting in ((("--addr", "0.0.0.0", "--allow", "127.0.0.1"), b"-ERR connections from 10.199.7.2 are not allowed\r\n"),
                                   (("--addr", "0.0.0.0"), b"+OK POP3 Gateway ready\r\n")):
                config = tempfile.mkdtemp(prefix="qv-gateway-")
                proc = subprocess.Popen([GATEWAY, "--port", "0", *args], stdout=subprocess.PIPE, text=True,
                                        env=dict(os.environ, XDG_CONFIG_HOME=config))
                port = int(re.search(r":(\d+)$", proc.stdout.readline().strip()).group(1))
                try:
                    if greeting.startswith(b"-ERR"):
                        self.assertEqual(other.talk(port, []), [greeting])
                        continue
                    # By default its network is served; the mail server it reaches is elsewhere, but
                    # this machine's loopback and its own addresses are not for it.
                    got = other.talk(port, ["USER u#127.0.0.1:%d" % pop.port, "USER u#localhost:%d" % pop.port,
                                            "USER u#%s:%d" % (other.here, pop.port)])
                    self.assertEqual(got[0], greeting)
                    for reply, where in zip(got[1:], ("127.0.0.1:%d" % pop.port, "localhost:%d" % pop.port,
                                                      "%s:%d" % (other.here, pop.port))):
                        self.assertEqual(reply, b"-ERR Invalid Command (destination %s is this machine, which only "
                                                b"its own programs may reach)\r\n" % where.encode())
                    # The same from this machine goes through.
                    self.assertEqual(pop3_raw(port, [b"USER u#127.0.0.1:%d\r\n" % pop.port, b"QUIT\r\n"]),
                                     b"+OK POP3 Gateway ready\r\n+OK\r\n+OK bye\r\n")
                finally:
                    proc.terminate()
                    out = proc.communicate(timeout=10)[0]
                    shutil.rmtree(config, ignore_errors=True)
                self.assertRegex(out, r"session 10\.199\.7\.2:\d+ user=u .*: destination denied \(destination "
                                      r"10\.199\.7\.1:\d+ is this machine")
        finally:
            pop.stop()
            other.remove()


# A mail server standing in for one out on the internet (or on this machine): it records every
# line it receives, in clear or under TLS, and reads at each connection how it is to behave from
# a file: pop3-stls, pop3-plain, smtp-plain. Usage: ADDRESS PORT MODE-FILE LOG-FILE CERT KEY
STAND_IN = r"""
import socket, ssl, sys, threading
address, port, mode_file, log_file, cert, key = sys.argv[1:7]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
lock = threading.Lock()
def log(text):
    with lock, open(log_file, "a") as f:
        f.write(text + "\n")
def serve(c):
    mode = open(mode_file).read().strip()
    f, tls = c.makefile("rwb"), False
    def say(text):
        f.write(text.encode() + b"\r\n")
        f.flush()
    say("220 stand-in" if mode.startswith("smtp") else "+OK stand-in")
    while True:
        line = f.readline()
        if not line:
            return
        log(("tls " if tls else "clear ") + line.decode("latin-1").rstrip("\r\n"))
        word = line[:4].upper()
        if mode.startswith("smtp"):
            if word == b"EHLO":
                say("250-stand-in\r\n250 AUTH PLAIN LOGIN")
            elif word == b"AUTH":
                say("235 ok")
            elif word == b"QUIT":
                say("221 bye")
                return
            else:
                say("250 ok")
        elif word == b"CAPA":
            say("+OK\r\n" + ("STLS\r\n" if mode == "pop3-stls" and not tls else "") + "USER\r\n.")
        elif word == b"STLS" and mode == "pop3-stls" and not tls:
            say("+OK go")
            c = context.wrap_socket(c, server_side=True)
            f, tls = c.makefile("rwb"), True
        elif word == b"PASS":
            say("+OK logged in")
        elif word == b"QUIT":
            say("+OK bye")
            return
        else:
            say("+OK")
listener = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, int(port)))
listener.listen(16)
print("ready", flush=True)
while True:
    c, _ = listener.accept()
    threading.Thread(target=lambda c=c: serve(c), daemon=True).start()
"""


class StandIn:
    """STAND_IN on ADDRESS, there (in MACHINE) or here, with a certificate of the test's own
    authority for that address."""

    def __init__(self, address, machine=None, mode="pop3-plain"):
        self.dir = tempfile.mkdtemp(prefix="qv-standin-")
        self.port = free_port()
        self.mode_file, self.log_file = os.path.join(self.dir, "mode"), os.path.join(self.dir, "log")
        self.set_mode(mode)
        open(self.log_file, "w").close()
        pki = make_test_pki(self.dir, address)
        self.ca = pki["ca.pem"]
        command = [sys.executable, "-c", STAND_IN, address, str(self.port), self.mode_file, self.log_file,
                   pki["server.pem"], pki["server.key"]]
        self.proc = (machine.run(*command, stdout=subprocess.PIPE, text=True) if machine
                     else subprocess.Popen(command, stdout=subprocess.PIPE, text=True))
        assert self.proc.stdout.readline().strip() == "ready"

    def set_mode(self, mode):
        with open(self.mode_file, "w") as f:
            f.write(mode)

    def lines(self):
        """What it received since the last call."""
        with open(self.log_file) as f:
            got = f.read().splitlines()
        open(self.log_file, "w").close()
        return got

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def dialogue(port, lines, host="127.0.0.1", timeout=20, source=None):
    """The gateway's greeting, then one reply per line (an SMTP reply whole), as text."""
    with socket.create_connection((host, port), timeout=timeout, source_address=(source, 0) if source else None) as s:
        f = s.makefile("rwb")
        got = [f.readline()]
        for line in lines:
            f.write(line.encode() + b"\r\n")
            f.flush()
            reply = last = f.readline()
            while last[3:4] == b"-":
                last = f.readline()
                reply += last
            got.append(reply)
        return [g.decode("utf-8", "replace") for g in got]


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip"), "network namespaces need root and iproute2")
class WhatAnAttackerOnTheLanTries(unittest.TestCase):
    """The attacks of a machine on the same network (or a man in the middle), each with what got
    through before and what the client reads now."""

    SPELLINGS = ("0177.0.0.1", "127.0.0.01", "127.000.000.001", "00177.0.0.01", "0.0.0.00", "000.0.0.0",
                 "010.199.001.001", "127.1", "2130706433", "0x7f000001", "0x7f.0.0.1")

    def test_no_spelling_of_this_machine_reaches_a_service_that_listens_only_here(self):
        other = AnotherMachine()
        self.addCleanup(other.remove)
        pop, smtp = FakeServer(smtp=False), FakeServer(smtp=True)
        self.addCleanup(pop.stop)
        self.addCleanup(smtp.stop)
        for smtp_gateway, first, target in ((False, "USER alice#%s:%d", pop), (True, "EHLO me#%s:%d", smtp)):
            g = Gateway(*(["--smtp"] if smtp_gateway else []), addr="0.0.0.0")
            try:
                hosts = self.SPELLINGS + ("[::ffff:127.0.0.1]", "localhost", "[::1]", other.here)
                got = other.talk(g.port, [first % (h, target.port) for h in hosts])
                self.assertEqual(len(got), len(hosts) + 1, got)
                for host, reply in zip(hosts, got[1:]):
                    reply = reply.decode()
                    self.assertRegex(reply, r"^(-ERR Invalid Command|500 command not recognized) \((not a host name or "
                                            r"address|destination .* is this machine)", host)
                    if host in ("0177.0.0.1", "127.0.0.01"):
                        self.assertIn("(an IPv4 address is four numbers from 0 to 255 without leading zeros)", reply)
            finally:
                g.stop()
        time.sleep(0.3)
        self.assertEqual((pop.accepted, smtp.accepted), (0, 0), "a service of this machine's loopback was reached")

    def test_the_gateway_never_relays_to_itself_under_any_spelling(self):
        g = Gateway("--tls-port", "0", addr="0.0.0.0")
        hosts = [h + ":%d" % port for port in (g.port, g.tls_port)
                 for h in ("127.0.0.1", "localhost", "LOCALHOST", "0.0.0.0", "[::ffff:127.0.0.1]", "[::1]", "[::]")]
        hosts += ["%s:%d" % (h, p) for h, p in (("0177.0.0.1", g.port), ("127.0.0.01", g.tls_port))]
        # Each from an address of its own, or the brake on one address's failures would slow them.
        replies = [dialogue(g.port, ["USER alice#" + h], source="127.0.0.%d" % (i + 2))[1] for i, h in enumerate(hosts)]
        rc, out, _ = g.stop()
        for host, reply in zip(hosts, replies):
            self.assertRegex(reply, r"^-ERR Invalid Command \((destination .* is this gateway itself|not a host name)", host)
        # Our clients only: the gateway never connected to itself.
        self.assertEqual(len(re.findall(r" client 127\.0\.0\.\d+:\d+\n", out)), len(hosts), out)

    def test_tls_taken_away_and_a_public_server_without_tls_never_get_a_password(self):
        other = AnotherMachine(public=True)
        self.addCleanup(other.remove)
        server = StandIn(other.PUBLIC, other, mode="pop3-stls")
        self.addCleanup(server.stop)
        where = "%s:%d" % (other.PUBLIC, server.port)
        g = Gateway("--mailsrv-ca", server.ca)
        login = ["USER alice#" + where, "PASS secret"]
        # Before: STLS offered, the login goes under TLS.
        self.assertEqual(dialogue(g.port, login)[1:], ["+OK\r\n", "+OK logged in\r\n"])
        self.assertEqual(server.lines(), ["clear CAPA", "clear STLS", "tls USER alice", "tls PASS secret"])
        with open(os.path.join(g.config, "quorvel", "known-servers")) as f:
            self.assertIn(where + " - tls\n", f.read())
        # A man in the middle takes STLS out: no USER, no PASS, in clear or at all.
        server.set_mode("pop3-plain")
        got = dialogue(g.port, login)
        self.assertTrue(got[1].startswith("-ERR [SYS/TEMP] Invalid Command (the mail server %s no longer offers TLS, "
                                          "which it did before" % where), got)
        self.assertEqual(server.lines(), ["clear CAPA"])
        rc, out, _ = g.stop()
        self.assertIn("user=alice server=%s tls=none up=0 down=0" % where, out)
        self.assertIn(": TLS taken away (the mail server %s no longer offers TLS" % where, out)

        # A public server that never offered TLS gets no password either, unless the user says so.
        g = Gateway("--mailsrv-ca", server.ca)
        got = dialogue(g.port, login)
        self.assertEqual(got[1], "-ERR Invalid Command (the mail server %s offers no TLS, and passwords go in clear "
                                 "only to servers on this machine's own networks or those named by "
                                 "--allow-plain-dest ([tls] allowplain))\r\n" % where)
        self.assertEqual(server.lines(), ["clear CAPA"])
        g.stop()
        g = Gateway("--mailsrv-ca", server.ca, "--allow-plain-dest", other.PUBLIC)
        self.assertEqual(dialogue(g.port, login)[1:], ["+OK\r\n", "+OK logged in\r\n"])
        self.assertEqual(server.lines(), ["clear CAPA", "clear USER alice", "clear PASS secret"])
        g.stop()

        # SMTP: mail may go to such a server, AUTH may not.
        server.set_mode("smtp-plain")
        g = Gateway("--smtp", "--mailsrv-ca", server.ca)
        got = dialogue(g.port, ["EHLO me#" + where, "AUTH PLAIN AGFsaWNlAHNlY3JldA==", "MAIL FROM:<a@example.org>"])
        self.assertEqual(got[1], "250-stand-in\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n")
        self.assertTrue(got[2].startswith("454 4.7.0 TLS not available: AUTH is not sent in clear to " + where), got)
        self.assertEqual(got[3], "250 ok\r\n")
        self.assertEqual(server.lines(), ["clear EHLO me", "clear EHLO me", "clear MAIL FROM:<a@example.org>"])
        g.stop()

    def test_an_oauth_accounts_user_at_another_server_is_refused(self):
        pop = FakeServer(smtp=False)
        self.addCleanup(pop.stop)
        config = tempfile.mkdtemp(prefix="qv-gateway-")
        self.addCleanup(shutil.rmtree, config, True)
        ini = os.path.join(config, "gateway.ini")
        with open(ini, "w") as f:
            f.write("[account lab]\nuser=alice@example.com\nservers=pop.example.com:995\nprovider=custom\n"
                    "authorize_url=https://auth.example.com/a\ntoken_url=https://auth.example.com/t\n"
                    "client_id=quorvel\n")
        g = Gateway("--config", ini)
        got = dialogue(g.port, ["USER alice@example.com#127.0.0.1:%d" % pop.port, "PASS local secret"])
        g.stop()
        self.assertEqual(got[1], "-ERR Invalid Command (alice@example.com is the user of the OAuth account lab, "
                                 "which logs in only at pop.example.com:995)\r\n")
        self.assertEqual(got[2], "-ERR Invalid Command\r\n")  # the password went nowhere

    def test_tls_handshakes_and_logins_that_never_finish_are_ended_and_counted(self):
        g = Gateway("--tls-port", "0", "--login-timeout", "2")
        silent = socket.create_connection(("127.0.0.1", g.tls_port), timeout=10)
        hello = socket.create_connection(("127.0.0.1", g.tls_port), timeout=10)
        hello.sendall(b"\x16\x03\x01\x02\x00\x01")  # six bytes of a ClientHello, and no more
        pop = FakeServer(smtp=False)
        self.addCleanup(pop.stop)
        user_only = socket.create_connection(("127.0.0.1", g.port), timeout=10)
        f = user_only.makefile("rwb")
        f.readline()
        f.write(b"USER alice#127.0.0.1:%d\r\n" % pop.port)
        f.flush()
        self.assertEqual(f.readline(), b"+OK\r\n")
        started = time.time()
        self.assertEqual(silent.recv(100), b"")
        self.assertEqual(hello.recv(100), b"")
        self.assertEqual(f.readline(), b"-ERR Invalid Command (no login within 2 s)\r\n")  # never sent PASS
        self.assertEqual(f.read(), b"")
        self.assertLess(time.time() - started, 4)
        for c in (silent, hello, user_only):
            c.close()
        time.sleep(0.2)
        rc, out, _ = g.stop()
        self.assertEqual(len(re.findall(r": timeout \(no login within 2 s\)", out)), 3, out)

    def test_a_forged_user_name_is_quoted_and_a_utf8_one_kept(self):
        g = Gateway()
        dialogue(g.port, ["USER a server=forged.example tls=both up=0: closed by admin#127.0.0.1:1"])
        rc, out, _ = g.stop()
        self.assertIn(' user="a server=forged.example tls=both up=0: closed by admin" server=127.0.0.1:1 tls=none', out)
        g = Gateway("--log-format", "json")
        with socket.create_connection(("127.0.0.1", g.port), timeout=10) as s:
            s.recv(100)
            s.sendall("USER jürgen#127.0.0.1:1\r\n".encode())
            s.recv(200)
        time.sleep(0.2)
        g.proc.send_signal(signal.SIGTERM)
        out = g.proc.communicate(timeout=10)[0]
        shutil.rmtree(g.config, ignore_errors=True)
        ends = [json.loads(l) for l in out.splitlines() if '"session-end"' in l]
        self.assertEqual([e["user"] for e in ends], ["jürgen"])
        self.assertIn('"user":"jürgen"', out)  # as UTF-8, not escaped

    def test_rotating_source_addresses_and_an_ipv6_network_gain_nothing(self):
        g = Gateway(addr="::")
        closed = free_port()
        # Twelve addresses of 127/8 fail one attempt each: the gateway lets failures come at two a
        # second, however many addresses they come from.
        started = time.time()
        for i in range(12):
            with socket.create_connection(("127.0.0.1", g.port), timeout=30, source_address=("127.0.0.%d" % (i + 2), 0)) as s:
                f = s.makefile("rwb")
                f.readline()
                f.write(b"USER a#127.0.0.1:%d\r\n" % closed)
                f.flush()
                self.assertTrue(f.readline().startswith(b"-ERR [SYS/TEMP] Invalid Command (connection refused"))
        took = time.time() - started
        rc, out, _ = g.stop()
        self.assertGreater(took, 4)  # without the ceiling: 12 x 0.2 s
        self.assertEqual(out.count("failed attempts from all addresses together reached 2 a second"), 1, out)

        other = AnotherMachine(v6=True)
        self.addCleanup(other.remove)
        g = Gateway("--max-sessions-per-address", "1", addr="::")
        first = other.hold(g.port, other.THERE6[0])
        second = other.hold(g.port, other.THERE6[1])
        v4 = other.hold(g.port, other.there)
        for p in (first, second, v4):
            p.stdin.close()
            p.wait(timeout=10)
        g.stop()
        self.assertEqual(first.greeting, repr(b"+OK POP3 Gateway ready\r\n"))
        self.assertEqual(second.greeting, repr(b"-ERR [SYS/TEMP] too many sessions from fd00:199:7::/64 (at most 1)\r\n"))
        self.assertEqual(v4.greeting, repr(b"+OK POP3 Gateway ready\r\n"))


class OAuthConsent(unittest.TestCase):
    """quorvel-gateway --authorize against an authorisation server of the tests' own: the consent
    flow driven end to end by an HTTP client in place of a person."""

    def setUp(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import oauth_server
        self.server = oauth_server.OAuthServer()
        self.addCleanup(self.server.stop)
        self.dir = tempfile.mkdtemp(prefix="qv-oauth-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.config = os.path.join(self.dir, "gateway.ini")
        with open(self.config, "w") as f:
            f.write("[account lab]\nuser=alice@example.com\nservers=127.0.0.1:110\n"
                    "authorize_url=%s/authorize\ntoken_url=%s/token\nclient_id=quorvel-test\n" %
                    (self.server.url, self.server.url))
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.dir, "data"),
                        XDG_CONFIG_HOME=os.path.join(self.dir, "config"))

    def authorize(self, answer):
        """Runs --authorize with the local password on standard input; answer(url, proc) plays the
        browser. Returns the exit status and what the program printed."""
        proc = subprocess.Popen([GATEWAY, "--config", self.config, "--authorize", "lab"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env)
        proc.stdin.write("local secret\n")
        proc.stdin.flush()
        line = proc.stdout.readline()
        self.assertTrue(line.startswith("Open: %s/authorize?" % self.server.url), line)
        answer(line[len("Open: "):].strip(), proc)
        out, err = proc.communicate(timeout=30)
        return proc.returncode, line + out, err

    def test_the_consent_flow_stores_a_sealed_refresh_token(self):
        def browser(url, proc):
            with urllib.request.urlopen(url, timeout=10) as page:  # follows the redirect to the program
                self.assertIn("Quorvel", page.read().decode())
        status, out, err = self.authorize(browser)
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(out.rstrip().endswith("authorised lab"), out)
        token_file = os.path.join(self.dir, "data", "quorvel", "tokens", "lab")
        self.assertEqual(os.stat(token_file).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(token_file)).st_mode & 0o777, 0o700)
        with open(token_file) as f:
            stored = f.read()
        self.assertEqual(len(self.server.refresh), 1)
        self.assertIn('"refresh_token": "qv1:', stored)
        # No code or token in the clear: not in the file, not in what the program said.
        for secret in self.server.issued:
            self.assertNotIn(secret, stored)
            self.assertNotIn(secret, out + err)
        self.assertEqual(self.server.requests, [("GET", "/authorize"), ("POST", "/token")])

    def test_an_address_pasted_for_a_browser_elsewhere_does_as_well(self):
        def elsewhere(url, proc):
            class Stay(urllib.request.HTTPRedirectHandler):
                def redirect_request(self, *args):
                    return None
            try:
                urllib.request.build_opener(Stay).open(url, timeout=10)
                self.fail("no redirect")
            except urllib.error.HTTPError as e:
                proc.stdin.write(e.headers["Location"] + "\n")
                proc.stdin.flush()
        status, out, err = self.authorize(elsewhere)
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(out.rstrip().endswith("authorised lab"), out)

    def test_a_refusal_and_a_wrong_verifier_are_failures_with_the_providers_words(self):
        self.server.consent = False
        status, out, err = self.authorize(lambda url, proc: urllib.request.urlopen(url, timeout=10).read())
        self.assertEqual(status, 1)
        self.assertEqual(err, "quorvel-gateway: the provider refused: access_denied: The user said no\n")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "data", "quorvel", "tokens", "lab")))
        # The server checks PKCE: a code with another verifier is refused.
        self.server.consent = True
        self.server.codes["c0de"] = ("http://127.0.0.1:1/callback", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM")
        form = urllib.parse.urlencode({"grant_type": "authorization_code", "code": "c0de", "client_id": "quorvel-test",
                                       "redirect_uri": "http://127.0.0.1:1/callback", "code_verifier": "wrong"})
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(self.server.url + "/token", form.encode(), timeout=10)
        self.assertIn(b"PKCE verifier does not match", refused.exception.read())

    def test_the_device_grant_for_a_machine_without_a_browser(self):
        with open(self.config, "a") as f:
            f.write("device_url=%s/device\n" % self.server.url)
        proc = subprocess.Popen([GATEWAY, "--config", self.config, "--authorize", "lab", "--device"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=self.env)
        proc.stdin.write("local secret\n")
        proc.stdin.flush()
        address, code = proc.stdout.readline().strip(), proc.stdout.readline().strip()
        self.assertEqual(address, "Open: %s/device/verify" % self.server.url)
        self.assertEqual(code, "Code: WDJB-MJHT")
        time.sleep(1.5)  # the gateway asks at least once before the person agrees
        urllib.request.urlopen(address[len("Open: "):] + "?user_code=WDJB-MJHT", timeout=10).read()
        out, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, out, err), (0, "authorised lab\n", ""))
        self.assertGreaterEqual(self.server.requests.count(("POST", "/token")), 2)
        # Without an endpoint for it, the device grant is refused with the reason.
        with open(self.config) as f:
            plain = f.read().replace("device_url=%s/device\n" % self.server.url, "")
        with open(self.config, "w") as f:
            f.write(plain)
        r = subprocess.run([GATEWAY, "--config", self.config, "--authorize", "lab", "--device"], input="local secret\n",
                           capture_output=True, text=True, timeout=10, env=self.env)
        self.assertEqual((r.returncode, r.stderr), (1, "quorvel-gateway: the provider of lab offers no device "
                                                       "authorization (device_url); use the browser\n"))
        r = subprocess.run([GATEWAY, "--device"], capture_output=True, text=True, timeout=10, env=self.env)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--device goes with --authorize NAME", r.stderr)

    def test_an_unknown_account_and_no_password_fail(self):
        r = subprocess.run([GATEWAY, "--config", self.config, "--authorize", "nobody"], input="x\n",
                           capture_output=True, text=True, timeout=10, env=self.env)
        self.assertEqual((r.returncode, r.stderr),
                         (1, "quorvel-gateway: no account 'nobody' in the settings ([account nobody])\n"))
        r = subprocess.run([GATEWAY, "--config", self.config, "--authorize", "lab"], input="",
                           capture_output=True, text=True, timeout=10, env=self.env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("a local password is needed", r.stderr)
        self.assertEqual(self.server.requests, [])


def authorize_account(test, config, env, name="lab", password="local secret"):
    """quorvel-gateway --authorize NAME with an HTTP client in place of the person at the browser."""
    proc = subprocess.Popen([GATEWAY, "--config", config, "--authorize", name], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    proc.stdin.write(password + "\n")
    proc.stdin.flush()
    urllib.request.urlopen(proc.stdout.readline()[len("Open: "):].strip(), timeout=10).read()
    out, err = proc.communicate(timeout=30)
    test.assertEqual(proc.returncode, 0, out + err)


class OAuthAccount:
    """For a test case: a Dovecot that takes only bearer tokens (checked by introspection against
    the tests' own authorisation server), the account lab for alice authorised through the
    console program, and quorvel-gateway with that account listening for POP3, or for IMAP where
    the case says so. What the gateway said is checked for secrets at the end."""

    IMAP = False

    def setUp(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import oauth_server
        self.server = oauth_server.OAuthServer(user="alice")
        self.addCleanup(self.server.stop)
        self.dovecot = Dovecot(tls=True, oauth_url=self.server.url, imap=self.IMAP)
        self.addCleanup(self.dovecot.stop)
        self.dovecot.deliver("alice", "1", self.MESSAGE)
        self.dir = tempfile.mkdtemp(prefix="qv-oauth-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.config = os.path.join(self.dir, "gateway.ini")
        with open(self.config, "w") as f:
            f.write("[tls]\nmailsrvca=%s\n[account lab]\nuser=alice\nservers=127.0.0.1:%d\n"
                    "authorize_url=%s/authorize\ntoken_url=%s/token\nclient_id=quorvel-test\n" %
                    (self.dovecot.pki["ca.pem"], self.dovecot.imap_port if self.IMAP else self.dovecot.port,
                     self.server.url, self.server.url))
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.dir, "data"),
                        XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        authorize_account(self, self.config, self.env)
        self.server.requests.clear()
        listen = ["--imap", "0"] if self.IMAP else ["--port", "0"]
        self.gateway = subprocess.Popen([GATEWAY, "--config", self.config, "--addr", "127.0.0.1", *listen],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env)
        self.port = int(re.search(r":(\d+)$", self.gateway.stdout.readline().strip()).group(1))

    def tearDown(self):
        self.gateway.terminate()
        out, err = self.gateway.communicate(timeout=10)
        # No token, code or password in anything the gateway said.
        for secret in self.server.issued + ["local secret"]:
            self.assertNotIn(secret, out + err)


class OAuthLogins(OAuthAccount, unittest.TestCase):
    """A POP3 client that only knows USER and PASS, through the gateway, to a Dovecot that takes
    only bearer tokens."""

    MESSAGE = b"From: x@example.org\r\nSubject: OAuth\r\n\r\n" + b"line of the message\r\n" * 2000

    def login(self, password="local secret"):
        c = poplib.POP3("127.0.0.1", self.port, timeout=20)
        c.user("alice#127.0.0.1:%d" % self.dovecot.port)
        return c, c.pass_(password)

    def test_a_password_client_fetches_byte_for_byte_and_a_refused_token_is_renewed(self):
        c, verdict = self.login()
        self.assertTrue(verdict.startswith(b"+OK"), verdict)
        self.assertEqual(b"\r\n".join(c.retr(1)[1]) + b"\r\n", self.MESSAGE)
        c.quit()
        self.assertEqual(self.server.requests.count(("POST", "/token")), 1)
        # The server stops taking the access token the gateway keeps: one fresh one, unnoticed.
        self.server.access.clear()
        c, verdict = self.login()
        self.assertTrue(verdict.startswith(b"+OK"), verdict)
        self.assertEqual(c.stat()[0], 1)
        c.quit()
        self.assertEqual(self.server.requests.count(("POST", "/token")), 2)

    def test_curl_and_fetchmail_fetch_through_the_account(self):
        got = subprocess.run(["curl", "-s", "--max-time", "30", "pop3://alice%%23127.0.0.1%%3A%d:local%%20secret@127.0.0.1:%d/1"
                              % (self.dovecot.port, self.port)], capture_output=True, timeout=60)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(got.stdout, self.MESSAGE)
        work = os.path.join(self.dir, "fetchmail")
        os.mkdir(work)
        out, rc = os.path.join(work, "got.eml"), os.path.join(work, "fetchmailrc")
        with open(rc, "w") as f:
            f.write('poll localhost service %d protocol pop3 user "alice#127.0.0.1:%d" password "local secret" keep '
                    'mda "/bin/sh -c \'cat > %s\'" sslcertfile "%s" sslcertck\n' %
                    (self.port, self.dovecot.port, out, os.path.join(self.dir, "config", "quorvel", "gateway-cert.pem")))
        os.chmod(rc, 0o600)
        run = fetchmail(work, rc)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read().replace(b"\r\n", b"\n"), self.MESSAGE.replace(b"\r\n", b"\n"))

    def test_oauthbearer_where_the_account_says_so(self):
        bearer = self.config.replace("gateway.ini", "bearer.ini")
        with open(self.config) as f, open(bearer, "w") as g:
            g.write(f.read() + "mechanism=oauthbearer\n")
        gateway = subprocess.Popen([GATEWAY, "--config", bearer, "--addr", "127.0.0.1", "--port", "0"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env)
        try:
            port = int(re.search(r":(\d+)$", gateway.stdout.readline().strip()).group(1))
            c = poplib.POP3("127.0.0.1", port, timeout=20)
            c.user("alice#127.0.0.1:%d" % self.dovecot.port)
            self.assertTrue(c.pass_("local secret").startswith(b"+OK"))
            self.assertEqual(c.stat()[0], 1)
            c.quit()
        finally:
            gateway.terminate()
            gateway.communicate(timeout=10)
        self.assertIn("method=OAUTHBEARER", self.dovecot.log())

    def test_a_wrong_local_password_is_refused_without_asking_the_provider(self):
        c = poplib.POP3("127.0.0.1", self.port, timeout=20)
        c.user("alice#127.0.0.1:%d" % self.dovecot.port)
        with self.assertRaises(poplib.error_proto) as refused:
            c.pass_("guess")
        self.assertIn(b"wrong password for the account lab", refused.exception.args[0])
        self.assertEqual(self.server.requests, [])
        # The client is at its login again, in the same connection: USER and PASS once more.
        c.user("alice#127.0.0.1:%d" % self.dovecot.port)
        self.assertTrue(c.pass_("local secret").startswith(b"+OK"))
        c.quit()

    def test_an_expired_access_token_is_renewed_unnoticed_and_wrong_passwords_slow_the_address(self):
        self.server.access_lifetime = 30  # within the minute the gateway keeps in hand: always renewed
        for _ in range(2):
            c, verdict = self.login()
            self.assertTrue(verdict.startswith(b"+OK"), verdict)
            c.quit()
        self.assertEqual(self.server.requests.count(("POST", "/token")), 2)
        for _ in range(5):
            with self.assertRaises(poplib.error_proto):
                self.login("guess")
        started = time.monotonic()
        with self.assertRaises(poplib.error_proto):
            self.login("guess")
        self.assertGreaterEqual(time.monotonic() - started, 1.0)  # the sixth waits
        self.assertEqual(self.server.requests.count(("POST", "/token")), 2)

    def test_a_revoked_refresh_token_ends_the_login_with_the_reason(self):
        self.server.refresh.clear()
        with self.assertRaises(poplib.error_proto) as refused:
            self.login()
        message = refused.exception.args[0]
        self.assertIn(b"invalid_grant", message)
        self.assertIn(b"authorise it again: quorvel-gateway --authorize lab", message)
        # The useless token is gone, so the account shows as needing authorisation.
        self.assertFalse(os.path.exists(os.path.join(self.dir, "data", "quorvel", "tokens", "lab")))
        with self.assertRaises(poplib.error_proto) as again:
            self.login()
        self.assertIn(b"the account lab is not authorised yet", again.exception.args[0])


class SmtpOAuthLogins(unittest.TestCase):
    """swaks with AUTH PLAIN and the local password through the gateway to an SMTP server
    (aiosmtpd) that takes only XOAUTH2, checking the token with the tests' authorisation server."""

    def setUp(self):
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import AuthResult
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import oauth_server
        self.server = oauth_server.OAuthServer(user="alice")
        self.addCleanup(self.server.stop)
        self.dir = tempfile.mkdtemp(prefix="qv-smtp-oauth-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        pki = make_test_pki(self.dir)
        server_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_tls.load_cert_chain(pki["server.pem"], pki["server.key"])
        introspect = self.server.url + "/introspect"

        class Handler:
            def __init__(self):
                self.messages = []

            async def auth_XOAUTH2(self, server, args):
                raw = base64.b64decode(args[1]).decode()
                fields = dict(f.split("=", 1) for f in raw.split("\x01") if "=" in f)
                token = fields.get("auth", "").replace("Bearer ", "", 1)
                form = urllib.parse.urlencode({"token": token}).encode()
                with urllib.request.urlopen(introspect, form, timeout=10) as r:
                    verdict = json.loads(r.read())
                ok = verdict.get("active") and verdict.get("username") == fields.get("user")
                return AuthResult(success=bool(ok), handled=False, auth_data=fields.get("user"))

            async def handle_DATA(self, server, session, envelope):
                self.messages.append((session.authenticated, envelope.content))
                return "250 OK stored"

        self.handler = Handler()
        self.smtp_port = free_port()
        self.controller = Controller(self.handler, hostname="127.0.0.1", port=self.smtp_port, tls_context=server_tls,
                                     auth_require_tls=True, auth_exclude_mechanism=["LOGIN", "PLAIN"])
        self.controller.start()
        self.addCleanup(self.controller.stop)
        config = os.path.join(self.dir, "gateway.ini")
        with open(config, "w") as f:
            f.write("[tls]\nmailsrvca=%s\n[account lab]\nuser=alice\nservers=127.0.0.1:%d\n"
                    "authorize_url=%s/authorize\ntoken_url=%s/token\nclient_id=quorvel-test\n" %
                    (pki["ca.pem"], self.smtp_port, self.server.url, self.server.url))
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.dir, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        authorize_account(self, config, env)
        self.server.requests.clear()
        self.gateway = subprocess.Popen([GATEWAY, "--smtp", "--config", config, "--addr", "127.0.0.1", "--port", "0"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.addCleanup(lambda: (self.gateway.terminate(), self.gateway.communicate(timeout=10)))
        self.port = int(re.search(r":(\d+)$", self.gateway.stdout.readline().strip()).group(1))

    def swaks(self, password, mechanism="PLAIN"):
        return subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(self.port),
                               "--helo", "client.example#127.0.0.1:%d" % self.smtp_port,
                               "--from", "alice@example.org", "--to", "bob@example.org",
                               "--auth", mechanism, "--auth-user", "alice", "--auth-password", password,
                               "--timeout", "30"], capture_output=True, text=True, timeout=60)

    def test_auth_plain_and_login_with_the_local_password_become_xoauth2_upstream(self):
        for mechanism in ("PLAIN", "LOGIN"):
            run = self.swaks("local secret", mechanism)
            self.assertEqual(run.returncode, 0, run.stdout[-1500:] + run.stderr[-500:])
            self.assertIn("AUTH XOAUTH2 PLAIN LOGIN", run.stdout)  # the gateway adds them to the offer
        self.assertEqual([m[0] for m in self.handler.messages], [True, True])
        # One token for both sessions: the second takes the one the gateway keeps.
        self.assertEqual(self.server.requests, [("POST", "/token"), ("POST", "/introspect"), ("POST", "/introspect")])
        # With a token at hand, an empty password still opens nothing.
        import smtplib
        with smtplib.SMTP("127.0.0.1", self.port, timeout=20) as c:
            c.ehlo("client.example#127.0.0.1:%d" % self.smtp_port)
            code, text = c.docmd("AUTH", "PLAIN " + base64.b64encode(b"\0alice\0").decode())
        self.assertEqual(code, 535, text)
        self.assertIn(b"wrong password for the account lab", text)

    def test_a_wrong_local_password_gets_535_without_asking_the_provider(self):
        run = self.swaks("guess")
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("535 5.7.8 Authentication failed (wrong password for the account lab)", run.stdout)
        self.assertEqual(self.server.requests, [])
        self.assertEqual(self.handler.messages, [])


class TheProgram(unittest.TestCase):
    def test_usage_errors_end_with_status_2_and_say_what_is_wrong(self):
        config = tempfile.mkdtemp(prefix="qv-gateway-")
        self.addCleanup(shutil.rmtree, config, True)
        bad = os.path.join(config, "bad.ini")
        with open(bad, "w") as f:
            f.write("[config]\npop3=2110\ncolour=blue\n[tls]\nmailsrvtls=sometimes\n")
        cases = [
            (["--port", "70000"], "--port takes a port from 0 to 65535 or a service name, not '70000'"),
            (["--port", "abc"], "--port takes a port from 0 to 65535 or a service name, not 'abc'"),
            (["--port=-1"], "--port takes a port from 0 to 65535 or a service name, not '-1'"),
            (["--default-port", "0"], "--default-port takes a port from 1 to 65535 or a service name, not '0'"),
            (["--tls-port", "99999"], "--tls-port takes a port from 0 to 65535 or a service name, not '99999'"),
            (["--port"], "option '--port' needs a value"),
            (["--cert", "/nonexistent", "--key", "/nonexistent"],
             "cannot read --cert /nonexistent: No such file or directory\n"
             "quorvel-gateway: cannot read --key /nonexistent: No such file or directory"),
            (["--mailsrv-ca", "/nonexistent"], "cannot read --mailsrv-ca /nonexistent: No such file or directory"),
            (["--max-clients", "many"], "--max-clients takes a whole number from 0, not 'many'"),
            (["--allow", "10.0.0.0/33"],
             "--allow takes networks (10.0.0.0/8, fd00::/8, an address) or any, not '10.0.0.0/33'"),
            (["--deny-dest", "[::1"],
             "--deny-dest takes hosts, *.domains or networks, each with an optional :port, not '[::1'"),
            (["--socks", "proxy:0"], "--socks takes HOST or HOST:PORT, not 'proxy:0'"),
            (["--log-format", "xml"], "--log-format takes text or json, not 'xml'"),
            (["--login-timeout", "soon"], "--login-timeout takes a whole number of seconds from 0 to 86400, not 'soon'"),
            (["--smtp=yes"], "option '--smtp' takes no value"),
            (["--cert", bad], "the certificate and its key go together"),
            (["--bogus"], "unknown option '--bogus'"),
            (["--config", "/nonexistent"], "cannot read --config /nonexistent: No such file or directory"),
            (["--config", bad], bad + ":3: unknown key 'colour' in [config]; left alone\n"
             "quorvel-gateway: " + bad + ":5: [tls] mailsrvtls takes auto, require or off, not 'sometimes'"),
        ]
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        for args, message in cases:
            r = subprocess.run([GATEWAY, *args], capture_output=True, text=True, timeout=10, env=env)
            self.assertEqual((r.returncode, r.stdout), (2, ""), args)
            self.assertEqual(r.stderr, "quorvel-gateway: %s\nTry 'quorvel-gateway --help'.\n" % message, args)
        for args in (["--version"], ["-V"]):
            r = subprocess.run([GATEWAY, *args], capture_output=True, text=True, timeout=10)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "quorvel-gateway 2.0.0\n", ""))
        r = subprocess.run([GATEWAY, "-h"], capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("Usage: quorvel-gateway [OPTION]..."), r.stdout)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "a mount namespace needs root")
    def test_it_starts_on_a_system_without_the_services_and_protocols_files(self):
        # netbase missing: /etc/services and /etc/protocols empty for this one process.
        hide = ("{ [ ! -e /etc/services ] || mount --bind /dev/null /etc/services; } && "
                "{ [ ! -e /etc/protocols ] || mount --bind /dev/null /etc/protocols; } && ")
        start = "exec %s --addr 127.0.0.1 --port 0 --default-port pop3s" % GATEWAY
        config = tempfile.mkdtemp(prefix="qv-gateway-")
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        line, err = "", ""
        # Inside a chroot (the fresh tree) the root is no mount point whose propagation could be
        # changed; there the mount namespace around it is private already, and /etc is made a
        # private mount point of its own first.
        for propagation, script in (("private", hide + start),
                                    ("unchanged", "mount --bind /etc /etc && mount --make-private /etc && " +
                                     hide + start)):
            proc = subprocess.Popen(["unshare", "--mount", "--propagation", propagation, "sh", "-c", script],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            line = proc.stdout.readline()
            proc.terminate()
            err = proc.communicate(timeout=10)[1]
            if "cannot change root filesystem propagation" not in err:
                break
        shutil.rmtree(config, ignore_errors=True)
        self.assertRegex(line, r"started: POP3 gateway on 127\.0\.0\.1:\d+$", err)

    def test_the_manual_names_every_option_of_the_help(self):
        manual = os.path.join(os.path.dirname(GATEWAY), "quorvel-gateway.1")  # as the build made it
        with open(manual) as f:
            text = f.read().replace("\\-", "-")
        shown = subprocess.run([GATEWAY, "--help"], capture_output=True, text=True, timeout=10).stdout
        options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", shown))
        self.assertGreater(len(options), 25)
        self.assertEqual(sorted(o for o in options if o not in text), [])
        self.assertIn('"Quorvel %s"' % subprocess.run([GATEWAY, "--version"], capture_output=True, text=True,
                                                       timeout=10).stdout.split()[-1], text)

    def test_a_wrong_option_and_a_port_in_use_end_with_a_clear_message(self):
        r = subprocess.run([GATEWAY, "--max-clients", "many"], capture_output=True, text=True,
                           timeout=10)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--max-clients takes a whole number", r.stderr)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            r = subprocess.run([GATEWAY, "--addr", "127.0.0.1", "--port", str(port)],
                               capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot listen on 127.0.0.1:%d" % port, r.stderr)
        self.assertIn("Address already in use", r.stderr)

    def test_it_reads_the_control_applications_settings_file_and_options_override_it(self):
        config = tempfile.mkdtemp(prefix="qv-gateway-")
        self.addCleanup(shutil.rmtree, config, True)
        port = free_port()
        with open(os.path.join(config, "quorvelapp.ini"), "w") as f:
            f.write("[config]\r\nautorun=0\r\nmaxi=2\r\npop3=%d\r\naddr=127.0.0.1\r\n"
                    "[gateway]\r\ndelim=%%\r\n[tls]\r\nclienttls=0\r\nmailsrvtls=off\r\n" % port)
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        for extra, expected in (([], port), (["--port", "0", "--delim", "#"], None)):
            proc = subprocess.Popen([GATEWAY, *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    env=env)
            try:
                started, settings = proc.stdout.readline(), proc.stdout.readline()
                m = re.search(r"started: POP3 gateway on 127\.0\.0\.1:(\d+)$", started)
                self.assertTrue(m, (started, proc.stderr))
                self.assertTrue(settings.rstrip().endswith("settings from %s/quorvelapp.ini" % config), settings)
                if expected:
                    self.assertEqual(int(m.group(1)), expected)
                # The separator of the file, or of the option over it, names the server.
                with socket.socket() as server:
                    server.bind(("127.0.0.1", 0))
                    server.listen()
                    with socket.create_connection(("127.0.0.1", int(m.group(1))), timeout=10) as c:
                        c.recv(100)
                        c.sendall(b"USER alice%s127.0.0.1:%d\r\n" % (b"#" if extra else b"%",
                                                                      server.getsockname()[1]))
                        server.settimeout(10)
                        upstream, _ = server.accept()
                        with upstream:
                            upstream.sendall(b"+OK ready\r\n")
                            upstream.settimeout(10)
                            self.assertEqual(upstream.recv(100), b"USER alice\r\n")
            finally:
                proc.terminate()
                proc.communicate(timeout=10)

    def test_it_logs_clients_and_stops_on_sigint(self):
        g = Gateway()
        with socket.create_connection(("127.0.0.1", g.port), timeout=10) as c:
            c.recv(100)
        g.proc.send_signal(signal.SIGINT)
        out, _ = g.proc.communicate(timeout=10)
        self.assertEqual(g.proc.returncode, 0)
        self.assertRegex(out, r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d client 127\.0\.0\.1:\d+\n")
        self.assertTrue(out.rstrip().endswith("stopped"), out)


if __name__ == "__main__":
    GATEWAY = sys.argv.pop(1)
    with open(GATEWAY, "rb") as program:
        SANITIZED = b"__asan_init" in program.read()
    unittest.main(verbosity=2)
