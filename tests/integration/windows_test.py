#!/usr/bin/python3
"""The Windows gateway under Wine with real mail servers on Linux loopback (Wine's sockets are
the host's): Dovecot as in relay_test.py, the clients from Python and curl.

Usage: windows_test.py PATH-TO-quorvel-gateway.exe
"""
import getpass
import hashlib
import os
import poplib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_test  # noqa: E402  (Dovecot, message, free_port)
from relay_test import Dovecot, message  # noqa: E402

EXE = None  # set from the command line
WINE_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                        "wine-run.sh")
PREFIX = os.environ.get("QV_WINEPREFIX", "/tmp/quorvel-wine-%d" % os.getuid())


def win_path(path):
    """A Linux path as the Windows program names it (Wine's drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def user_folder(*parts):
    """A folder of the prefix's user, as Linux sees it."""
    return os.path.join(PREFIX, "drive_c", "users", getpass.getuser(), *parts)


# The gateway's settings folder (%APPDATA%\Quorvel): the known servers and its certificate.
CONFIG = user_folder("AppData", "Roaming", "Quorvel")


def wine(*args, **kwargs):
    return subprocess.run([WINE_RUN, *args], capture_output=True, text=True, timeout=120, **kwargs)


class WineGateway:
    """quorvel-gateway.exe under Wine on a port of the system's choice; stopped by Ctrl-C, which
    Wine hands to the console program as Windows would."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([WINE_RUN, EXE, "--addr", "127.0.0.1", "--port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"started: POP3 gateway on 127\.0\.0\.1:(\d+)\r?$", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("gateway did not start: %r %r" % (line, self.proc.stderr.read()))
        self.port = int(m.group(1))

    def stop(self):
        self.proc.send_signal(2)  # SIGINT: the console's Ctrl-C
        out, err = self.proc.communicate(timeout=30)
        return self.proc.returncode, out.replace("\r\n", "\n"), err


class TheConsoleGatewayUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(CONFIG, ignore_errors=True)

    def test_it_answers_its_version(self):
        r = wine(EXE, "--version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^quorvel-gateway \d+\.\d+\.\d+\r?\n$")

    def test_a_4_mib_retr_is_byte_for_byte_what_a_direct_fetch_gets(self):
        dovecot = Dovecot()
        big = message(4 * 1024 * 1024, 7)
        dovecot.deliver("bob", "big.mail", big)
        g = WineGateway()
        try:
            def fetch(user, port):
                url = "pop3://%s:secret@127.0.0.1:%d/1" % (user, port)
                return subprocess.run(["curl", "-sS", "--max-time", "60", url],
                                      capture_output=True, check=True, timeout=90).stdout
            direct = fetch("bob", dovecot.port)
            relayed = fetch("bob%%23127.0.0.1%%3A%d" % dovecot.port, g.port)
            self.assertEqual(len(direct), len(big))
            self.assertEqual(hashlib.sha256(relayed).hexdigest(),
                             hashlib.sha256(direct).hexdigest())
            # A whole session with poplib: the deletion reaches the server.
            p = poplib.POP3("127.0.0.1", g.port, timeout=20)
            self.assertEqual(p.getwelcome(), b"+OK POP3 Gateway ready")
            p.user("bob#127.0.0.1:%d" % dovecot.port)
            p.pass_("secret")
            self.assertEqual(p.stat(), (1, len(big)))
            self.assertTrue(p.dele(1).startswith(b"+OK"))
            p.quit()
        finally:
            rc, out, _ = g.stop()
            dovecot.stop()
        self.assertEqual(rc, 0)
        self.assertTrue(out.rstrip().endswith("stopped"), out)
        # The sessions' log lines, as on Linux: the first carried the message down.
        down = re.findall(r"session 127\.0\.0\.1:\d+ user=bob server=127\.0\.0\.1:%d tls=none "
                          r"up=\d+ down=(\d+) time=[0-9.]+s: closed by server$" % dovecot.port,
                          out, re.M)
        self.assertEqual(len(down), 2, out)
        self.assertGreater(int(down[0]), len(big))

    def test_tls_to_the_server_is_verified_and_a_self_signed_one_pinned(self):
        dovecot = Dovecot(tls=True)
        dovecot.deliver("alice", "m1", message(3000, 1))
        g = WineGateway("--mailsrv-tls", "require", "--mailsrv-ca", win_path(dovecot.pki["ca.pem"]))
        try:
            p = poplib.POP3("127.0.0.1", g.port, timeout=20)
            p.user("alice#localhost:%d" % dovecot.port)
            p.pass_("secret")
            self.assertEqual(p.stat()[0], 1)
            p.quit()
            self.assertRegex(dovecot.log(), r"pop3-login: (?:Info: )?Login: user=<alice>.*\bTLS\b")
            # A name the certificate does not carry: no login is sent.
            with socket.create_connection(("127.0.0.1", g.port), timeout=20) as s:
                f = s.makefile("rwb")
                f.readline()
                f.write(b"USER bob#127.0.0.2:%d\r\nPASS secret\r\n" % dovecot.port)
                f.flush()
                reply = f.readline()
                self.assertTrue(reply.startswith(
                    b"-ERR Invalid Command (TLS with 127.0.0.2: certificate check failed"), reply)
            self.assertNotIn("user=<bob>", dovecot.log())
        finally:
            g.stop()
            dovecot.stop()

        dovecot = Dovecot(tls=True, self_signed=True)
        dovecot.deliver("alice", "m1", message(1000, 1))
        g = WineGateway()  # auto, and no authority of the server's
        try:
            p = poplib.POP3("127.0.0.1", g.port, timeout=20)
            p.user("alice#127.0.0.1:%d" % dovecot.port)
            p.pass_("secret")
            p.quit()
            with open(os.path.join(CONFIG, "known-servers")) as f:
                known = f.read()
            pin = re.search(r"^127\.0\.0\.1:%d (SHA256:[0-9A-F:]{95})\r?$" % dovecot.port, known,
                            re.M)
            self.assertTrue(pin, known)
            dovecot.self_sign()
            dovecot.restart()
            with socket.create_connection(("127.0.0.1", g.port), timeout=20) as s:
                f = s.makefile("rwb")
                f.readline()
                f.write(b"USER bob#127.0.0.1:%d\r\nPASS secret\r\n" % dovecot.port)
                f.flush()
                reply = f.readline().decode()
            self.assertIn("the certificate of 127.0.0.1:%d has changed: pinned %s, now SHA256:"
                          % (dovecot.port, pin.group(1)), reply)
            self.assertNotIn("user=<bob>", dovecot.log())
        finally:
            _, out, _ = g.stop()
            dovecot.stop()
        self.assertIn("trusted on first use: 127.0.0.1:%d (self-signed certificate) %s"
                      % (dovecot.port, pin.group(1)), out)


class TheServiceUnderWine(unittest.TestCase):
    """Installed, started, relaying, stopped and removed under Wine's service manager, in a Wine
    prefix of its own. Wine's services live only while its server does, and the server ends a
    few seconds after the last program: here it is kept for the test's length."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="qv-wine-service-")
        cls.env = dict(os.environ, QV_WINEPREFIX=cls.prefix, WINEPREFIX=cls.prefix)
        # The prefix is made, the server kept, and then Wine's own services started by a program
        # whose output goes nowhere: they would hold the pipes of whichever program starts them.
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=cls.env, timeout=120)
        subprocess.run([WINE_RUN, EXE, "--version"], check=True, **quiet)
        subprocess.run(["/usr/lib/wine/wineserver", "-w"], check=True, **quiet)
        subprocess.run(["/usr/lib/wine/wineserver", "-p"], check=True, **quiet)
        subprocess.run([WINE_RUN, EXE, "--version"], check=True, **quiet)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=cls.env, timeout=60)
        subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=cls.env, timeout=60)
        shutil.rmtree(cls.prefix, ignore_errors=True)
        if os.path.exists(cls.prefix + ".lock"):
            os.remove(cls.prefix + ".lock")  # wine-run.sh's

    @classmethod
    def run_in_prefix(cls, *args):
        return subprocess.run([WINE_RUN, *args], capture_output=True, text=True, timeout=120,
                              env=cls.env)

    def state(self):
        r = self.run_in_prefix("sc", "query", "QuorvelGateway")
        m = re.search(r"STATE\s+:\s+\d+\s+(\w+)", r.stdout)
        return m.group(1) if m else r.stdout.strip()

    def wait_for_state(self, wanted, seconds=30):
        deadline = time.time() + seconds
        while self.state() != wanted and time.time() < deadline:
            time.sleep(0.5)
        self.assertEqual(self.state(), wanted)

    def test_installed_started_relaying_stopped_and_removed(self):
        dovecot = Dovecot()
        mail = message(300 * 1024, 3)
        dovecot.deliver("carol", "m.mail", mail)
        folder = tempfile.mkdtemp(prefix="qv-service-")
        port = relay_test.free_port()
        settings = os.path.join(folder, "gateway.ini")
        with open(settings, "w") as f:
            f.write("[config]\naddr=127.0.0.1\npop3=%d\n" % port)
        try:
            r = self.run_in_prefix(EXE, "--install-service", "--config", win_path(settings))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("installed the service QuorvelGateway", r.stdout)
            # Started with the machine, as the local service account (Wine's sc has no qc).
            r = self.run_in_prefix("reg", "query",
                                   "HKLM\\System\\CurrentControlSet\\Services\\QuorvelGateway")
            self.assertRegex(r.stdout, r"Start\s+REG_DWORD\s+0x2\b")
            self.assertRegex(r.stdout, r"ObjectName\s+REG_SZ\s+NT AUTHORITY\\LocalService")
            self.assertIn('quorvel-gateway.exe" --service --config "%s"' % win_path(settings),
                          r.stdout)
            self.assertEqual(self.run_in_prefix("sc", "start", "QuorvelGateway").returncode, 0)
            self.wait_for_state("RUNNING")
            relay_test.wait_for_port(port, 30)
            p = poplib.POP3("127.0.0.1", port, timeout=20)
            p.user("carol#127.0.0.1:%d" % dovecot.port)
            p.pass_("secret")
            _, lines, _ = p.retr(1)
            self.assertEqual(b"\r\n".join(lines) + b"\r\n", mail)
            p.quit()
            self.assertEqual(self.run_in_prefix("sc", "stop", "QuorvelGateway").returncode, 0)
            self.wait_for_state("STOPPED")
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
            with open(os.path.join(folder, "gateway.log")) as f:
                log = f.read()
            self.assertRegex(log, r"started: POP3 gateway on 127\.0\.0\.1:%d\n" % port)
            self.assertRegex(log, r"session 127\.0\.0\.1:\d+ user=carol server=127\.0\.0\.1:%d "
                             % dovecot.port)
            self.assertTrue(log.rstrip().endswith("stopped"), log)
            r = self.run_in_prefix(EXE, "--uninstall-service")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("removed the service QuorvelGateway", r.stdout)
            r = self.run_in_prefix("sc", "query", "QuorvelGateway")
            self.assertNotEqual(r.returncode, 0)  # no such service any more
        finally:
            self.run_in_prefix(EXE, "--uninstall-service")
            dovecot.stop()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    relay_test.GATEWAY = EXE
    unittest.main(verbosity=2)
