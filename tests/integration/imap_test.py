#!/usr/bin/env python3
"""IMAP through quorvel-gateway, and the gateway with listeners of all three protocols: Dovecot
(IMAP, IMAPS, oauth2), aiosmtpd and real clients (imaplib, curl, mbsync, fetchmail) on free
ports of this machine, with the helpers of relay_test.py.

    imap_test.py PATH-TO-quorvel-gateway [TestClass ...]
"""
import hashlib
import imaplib
import os
import poplib
import pty
import re
import select
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import relay_test
from relay_test import (Dovecot, Gateway, OAuthAccount, fetchmail, free_port, message, push,
                        rss_kib)


@unittest.skipUnless(os.geteuid() == 0, "Dovecot is started as root here")
class ImapThroughTheGateway(unittest.TestCase):
    """Dovecot's IMAP through quorvel-gateway --imap, with Python's imaplib and curl."""

    @classmethod
    def setUpClass(cls):
        cls.dovecot = Dovecot(imap=True)
        cls.gateway = Gateway("--imap", "0")
        cls.login_host = "127.0.0.1:%d" % cls.dovecot.imap_port

    @classmethod
    def tearDownClass(cls):
        rc, out, _ = cls.gateway.stop()
        cls.dovecot.stop()
        assert rc == 0, rc

    def imap(self):
        return imaplib.IMAP4("127.0.0.1", self.gateway.port, timeout=10)

    def test_login_select_and_fetch_by_uid_byte_for_byte(self):
        mail = message(300000, 11)
        self.dovecot.deliver("alice", "11.mail", mail)
        m = self.imap()
        self.assertIn(b"IMAP Gateway ready", m.welcome)
        self.assertIn(b"AUTH=PLAIN", m.welcome)
        self.assertEqual(m.login("alice#" + self.login_host, "secret")[0], "OK")
        self.assertEqual(m.select("INBOX")[0], "OK")
        typ, data = m.uid("SEARCH", None, "ALL")
        uid = data[0].split()[-1]
        typ, data = m.uid("FETCH", uid, "(BODY.PEEK[])")
        self.assertEqual(typ, "OK")
        self.assertEqual(data[0][1], mail)
        m.logout()
        # curl by UID, through the gateway: the same bytes.
        url = "imap://alice%%23127.0.0.1%%3A%d:secret@127.0.0.1:%d/INBOX;UID=%s" % (
            self.dovecot.imap_port, self.gateway.port, uid.decode())
        got = subprocess.run(["curl", "-sS", "--max-time", "60", url],
                             capture_output=True, check=True, timeout=90).stdout
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(mail).hexdigest())

    def test_a_password_with_a_quote_and_a_backslash_quoted_and_as_a_literal(self):
        self.dovecot.deliver("erin", "13.mail", message(1000, 13))
        m = self.imap()
        self.assertEqual(m.login("erin#" + self.login_host, 'p"w\\d')[0], "OK")  # quoted
        m.logout()
        m = self.imap()
        m.literal = b'p"w\\d'  # LOGIN user {5}, and the password once the gateway asks for it
        typ, _ = m._simple_command("LOGIN", "erin#" + self.login_host)
        self.assertEqual(typ, "OK")
        m.state = "AUTH"
        self.assertEqual(m.select("INBOX")[0], "OK")
        m.logout()

    def test_authenticate_plain_and_idle_sees_a_delivery(self):
        self.dovecot.deliver("bob", "14.mail", message(1000, 14))
        m = self.imap()
        user = ("bob#" + self.login_host).encode()
        typ, _ = m.authenticate("PLAIN", lambda _: b"\0" + user + b"\0secret")
        self.assertEqual(typ, "OK")
        self.assertEqual(m.select("INBOX")[0], "OK")
        m.send(b"i1 IDLE\r\n")
        self.assertTrue(m.readline().startswith(b"+ "))
        self.dovecot.deliver("bob", "12.mail", message(1000, 12))
        deadline = time.time() + 15
        seen = b""
        while b"EXISTS" not in seen and time.time() < deadline:
            seen = m.readline()
        self.assertIn(b"EXISTS", seen)
        m.send(b"DONE\r\n")
        while not seen.startswith(b"i1 "):
            seen = m.readline()
        self.assertTrue(seen.startswith(b"i1 OK"), seen)
        m.logout()

    def test_the_gateways_own_answers_and_refusals(self):
        with socket.create_connection(("127.0.0.1", self.gateway.port), timeout=10) as s:
            f = s.makefile("rwb")
            self.assertTrue(f.readline().startswith(b"* OK [CAPABILITY IMAP4rev1 "))
            closed = free_port()
            for line, replies in (
                    (b"a1 NOOP\r\n", [b"a1 OK NOOP completed\r\n"]),
                    (b"a2 SELECT INBOX\r\n", [b"a2 BAD SELECT is not possible before the login\r\n"]),
                    (b"a3 LOGIN alice secret\r\n",
                     [b"a3 NO Login failed (no mail server in the user name: log in as "
                      b"user#mailhost[:port])\r\n"]),
                    (b"a4 LOGIN alice#127.0.0.1:%d secret\r\n" % closed,
                     [b"a4 NO [UNAVAILABLE] Login failed (connection refused by 127.0.0.1:%d)\r\n" % closed]),
                    (b"a5 LOGIN {9999}\r\n",
                     [b"a5 BAD literal too long: at most 8192 bytes before the login\r\n"]),
                    (b"a6 LOGIN alice#%s wrong\r\n" % self.login_host.encode(), None)):
                f.write(line)
                f.flush()
                if replies is None:  # the mail server's own refusal, under the client's tag
                    got = f.readline()
                    self.assertTrue(got.startswith(b"a6 NO [AUTHENTICATIONFAILED]"), got)
                    f.write(b"a6b LOGOUT\r\n")
                    f.flush()
                    self.assertTrue(f.readline().startswith(b"* BYE"))
                    break
                for reply in replies:
                    self.assertEqual(f.readline(), reply, line)
        with socket.create_connection(("127.0.0.1", self.gateway.port), timeout=10) as s:
            f = s.makefile("rwb")
            f.readline()
            f.write(b"a7 LOGOUT\r\n")
            f.flush()
            self.assertEqual(f.read(), b"* BYE logging out\r\na7 OK LOGOUT completed\r\n")


@unittest.skipUnless(os.geteuid() == 0, "Dovecot is started as root here")
class ImapWithTlsBothWays(unittest.TestCase):
    """IMAP clients with STARTTLS or on the gateway's TLS port; the gateway speaks STARTTLS or
    IMAPS to Dovecot and sends no login without TLS."""

    @classmethod
    def setUpClass(cls):
        cls.dovecot = Dovecot(tls=True, imap=True)
        cls.gateway = Gateway("--imap", "0", "--mailsrv-tls", "require", "--mailsrv-ca",
                              cls.dovecot.pki["ca.pem"], "--implicit-tls-ports",
                              str(cls.dovecot.imaps_port), "--tls-port", "0")
        cls.client_tls = ssl.create_default_context(cafile=cls.gateway.cert)
        cls.dovecot.deliver("alice", "31.mail", message(5000, 31))

    @classmethod
    def tearDownClass(cls):
        rc, _, _ = cls.gateway.stop()
        cls.dovecot.stop()
        assert rc == 0, rc

    def read_inbox(self, m, port):
        self.assertEqual(m.login("alice#localhost:%d" % port, "secret")[0], "OK")
        self.assertEqual(m.select("INBOX", readonly=True)[0], "OK")
        typ, data = m.fetch("1", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        self.assertIn(b"Subject: test 31", data[0][1])
        m.logout()

    def test_starttls_from_the_client_and_to_the_server(self):
        m = imaplib.IMAP4("127.0.0.1", self.gateway.port, timeout=10)
        self.assertIn(b"STARTTLS", m.welcome)
        self.assertEqual(m.starttls(self.client_tls)[0], "OK")
        self.assertNotIn("STARTTLS", m.capabilities)  # asked again over TLS: no second one
        self.read_inbox(m, self.dovecot.imap_port)

    def test_the_tls_port_and_imaps_to_the_server(self):
        m = imaplib.IMAP4_SSL("127.0.0.1", self.gateway.tls_port, ssl_context=self.client_tls,
                              timeout=10)
        self.assertNotIn(b"STARTTLS", m.welcome)
        self.read_inbox(m, self.dovecot.imaps_port)

    def test_mbsync_and_fetchmail_with_tls_to_the_gateway(self):
        """Both with STARTTLS to the gateway, checking its certificate, with their defaults."""
        mail = message(120000, 32)
        self.dovecot.deliver("bob", "32.mail", mail)
        user = "bob#localhost:%d" % self.dovecot.imap_port
        work = tempfile.mkdtemp(prefix="qv-clients-")
        try:
            config = os.path.join(work, "mbsyncrc")
            os.mkdir(os.path.join(work, "mail"))
            with open(config, "w") as f:
                f.write("IMAPAccount gw\nHost localhost\nPort %d\nUser %s\nPass secret\n"
                        "SSLType STARTTLS\nCertificateFile %s\n\nIMAPStore far\nAccount gw\n\n"
                        "MaildirStore near\nPath %s/mail/\nInbox %s/mail/INBOX\n\n"
                        "Channel inbox\nFar :far:INBOX\nNear :near:INBOX\nCreate Near\nSync Pull\n"
                        % (self.gateway.port, user, self.gateway.cert, work, work))
            run = subprocess.run(["mbsync", "-c", config, "inbox"], capture_output=True, text=True,
                                 timeout=60, env=dict(os.environ, HOME=work))
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            pulled = []
            for sub in ("new", "cur"):
                folder = os.path.join(work, "mail", "INBOX", sub)
                for name in os.listdir(folder) if os.path.isdir(folder) else []:
                    with open(os.path.join(folder, name), "rb") as f:
                        pulled.append(f.read())
            # mbsync marks what it stored with a header of its own (X-TUID); the rest is the mail.
            own = re.compile(rb"^X-TUID: [^\n]*\n", re.M)
            self.assertIn(mail.replace(b"\r\n", b"\n"),
                          [own.sub(b"", m.replace(b"\r\n", b"\n")) for m in pulled])

            got = os.path.join(work, "fetchmail.eml")
            rc = os.path.join(work, "fetchmailrc")
            with open(rc, "w") as f:
                f.write('poll localhost service %d protocol imap user "%s" password "secret" keep '
                        'mda "/bin/sh -c \'cat > %s\'" sslcertfile "%s" sslcertck\n'
                        % (self.gateway.port, user, got, self.gateway.cert))
            os.chmod(rc, 0o600)
            run = fetchmail(work, rc, "--all")
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            with open(got, "rb") as f:
                self.assertEqual(f.read().replace(b"\r\n", b"\n"), mail.replace(b"\r\n", b"\n"))
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_neomutt_with_tls_to_the_gateway(self):
        """neomutt with its defaults, trusting the gateway's certificate, pipes the first message
        of INBOX out. It wants a terminal, so it gets one, and its keys pushed at the start."""
        mail = message(40000, 33)
        self.dovecot.deliver("dave", "33.mail", mail)
        work = tempfile.mkdtemp(prefix="qv-neomutt-")
        try:
            got, rc = os.path.join(work, "got.eml"), os.path.join(work, "neomuttrc")
            with open(rc, "w") as f:
                f.write('set imap_user="dave#localhost:%d"\nset imap_pass="secret"\n'
                        'set ssl_ca_certificates_file="%s"\nset wait_key=no\nset folder="%s"\n'
                        % (self.dovecot.imap_port, self.gateway.cert, work))
            keys = "push '<pipe-message>cat > %s<enter><quit>'" % got
            pid, terminal = pty.fork()
            if pid == 0:
                os.environ.update(HOME=work, TERM="xterm", LINES="40", COLUMNS="120")
                os.execvp("neomutt", ["neomutt", "-n", "-F", rc, "-e", keys,
                                      "-f", "imap://localhost:%d/INBOX" % self.gateway.port])
            screen, deadline = b"", time.monotonic() + 60
            while time.monotonic() < deadline:
                try:
                    ready, _, _ = select.select([terminal], [], [], 1)
                    if ready:
                        screen += os.read(terminal, 65536)
                except OSError:  # the terminal closes when neomutt has quit
                    break
                if os.waitpid(pid, os.WNOHANG)[0]:
                    pid = 0
                    break
            if pid:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            os.close(terminal)
            self.assertTrue(os.path.exists(got), screen[-2000:])
            with open(got, "rb") as f:
                self.assertEqual(f.read().replace(b"\r\n", b"\n"), mail.replace(b"\r\n", b"\n"))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        logins = [l for l in self.dovecot.log().splitlines() if "Login: user=<dave>" in l]
        self.assertEqual(len(logins), 1)
        self.assertIn("TLS", logins[0])

    def test_both_logins_reached_the_server_over_tls(self):
        self.test_starttls_from_the_client_and_to_the_server()
        self.test_the_tls_port_and_imaps_to_the_server()
        logins = [l for l in self.dovecot.log().splitlines()
                  if "imap-login" in l and "Login: user=<alice>" in l]
        self.assertGreaterEqual(len(logins), 2)
        for line in logins:
            self.assertIn("TLS", line)


@unittest.skipUnless(os.geteuid() == 0, "Dovecot is started as root here")
class ThreeListenersInOneGateway(unittest.TestCase):
    """One quorvel-gateway with a POP3, an SMTP and an IMAP listener: a mail sent through it
    arrives, and is read through it over POP3 and over IMAP, in one run and one log."""

    def test_send_fetch_and_read_through_one_gateway(self):
        from aiosmtpd.controller import Controller
        dovecot = Dovecot(imap=True)

        class Deliver:  # the SMTP server puts what it gets into Dovecot's maildir
            async def handle_DATA(self, server, session, envelope):
                dovecot.deliver("carol", "sent.mail", envelope.content)
                return "250 OK stored"

        smtp_port = free_port()
        controller = Controller(Deliver(), hostname="127.0.0.1", port=smtp_port)
        controller.start()
        config = tempfile.mkdtemp(prefix="qv-gateway-")
        proc = subprocess.Popen([GATEWAY, "--no-config", "--addr", "127.0.0.1", "--pop3", "0",
                                 "--smtp-port", "0", "--imap", "0"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, XDG_CONFIG_HOME=config))
        try:
            ports = {}
            for _ in range(3):
                m = re.search(r"started: (\w+) gateway on 127.0.0.1:(\d+)$", proc.stdout.readline())
                self.assertTrue(m)
                ports[m.group(1)] = int(m.group(2))
            self.assertEqual(sorted(ports), ["IMAP", "POP3", "SMTP"])
            body = message(50 * 1024, 21)
            with smtplib.SMTP("127.0.0.1", ports["SMTP"], timeout=20) as smtp:
                smtp.ehlo("me.example#127.0.0.1:%d" % smtp_port)
                smtp.sendmail("sender@example.org", ["carol@example.org"], body)
            p = poplib.POP3("127.0.0.1", ports["POP3"], timeout=10)
            p.user("carol#127.0.0.1:%d" % dovecot.port)
            p.pass_("secret")
            _, lines, _ = p.retr(1)
            p.quit()
            fetched = b"\r\n".join(lines) + b"\r\n"
            m = imaplib.IMAP4("127.0.0.1", ports["IMAP"], timeout=10)
            m.login("carol#127.0.0.1:%d" % dovecot.imap_port, "secret")
            m.select("INBOX")
            typ, data = m.fetch("1", "(BODY.PEEK[])")
            m.logout()
            self.assertEqual(data[0][1], fetched)
            self.assertIn(b"Subject: test 21", fetched)
        finally:
            proc.send_signal(signal.SIGTERM)
            out, _ = proc.communicate(timeout=10)
            controller.stop()
            dovecot.stop()
            shutil.rmtree(config, ignore_errors=True)
        # One log: the sessions of all three protocols in it.
        ends = [l for l in out.splitlines() if " session " in l]
        self.assertEqual(len(ends), 3, out)
        self.assertTrue(out.rstrip().endswith("stopped"), out)


@unittest.skipUnless(os.geteuid() == 0, "Dovecot is started as root here")
class HostileImapClients(unittest.TestCase):
    """What an IMAP client can try before and after its login: each is answered with a reason
    or bounded in memory, and another client is served meanwhile."""

    @classmethod
    def setUpClass(cls):
        cls.dovecot = Dovecot(imap=True)
        cls.big = message(16 << 20, 41)
        cls.dovecot.deliver("dave", "41.mail", cls.big)
        cls.gateway = Gateway("--imap", "0")
        cls.host = "127.0.0.1:%d" % cls.dovecot.imap_port

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        cls.dovecot.stop()

    def connect(self):
        c = socket.create_connection(("127.0.0.1", self.gateway.port), timeout=10)
        f = c.makefile("rwb")
        self.assertTrue(f.readline().startswith(b"* OK [CAPABILITY "))
        return c, f

    def ask(self, f, line):
        f.write(line)
        f.flush()
        return f.readline()

    def still_serves(self):
        started = time.time()
        c, f = self.connect()
        self.assertEqual(self.ask(f, b"z NOOP\r\n"), b"z OK NOOP completed\r\n")
        c.close()
        self.assertLess(time.time() - started, 1.0)

    def test_literals_of_two_gigabytes_are_refused_before_a_byte_of_them(self):
        c, f = self.connect()
        self.assertEqual(self.ask(f, b"a1 LOGIN {2147483648}\r\n"),
                         b"a1 BAD literal too long: at most 8192 bytes before the login\r\n")
        self.assertEqual(self.ask(f, b"a2 NOOP\r\n"), b"a2 OK NOOP completed\r\n")
        self.assertEqual(self.ask(f, b"a3 LOGIN {2147483648+}\r\n"),
                         b"* BYE literal of 2147483648 bytes before the login\r\n")
        self.assertEqual(f.read(), b"")  # closed: what follows could not be told from commands
        c.close()

    def test_a_line_without_end_and_a_tag_of_a_megabyte(self):
        g = self.gateway
        before = rss_kib(g.proc.pid)
        c, f = self.connect()
        sent = push(c, b"a1 LOGIN " + b"x" * 65536, 2)
        grown = rss_kib(g.proc.pid) - before
        self.still_serves()
        c.close()
        self.assertGreater(sent, 1 << 20)
        if not SANITIZED:
            self.assertLess(grown, 2048, "grew by %d KiB after %d bytes" % (grown, sent))
        c, f = self.connect()
        f.write(b"t" * (1 << 20) + b" NOOP\r\n")
        f.flush()
        self.assertEqual(f.readline(), b"* BAD command too long: at most 9216 bytes\r\n")
        self.assertEqual(self.ask(f, b"a2 NOOP\r\n"), b"a2 OK NOOP completed\r\n")
        c.close()

    def test_commands_pipelined_behind_the_login_follow_it(self):
        c, f = self.connect()
        f.write(b"a1 LOGIN alice#%s secret\r\na2 SELECT INBOX\r\na3 LOGOUT\r\n" % self.host.encode())
        f.flush()
        tagged = [l for l in f.read().split(b"\r\n") if l[:1] == b"a"]
        c.close()
        self.assertEqual([l.split(b" ")[:2] for l in tagged],
                         [[b"a1", b"OK"], [b"a2", b"OK"], [b"a3", b"OK"]])

    def test_a_client_that_never_reads_while_fetching_a_large_message(self):
        g = self.gateway
        c, f = self.connect()
        for line in (b"a1 LOGIN dave#%s secret\r\n" % self.host.encode(), b"a2 SELECT INBOX\r\n"):
            said = self.ask(f, line)
            while not said.startswith(line[:3]):
                said = f.readline()
            self.assertTrue(said.startswith(line[:3] + b"OK"), said)
        before = rss_kib(g.proc.pid)
        f.write(b"a3 FETCH 1 (BODY[])\r\n")
        f.flush()
        time.sleep(2)  # the message is far larger than what a session may hold
        grown = rss_kib(g.proc.pid) - before
        self.still_serves()
        # Read late, it arrives whole.
        head = f.readline()
        self.assertTrue(head.startswith(b"* 1 FETCH (") and head.endswith(b"{%d}\r\n" % len(self.big)),
                        head)
        self.assertEqual(f.read(len(self.big)), self.big)
        c.close()
        if not SANITIZED:
            self.assertLess(grown, 2048, "grew by %d KiB" % grown)

    def test_commands_pipelined_behind_starttls_are_dropped(self):
        g = Gateway("--imap", "0")
        try:
            c = socket.create_connection(("127.0.0.1", g.port), timeout=10)
            f = c.makefile("rb")
            f.readline()
            c.sendall(b"a1 STARTTLS\r\na2 LOGIN alice#%s secret\r\n" % self.host.encode())
            self.assertEqual(f.readline(), b"a1 OK Begin TLS negotiation now\r\n")
            tls = ssl.create_default_context(cafile=g.cert).wrap_socket(c, server_hostname="localhost")
            tf = tls.makefile("rwb")
            tf.write(b"a3 NOOP\r\n")
            tf.flush()
            # a2 came in clear before the handshake: it is not taken, so a3's is the next answer.
            self.assertEqual(tf.readline(), b"a3 OK NOOP completed\r\n")
            tls.close()
        finally:
            g.stop()


@unittest.skipUnless(os.geteuid() == 0, "Dovecot is started as root here")
class ImapOAuthLogins(OAuthAccount, unittest.TestCase):
    """An IMAP client that only knows LOGIN with a password, through the gateway, to a Dovecot
    that takes only bearer tokens: the local password opens the account's token, and the login
    upstream is AUTHENTICATE XOAUTH2 (or OAUTHBEARER) under the gateway's tag, answered under the
    client's."""

    IMAP = True
    MESSAGE = b"From: x@example.org\r\nSubject: OAuth IMAP\r\n\r\n" + b"a line of it\r\n" * 3000

    def test_a_password_client_reads_byte_for_byte_and_a_wrong_password_is_refused(self):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=20)
        with self.assertRaises(imaplib.IMAP4.error) as refused:
            m.login("alice#127.0.0.1:%d" % self.dovecot.imap_port, "guess")
        self.assertIn("wrong password for the account lab", str(refused.exception))
        self.assertEqual(self.server.requests, [])  # the provider was never asked
        # In the same connection, the right one.
        typ, data = m.login("alice#127.0.0.1:%d" % self.dovecot.imap_port, "local secret")
        self.assertEqual(typ, "OK", data)
        self.assertEqual(m.select("INBOX")[0], "OK")
        typ, data = m.fetch("1", "(BODY.PEEK[])")
        self.assertEqual(data[0][1], self.MESSAGE)
        m.logout()
        self.assertIn("method=XOAUTH2", self.dovecot.log())

    def test_commands_pipelined_behind_an_accounts_login_follow_it(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as c:
            f = c.makefile("rwb")
            f.readline()
            f.write(b'a1 LOGIN alice#127.0.0.1:%d "local secret"\r\na2 SELECT INBOX\r\n'
                    b"a3 LOGOUT\r\n" % self.dovecot.imap_port)
            f.flush()
            tagged = [l for l in f.read().split(b"\r\n") if l[:1] == b"a"]
        self.assertEqual([l.split(b" ")[:2] for l in tagged],
                         [[b"a1", b"OK"], [b"a2", b"OK"], [b"a3", b"OK"]])


if __name__ == "__main__":
    relay_test.GATEWAY = GATEWAY = sys.argv.pop(1)
    with open(GATEWAY, "rb") as program:
        relay_test.SANITIZED = SANITIZED = b"__asan_init" in program.read()
    unittest.main(verbosity=2)
