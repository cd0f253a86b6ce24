"""A fake of the release service and of the release storage for the updater tests, over HTTPS on
127.0.0.1 only.

Usage: fake_release_service.py <folder> <storage host>
Makes a test certificate authority in <folder> (ca.pem) and a server certificate it signs for
127.0.0.1 and for the storage host and its subdomains, listens on a free port of 127.0.0.1 and
prints "port <n>" once it is ready. The client reaches the storage host by routing it to that
port, so download URLs keep the default port.

Every answer is set by the test:
  POST /__routes    {"<path>": {"status": 200, "headers": [["Content-Type", "..."]],
                     "body": "<text>" | "body_file": "<path>",
                     "content_length": <n>,   announced length (default: the body's)
                     "cut_after": <n>,        send that many body bytes, then close
                     "stall_after": <n>}}     send that many body bytes, then wait until closed
  GET  /__requests  every request so far: method, host, path
  A path with no route answers 404 with an empty body.
"""

import json
import os
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
ROUTES = {}
REQUESTS = []
STOP = threading.Event()


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_test_ca(folder, storage_host):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "server.ext"), "w", encoding="ascii") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                f"subjectAltName=IP:127.0.0.1,DNS:{storage_host},DNS:*.{storage_host}\n")
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Ledgrove Test Release CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=folder)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=folder)
    return os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up early is part of the tests


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def serve(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        if path == "/__routes" and method == "POST":
            with LOCK:
                ROUTES.update(json.loads(body))
            return self.answer(204, [], b"", None)
        if path == "/__requests":
            with LOCK:
                text = json.dumps(REQUESTS).encode()
            return self.answer(200, [("Content-Type", "application/json")], text, None)
        with LOCK:
            REQUESTS.append({"method": method, "host": self.headers.get("Host", ""), "path": self.path})
            route = ROUTES.get(path)
        if route is None:
            return self.answer(404, [], b"", None)
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                payload = f.read()
        else:
            payload = route.get("body", "").encode()
        self.answer(route.get("status", 200), route.get("headers", []), payload, route)

    def answer(self, status, headers, payload, route):
        route = route or {}
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(route.get("content_length", len(payload))))
        self.end_headers()
        if "cut_after" in route:
            self.wfile.write(payload[:route["cut_after"]])
            self.wfile.flush()
            self.close_connection = True
            return
        if "stall_after" in route:
            self.wfile.write(payload[:route["stall_after"]])
            self.wfile.flush()
            # Holds the connection open without sending; the client's read limit ends it.
            STOP.wait(10)
            self.close_connection = True
            return
        self.wfile.write(payload)


def main():
    folder, storage_host = sys.argv[1], sys.argv[2]
    cert, key = make_test_ca(folder, storage_host)
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"port {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    finally:
        STOP.set()


if __name__ == "__main__":
    main()
