#!/usr/bin/env python3
"""The harness's care for answers the WebDriver lost: a stand-in in front of the real driver
answers chosen calls as WebKit's driver does when it cannot read the page's answer back (after
sending them on, or instead), and the flow's calls are checked against what the page saw. A read
is asked again; a script with an effect, a command and a click are never made twice, and their
answer or effect is read back from the page; a read that the page's unload cut short is asked of
the page that follows; a script with an effect that met that unload, a page that no longer
answers, a driver that loses every answer, a click that landed elsewhere, an error that is not a
lost answer and a value the driver can never read still fail the call, each saying why."""
import http.server
import json
import os
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

# What WebKit's driver answers when the text the page gave back does not parse.
LOST = (500, {"value": {"error": "unknown error", "message": "Could not parse script result", "stacktrace": ""}})
LOST_LOOKUP = (500, {"value": {"error": "unknown error", "message": "Could not parse element info", "stacktrace": ""}})
# A click's: the driver reads a few things of the element from the page before it clicks.
LOST_CLICK = (500, {"value": {"error": "unknown error", "message": "Could not parse element file upload information",
                              "stacktrace": ""}})
# An error of the driver's that is not a lost answer: the call failed, whatever the page did.
OTHER_ERROR = (500, {"value": {"error": "unknown error", "message": "Failed to execute the script", "stacktrace": ""}})
# What it answers for a script that was running as the page unloaded (a reload the flow started).
UNLOADED = (404, {"value": {"error": "no such frame", "message": "Callback was not called before the unload event.",
                            "stacktrace": ""}})
# What it answers once the page has gone.
GONE = (404, {"value": {"error": "invalid session id",
                        "message": "session deleted because of page crash or hang", "stacktrace": ""}})

PROBE = "[data-e2e-probe]"
OTHER = "[data-e2e-other]"
# Two buttons of the test's own over the page, side by side, counting the clicks that reach each.
ADD_PROBE = """
window.__e2eClicks = {};
for (const [name, left] of [['probe', 0], ['other', 130]]) {
  const key = 'e2e' + name[0].toUpperCase() + name.slice(1);
  document.querySelector(`[data-e2e-${name}]`)?.remove();
  const b = document.createElement('button');
  b.dataset[key] = '';
  b.textContent = name;
  b.style.cssText = `position: fixed; top: 0; left: ${left}px; z-index: 2147483647; width: 120px; height: 40px`;
  window.__e2eClicks[name] = 0;
  b.addEventListener('click', () => { window.__e2eClicks[name] += 1; });
  document.body.appendChild(b);
}
return null;
"""
CLICKS = "return window.__e2eClicks.probe;"
OTHER_CLICKS = "return window.__e2eClicks.other;"
# A value nested deeper than the driver's reader goes (it reads one nested 1,000 deep, and takes
# seconds over one nested 4,000 deep): it cannot read it back, however often asked.
DEEP = "let v = []; for (let i = 0; i < 2000; i++) v = [v]; return v;"
DEEP_EXPRESSION = "(() => { let v = []; for (let i = 0; i < 2000; i++) v = [v]; return v; })()"
COUNTED = "window.__e2eCounted = (window.__e2eCounted ?? 0) + 1; return window.__e2eCounted;"
HELD = "const done = arguments[arguments.length - 1]; window.__e2eRelease = () => done('released');"


class StandIn(http.server.ThreadingHTTPServer):
    """Sends every call on to the driver at `upstream` and keeps what it sent; a rule set with
    `lose` answers its next matching call as a lost answer instead of the driver's."""

    daemon_threads = True

    def __init__(self, upstream):
        super().__init__(("127.0.0.1", 0), Handler)
        self.upstream = upstream
        self.base = f"http://127.0.0.1:{self.server_address[1]}"
        self.lock = threading.Lock()
        self.sent = []  # (path, body) of every call sent on
        self.rule = None
        self.gone = False
        self.answered = 0  # calls the rule answered in place of the driver

    def lose(self, path_end, marker=None, how="after", answer=LOST, then=None, gone=False):
        """The next call whose path ends with `path_end` (and whose body holds `marker`) loses its
        answer: "after" sends it on first, "instead" never does, "always" never does for this one
        and every later match, "early" sends it on in the background and answers once the page
        runs it, "elsewhere" (a click) clicks the element `OTHER` selects in its place.
        `then(stand_in, body)` is called for every later call once the driver has answered it; with
        `gone` every later call is answered as the driver answers once the page has gone."""
        with self.lock:
            self.rule = dict(path_end=path_end, marker=marker, how=how, answer=answer, then=then, gone=gone,
                             met=False)
            self.sent.clear()
            self.answered = 0

    def reset(self):
        with self.lock:
            self.rule = None
            self.gone = False

    def count(self, marker):
        with self.lock:
            return sum(1 for _, script in self.sent if script is not None and marker in script)

    def clicks(self):
        with self.lock:
            return sum(1 for path, _ in self.sent if path.endswith("/click"))

    def forward(self, method, path, data):
        req = urllib.request.Request(self.upstream + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def script_in_page(self, script):
        """Runs a script in the page through the driver itself, past the rules."""
        sid = self.sid
        status, body = self.forward("POST", f"/session/{sid}/execute/sync",
                                    json.dumps({"script": script, "args": []}).encode())
        return json.loads(body)["value"] if status == 200 else None


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_call(self):
        s = self.server
        data = self.rfile.read(int(self.headers.get("Content-Length") or 0)) or None
        # The call's whole body: a command's name is among the script's arguments.
        script = data.decode() if data else None
        with s.lock:
            if s.gone:
                self.answer(*GONE)
                return
            rule = s.rule
            picked = (rule is not None and not rule["met"] and self.path.endswith(rule["path_end"])
                      and (rule["marker"] is None or (script is not None and rule["marker"] in script)))
            if picked:
                rule["met"] = rule["how"] != "always"
                s.gone = rule["gone"]
                s.answered += 1
            if not (picked and rule["how"] in ("instead", "always", "elsewhere")):
                s.sent.append((self.path, script))
        if picked and rule["how"] in ("instead", "always"):
            self.answer(*rule["answer"])
            return
        if picked and rule["how"] == "elsewhere":
            _, found = s.forward("POST", f"/session/{s.sid}/element",
                                   json.dumps({"using": "css selector", "value": OTHER}).encode())
            other = next(iter(json.loads(found)["value"].values()))
            path = f"/session/{s.sid}/element/{other}/click"
            with s.lock:
                s.sent.append((path, None))
            s.forward("POST", path, b"{}")
            self.answer(*rule["answer"])
            return
        if picked and rule["how"] == "early":
            threading.Thread(target=s.forward, args=(self.command, self.path, data), daemon=True).start()
            deadline = time.monotonic() + e2e.harness.HANG_LIMIT_S
            while s.script_in_page("return window.__e2eRelease !== undefined;") is not True:
                if time.monotonic() > deadline:
                    self.answer(500, {"value": {"error": "unknown error", "message": "the held script never ran"}})
                    return
                time.sleep(0.05)
            self.answer(*rule["answer"])
            return
        status, body = s.forward(self.command, self.path, data)
        if picked:
            self.answer(*rule["answer"])
            return
        if rule is not None and rule["met"] and rule["then"] is not None:
            rule["then"](s, script)
        self.answer(status, body)

    do_GET = do_POST = do_DELETE = handle_call


def release_on_read_back(stand_in, script):
    # The first read of the page's record finds the held script still running; then it answers.
    if script is not None and "__LEDGROVE_E2E_CALLS__?.[" in script:
        stand_in.script_in_page("window.__e2eRelease?.(); window.__e2eRelease = undefined; return null;")


def body(flow):
    check = flow.check
    flow.start_program()
    stand_in = StandIn(flow.base)
    threading.Thread(target=stand_in.serve_forever, daemon=True).start()
    stand_in.sid = flow.sid
    flow.base = stand_in.base
    try:
        run_cases(flow, check, stand_in)
    finally:
        stand_in.reset()
        stand_in.shutdown()
        flow.base = stand_in.upstream


def run_cases(flow, check, stand_in):
    flow.js(ADD_PROBE)
    # Each row: what, the call that loses its answer, what the flow does, what must hold after.
    rows = [
        ("a read is asked again",
         dict(path_end="/execute/sync", marker="innerText"),
         lambda: flow.text(PROBE),
         lambda got: [(got, "probe", "the read's answer"), (stand_in.count("innerText"), 2, "the read was sent twice")]),
        ("a read the page's unload cut short is asked of the page that follows",
         dict(path_end="/execute/sync", marker="innerText", how="instead", answer=UNLOADED),
         lambda: flow.text(PROBE),
         lambda got: [(got, "probe", "the read's answer"), (stand_in.count("innerText"), 1, "the read was sent again")]),
        ("an element lookup is asked again",
         dict(path_end="/element", answer=LOST_LOOKUP),
         lambda: flow.element(PROBE) is not None,
         lambda got: [(got, True, "the element is found"),
                      (sum(1 for p, _ in stand_in.sent if p.endswith("/element")), 2, "the lookup was sent twice")]),
        ("a script with an effect runs once and its answer is read back",
         dict(path_end="/execute/sync", marker="__e2eCounted"),
         lambda: flow.js(COUNTED),
         lambda got: [(got, 1, "the script's answer"), (flow.js("return window.__e2eCounted;"), 1, "it ran once")]),
        ("a command runs once and its answer is read back",
         dict(path_end="/execute/async", marker="dismiss_tour_invite"),
         lambda: flow.invoke("dismiss_tour_invite"),
         lambda got: [(got, {"ok": {"inviteSeen": True}}, "the command's answer"),
                      (stand_in.count("dismiss_tour_invite"), 1, "the command was sent once"),
                      (flow.invoke("get_tour_state"), {"ok": {"inviteSeen": True}}, "its effect holds")]),
        ("an async script still running when its answer is lost is waited for",
         dict(path_end="/execute/async", marker="__e2eRelease", how="early", then=release_on_read_back),
         lambda: flow.js_async(HELD),
         lambda got: [(got, "released", "the script's answer"), (stand_in.count("__e2eRelease = ()"), 1, "sent once"),
                      (stand_in.count("__LEDGROVE_E2E_CALLS__?.["), 2, "read back while it ran, then once it answered")]),
        ("a click that reached its element is not made again",
         dict(path_end="/click", answer=LOST_CLICK),
         lambda: flow.click(PROBE),
         lambda got: [(flow.js(CLICKS), 1, "the probe was clicked once"),
                      (sum(1 for p, _ in stand_in.sent if p.endswith("/click")), 1, "the click was sent once")]),
        ("a click that never reached the page is made once",
         dict(path_end="/click", how="instead", answer=LOST_CLICK),
         lambda: flow.click(PROBE),
         lambda got: [(flow.js(CLICKS), 2, "the probe was clicked once more"),
                      (sum(1 for p, _ in stand_in.sent if p.endswith("/click")), 1, "the click was sent once")]),
    ]
    for what, rule, act, holds in rows:
        stand_in.lose(**rule)
        try:
            got = act()
        except Exception as e:
            check.true(False, f"{what}: {e!r}")
            continue
        finally:
            stand_in.reset()
        for value, want, about in holds(got):
            check.equal(value, want, f"{what}: {about}")

    # Failures that must stay failures, each saying why (every text of `said`) and none saying the
    # driver lost answers in a row but the one where it did.
    bound = f"the driver lost {e2e.LOST_ANSWERS_LIMIT + 1} answers in a row"
    failing = [
        ("a script with an effect the page never ran is not run blindly",
         dict(path_end="/execute/sync", marker="__e2eCounted", how="instead"),
         lambda: flow.js(COUNTED), ["keeps no record"],
         lambda: [(flow.js("return window.__e2eCounted;"), 1, "it did not run")]),
        ("a script with an effect that met the page's unload is not run again",
         dict(path_end="/execute/sync", marker="__e2eCounted", how="instead", answer=UNLOADED),
         lambda: flow.js(COUNTED), ["no such frame: Callback was not called before the unload event"],
         lambda: [(flow.js("return window.__e2eCounted;"), 1, "it did not run")]),
        ("a page that no longer answers fails the read",
         dict(path_end="/execute/sync", marker="innerText", gone=True),
         lambda: flow.text(PROBE), ["the page no longer answers"], lambda: []),
        ("an unknown error that is not a lost answer fails the read at once",
         dict(path_end="/execute/sync", marker="innerText", how="instead", answer=OTHER_ERROR),
         lambda: flow.text(PROBE), ["unknown error: Failed to execute the script"],
         lambda: [(stand_in.count("innerText"), 0, "the read was not asked again")]),
        ("a driver that loses every answer, the probes' too, is given up on",
         dict(path_end="/execute/sync", how="always"),
         lambda: flow.text(PROBE), [bound],
         lambda: [(stand_in.answered, e2e.LOST_ANSWERS_LIMIT + 1, "the read's and the probes' lost answers")]),
        ("a click that landed on another element is not made again",
         dict(path_end="/click", how="elsewhere", answer=LOST_CLICK),
         lambda: fresh_click(flow, PROBE), ["the click landed on another element"],
         lambda: [(flow.js(CLICKS), 0, "the probe was never clicked"),
                  (flow.js(OTHER_CLICKS), 1, "the other element was clicked once"),
                  (stand_in.clicks(), 1, "one click was made")]),
        # The real driver, nothing lost on purpose (a rule no call meets): it cannot read the value
        # back, every time.
        ("a read of a value the driver cannot read fails at once, as the page's",
         dict(path_end="/never"),
         lambda: flow.wait(DEEP_EXPRESSION, "a value nested 2,000 deep"),
         ["its value for the script return ((() => { let v = []", "could not be read back by the driver"],
         lambda: [(stand_in.count("v = [v]"), 2, "the read was asked once more, once the page had answered")]),
        ("a script with an effect whose value the driver cannot read fails at once, as the page's",
         dict(path_end="/never"),
         lambda: flow.js(DEEP), [f"its value for the script {DEEP}", "could not be read back by the driver"],
         lambda: [(stand_in.count("v = [v]"), 1, "the script ran once"),
                  (stand_in.count("__LEDGROVE_E2E_CALLS__?.["), 2,
                   "its kept value was read back once more, once the page had answered")]),
    ]
    for what, rule, act, said, holds in failing:
        stand_in.lose(**rule)
        try:
            act()
            check.true(False, f"{what}: the call answered")
        except e2e.WebDriverError as e:
            check.true(all(text in str(e) for text in said), f"{what}: it says so ({e})")
            check.equal(bound in str(e), bound in said, f"{what}: it blames lost answers only when they were")
        finally:
            stand_in.reset()
        for value, want, about in holds():
            check.equal(value, want, f"{what}: {about}")


def fresh_click(flow, css):
    """A click on `css` once the test's buttons are new, their counts at nought."""
    flow.js(ADD_PROBE)
    flow.click(css)

e2e.Flow("lost_answers").run(body)
