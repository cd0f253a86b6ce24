"""A fake of the maker's control service for the tests, on 127.0.0.1 over HTTPS.

Usage: fake_control_service.py <folder>
Makes a test CA and server certificate in <folder> (test_ca.py), listens on a free port and
prints "port <n>" once it is ready. It answers every request the desktop program sends as the
service would when all goes well, and lets a test change that:

  POST /__script    {"<path prefix>": [{"status": 503}, {"status": 200, "body": "...",
                     "content_length": 99999, "delay": 0.5}, ...], ...}
                    replies to use, in order, for requests whose path starts with the prefix,
                    before the normal behaviour applies again; a reply {"delay": 10, "usual": true}
                    is the normal one, given after the delay
  POST /__session   members that replace those of the session lookup reply
  GET  /__requests  every request received so far: method, path, headers, body
  POST /__reset     forget scripts, session changes and requests
"""

import base64
import json
import os
import secrets
import ssl
import sys
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlencode, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_ca import make_test_ca  # noqa: E402

LOCK = threading.Lock()
STATE = {"scripts": {}, "requests": [], "session": {}, "attempts": {}, "tokens": {}}
EXPIRES_AT = "2099-01-01T00:00:00.000Z"
INSTALLATION_ID = "123e4567-e89b-12d3-a456-426614174000"


def token():
    return base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", content_length=None, headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304) or body:
            self.send_header("Content-Length", str(len(body) if content_length is None else content_length))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def json_reply(self, status, value):
        self.reply(status, json.dumps(value, separators=(",", ":")), headers=[("Content-Type", "application/json")])

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def scripted(self, path):
        with LOCK:
            for prefix, replies in STATE["scripts"].items():
                if path.startswith(prefix) and replies:
                    return replies.pop(0)
        return None

    def handle_any(self, method):
        body = self.read_body()
        path = urlsplit(self.path).path
        if path.startswith("/__"):
            return self.admin(method, path, body)
        with LOCK:
            STATE["requests"].append({"method": method, "path": self.path,
                                      "headers": [[k, v] for k, v in self.headers.items()],
                                      "body": body.decode("utf-8", "replace")})
        script = self.scripted(path)
        if script is not None:
            if script.get("delay"):
                threading.Event().wait(script["delay"])
            if script.get("usual"):
                return self.normal(method, path, body)
            return self.reply(script.get("status", 200), script.get("body", ""), script.get("content_length"))
        return self.normal(method, path, body)

    def admin(self, method, path, body):
        with LOCK:
            if path == "/__script":
                for prefix, replies in json.loads(body).items():
                    STATE["scripts"].setdefault(prefix, []).extend(replies)
            elif path == "/__session":
                STATE["session"].update(json.loads(body))
            elif path == "/__reset":
                STATE.update(scripts={}, requests=[], session={}, attempts={}, tokens={})
            elif path == "/__requests":
                return self.json_reply(200, STATE["requests"])
        return self.reply(204)

    def bearer(self):
        value = self.headers.get("Authorization", "")
        return value[len("Bearer "):] if value.startswith("Bearer ") else None

    def normal(self, method, path, body):
        prefix = "/api/control/v1/device-approvals"
        if method == "POST" and path == prefix:
            request = json.loads(body)
            attempt = str(uuid.uuid4())
            state, nonce = token(), token()
            with LOCK:
                STATE["attempts"][attempt] = {"state": state, "nonce": nonce, "request": request,
                                              "code": token()[:32]}
            query = urlencode({"attempt": attempt, "state": state})
            return self.json_reply(201, {"attemptId": attempt, "nonce": nonce, "state": state,
                                         "approvalUrl": "/conta/dispositivos/autorizar?" + query})
        if method == "POST" and path.startswith(prefix + "/"):
            attempt = STATE["attempts"].get(path[len(prefix) + 1:])
            request = json.loads(body)
            if attempt is None or request.get("state") != attempt["state"]:
                return self.json_reply(404, {"code": "ATTEMPT_UNKNOWN"})
            if request.get("action") == "proof":
                attempt["proof"] = request
                return self.reply(204)
            if request.get("action") == "consume" and request.get("code") == attempt["code"] \
                    and request.get("nonce") == attempt["nonce"]:
                issued = token()
                with LOCK:
                    STATE["tokens"][issued] = attempt["request"]["root"]
                return self.json_reply(200, {"token": issued, "expiresAt": EXPIRES_AT})
            return self.json_reply(409, {"code": "CONSUME_REFUSED"})
        if method == "GET" and path == "/conta/dispositivos/autorizar":
            # The approval page: the fake browser is told where the service would redirect it.
            query = parse_qs(urlsplit(self.path).query)
            attempt = STATE["attempts"].get(query.get("attempt", [""])[0])
            if attempt is None:
                return self.reply(404)
            target = attempt["request"]["callback"] + "?" + urlencode({"state": attempt["state"],
                                                                       "code": attempt["code"]})
            return self.json_reply(200, {"redirect": target})
        if method == "GET" and path == "/api/control/v1/session":
            root = STATE["tokens"].get(self.bearer())
            if root is None:
                return self.json_reply(401, {"code": "TOKEN_REJECTED"})
            reply = {"actorId": "user-1", "root": root, "role": "owner", "installationId": INSTALLATION_ID,
                     "generation": 1, "expiresAt": EXPIRES_AT}
            reply.update(STATE["session"])
            return self.json_reply(200, reply)
        if method == "POST" and path.startswith("/api/control/v1/runs/") and path.endswith("/events"):
            event = json.loads(body)
            return self.json_reply(200, {"version": 1, "acknowledgedSequence": event["sequence"]})
        if method == "POST" and path == "/api/desktop/activity":
            return self.reply(204)
        if method == "POST" and path == "/api/desktop/testimonials":
            return self.reply(201)
        return self.json_reply(404, {"code": "NOT_FOUND"})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


def main():
    folder = sys.argv[1]
    _, cert, key = make_test_ca(folder)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
