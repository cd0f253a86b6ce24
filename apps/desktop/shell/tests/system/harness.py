"""Runs the desktop program headless for the system tests: a private home, data, local data
and runtime folder per test, Xvfb with a 1920 x 1080 screen and a private session bus; and
release manifests signed with the test release key."""
import base64
import ctypes
import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


# The names the program gives the threads it starts (cut to the 15 characters a thread name
# holds). Its main thread's name is not among them: the web engine starts threads there that keep
# it, as the blocking pool's do, so those are not told apart here.
OWN_THREAD_NAMES = {name[:15] for name in (
    "command", "timer", "activation", "activity", "activity-flush", "activity-session",
    "tray-quit", "tray-stop", "reconcile", "run-sync", "exit-after-handoff", "a11y-ahead", "update-scheduler",
    "startup-install", "staged-install-retry", "staged-update")}


def threads_at_exit(folder, pid):
    """What the preloaded threads_at_exit library wrote as the program's process `pid` ended: the
    names of the threads still there after main returned and the statics were destroyed, or None
    when the process ended without returning from main (it wrote nothing)."""
    path = os.path.join(folder, str(pid))
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def own_threads(names):
    """The program's own threads among `names`; the toolkit's and the web engine's name theirs."""
    return sorted(n for n in names if n in OWN_THREAD_NAMES)


# How long a start or an end of the program may take before a test counts it as hung: a few
# seconds on a quiet machine, over a minute beside a busy loop on every core and other programs
# starting at once. The tests wait for the program's own signs (its socket, its tray, its end),
# never for a time; this only stops a wait for a sign that never comes.
HANG_LIMIT_S = 150


def reexec_headless():
    """Re-runs this script inside dbus-run-session and xvfb-run, once."""
    if os.environ.get("LEDGROVE_HEADLESS") == "1":
        return
    env = dict(os.environ, LEDGROVE_HEADLESS="1")
    # -noreset: by default the X server resets each time its last client leaves, and a client that
    # connects during the reset is refused (measured: 6 of 900 back-to-back connections on a loaded
    # machine, none with -noreset). A test that stops the program and starts it again meets that
    # moment every time; a desktop session never resets its display while it runs.
    cmd = ["dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -nolisten tcp -noreset",
           sys.executable] + sys.argv
    sys.exit(subprocess.call(cmd, env=env))


class Profile:
    """The per-user folders of one simulated user; with `runtime`, the runtime folder of another
    profile, as the same user's session shares it between two data folders."""

    def __init__(self, runtime=None):
        self.root = tempfile.mkdtemp(prefix="ledgrove-shell-")
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.root, "data")
        self.local = os.path.join(self.root, "local")
        self.runtime = runtime or os.path.join(self.root, "run")
        for d in (self.home, self.data, self.local) + (() if runtime else (self.runtime,)):
            os.makedirs(d)
        os.chmod(self.runtime, 0o700)

    def env(self, **extra):
        env = dict(os.environ)
        env.update(HOME=self.home, XDG_DATA_HOME=self.data, LOCALAPPDATA=self.local,
                   XDG_RUNTIME_DIR=self.runtime, ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1")
        env.update(extra)
        return env

    def socket_path(self, timeout=HANG_LIMIT_S):
        """The activation socket once the program listens on it."""
        import socket as s
        began = time.monotonic()
        deadline = began + timeout
        while time.monotonic() < deadline:
            names = [n for n in os.listdir(self.runtime) if n.startswith("dev.varneth.ledgrove.activate.")]
            if names:
                path = os.path.join(self.runtime, names[0])
                probe = s.socket(s.AF_UNIX, s.SOCK_STREAM)
                try:
                    probe.connect(path)
                    probe.close()
                    print(f"note: the activation socket answers {time.monotonic() - began:.1f} s after the wait began",
                          flush=True)
                    return path
                except OSError:
                    pass
            time.sleep(0.1)
        raise AssertionError("the activation socket never appeared")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Checks:
    def __init__(self):
        self.failures = []

    def equal(self, got, want, what):
        if got != want:
            self.failures.append(f"{what}: got {got!r}, want {want!r}")
            print(f"FAIL {what}: got {got!r}, want {want!r}", flush=True)
        else:
            print(f"ok   {what}", flush=True)

    def true(self, cond, what):
        self.equal(bool(cond), True, what)

    def finish(self):
        if self.failures:
            print(f"{len(self.failures)} failed", flush=True)
            sys.exit(1)
        print("all passed", flush=True)


# The session bus: a call, and the unique name a process holds on it.
def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session"] + list(args), capture_output=True, text=True, timeout=20)


def page_processes(pid):
    """The page processes (WebKit's web processes) the program runs now."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                state, parent = f.read().rsplit(")", 1)[1].split()[:2]
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
        except (OSError, ValueError):
            continue
        if int(parent) == pid and state != "Z" and name.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


def bus_name_of(pid):
    names = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                  "--method", "org.freedesktop.DBus.ListNames").stdout
    for name in re.findall(r"':1\.\d+'", names):
        name = name.strip("'")
        owner = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                      "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name).stdout
        if re.search(rf"\b{pid}\b", owner):
            return name
    return None


# The release key the test builds trust (its private half is a test key, kept in the tests).
TEST_RELEASE_SEED = "718dbdb5d65919f199662a007098321a7c57a9b3051ecc101affb1048930cbc3"
SIGNATURE_CONTEXT = b"ledgrove-desktop-release-sig-v1\0"


class _XImage(ctypes.Structure):
    _c = ctypes
    _fields_ = [("width", _c.c_int), ("height", _c.c_int), ("xoffset", _c.c_int), ("format", _c.c_int),
                ("data", _c.POINTER(_c.c_ubyte)), ("byte_order", _c.c_int), ("bitmap_unit", _c.c_int),
                ("bitmap_bit_order", _c.c_int), ("bitmap_pad", _c.c_int), ("depth", _c.c_int),
                ("bytes_per_line", _c.c_int), ("bits_per_pixel", _c.c_int)]


class _XWindowAttributes(ctypes.Structure):
    _c = ctypes
    _fields_ = [("x", _c.c_int), ("y", _c.c_int), ("width", _c.c_int), ("height", _c.c_int),
                ("border_width", _c.c_int), ("depth", _c.c_int), ("visual", _c.c_void_p), ("root", _c.c_ulong),
                ("class_", _c.c_int), ("bit_gravity", _c.c_int), ("win_gravity", _c.c_int),
                ("backing_store", _c.c_int), ("backing_planes", _c.c_ulong), ("backing_pixel", _c.c_ulong),
                ("save_under", _c.c_int), ("colormap", _c.c_ulong), ("map_installed", _c.c_int),
                ("map_state", _c.c_int), ("all_event_masks", _c.c_long), ("your_event_mask", _c.c_long),
                ("do_not_propagate_mask", _c.c_long), ("override_redirect", _c.c_int), ("screen", _c.c_void_p)]


TRAY_MENU = "/org/ayatana/NotificationItem/ledgrove_tray/Menu"


def tray_quit_item(pid, running=lambda: True):
    """The bus name of program `pid` and the id of its tray's "Sair", once the tray is there;
    (None, None) when `running()` says the program ended first, or after HANG_LIMIT_S."""
    deadline = time.monotonic() + HANG_LIMIT_S
    while time.monotonic() < deadline and running():
        name = bus_name_of(pid)
        out = gdbus("--dest", name, "--object-path", TRAY_MENU, "--method", "com.canonical.dbusmenu.GetLayout",
                    "--", "0", "-1", "@as []").stdout if name else ""
        for item, props in re.findall(r"<\((\d+), \{([^{}]*)\}, @av \[\]\)>", out):
            if "'label': <'Sair'>" in props:
                return name, item
        time.sleep(0.1)
    return None, None


def window_colours(title, left, top, right, bottom):
    """How many distinct colours the viewable top-level window of that title shows in the given
    part of it (fractions of its width and height), read back from the X server; None when no
    such window is shown."""
    c = ctypes
    x = c.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = c.c_void_p
    x.XDefaultRootWindow.restype = c.c_ulong
    x.XDefaultRootWindow.argtypes = [c.c_void_p]
    x.XQueryTree.argtypes = [c.c_void_p, c.c_ulong, c.POINTER(c.c_ulong), c.POINTER(c.c_ulong),
                             c.POINTER(c.POINTER(c.c_ulong)), c.POINTER(c.c_uint)]
    x.XFetchName.argtypes = [c.c_void_p, c.c_ulong, c.POINTER(c.c_char_p)]
    x.XGetWindowAttributes.argtypes = [c.c_void_p, c.c_ulong, c.POINTER(_XWindowAttributes)]
    x.XGetImage.restype = c.POINTER(_XImage)
    x.XGetImage.argtypes = [c.c_void_p, c.c_ulong, c.c_int, c.c_int, c.c_uint, c.c_uint, c.c_ulong, c.c_int]
    x.XCloseDisplay.argtypes = [c.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        return None
    try:
        root, parent = c.c_ulong(), c.c_ulong()
        children, count = c.POINTER(c.c_ulong)(), c.c_uint()
        x.XQueryTree(display, x.XDefaultRootWindow(display), c.byref(root), c.byref(parent), c.byref(children),
                     c.byref(count))
        for i in range(count.value):
            name = c.c_char_p()
            if not x.XFetchName(display, children[i], c.byref(name)) or name.value != title.encode():
                continue
            attributes = _XWindowAttributes()
            if not x.XGetWindowAttributes(display, children[i], c.byref(attributes)) or attributes.map_state != 2:
                continue
            x0, y0 = int(attributes.width * left), int(attributes.height * top)
            w, h = int(attributes.width * right) - x0, int(attributes.height * bottom) - y0
            image = x.XGetImage(display, children[i], x0, y0, w, h, 0xFFFFFFFF, 2)  # ZPixmap
            if not image or image.contents.bits_per_pixel != 32:
                return None
            line = image.contents.bytes_per_line
            data = c.string_at(image.contents.data, line * h)
            return len({data[r * line + 4 * col:r * line + 4 * col + 3] for r in range(0, h, 2) for col in range(0, w, 2)})
        return None
    finally:
        x.XCloseDisplay(display)


def signed_manifest(version, installer, folder):
    """A release manifest signed as the release tooling signs it: Ed25519 over the context and
    the canonical JSON (members in byte order, no blanks) of every member but the signature."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    stamp = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")  # noqa: E731
    manifest = {
        "schema": "ledgrove-release/v1", "channel": "production", "version": version,
        "minimumSupported": "0.1.0", "notBefore": stamp(now - datetime.timedelta(days=1)),
        "expiresAt": stamp(now + datetime.timedelta(days=30)), "publisher": "Varneth Ltda",
        "artifact": {"fileName": "ledgrove-setup.exe", "bytes": len(installer),
                     "sha256": hashlib.sha256(installer).hexdigest(), "vaultSchemaVersion": 7},
        "keyId": "release-primary-2026-09",
    }
    canonical = json.dumps(manifest, sort_keys=True, separators=(",", ":")).encode()
    der = bytes.fromhex("302e020100300506032b657004220420" + TEST_RELEASE_SEED)
    key = os.path.join(folder, "release-key.pem")
    with open(key, "wb") as f:
        f.write(b"-----BEGIN PRIVATE KEY-----\n" + base64.b64encode(der) + b"\n-----END PRIVATE KEY-----\n")
    message = os.path.join(folder, "release-message")
    with open(message, "wb") as f:
        f.write(SIGNATURE_CONTEXT + canonical)
    signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", message],
                               capture_output=True, check=True).stdout
    manifest["signature"] = base64.urlsafe_b64encode(signature).decode().rstrip("=")
    return manifest
