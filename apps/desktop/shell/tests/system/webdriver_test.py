#!/usr/bin/env python3
"""Drives the real main window through WebKit's WebDriver: the page loads from the program's own
origin, a command goes through the bridge and comes back, a name outside the grant is refused by
the authority, the window got its fitted size, and a screenshot is kept as an artifact.

Usage: webdriver_test.py <ledgrove_desktop> <artifact folder>"""
import base64
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

harness.reexec_headless()
program, artifacts = sys.argv[1], sys.argv[2]
os.makedirs(artifacts, exist_ok=True)
profile = harness.Profile()
check = harness.Checks()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


port = free_port()
base = f"http://127.0.0.1:{port}"
driver = subprocess.Popen([os.environ.get("LEDGROVE_WEBDRIVER", "WebKitWebDriver"), f"--port={port}"],
                          env=profile.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def request(method, path, body=None, timeout=60):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())["value"]
    except urllib.error.HTTPError as e:
        return json.loads(e.read())["value"]


try:
    deadline = time.monotonic() + 20
    while True:
        try:
            request("GET", "/status", timeout=2)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
        "binary": program, "args": ["--automation"]}}}}
    session = request("POST", "/session", caps, timeout=120)
    sid = session["sessionId"]

    def script(body, args=None):
        return request("POST", f"/session/{sid}/execute/async", {"script": body, "args": args or []})

    # The page's own script has rendered into #root.
    deadline = time.monotonic() + 60
    rendered = False
    while time.monotonic() < deadline and not rendered:
        rendered = request("POST", f"/session/{sid}/execute/sync", {
            "script": "return document.getElementById('root') !== null && "
                      "document.getElementById('root').childElementCount > 0", "args": []})
        if not rendered:
            time.sleep(0.2)
    check.true(rendered, "the page renders into #root")
    url = request("GET", f"/session/{sid}/url")
    check.equal(url, "ledgrove://localhost/", "the page comes from the program's own origin")
    check.equal(request("GET", f"/session/{sid}/title"), "Ledgrove Varneth", "page title")

    invoke = ("const done = arguments[arguments.length - 1];"
              "window.__LEDGROVE_IPC__.invoke(arguments[0], arguments[1])"
              ".then((v) => done({ok: v}), (e) => done({err: e}));")
    check.equal(script(invoke, ["get_release_trust_status", {}]), {"ok": {"channel": "production"}},
                "a command round trip")
    check.equal(script(invoke, ["Logout", {}]), {"err": "Command Logout not allowed by ACL"},
                "a name outside the grant is refused by the authority")
    check.equal(script(invoke, ["set_harness_zoom", {}]), {"err": "Command set_harness_zoom not allowed by ACL"},
                "a catalogued name without a handler is refused")
    check.equal(script(invoke, ["get_session", {}]), {"ok": None}, "nobody is signed in on a fresh profile")
    check.equal(script(invoke, ["check_for_update", {}]), {"err": "COMMAND_UNAVAILABLE"},
                "a command the program does not join yet")
    check.equal(script(invoke, ["report_renderer_error", {"code": "X"}]),
                {"err": "invalid args `stage` for command `report_renderer_error`: "
                        "command report_renderer_error missing required key stage"},
                "an argument that is missing is named")
    check.equal(script(invoke, ["is_main_window_maximized", {}]), {"ok": False}, "window state read")
    entry_frozen = request("POST", f"/session/{sid}/execute/sync", {
        "script": "try { window.__LEDGROVE_IPC__ = null; } catch (e) {} "
                  "return typeof window.__LEDGROVE_IPC__.invoke", "args": []})
    check.equal(entry_frozen, "function", "the page cannot replace the entry point")

    rect = request("GET", f"/session/{sid}/window/rect")
    check.equal((rect["width"], rect["height"]), (1520, 960), "the window is fitted to the 1920 x 1080 screen")

    shot = request("GET", f"/session/{sid}/screenshot")
    path = os.path.join(artifacts, "main-window.png")
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot))
    check.true(os.path.getsize(path) > 1000, "screenshot written to " + path)
    request("DELETE", f"/session/{sid}")
finally:
    driver.terminate()
    driver.wait(10)
    profile.cleanup()
check.finish()
