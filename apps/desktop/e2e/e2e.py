"""What every end-to-end flow shares: a fresh user profile, the real ledgrove_desktop started and
driven by WebKit's WebDriver under Xvfb and a private session bus, scripted file dialogs,
screenshots kept as artifacts, and the page's console watched for errors.

A flow script is run as: <flow>.py <ledgrove_desktop> <artifact folder>. It calls
`Flow.skip(reason)` (exit 77, which CTest reports as skipped) when the program it runs lacks a
command the flow needs."""
import base64
import itertools
import json
import os
import pty
import re
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell", "tests", "system"))
import harness  # noqa: E402  (the shell's system-test helpers)
import pictures  # noqa: E402

SKIPPED = 77
HERE = os.path.dirname(os.path.abspath(__file__))
EXIT_STATUS = os.path.join(HERE, "exit_status.py")
FAKE_SERVICE = os.path.join(HERE, "..", "account", "tests", "fake_service", "fake_control_service.py")
# The settings a test build reads for the maker's service: its origin and the extra CA it trusts.
SERVICE_ORIGIN_VARIABLE = "LEDGROVE_TEST_SERVICE_ORIGIN"
SERVICE_CA_VARIABLE = "LEDGROVE_TEST_SERVICE_CA"
IDENTIFIER = "dev.varneth.ledgrove"


class Profile(harness.Profile):
    """A user seen for the first time: home, data, configuration and runtime folders of their own."""

    def __init__(self):
        super().__init__()
        self.config = os.path.join(self.root, "config")
        os.makedirs(self.config)

    def env(self, **extra):
        return super().env(XDG_CONFIG_HOME=self.config, **extra)

    @property
    def app_data(self):
        return os.path.join(self.data, IDENTIFIER)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


TRAY_MENU = "/org/ayatana/NotificationItem/ledgrove_tray/Menu"


def kernel_notes(last=10):
    """The kernel's last words on processes it ended or saw fault (a page process's crash leaves
    its trace there and nowhere else), or why they cannot be read."""
    try:
        kernel = subprocess.run(["dmesg"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"(the kernel's messages cannot be read: {e})"
    notes = [line for line in kernel.stdout.splitlines()
             if re.search(r"segfault|traps:|general protection|Out of memory|Killed process", line)][-last:]
    if kernel.returncode != 0:
        return f"(the kernel's messages cannot be read: {kernel.stderr.strip()})"
    return "the kernel's last notes on faulting processes:\n" + "\n".join(notes) if notes else \
        "the kernel noted no faulting process"


def helpers_of(pid):
    """The processes `pid` started (WebKit's page and network processes among them), each with its
    age beside the program's: one that died under the program and was started again is younger."""
    if pid is None:
        return "the program's own processes cannot be listed: it is gone"

    def stat(entry):
        with open(f"/proc/{entry}/stat") as f:
            name, rest = f.read().split(" (", 1)[1].rsplit(")", 1)
        fields = rest.split()
        return name, int(fields[1]), int(fields[19])  # name, parent, start in clock ticks

    try:
        started = stat(pid)[2]
    except (OSError, ValueError, IndexError):
        return "the program's own processes cannot be listed: it is gone"
    ticks = os.sysconf("SC_CLK_TCK")
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            name, parent, start = stat(entry)
        except (OSError, ValueError, IndexError):
            continue
        if parent == pid:
            try:
                # The kernel's name is cut at 15 characters; the command's own is whole.
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    name = os.path.basename(f.read().split(b"\0", 1)[0].decode(errors="replace")) or name
            except OSError:
                pass
            children.append(f"{name} (pid {entry}, started {(start - started) / ticks:.1f} s after the program)")
    return "the program's own processes: " + (", ".join(sorted(children)) if children else "none")


def alive(pid):
    """True while the process runs (an exited child not yet reaped does not count)."""
    if pid is None:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class WebDriverError(Exception):
    """An error the driver answered: `error` is its code ("unknown error", "javascript error",
    ...), `message` what it said."""

    def __init__(self, text, error=None, message=None):
        super().__init__(text)
        self.error = error
        self.message = message or ""

    @property
    def lost(self):
        """The page answered but the driver could not read its answer back: WebKit's driver turns
        the page's result into JSON and, on a machine loaded far past its cores, now and then gets
        a text it cannot parse ("Could not parse script result", and the same for the small
        scripts it runs itself before a click or a lookup). The call itself has run: only what it
        answered is gone. The same words come every time for a value it can never read (one nested
        thousands deep): `Flow._page_call` tells the two apart."""
        return self.error == "unknown error" and self.message.startswith("Could not parse ")

    @property
    def unloaded(self):
        """The page unloaded while the script ran (a reload the flow started a moment before):
        WebKit's driver then answers that the script's callback never came. A script that only
        reads may be asked again of the page that follows."""
        return self.error == "no such frame" and "before the unload event" in self.message


# How many lost answers in a row one call may meet (its own and those of the trivial scripts that ask
# whether the page still answers) before the flow gives up on the driver.
LOST_ANSWERS_LIMIT = 5

# Wraps a script that may have an effect: the page keeps what the script answered (or threw) under
# the call's id, so that after a lost answer the harness reads it back instead of running the script
# a second time. Only the latest call is kept: every earlier one has had its answer by then. The
# script's own text runs unchanged in a function of its own, with the same arguments; an async
# script's callback is the last of them.
KEPT_CALL = """
const calls = (window.__LEDGROVE_E2E_CALLS__ ??= {{}});
for (const id of Object.keys(calls)) delete calls[id];
const call = calls[{id}] = {{state: 'running'}};
const settle = (v) => {{ call.state = 'done'; call.value = v; return v; }};
const failed = (e) => {{ call.state = 'threw'; call.error = String(e?.message ?? e); }};
const args = [...arguments];
{callback}
try {{
  const v = (function () {{
{script}
  }}).apply(this, args);
  {answer}
}} catch (e) {{
  failed(e);
  throw e;
}}
"""
KEPT_SYNC = dict(callback="", answer="return v !== null && typeof v?.then === 'function' ? "
                 "v.then(settle, (e) => { failed(e); throw e; }) : settle(v);")
KEPT_ASYNC = dict(callback="const done = args[args.length - 1]; args[args.length - 1] = (v) => done(settle(v));",
                  answer="return v;")
KEPT_READ = "const c = window.__LEDGROVE_E2E_CALLS__?.[arguments[0]]; return c === undefined ? null : c;"


# A JavaScript function: the element is laid out on the screen (not in a hidden section or panel,
# not undisplayed), as a person needs it to see or press it.
DRAWN = "((e) => e != null && e.isConnected && e.closest('[hidden]') === null && e.getClientRects().length > 0)"

# Brings arguments[0] into the view of what scrolls it (the main area, or the window) with the
# least scroll, and does not scroll one that lies wholly in that view already.
REVEAL = """
const e = arguments[0];
const r = e.getBoundingClientRect();
const v = (e.closest('.app-main') ?? document.documentElement).getBoundingClientRect();
if (r.top < Math.max(v.top, 0) || r.bottom > Math.min(v.bottom, window.innerHeight)) e.scrollIntoView({block: 'nearest'});
"""

# Then notes where the next click lands (arguments[1] is its id): on the element itself or inside
# it (true), or elsewhere (false); null until a click comes. After a lost answer of a click this
# tells whether the click happened, so that it is never made twice.
CLICK_NOTED = """
window.__LEDGROVE_E2E_CLICK__?.stop();
const click = {id: arguments[1], landed: null};
const note = (ev) => { click.landed = e.contains(ev.target); click.stop(); };
click.stop = () => window.removeEventListener('click', note, true);
window.addEventListener('click', note, true);
window.__LEDGROVE_E2E_CLICK__ = click;
"""
CLICK_READ = ("const c = window.__LEDGROVE_E2E_CLICK__;"
              "return c === undefined || c.id !== arguments[0] ? 'no record' : c.landed;")


def named(script, room=160):
    """A script as a failure names it: its text on one line, cut to `room` characters."""
    line = " ".join(script.split())
    return "the script " + (line if len(line) <= room else line[:room - 1] + "…")


def drawn(css):
    """A JavaScript expression: the element `css` selects is laid out on the screen."""
    return f"{DRAWN}(document.querySelector({json.dumps(css)}))"


class Flow:
    def __init__(self, name):
        harness.reexec_headless()
        self.name = name
        self.program = sys.argv[1]
        self.artifacts = os.path.join(sys.argv[2], name)
        os.makedirs(self.artifacts, exist_ok=True)
        self.check = harness.Checks()
        self.profile = Profile()
        self.dialog_script = os.path.join(self.profile.root, "dialog-answers.jsonl")
        self.dialog_log = os.path.join(self.profile.root, "dialog-requests.jsonl")
        # Every address the program would hand to the desktop (the sign-in's approval page above all).
        self.opener_log = os.path.join(self.profile.root, "opened-addresses.jsonl")
        open(self.dialog_script, "w").close()
        # The program's own output (and its page processes'), kept as an artifact.
        self.console_path = os.path.join(self.artifacts, "program-output.log")
        self.page_errors = []
        self.console = open(self.console_path, "w")
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.sid = None
        self.service = None
        # Where a flow puts the gate that holds a run at its worker's start (quitting.WorkerGate).
        self.worker_gate = os.path.join(self.profile.root, "worker-gate")
        self.env = self.profile.env(LEDGROVE_TEST_DIALOG_SCRIPT=self.dialog_script,
                                    LEDGROVE_TEST_DIALOG_LOG=self.dialog_log,
                                    LEDGROVE_TEST_OPENER_LOG=self.opener_log,
                                    LEDGROVE_TEST_WORKER_GATE=self.worker_gate)
        self.driver = None
        # The window manager a flow may start on its display (`start_window_manager`).
        self.window_manager = None
        self.console_reader = None
        # Ids of the calls whose effects the page keeps a record of (scripts, clicks).
        self._calls = itertools.count(1)
        self.exit_record = os.path.join(self.profile.root, "program-exit")
        # A command the program is started through (its arguments follow), for a flow that changes
        # what the program finds around it; none: the program itself.
        self.launcher = []

    # --- WebDriver -----------------------------------------------------------------------------

    def request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read())["value"]
            raise WebDriverError(f"{method} {path}: {value.get('error')}: {value.get('message')}",
                                 value.get("error"), value.get("message"))

    def _page_call(self, method, path, body=None, timeout=60, read_back=None, what=None):
        """Every call the page answers goes through here. After a lost answer it waits until the
        page answers a trivial script again; then a call that only reads (no `read_back`) is asked
        again, and one with an effect is never sent again blindly: `read_back(lost)` reads from the
        page what happened and gives (True, answer) when the effect took place, (False, None) when
        the page shows it never did (the call is sent once more), or raises. A call that fails the
        same way again once the page has answered is not the driver losing answers but an answer
        of the page the driver cannot read back (a value nested deeper than its reader goes): it
        fails at once saying so, naming `what` (the script, or the element) it could not read."""
        losses = 0
        before = None  # how the call failed last, once the page had answered again
        while True:
            try:
                return self.request(method, path, body, timeout)
            except WebDriverError as e:
                if e.unloaded and read_back is None:
                    losses = self._lost_again(e, losses)
                    print(f"note: the page unloaded under a read ({path}): asking the page that follows", flush=True)
                    continue
                if not e.lost:
                    raise
                if (e.error, e.message) == before:
                    raise WebDriverError(
                        f"{e}; the page answers other scripts, but its value for {what or path} could not be read "
                        "back by the driver, the same way again: a value the driver cannot read (one nested too "
                        "deep, say), not a lost answer") from e
                losses = self._lost_again(e, losses)
                losses = self._answers_again(e, losses)
                before = (e.error, e.message)
                if read_back is None:
                    print(f"note: the driver lost the answer of a read ({path}); the page answers: asking again",
                          flush=True)
                    continue
                happened, answer = read_back(e)
                if happened:
                    return answer

    @staticmethod
    def _lost_again(lost, losses):
        """Counts one more lost answer in a row (of the call or of the scripts that ask whether the
        page still answers) and gives up on the driver past the bound."""
        losses += 1
        if losses > LOST_ANSWERS_LIMIT:
            raise WebDriverError(f"{lost}; the driver lost {losses} answers in a row") from lost
        return losses

    def _answers_again(self, lost, losses, timeout=60):
        """Returns once the page answers a script again after the driver lost an answer, with the
        count of lost answers in a row; a page that no longer answers fails the flow saying so."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.request("POST", f"/session/{self.sid}/execute/sync",
                             {"script": "return document.readyState;", "args": []}, timeout)
                return losses
            except WebDriverError as e:
                if not e.lost:
                    raise WebDriverError(f"{lost}; the page no longer answers: {e}") from lost
                losses = self._lost_again(lost, losses)
            except OSError as e:
                raise WebDriverError(f"{lost}; the page no longer answers: {e!r}") from lost
            if time.monotonic() > deadline:
                raise WebDriverError(f"{lost}; the page has answered nothing readable for {timeout} s") from lost
            time.sleep(0.1)

    def _script(self, mode, script, args, timeout=60, effect=True, what=None):
        """Runs a script (`mode` "sync" or "async"). One that only reads is asked again after a lost
        answer. One that may have an effect runs once: the page keeps its answer under the call's
        id, and after a lost answer that is read back (and waited for while an async one has not
        answered yet). `what` names the script in a failure (by default its own text)."""
        path = f"/session/{self.sid}/execute/{mode}"
        what = what or named(script)
        if not effect:
            return self._page_call("POST", path, {"script": script, "args": list(args)}, timeout, what=what)
        call = next(self._calls)
        kept = KEPT_CALL.format(id=call, script=script, **(KEPT_ASYNC if mode == "async" else KEPT_SYNC))

        def read_back(lost):
            deadline = time.monotonic() + timeout
            while True:
                # The record holds the script's value: one the driver cannot read is the script's.
                record = self._script("sync", KEPT_READ, [call], effect=False, what=what)
                if record is None:
                    raise WebDriverError(f"{lost}; the page keeps no record of that script, which may have had "
                                         "an effect and so is not run again") from lost
                if record["state"] == "done":
                    print("note: the driver lost the answer of a script with an effect; the page kept it", flush=True)
                    return True, record.get("value")
                if record["state"] == "threw":
                    raise WebDriverError(f"POST {path}: javascript error: {record.get('error')}", "javascript error",
                                         record.get("error"))
                if time.monotonic() > deadline:
                    raise WebDriverError(f"{lost}; the script has not answered in {timeout} s") from lost
                time.sleep(0.05)

        return self._page_call("POST", path, {"script": kept, "args": list(args)}, timeout, read_back, what)

    def _read(self, script, *args):
        return self._script("sync", script, args, effect=False)

    def _read_async(self, script, *args, timeout=60):
        return self._script("async", script, args, timeout, effect=False)

    def _copy_console(self, master):
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:  # the terminal's other side closed
                break
            if not data:
                break
            self.console.write(data.decode(errors="replace").replace("\r\n", "\n"))
            self.console.flush()
        os.close(master)

    def _wait_driver(self):
        deadline = time.monotonic() + 60
        while True:
            try:
                self.request("GET", "/status", timeout=2)
                return
            except OSError:
                # Several suites may share the machine: a driver that could not bind the port
                # chosen for it has exited, and whatever answers there is not ours.
                if self.driver.poll() is not None:
                    raise AssertionError(f"the WebDriver exited ({self.driver.returncode}) before it answered "
                                         f"on port {self.port}")
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def start_program(self, watch_exit=False):
        """Starts the program and waits until the page has rendered. The driver, and through it the
        program, gets the flow's environment as it is at the first start. With `watch_exit` the
        program's exit code is kept for `exit_code`."""
        if self.driver is None:
            # The program's output goes to a terminal: WebKit's page processes then write each
            # console line at once instead of holding it in a buffer they may never flush.
            master, slave = pty.openpty()
            self.driver = subprocess.Popen([os.environ.get("LEDGROVE_WEBDRIVER", "WebKitWebDriver"),
                                            f"--port={self.port}"],
                                           env=self.env, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
            os.close(slave)
            self.console_reader = threading.Thread(target=self._copy_console, args=(master,), daemon=True)
            self.console_reader.start()
            self._wait_driver()
        command = self.launcher + [self.program, "--automation"]
        if watch_exit:
            if os.path.exists(self.exit_record):
                os.remove(self.exit_record)
            command = [sys.executable, EXIT_STATUS, self.exit_record] + command
        browser = {"binary": command[0], "args": command[1:]}
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": browser}}}
        self.sid = self.request("POST", "/session", caps, timeout=120)["sessionId"]
        self.wait("document.getElementById('root') && document.getElementById('root').childElementCount > 0",
                  "the page renders")

    def stop_program(self):
        """Ends the session and waits for the program to be gone, so that the next start is a new
        instance rather than a hand-over to this one."""
        if self.sid is None:
            return
        pid = self.program_pid()
        self.collect_page_errors()
        try:
            self.request("DELETE", f"/session/{self.sid}", timeout=30)
        except WebDriverError as e:
            # The window may already be gone with its session; the process is what matters.
            print(f"note: {e}", flush=True)
        self.sid = None
        deadline = time.monotonic() + 15
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        if alive(pid):
            os.kill(pid, 15)
            time.sleep(1)

    def end_session(self):
        """Forgets the WebDriver session of a program that has gone by itself (quit from its
        tray), so that the next start may open a new one."""
        if self.sid is None:
            return
        try:
            self.request("DELETE", f"/session/{self.sid}", timeout=30)
        except (WebDriverError, OSError) as e:
            print(f"note: {e}", flush=True)
        self.sid = None

    def js(self, script, *args):
        """Runs a script once and answers what it returns. The harness cannot tell from its text
        whether it only reads, so after an answer the driver lost it is not run again: what it
        answered is read back from the page."""
        return self._script("sync", script, args)

    def js_async(self, script, *args, timeout=60):
        """`js` for a script that answers through its callback, the last of its arguments."""
        return self._script("async", script, args, timeout)

    def invoke(self, name, args=None):
        """A command called the way the page calls it: {"ok": value} or {"err": text}."""
        return self.js_async("const done = arguments[arguments.length - 1];"
                             "window.__LEDGROVE_IPC__.invoke(arguments[0], arguments[1])"
                             ".then((v) => done({ok: v}), (e) => done({err: e}));", name, args or {})

    def wait(self, condition, what, timeout=60, shot=True):
        """Waits for a JavaScript expression to be truthy; fails the flow when it never is. The
        deadline is generous: a loaded two-core CI machine runs the asan build slowly."""
        deadline = time.monotonic() + timeout
        while True:
            value = self._read(f"return ({condition});")
            if value:
                return value
            if time.monotonic() > deadline:
                if shot:
                    self.screenshot("timeout-" + re.sub(r"[^a-z0-9]+", "-", what.lower()).strip("-"))
                raise AssertionError(f"timed out waiting for: {what}")
            time.sleep(0.1)

    def element(self, css):
        found = self._page_call("POST", f"/session/{self.sid}/element", {"using": "css selector", "value": css},
                                what=f"the element {css}")
        return next(iter(found.values()))

    def click_element(self, ref):
        """A real pointer click on the element `ref` (as the driver answers it: {key: id}), as a
        person makes it: first brought into the main area's view with the least scroll, none for
        one wholly in view (WebKit's driver left a control below the main area's view where it was
        and answered the click "element not interactable"). The page notes where the click lands:
        after a lost answer a click that reached the element is done, and one that never reached
        the page is made again."""
        click = next(self._calls)
        self.js(REVEAL + CLICK_NOTED, ref, click)

        def read_back(lost):
            landed = self._read(CLICK_READ, click)
            if landed is True:
                print("note: the driver lost the answer of a click; the click reached its element", flush=True)
                return True, None
            if landed is None:
                print("note: the driver lost the answer of a click that never reached the page: clicking again",
                      flush=True)
                return False, None
            where = "another element" if landed is False else "nowhere the page noted"
            raise WebDriverError(f"{lost}; the click landed on {where}, so it is not made again") from lost

        self._page_call("POST", f"/session/{self.sid}/element/{next(iter(ref.values()))}/click", {},
                        read_back=read_back, what=f"the click on the element {ref}")

    def click(self, css):
        """A real pointer click on the element, as a person makes it, once it is drawn: a section
        just chosen may not have been shown yet, and its controls are in the page all along."""
        self.wait(drawn(css), f"{css} is shown")
        self.click_element(self._page_call("POST", f"/session/{self.sid}/element",
                                           {"using": "css selector", "value": css}, what=f"the element {css}"))

    def click_labelled(self, label):
        """Clicks the control named by its aria-label or its visible text."""
        find = ("[...document.querySelectorAll('button,[role=button],a,input,select')].find((e) => "
                f"(e.getAttribute('aria-label') === {json.dumps(label)} || e.innerText?.trim() === {json.dumps(label)}) && {DRAWN}(e))")
        self.wait(f"{find} !== undefined", f"{label} is shown")
        ref = self._read(f"return {find};")
        self.click_element(ref)

    def click_button_starting(self, text, within="document"):
        """Clicks the enabled button whose visible text starts with `text` (for labels that carry a
        count, such as "Aceitar pendentes da consulta (3)")."""
        find = (f"[...({within}?.querySelectorAll('button') ?? [])].find((b) => !b.disabled && "
                f"b.innerText.trim().startsWith({json.dumps(text)}) && {DRAWN}(b))")
        self.wait(f"{find} !== undefined", f"the button {text!r} is enabled")
        ref = self._read(f"return {find};")
        self.click_element(ref)

    def set_value(self, css, value):
        """Types into an input or picks in a select the way React sees a person do it. A field
        React controls is typed again (and said so) until React holds the value: a field whose
        React state missed the input would be put back to its old value at the next render."""
        self.wait(f"document.querySelector({json.dumps(css)}) !== null", f"{css} is shown")
        for attempt in range(5):
            held = self.js("const e = document.querySelector(arguments[0]);"
                           "if (e === null) return false;"
                           "const proto = e instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;"
                           "Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, arguments[1]);"
                           "e.dispatchEvent(new Event('input', {bubbles: true}));"
                           "e.dispatchEvent(new Event('change', {bubbles: true}));"
                           "return true;", css, value)
            deadline = time.monotonic() + 1
            while held:
                state = self._read("const e = document.querySelector(arguments[0]);"
                                   "if (e === null) return 'gone';"
                                   "const key = Object.keys(e).find((k) => k.startsWith('__reactProps$'));"
                                   "const props = key ? e[key] : null;"
                                   "if (!props || !('value' in props)) return 'held';"
                                   "return String(props.value) === arguments[1] && e.value === arguments[1] ? 'held' : 'not yet';",
                                   css, value)
                if state == "held":
                    return
                if state == "gone" or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            print(f"note: {css} did not hold {value!r} after typing (try {attempt + 1}); typed again", flush=True)
            self.wait(f"document.querySelector({json.dumps(css)}) !== null", f"{css} is shown")
        raise AssertionError(f"{css} never held {value!r}")

    def set_labelled(self, label, value):
        self.set_value(f"[aria-label={json.dumps(label, ensure_ascii=False)}]", value)

    def wait_text(self, text, what=None, timeout=60):
        self.wait(f"document.body.innerText.includes({json.dumps(text)})", what or f"the text {text!r}", timeout)

    def text(self, css):
        return self._read("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)

    def press(self, key):
        """One key pressed and released on the focused element ("\\uE00C" is Escape)."""
        self.request("POST", f"/session/{self.sid}/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})

    def screenshot(self, name):
        path = os.path.join(self.artifacts, f"{name}.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.request("GET", f"/session/{self.sid}/screenshot")))
        return path

    def painted(self):
        """Returns once the page has put what its document holds now on the screen: a screenshot
        is the compositor's last frame, which lags behind the document until the frame after the
        next one begins."""
        wait = ("const done = arguments[arguments.length - 1];"
                "requestAnimationFrame(() => requestAnimationFrame(() => done(null)));")
        self._read_async(wait)

    def resize(self, width, height, timeout=60):
        """Sets the window to `width` x `height` and returns once the page has handled it: the
        window's own size (innerWidth) changes at once, but the page's resize and media-query
        listeners, which hide or show parts of a screen, run at a later rendering update. The page
        writes the size it has laid itself out for on its document element in that update's
        frame; this waits for it, then for one more frame drawn on that layout."""
        self.request("POST", f"/session/{self.sid}/window/rect", {"width": width, "height": height})
        size = f"{width}x{height}"
        deadline = time.monotonic() + timeout
        while True:
            handled, inner = self._read("return [document.documentElement.dataset.viewport ?? null,"
                                        " `${window.innerWidth}x${window.innerHeight}`];")
            if handled == size:
                break
            if time.monotonic() > deadline:
                self.screenshot(f"timeout-resize-{size}")
                raise AssertionError(f"the page never laid itself out for {size} (it handled {handled}, "
                                     f"the window is {inner})")
            time.sleep(0.05)
        self.painted()

    def at_rest(self, css, what, timeout=60):
        """Waits until the element `css` selects is drawn in the same place in two frames one after
        the other: a card that follows its target while the page scrolls to it is pressed once it
        has stopped, not where it was a moment ago."""
        box = ("const e = document.querySelector(arguments[0]);"
               "const box = () => { const r = e?.getBoundingClientRect(); return r ? [r.left, r.top, r.width, r.height].join() : null; };"
               "requestAnimationFrame(() => { const first = box();"
               " requestAnimationFrame(() => { const second = box(); done(first !== null && first === second); }); });")
        deadline = time.monotonic() + timeout
        while not self._read_async("const done = arguments[arguments.length - 1];" + box, css):
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} never came to rest")

    def picture(self, name, shows, what, timeout=60):
        """A screenshot that shows what it is taken for: waits until `shows` (a JavaScript
        expression) holds and the page has painted it, and takes the shot again while it comes out
        a single colour or `shows` no longer holds once it is taken."""
        from PIL import Image

        self.wait(shows, what, timeout)
        deadline = time.monotonic() + timeout
        while True:
            self.painted()
            path = self.screenshot(name)
            with Image.open(path) as shot:
                blank = pictures.plain(shot)
            if not blank and self._read(f"return Boolean({shows});"):
                return path
            if time.monotonic() > deadline:
                raise AssertionError(f"the screenshot {name} never showed {what}")
            time.sleep(0.2)

    # --- scripted dialogs ----------------------------------------------------------------------

    def answer_dialog(self, dialog, **answer):
        """Appends the answer the next dialog of that kind gets (path=, paths=, cancel=True)."""
        with open(self.dialog_script, "a") as f:
            f.write(json.dumps(dict(dialog=dialog, **answer)) + "\n")

    def dialog_requests(self):
        if not os.path.exists(self.dialog_log):
            return []
        with open(self.dialog_log) as f:
            return [json.loads(line) for line in f if line.strip()]

    # --- commands the flow needs ---------------------------------------------------------------

    def require_commands(self, *probes):
        """Skips the flow when the program answers any of the commands as not built in. Each probe
        is (name, arguments): arguments that change nothing (a read, or a value refused by the
        command's own check), since a command that exists runs."""
        missing = []
        for name, args in probes:
            answer = self.invoke(name, args)
            if answer.get("err") == "COMMAND_UNAVAILABLE":
                missing.append(name)
        if missing:
            self.skip("the program does not have these commands yet: " + ", ".join(missing))

    def skip(self, reason):
        print(f"SKIP {self.name}: {reason}", flush=True)
        self.close()
        if os.environ.get("LEDGROVE_E2E_ALLOW_SKIP") == "1":
            sys.exit(SKIPPED)
        print("this flow may no longer be skipped", flush=True)
        sys.exit(1)

    # --- the window manager -------------------------------------------------------------------

    def start_window_manager(self):
        """Starts openbox on the flow's display, before the program, and returns once it manages
        the screen: the root window names, in _NET_SUPPORTING_WM_CHECK, a window of openbox's own
        that carries the same property and openbox's name (a window mapped before would stay
        unmanaged). Without a window manager a maximize is never done and a native move is GTK's
        own; with one both go through it, as on a desktop. Its output goes with the artifacts; it
        ends with the flow."""
        log = open(os.path.join(self.artifacts, "window-manager.log"), "w")
        self.window_manager = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdin=subprocess.DEVNULL,
                                               stdout=log, stderr=subprocess.STDOUT)
        log.close()

        def checked(*where):
            got = subprocess.run(["xprop", *where, "_NET_SUPPORTING_WM_CHECK", "_NET_WM_NAME"],
                                 capture_output=True, text=True, timeout=30).stdout
            found = re.search(r"_NET_SUPPORTING_WM_CHECK\(WINDOW\): window id # (0x[0-9a-f]+)", got)
            return found.group(1) if found else None, got

        deadline = time.monotonic() + 60
        while True:
            check, _ = checked("-root")
            if check is not None:
                own, said = checked("-id", check)
                if own == check and '"Openbox"' in said:
                    return
            if self.window_manager.poll() is not None:
                raise AssertionError(f"openbox exited ({self.window_manager.returncode}) before it managed the screen")
            if time.monotonic() > deadline:
                raise AssertionError("openbox never took the screen (no _NET_SUPPORTING_WM_CHECK of its own)")
            time.sleep(0.05)

    # --- the maker's service, faked ----------------------------------------------------------

    def start_control_service(self):
        """Starts the account tests' fake control service (HTTPS on 127.0.0.1 under a test CA made
        now) and points the program at it. The sign-in's browser step is `approve_sign_in`."""
        folder = os.path.join(self.profile.root, "service")
        os.makedirs(folder)
        self.service = subprocess.Popen([sys.executable, FAKE_SERVICE, folder], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        line = self.service.stdout.readline().split()
        if line[:1] != ["port"]:
            raise AssertionError(f"the fake control service did not start: {line}")
        self.service_origin = f"https://127.0.0.1:{line[1]}"
        self.service_ca = os.path.join(folder, "ca.pem")
        self.env.update({SERVICE_ORIGIN_VARIABLE: self.service_origin, SERVICE_CA_VARIABLE: self.service_ca})
        return self.service_origin

    def opened_addresses(self):
        """What the program asked the desktop to open so far: {"open": url} or {"reveal": path}."""
        if not os.path.exists(self.opener_log):
            return []
        with open(self.opener_log) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def approve_sign_in(self, already_opened=0, timeout=60):
        """Plays the person's browser: waits for the program to open the service's approval page,
        approves there, and follows the service's redirect to the program's loopback callback.
        Answers the approval page's address."""
        prefix = self.service_origin + "/conta/dispositivos/autorizar?"
        deadline = time.monotonic() + timeout
        while True:
            pages = [a["open"] for a in self.opened_addresses()[already_opened:] if a.get("open", "").startswith(prefix)]
            if pages:
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"the program never opened the approval page (opened: {self.opened_addresses()})")
            time.sleep(0.1)
        page = pages[0]
        tls = ssl.create_default_context(cafile=self.service_ca)
        with urllib.request.urlopen(page, context=tls, timeout=30) as r:
            redirect = json.loads(r.read())["redirect"]
        if not redirect.startswith("http://127.0.0.1:"):
            raise AssertionError(f"the approval would send the browser off the loopback: {redirect}")
        # The loopback listener takes the code and answers the browser with no content.
        with urllib.request.urlopen(redirect, timeout=30) as r:
            if not 200 <= r.status < 300:
                raise AssertionError(f"the program's callback answered {r.status}")
        return page

    def sign_in(self, root="12345678", consent_question=True, tour_invite=True):
        """Signs in through the sign-in screen as a person does: the company root, "Entrar e
        autorizar", the approval in the (faked) browser, then, on a profile that has not answered
        them yet, the usage-metrics question and the guided tour's invitation declined.
        Needs `start_control_service` before the program starts."""
        before = len(self.opened_addresses())
        self.set_value("#company-root", root)
        self.click('[data-testid="login"]')
        self.approve_sign_in(before)
        for title, asked in (("activity-consent-title", consent_question), ("tour-invite-title", tour_invite)):
            if not asked:
                continue
            dialog = f"document.querySelector('dialog[open][aria-labelledby=\"{title}\"]')"
            self.wait(f"{dialog} !== null", f"the dialog {title}", timeout=60)
            self.click_button_starting("Agora não", within=dialog)
            self.wait(f"{dialog} === null", f"the dialog {title} closes")
        self.wait("document.querySelector('[data-testid=\"import-wizard-select\"]') !== null", "signed in", timeout=60)

    # --- the program's process and its tray -------------------------------------------------

    def program_pid(self):
        """The ledgrove_desktop this flow's driver started, if it runs (its child, or its
        grandchild when the exit is watched)."""
        if self.driver is None:
            return None
        real = os.path.realpath(self.program)
        parents = {}
        programs = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
                if os.path.realpath(f"/proc/{entry}/exe") == real:
                    programs.append(int(entry))
            except (OSError, ValueError, IndexError):
                continue
        for pid in programs:
            if self.driver.pid in (parents.get(pid), parents.get(parents.get(pid))):
                return pid
        return None

    def exit_code(self, timeout=30):
        """How the program started with `watch_exit` ended: its exit code, or "signal N"."""
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.exit_record):
            if time.monotonic() > deadline:
                raise AssertionError("the program's exit was never recorded")
            time.sleep(0.05)
        with open(self.exit_record) as f:
            code = f.read().strip()
        return int(code) if code.lstrip("-").isdigit() else code

    def tray_click(self, label, name=None, clicked=None):
        """Clicks an item of the tray's menu over D-Bus, as the desktop's panel does. `name` is the
        program's bus name when the caller has it already; `clicked` is called the moment before
        the click goes out."""
        name = name or harness.bus_name_of(self.program_pid())
        if name is None:
            raise AssertionError("the program is not on the session bus")
        out = harness.gdbus("--dest", name, "--object-path", TRAY_MENU, "--method", "com.canonical.dbusmenu.GetLayout",
                    "--", "0", "-1", "@as []").stdout
        for item, props in re.findall(r"<\((\d+), \{([^{}]*)\}, @av \[\]\)>", out):
            if f"'label': <'{label}'>" in props:
                if clicked is not None:
                    clicked()
                done = harness.gdbus("--dest", name, "--object-path", TRAY_MENU, "--method",
                                     "com.canonical.dbusmenu.Event", "--", item, "clicked", "<0>", "0")
                if done.returncode != 0:
                    raise AssertionError(f"the tray did not take the click on {label!r}: {done.stderr.strip()}")
                return
        raise AssertionError(f"no tray item {label!r}")

    # --- the console ---------------------------------------------------------------------------

    def collect_page_errors(self):
        """Takes what the page's error watch (built into test builds) has noted so far."""
        if self.sid is None:
            return
        try:
            noted = self.js("const w = window.__LEDGROVE_PAGE_ERRORS__;"
                            "return w ? w.splice(0) : ['the page has no error watch'];")
        except (WebDriverError, OSError) as e:
            noted = [f"the page's errors could not be read: {e}"]
        self.page_errors.extend(noted)

    def console_errors(self):
        """Every error the page met: console.error, uncaught exceptions and rejections, resources
        that failed to load, content its policy refused."""
        self.collect_page_errors()
        return list(self.page_errors)

    def close(self):
        try:
            self.stop_program()
        except Exception as e:  # the program may already be gone
            print(f"note: the session did not close cleanly: {e}", flush=True)
        for child in (self.driver, self.service, self.window_manager):
            if child is None:
                continue
            child.terminate()
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
        self.driver = self.service = self.window_manager = None
        if self.console_reader is not None:
            self.console_reader.join(10)
            self.console_reader = None
        if not self.console.closed:
            self.console.close()

    def program_output(self):
        """All the program and its page processes wrote so far."""
        with open(self.console_path, errors="replace") as f:
            return f.read()

    def output_tail(self, lines=60):
        """The last `lines` lines the program and its page processes wrote."""
        try:
            with open(self.console_path, errors="replace") as f:
                tail = f.read().splitlines()[-lines:]
        except OSError as e:
            return f"(no output kept: {e})"
        return "\n".join("| " + line for line in tail) if tail else "(no output)"

    def finish(self):
        """Ends the flow: no console error of the page may have been written, then the checks."""
        errors = self.console_errors()
        self.close()
        with open(os.path.join(self.artifacts, "page-errors.txt"), "w") as f:
            f.write("".join(e + "\n" for e in errors))
        self.check.equal(errors, [], "the page met no error")
        self.profile.cleanup()
        self.check.finish()

    def run(self, body):
        """Runs the flow's body; an exception fails the flow after a last screenshot."""
        try:
            body(self)
        except SystemExit:
            raise
        except BaseException as e:
            print(f"FAIL {self.name}: {e!r}", flush=True)
            program = self.program_pid()
            running = program is not None
            helpers = helpers_of(program)
            try:
                if self.sid is not None:
                    self.screenshot("failure")
            except Exception:
                pass
            self.close()
            # What the program and its page processes said last is often the only account of a
            # failure seen on another machine: it is printed, not only kept with the artifacts.
            print(f"the program was {'still running' if running else 'gone'} when the flow failed; "
                  f"the last lines of its output:", flush=True)
            print(self.output_tail(), flush=True)
            print(helpers, flush=True)
            print(kernel_notes(), flush=True)
            print(f"artifacts in {self.artifacts}", flush=True)
            sys.exit(1)
        self.finish()
