#!/usr/bin/env python3
"""Relays one POP3 session through a gateway program to a small mail server of its own on
loopback, as a mail client would, and says what it saw; exit status 1 when the session did not
go through. Used by package.sh --check on the installed program:

    pop3-through.py /usr/bin/quorvel-gateway
"""
import os
import poplib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

MESSAGE = b"From: alice@example.org\r\nSubject: through the gateway\r\n\r\nHello.\r\n"


def mail_server(listener):
    """One POP3 session: the user alice with the password secret and one message."""
    conn, _ = listener.accept()
    with conn, conn.makefile("rb") as lines:
        conn.sendall(b"+OK ready\r\n")
        for line in lines:
            word = line.split(b" ", 1)[0].strip().upper()
            if word == b"CAPA":
                conn.sendall(b"+OK\r\nUSER\r\n.\r\n")
            elif line == b"USER alice\r\n":
                conn.sendall(b"+OK\r\n")
            elif line == b"PASS secret\r\n":
                conn.sendall(b"+OK logged in\r\n")
            elif word == b"STAT":
                conn.sendall(b"+OK 1 %d\r\n" % len(MESSAGE))
            elif word == b"RETR":
                conn.sendall(b"+OK\r\n" + MESSAGE + b".\r\n")
            elif word == b"QUIT":
                conn.sendall(b"+OK bye\r\n")
                return
            else:
                conn.sendall(b"-ERR unknown\r\n")


def main():
    gateway = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    threading.Thread(target=mail_server, args=(listener,), daemon=True).start()
    config = tempfile.mkdtemp(prefix="qv-package-")
    proc = subprocess.Popen([gateway, "--no-config", "--addr", "127.0.0.1", "--port", "0", "--no-client-tls"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, XDG_CONFIG_HOME=config))
    try:
        started = proc.stdout.readline()
        m = re.search(r"started: POP3 gateway on 127\.0\.0\.1:(\d+)$", started)
        if not m:
            print("the gateway did not start: %r %r" % (started, proc.stderr.read()))
            return 1
        client = poplib.POP3("127.0.0.1", int(m.group(1)), timeout=10)
        client.user("alice#127.0.0.1:%d" % listener.getsockname()[1])
        client.pass_("secret")
        count, _ = client.stat()
        _, lines, _ = client.retr(1)
        client.quit()
        if count != 1 or b"\r\n".join(lines) + b"\r\n" != MESSAGE:
            print("the message did not come through whole: %r" % lines)
            return 1
        print("a POP3 session through %s: logged in, 1 message of %d bytes retrieved whole" % (gateway, len(MESSAGE)))
        return 0
    finally:
        proc.terminate()
        out, _ = proc.communicate(timeout=10)
        shutil.rmtree(config, ignore_errors=True)
        for line in out.splitlines():
            if "session" in line or "ended" in line:
                print("  gateway: " + line)


if __name__ == "__main__":
    sys.exit(main())
