#!/usr/bin/env python3
"""Drives the real main window through WebKit's WebDriver: the page loads from the program's own
origin, a command goes through the bridge and comes back, a name outside the grant is refused by
the authority, the running program checks the (fake) release feed, the window got its fitted
size, and a screenshot is kept as an artifact.

Usage: webdriver_test.py <ledgrove_desktop> <artifact folder> <fake release service script>"""
import base64
import json
import os
import socket
import ssl
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

harness.reexec_headless()
program, artifacts, fake_feed_script = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(artifacts, exist_ok=True)
profile = harness.Profile()
check = harness.Checks()

STORAGE_HOST = "releases.ledgrove.example"


class FakeReleaseService:
    """The release feed and storage over HTTPS on 127.0.0.1, with its own test authority."""

    def __init__(self, folder):
        self.folder = folder
        self.process = subprocess.Popen([sys.executable, fake_feed_script, folder, STORAGE_HOST],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            raise AssertionError("the fake release service did not start")
        self.origin = f"https://127.0.0.1:{line[1]}"
        self.ca = os.path.join(folder, "ca.pem")
        self.tls = ssl.create_default_context(cafile=self.ca)

    def call(self, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.origin + path, data=data, method="POST" if data else "GET")
        with urllib.request.urlopen(req, context=self.tls, timeout=20) as r:
            text = r.read()
        return json.loads(text) if text else None

    def feed_paths(self):
        return [r["path"] for r in self.call("/__requests") if r["path"].startswith("/api/releases/")]

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


feed = FakeReleaseService(os.path.join(profile.root, "release-service"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


port = free_port()
base = f"http://127.0.0.1:{port}"
# The program's service calls, the release feed among them, go to the fake (test builds only). The
# desktop speaks English, whatever the machine's own setting, so the page's language is seen to win.
driver = subprocess.Popen([os.environ.get("LEDGROVE_WEBDRIVER", "WebKitWebDriver"), f"--port={port}"],
                          env=profile.env(LEDGROVE_TEST_SERVICE_ORIGIN=feed.origin, LEDGROVE_TEST_SERVICE_CA=feed.ca,
                                          LANGUAGE="en_US", LANG="en_US.UTF-8"),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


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
    feed.call("/__routes", {"/api/releases/desktop": {
        "status": 404, "headers": [["Content-Type", "application/json"]], "body": '{"code":"RELEASE_UNAVAILABLE"}'}})
    check.equal(script(invoke, ["check_for_update", {}]), {"ok": {"available": False, "version": None}},
                "the feed's 'no release' answer")
    installer = b"#!/bin/sh\nexit 0\n"
    release = {"manifest": harness.signed_manifest("0.3.0", installer, feed.folder),
               "downloadUrl": f"https://cdn.{STORAGE_HOST}/0.3.0/ledgrove-setup.exe"}
    feed.call("/__routes", {"/api/releases/desktop": {
        "headers": [["Content-Type", "application/json"]], "body": json.dumps(release)}})
    check.equal(script(invoke, ["check_for_update", {}]), {"ok": {"available": True, "version": "0.3.0"}},
                "the feed's signed release")
    check.equal(feed.feed_paths(), ["/api/releases/desktop"] * 2, "each check asked the feed once")
    status = script(invoke, ["get_update_check_status", {}]).get("ok") or {}
    check.equal((status.get("availableVersion"), status.get("readyVersion"), status.get("installingNow")),
                ("0.3.0", None, False), "the status shows the checked release, nothing staged")
    check.true(isinstance(status.get("lastSuccessAt"), int), "the check is recorded for the scheduler")
    check.equal(script(invoke, ["report_renderer_error", {"code": "X"}]),
                {"err": "invalid args `stage` for command `report_renderer_error`: "
                        "command report_renderer_error missing required key stage"},
                "an argument that is missing is named")
    check.equal(script(invoke, ["is_main_window_maximized", {}]), {"ok": False}, "window state read")
    entry_frozen = request("POST", f"/session/{sid}/execute/sync", {
        "script": "try { window.__LEDGROVE_IPC__ = null; } catch (e) {} "
                  "return typeof window.__LEDGROVE_IPC__.invoke", "args": []})
    check.equal(entry_frozen, "function", "the page cannot replace the entry point")

    # Under an English desktop a date field still takes its parts in the page's order, day first:
    # the arrow key raises the part that has the focus first, the day of 03/08/2026.
    request("POST", f"/session/{sid}/execute/sync", {
        "script": "const i = document.createElement('input'); i.type = 'date'; i.id = 'date-order-probe';"
                  "i.value = '2026-08-03'; document.body.append(i); i.focus();", "args": []})
    arrow_up = "\ue013"
    request("POST", f"/session/{sid}/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": arrow_up}, {"type": "keyUp", "value": arrow_up}]}]})
    check.equal(request("POST", f"/session/{sid}/execute/sync", {
        "script": "const i = document.getElementById('date-order-probe'); const v = i.value; i.remove(); "
                  "return [navigator.language, v]", "args": []}),
        ["pt-BR", "2026-08-04"], "a date field reads day, month, year under an English locale")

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
    feed.stop()
    profile.cleanup()
check.finish()
