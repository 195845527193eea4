"""An OAuth 2.0 authorisation server of the tests' own, on loopback: authorization endpoint with
automatic consent, token endpoint (authorization code with PKCE S256, refresh token), token
introspection (RFC 7662) and revocation (RFC 7009). Every request is logged, so that a test can
tell that none was made."""
import base64
import hashlib
import http.server
import json
import secrets
import threading
import time
import urllib.parse


class OAuthServer:
    def __init__(self, client_id="quorvel-test", user="alice@example.com", access_lifetime=3600, consent=True):
        self.client_id = client_id
        self.user = user
        self.access_lifetime = access_lifetime
        self.consent = consent
        self.codes = {}       # code -> (redirect_uri, challenge)
        self.access = {}      # token -> expiry time
        self.refresh = set()  # live refresh tokens
        self.devices = {}     # device code -> [user code, agreed]
        self.requests = []    # (method, path) of every request
        self.issued = []      # every token and code handed out, for tests that look for leaks
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, status, body, headers=()):
                data = json.dumps(body).encode() if isinstance(body, dict) else body.encode()
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Type", "application/json" if isinstance(body, dict) else "text/plain")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                server.requests.append(("GET", url.path))
                q = dict(urllib.parse.parse_qsl(url.query))
                if url.path == "/device/verify":  # a person enters the code and agrees
                    for entry in server.devices.values():
                        if entry[0] == q.get("user_code"):
                            entry[1] = True
                            return self.reply(200, "agreed")
                    return self.reply(404, "no such code")
                if url.path != "/authorize":
                    return self.reply(404, "no such page")
                if q.get("client_id") != server.client_id or q.get("code_challenge_method") != "S256":
                    return self.reply(400, "bad request")
                redirect = q["redirect_uri"]
                if not server.consent:
                    answer = {"error": "access_denied", "error_description": "The user said no", "state": q["state"]}
                else:
                    code = secrets.token_urlsafe(16)
                    server.codes[code] = (redirect, q["code_challenge"])
                    server.issued.append(code)
                    answer = {"code": code, "state": q["state"]}
                self.reply(302, "", [("Location", redirect + "?" + urllib.parse.urlencode(answer))])

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode()))
                server.requests.append(("POST", self.path))
                if self.path == "/token":
                    return self.token(form)
                if self.path == "/device":
                    if form.get("client_id") != server.client_id:
                        return self.reply(401, {"error": "invalid_client"})
                    device, user = secrets.token_urlsafe(16), "WDJB-MJHT"
                    server.devices[device] = [user, False]
                    server.issued.append(device)
                    return self.reply(200, {"device_code": device, "user_code": user, "interval": 1, "expires_in": 60,
                                            "verification_uri": server.url + "/device/verify"})
                if self.path == "/introspect":
                    expiry = server.access.get(form.get("token"))
                    live = expiry is not None and expiry > time.time()
                    return self.reply(200, {"active": live, "username": server.user} if live else {"active": False})
                if self.path == "/revoke":
                    server.refresh.discard(form.get("token"))
                    server.access.pop(form.get("token"), None)
                    return self.reply(200, {})
                self.reply(404, "no such endpoint")

            def token(self, form):
                if form.get("client_id") != server.client_id:
                    return self.reply(401, {"error": "invalid_client"})
                grant = form.get("grant_type")
                if grant == "authorization_code":
                    entry = server.codes.pop(form.get("code"), None)
                    if entry is None or entry[0] != form.get("redirect_uri"):
                        return self.reply(400, {"error": "invalid_grant", "error_description": "Unknown code"})
                    digest = hashlib.sha256(form.get("code_verifier", "").encode()).digest()
                    if base64.urlsafe_b64encode(digest).rstrip(b"=").decode() != entry[1]:
                        return self.reply(400, {"error": "invalid_grant",
                                                "error_description": "PKCE verifier does not match"})
                    refresh = secrets.token_urlsafe(24)
                    server.refresh.add(refresh)
                    server.issued.append(refresh)
                    return self.reply(200, dict(self.new_access(), refresh_token=refresh))
                if grant == "urn:ietf:params:oauth:grant-type:device_code":
                    entry = server.devices.get(form.get("device_code"))
                    if entry is None:
                        return self.reply(400, {"error": "invalid_grant"})
                    if not entry[1]:
                        return self.reply(400, {"error": "authorization_pending"})
                    del server.devices[form.get("device_code")]
                    refresh = secrets.token_urlsafe(24)
                    server.refresh.add(refresh)
                    server.issued.append(refresh)
                    return self.reply(200, dict(self.new_access(), refresh_token=refresh))
                if grant == "refresh_token":
                    if form.get("refresh_token") not in server.refresh:
                        return self.reply(400, {"error": "invalid_grant",
                                                "error_description": "Token has been expired or revoked."})
                    return self.reply(200, self.new_access())
                return self.reply(400, {"error": "unsupported_grant_type"})

            def new_access(self):
                token = secrets.token_urlsafe(24)
                server.access[token] = time.time() + server.access_lifetime
                server.issued.append(token)
                return {"access_token": token, "token_type": "Bearer", "expires_in": server.access_lifetime}

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


if __name__ == "__main__":
    # For tests in other languages: prints the server's address and its process id, then serves
    # until killed.
    import os
    import sys
    server = OAuthServer(**({"user": sys.argv[1]} if len(sys.argv) > 1 else {}))
    print(server.url, os.getpid(), flush=True)
    while True:
        time.sleep(3600)
