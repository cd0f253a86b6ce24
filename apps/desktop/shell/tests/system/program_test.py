#!/usr/bin/env python3
"""The real program, headless, in independent parts, each its own test (all of them, one after
another, when no part is named):
- activation: the page painted without automation, the activation socket's answers, a second
  start handing over to the first, the tray menu read and clicked over D-Bus, what "Sair" leaves;
- data_folders: two instances over two data folders in one runtime folder, each with its own
  socket and tray icon's folder, and "Sair" in one leaving the other's;
- sigterm, sigint, sighup: what each termination signal leaves;
- killed: what a process killed outright leaves, and the next start over it;
- page_ended: the page's process dying under the program: said, and the page loaded again;
- page_reloads_bounded: deaths in a minute: at most three reloads in any 60 s, counted over the
  last reloads, and past the bound a blank window until "Abrir" or a second start loads the page
  again;
- page_ended_as_reload_starts: the new page process killed as the reload starts: the program goes
  on and shows its page;
- simultaneous: two starts at the same moment;
- unreached: a first instance without its activation socket, and a second start that cannot reach it;
- no_display, unusable_data: the start-up failures (no display; lock folder unusable, workspace
  without its key).

Usage: program_test.py <ledgrove_desktop> <artifact folder> [part...]"""
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

harness.reexec_headless()
program = sys.argv[1]
check = harness.Checks()


def start(profile, **env):
    return subprocess.Popen([program], env=profile.env(**env), stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def sockets_left(profile):
    """The activation sockets in the profile's runtime folder."""
    return [n for n in os.listdir(profile.runtime) if n.startswith("dev.varneth.ledgrove.activate.")]


TRAY_FOLDER = re.compile(r"dev\.varneth\.ledgrove\.tray(\..*)?$")


def tray_folders_left(profile):
    """The tray icon's picture folders in the profile's runtime folder."""
    return sorted(n for n in os.listdir(profile.runtime) if TRAY_FOLDER.match(n))


def tray_picture(profile, timeout=harness.HANG_LIMIT_S):
    """The tray icon's picture once the program has written it (its tray is then built)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for folder in tray_folders_left(profile):
            path = os.path.join(profile.runtime, folder, "dev.varneth.ledgrove.png")
            if os.path.isfile(path):
                return path
        time.sleep(0.1)
    raise AssertionError("the tray icon's picture never appeared")


def empty_vendor_folders(profile):
    """The per-user "Varneth" folders in the profile that hold no file (the protected files' own
    place, made only when one is written)."""
    found = []
    for base in (profile.data, profile.local):
        top = os.path.join(base, "Varneth")
        if os.path.isdir(top) and not any(files for _, _, files in os.walk(top)):
            found.append(top)
    return found


def exchange(path, data):
    """Sends data, then reads until the server closes; answers (reply bytes, seconds)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(path)
    began = time.monotonic()
    s.sendall(data)
    reply = b""
    while True:
        try:
            chunk = s.recv(16)
        except ConnectionResetError:  # closed with our extra bytes unread
            break
        if not chunk:
            break
        reply += chunk
    s.close()
    return reply, time.monotonic() - began


class Relay:
    """Stands in the activation socket's place while it lives: the socket is moved aside, and each
    connection to its name is passed on to it, request and reply. `acknowledged` is when the
    first "ok" reached a client (the monotonic clock), None until then."""

    def __init__(self, path):
        self.path, self.aside = path, path + ".aside"
        self.acknowledged = None
        self.stop = threading.Event()

    def __enter__(self):
        os.rename(self.path, self.aside)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(8)
        self.listener.settimeout(0.1)
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()
        return self

    def serve(self):
        while not self.stop.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            with client:
                try:
                    client.settimeout(30)
                    request = b""
                    while len(request) < 9:
                        chunk = client.recv(9 - len(request))
                        if not chunk:
                            break
                        request += chunk
                    reply, _ = exchange(self.aside, request)
                    client.sendall(reply)
                    if reply == b"ok\n" and self.acknowledged is None:
                        self.acknowledged = time.monotonic()
                except OSError:
                    pass  # the client gave up on this attempt

    def __exit__(self, *_):
        self.stop.set()
        self.thread.join()
        self.listener.close()
        os.replace(self.aside, self.path)


MENU = "/org/ayatana/NotificationItem/ledgrove_tray/Menu"


def tray_layout(name):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        out = harness.gdbus("--dest", name, "--object-path", MENU, "--method", "com.canonical.dbusmenu.GetLayout",
                    "--", "0", "-1", "@as []").stdout
        items = re.findall(r"<\((\d+), \{([^{}]*)\}, @av \[\]\)>", out)
        if items:
            return [(int(i), props) for i, props in items]
        time.sleep(0.2)
    return []


def tray_of(pid, timeout=harness.HANG_LIMIT_S):
    """The bus name of the program's process `pid` and its tray menu's items, once its tray is on
    the session bus; (None, []) when it never is."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        name = harness.bus_name_of(pid)
        items = tray_layout(name) if name else []
        if items:
            return name, items
        time.sleep(0.2)
    return None, []


ITEM = "/org/ayatana/NotificationItem/ledgrove_tray"


def tray_icon_file(name):
    """The picture file a tray host finds for the tray's icon: its name looked up in the icon
    folder the item names, or the name itself when it is a path."""
    def prop(key):
        out = harness.gdbus("--dest", name, "--object-path", ITEM, "--method", "org.freedesktop.DBus.Properties.Get",
                            "org.kde.StatusNotifierItem", key).stdout
        m = re.search(r"<'([^']*)'>", out)
        return m.group(1) if m else ""
    icon, folder = prop("IconName"), prop("IconThemePath")
    if icon.startswith("/"):
        return icon
    return os.path.join(folder, icon + ".png") if folder and icon else None


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def label_of(props):
    m = re.search(r"'label': <'([^']*)'>", props)
    return m.group(1) if m else None


def end_all(processes):
    """Kills whichever of the programs still runs, as a part ends."""
    for p in processes:
        if p.poll() is None:
            p.kill()
            p.wait()


def quit_from_tray(process, name, items=None):
    """Clicks the tray's "Sair" of the program on the bus as `name` and waits for it to end."""
    items = items if items is not None else tray_layout(name) if name else []
    quit_id = [i for i, p in items if label_of(p) == "Sair"]
    if quit_id:
        harness.gdbus("--dest", name, "--object-path", MENU, "--method", "com.canonical.dbusmenu.Event",
                      "--", str(quit_id[0]), "clicked", "<0>", "0")
    try:
        process.wait(timeout=harness.HANG_LIMIT_S)
    except subprocess.TimeoutExpired:
        pass


def sign_in_panel_colours():
    """Waits until the window shows the sign-in panel (text, a field and a button, not only the
    frame's flat main area); answers the colours counted in its middle, or None without a window."""
    deadline = time.monotonic() + harness.HANG_LIMIT_S
    colours = None
    while time.monotonic() < deadline:
        colours = harness.window_colours("Ledgrove Varneth", 0.2, 0.12, 0.45, 0.38)
        if colours is not None and colours > 8:
            break
        time.sleep(0.2)
    return colours


def activation():
    """The first instance and its activation socket, a second start, the tray and "Sair"."""
    profile = harness.Profile()
    first = start(profile)
    try:
        path = profile.socket_path()
        check.equal(os.stat(path).st_mode & 0o777, 0o600, "the socket is private to the user")
        cases = [
            (b"activate\n", b"ok\n", 0, 1.5),
            (b"activate\r\n", b"", 0, 1.5),
            (b"ACTIVATE\n", b"", 0, 1.5),
            (b"activate\nmore bytes", b"ok\n", 0, 1.5),
            (b"activate", b"", 1.8, 4.0),   # no line feed: closed after the 2-second limit
            (b"", b"", 1.8, 4.0),
        ]
        for data, want, at_least, at_most in cases:
            reply, took = exchange(path, data)
            check.equal(reply, want, f"activation reply to {data!r}")
            check.true(at_least <= took <= at_most, f"{data!r} answered in {took:.2f} s")

        # Without automation, on this machine without a GPU, the page is painted without compositing:
        # the sign-in panel (text, a field and a button), not only the frame's flat main area, shows.
        colours = sign_in_panel_colours()
        check.true(colours is not None and colours > 8, f"the window shows the sign-in panel ({colours} colours)")

        replies = []
        threads = [threading.Thread(target=lambda: replies.append(exchange(path, b"activate\n")[0])) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check.equal(replies, [b"ok\n", b"ok\n"], "two clients at once each get their reply")

        # The second start's requests go through a relay in the socket's place, which notes when the
        # first instance's "ok" reached it: from then on the second start ends without waiting for
        # its 10-second deadline, however long a loaded machine takes to start it.
        with Relay(path) as relay:
            second = start(profile)
            out, err = second.communicate(timeout=harness.HANG_LIMIT_S)
            ended = time.monotonic()
        check.equal(second.returncode, 0, "a second start hands over and exits 0")
        check.equal((out, err), (b"", b""), "the second start writes nothing")
        check.true(relay.acknowledged is not None, "the second start asked the first and got its \"ok\"")
        check.true(relay.acknowledged is not None and ended - relay.acknowledged < 10,
                   "the hand-over does not wait for the deadline")
        check.equal(first.poll(), None, "the first instance keeps running")
        check.equal(exchange(path, b"activate\n")[0], b"ok\n", "the hand-over leaves the first's socket serving")

        # The tray's menu as the desktop reads it over D-Bus, then "Sair" clicked.
        name = harness.bus_name_of(first.pid)
        check.true(name is not None, "the program is on the session bus")
        items = tray_layout(name) if name else []
        labels = [label_of(p) for _, p in items]
        check.equal(labels, ["Abrir", "Parar execução", "Status: sem execução ativa", "Sair"], "tray menu labels")
        status = [p for _, p in items if label_of(p) == "Status: sem execução ativa"]
        check.true(status and "'enabled': <false>" in status[0], "the status line is disabled")
        # The tray shows the window icon also when the program runs from its build folder, where no
        # icon theme holds it.
        icon = tray_icon_file(name) if name else None
        check.true(icon is not None and os.path.isfile(icon), f"the tray's icon is a file the tray host finds ({icon})")
        check.equal(png_size(icon) if icon and os.path.isfile(icon) else None, (16, 16), "the tray's icon is the window icon")
        check.equal(os.path.dirname(os.path.dirname(icon)) if icon else None, profile.runtime,
                    "the tray's icon lies in a folder of the runtime folder")
        quit_from_tray(first, name, items)
        check.equal(first.returncode, 0, "\"Sair\" with no run ends the program with 0")
        check.equal(sockets_left(profile), [], "\"Sair\" takes the activation socket away")
        check.equal(tray_folders_left(profile), [], "\"Sair\" takes the tray icon's folder away")
        check.equal(empty_vendor_folders(profile), [], "a start without a sign-in makes no empty Varneth folder")
    finally:
        end_all([first])
        profile.cleanup()


def data_folders():
    """Two instances over two data folders in one runtime folder (a test instance beside the
    installed one): each serves its own socket and shows its own picture, and "Sair" in one
    takes only its own away."""
    profile = harness.Profile()
    beside = harness.Profile(runtime=profile.runtime)
    pair = [start(profile), start(beside)]
    try:
        names, items = zip(*(tray_of(p.pid) for p in pair))
        check.true(None not in names, "both instances show their tray on the session bus")
        icons = [tray_icon_file(n) if n else None for n in names]
        check.true(all(i is not None and os.path.isfile(i) for i in icons), f"each tray names a picture ({icons})")
        check.equal(len(set(icons)), 2, "the two trays name two pictures")
        folders = tray_folders_left(profile)
        check.equal(len(folders), 2, f"each instance has a tray icon's folder of its own ({folders})")
        check.equal(len(sockets_left(profile)), 2, "each instance has an activation socket of its own")

        quit_from_tray(pair[0], names[0], items[0])
        check.equal(pair[0].returncode, 0, "\"Sair\" in the first ends it with 0")
        check.equal(pair[1].poll(), None, "the other instance keeps running")
        check.equal(tray_folders_left(profile), [os.path.basename(os.path.dirname(icons[1]))] if icons[1] else None,
                    "\"Sair\" in the first takes only its own tray icon's folder away")
        check.true(icons[1] is not None and os.path.isfile(icons[1]), "the other's tray picture stays")
        check.equal(tray_icon_file(names[1]) if names[1] else None, icons[1], "the other's tray still names it")
        check.equal(len(sockets_left(profile)), 1, "the other's socket stays")
        quit_from_tray(pair[1], names[1], items[1])
        check.equal(pair[1].returncode, 0, "\"Sair\" in the other ends it with 0")
        check.equal((sockets_left(profile), tray_folders_left(profile)), ([], []),
                    "the other's \"Sair\" takes its own socket and folder away")
    finally:
        end_all(pair)
        beside.cleanup()
        profile.cleanup()


def ended_by(sig):
    """A termination signal ends the program as before (by the signal) and takes its socket and its
    tray icon's folder away."""
    profile = harness.Profile()
    # As from a terminal: a test run in the background may have been started ignoring some.
    ended = subprocess.Popen([program], env=profile.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL)
                                                 for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)])
    try:
        profile.socket_path()
        tray_picture(profile)
        ended.send_signal(sig)
        ended.wait(60)
        check.equal(ended.returncode, -sig, f"{sig.name} ends the program by that signal")
        check.equal(sockets_left(profile), [], f"{sig.name} takes the activation socket away")
        check.equal(tray_folders_left(profile), [], f"{sig.name} takes the tray icon's folder away")
    finally:
        end_all([ended])
        profile.cleanup()


def killed():
    """A killed process can take nothing away: the next start replaces the socket it left, and
    takes over its tray icon's folder."""
    profile = harness.Profile()
    later = []
    try:
        first = start(profile)
        later.append(first)
        profile.socket_path()
        tray_picture(profile)
        first.kill()
        first.wait(60)
        check.equal(len(sockets_left(profile)), 1, "a killed process leaves its socket")
        check.equal(len(tray_folders_left(profile)), 1, "a killed process leaves its tray icon's folder")
        after = start(profile)
        later.append(after)
        path = profile.socket_path()
        check.equal(exchange(path, b"activate\n")[0], b"ok\n", "a later instance serves in place of the stale socket")
        # Its tray is there once the menu is on the bus: the folder it took over is its own from then.
        check.true(tray_of(after.pid)[0] is not None, "the later instance shows its tray")
        after.terminate()
        after.wait(60)
        check.equal((sockets_left(profile), tray_folders_left(profile)), ([], []),
                    "the later instance takes its socket and the folder it took over away in turn")
    finally:
        end_all(later)
        profile.cleanup()


def simultaneous():
    """Two starts at the same moment."""
    profile = harness.Profile()
    pair = [start(profile), start(profile)]
    try:
        ended = None
        deadline = time.monotonic() + harness.HANG_LIMIT_S
        while ended is None and time.monotonic() < deadline:
            for p in pair:
                if p.poll() is not None:
                    ended = p
            time.sleep(0.1)
        check.true(ended is not None, "one of two simultaneous starts ends")
        if ended is not None:
            # It hands over once the other serves its socket; on a machine so loaded that the other
            # is not serving within the 10-second deadline, it says that it reached nobody.
            out, err = ended.communicate()
            check.true((ended.returncode, out, err) in [(0, b"", b""), (1, b"", b"error: INSTANCE_NOT_REACHED\n")],
                       f"the start that lost the lock handed over or said why not ({ended.returncode}, {err!r})")
            survivor = pair[1] if ended is pair[0] else pair[0]
            time.sleep(0.5)
            check.equal(survivor.poll(), None, "the other keeps running")
    finally:
        end_all(pair)
        profile.cleanup()


def unreached():
    """A first instance without a runtime folder has no activation socket: it says so and runs on.
    A second start then cannot bring its window forward, with or without a runtime folder of its
    own: it says so and ends with 1, and the first goes on as before."""
    profile = harness.Profile()
    # The tray icon's folder goes to the temporary folder without a runtime folder: the profile's.
    env = profile.env(TMPDIR=profile.runtime)
    env.pop("XDG_RUNTIME_DIR")
    first = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    said = Said(first)
    try:
        check.true(said.wait_for(b"error: INSTANCE_ENDPOINT_UNAVAILABLE\n"), "the first instance says it has no endpoint")
        name, items = tray_of(first.pid)
        check.true(name is not None, "the first instance shows its tray")
        own_runtime = os.path.join(profile.root, "second-run")
        os.makedirs(own_runtime, mode=0o700)
        # (case, the second start's runtime folder)
        seconds = [("without a runtime folder", None), ("with a runtime folder of its own", own_runtime)]
        for case, runtime in seconds:
            second_env = dict(env)
            if runtime is not None:
                second_env["XDG_RUNTIME_DIR"] = runtime
            run = subprocess.run([program], env=second_env, capture_output=True, timeout=harness.HANG_LIMIT_S)
            check.equal((run.returncode, run.stdout, run.stderr), (1, b"", b"error: INSTANCE_NOT_REACHED\n"),
                        f"a second start {case}: exit 1 and why")
            check.equal(first.poll(), None, f"the first instance keeps running after a second start {case}")
        check.equal(os.listdir(own_runtime), [], "the second start leaves nothing in its runtime folder")
        colours = sign_in_panel_colours()
        check.true(colours is not None and colours > 8, f"the first instance still shows the sign-in panel ({colours} colours)")
        check.equal(said.count(b"error: INSTANCE_ENDPOINT_UNAVAILABLE\n"), 1, "the first instance said it once")
        quit_from_tray(first, name, items)
        check.equal(first.returncode, 0, "\"Sair\" ends the first instance with 0")
        check.equal(tray_folders_left(profile), [], "\"Sair\" takes the tray icon's folder away")
    finally:
        end_all([first])
        profile.cleanup()


def no_display():
    """The start-up failures without a display."""
    profile = harness.Profile()
    try:
        # (case, DISPLAY, the line on standard error)
        displays = [
            ("neither variable set", None,
             b"no display could be opened: neither DISPLAY nor WAYLAND_DISPLAY is set\n"),
            ("a display nobody serves", ":4242",
             b"no display could be opened (DISPLAY=\":4242\", WAYLAND_DISPLAY not set)\n"),
        ]
        for case, display, line in displays:
            env = profile.env()
            env.pop("WAYLAND_DISPLAY", None)
            env.pop("DISPLAY", None)
            if display is not None:
                env["DISPLAY"] = display
            run = subprocess.run([program], env=env, capture_output=True, timeout=harness.HANG_LIMIT_S)
            check.equal((run.returncode, run.stderr), (1, line), f"no display, {case}: exit 1 and why")
        check.equal(sockets_left(profile), [], "a start without a display leaves no socket")
    finally:
        profile.cleanup()


def unusable_data():
    """The start-up failures over the data folders: a lock folder that cannot be one, and a
    workspace without its key."""
    profile = harness.Profile()
    try:
        blocker = os.path.join(profile.root, "not-a-folder")
        open(blocker, "w").close()
        run = subprocess.run([program], env=profile.env(LOCALAPPDATA=blocker), capture_output=True, timeout=harness.HANG_LIMIT_S)
        check.equal((run.returncode, run.stderr), (1, b"error: INSTANCE_GUARD_UNAVAILABLE\n"),
                    "an unusable lock folder")

        workspace = os.path.join(profile.data, "dev.varneth.ledgrove")
        os.makedirs(workspace, mode=0o700)
        with open(os.path.join(workspace, "workspace.db"), "wb") as f:
            f.write(b"not without its key")
        # The failure's dialog stays long enough to see the socket served meanwhile.
        failed = start(profile, LEDGROVE_TEST_DIALOG_CLOSE_MS="3000")
        try:
            profile.socket_path()
            out, err = failed.communicate(timeout=harness.HANG_LIMIT_S)
        finally:
            end_all([failed])
        check.equal(failed.returncode, 101, "a workspace without its key ends the program with 101")
        check.true(b"error: KEY_MISSING\n" in err, "KEY_MISSING on standard error")
        check.equal(sockets_left(profile), [], "a start that fails after serving its socket takes it away")
    finally:
        profile.cleanup()


def new_page_process(pid, old):
    """Waits until the program runs a page process other than `old`; answers it."""
    deadline = time.monotonic() + harness.HANG_LIMIT_S
    while time.monotonic() < deadline:
        pages = [p for p in harness.page_processes(pid) if p != old]
        if pages:
            return pages[0]
        time.sleep(0.1)
    return None


class Said:
    """The program's standard error, line by line as it comes."""

    def __init__(self, process):
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self.read, args=(process,), daemon=True)
        self.reader.start()

    def read(self, process):
        for line in process.stderr:
            with self.changed:
                self.lines.append(line)
                self.changed.notify_all()

    def count(self, line):
        with self.changed:
            return self.lines.count(line)

    def wait_for(self, line, count=1):
        """Waits until `line` has been said `count` times; answers whether it was."""
        deadline = time.monotonic() + harness.HANG_LIMIT_S
        with self.changed:
            while self.lines.count(line) < count:
                left = deadline - time.monotonic()
                if left <= 0 or not self.changed.wait(left):
                    return self.lines.count(line) >= count
        return True

    def told(self):
        with self.changed:
            return [line for line in self.lines if b"PAGE_PROCESS_ENDED" in line or b"web engine" in line]


RELOADED = b"warning: PAGE_PROCESS_ENDED crashed: the page is loaded again\n"
NOT_RELOADED = b"error: PAGE_PROCESS_ENDED crashed\n"
ON_REQUEST = b"warning: PAGE_PROCESS_ENDED: the page is loaded again on request\n"
BEFORE_START = b"warning: a web engine process ended before it started: taken as a crash\n"


def has_started(page):
    """The page process has told the web engine who it is and been set up by it: it runs the
    engine's event dispatcher thread, which it starts only then. (The window still shows the dead
    page's last frame while its new process starts, so the picture alone does not tell.)"""
    try:
        for task in os.listdir(f"/proc/{page}/task"):
            with open(f"/proc/{page}/task/{task}/comm") as f:
                if f.read().strip() == "EventDispatcher":
                    return True
    except OSError:
        pass
    return False


def started_page_processes(pid):
    """Waits until the program runs one page process and it has started; answers them all."""
    deadline = time.monotonic() + harness.HANG_LIMIT_S
    pages = harness.page_processes(pid)
    while time.monotonic() < deadline and not (len(pages) == 1 and has_started(pages[0])):
        time.sleep(0.05)
        pages = harness.page_processes(pid)
    return pages


def kill_shown_page(running):
    """Waits for the sign-in panel and its page process started, then kills that process; answers
    whether it did."""
    colours = sign_in_panel_colours()
    pages = started_page_processes(running.pid)
    check.true(colours is not None and colours > 8 and len(pages) == 1,
               f"the sign-in panel is shown ({colours} colours) by one page process ({pages})")
    if not pages:
        return False
    os.kill(pages[0], signal.SIGKILL)
    return True


def window_blank():
    """Waits until the whole window shows one colour, nothing of a page on it; answers the colours
    it shows (None without a window)."""
    deadline = time.monotonic() + harness.HANG_LIMIT_S
    colours = None
    while time.monotonic() < deadline:
        colours = harness.window_colours("Ledgrove Varneth", 0, 0, 1, 1)
        if colours == 1:
            break
        time.sleep(0.2)
    return colours


def click_tray(name, label):
    items = tray_layout(name)
    found = [i for i, p in items if label_of(p) == label]
    check.true(bool(found), f"the tray has \"{label}\"")
    if found:
        harness.gdbus("--dest", name, "--object-path", MENU, "--method", "com.canonical.dbusmenu.Event",
                      "--", str(found[0]), "clicked", "<0>", "0")


def page_ended():
    """The page's process dying under the program (a crash in the web engine) is said on standard
    error and the page is loaded again in a new one; the program goes on as before."""
    profile = harness.Profile()
    running = start(profile)
    said = Said(running)
    try:
        profile.socket_path()
        colours = sign_in_panel_colours()
        pages = harness.page_processes(running.pid)
        check.true(colours is not None and colours > 8 and len(pages) == 1,
                   f"the sign-in panel is shown ({colours} colours) by one page process ({pages})")
        if pages:
            os.kill(pages[0], signal.SIGKILL)
            check.true(new_page_process(running.pid, pages[0]) is not None,
                       "after its death a new page process loads the page again")
        name = harness.bus_name_of(running.pid)
        check.true(name is not None, "the program is still on the session bus")
        if name:
            quit_from_tray(running, name)
        check.equal(running.returncode, 0, "\"Sair\" after the page came back ends the program with 0")
        said.reader.join(harness.HANG_LIMIT_S)
        check.equal(said.told(), [RELOADED], "the death is said once on standard error, with the page loaded again")
    finally:
        end_all([running])
        profile.cleanup()


def page_reloads_bounded():
    """At most three automatic reloads in any 60 s, counted over the last reloads rather than from a
    first death; past the bound the window stays blank, without its page, until "Abrir" or a second
    start asks for it. The bound is a rule of time, so this part waits for the clock where the rule says:
    the first reload, then two 40 s later, so that a fourth death inside the minute is refused and,
    once the first reload is a minute old, one more death is loaded again and the next refused."""
    profile = harness.Profile()
    running = start(profile)
    said = Said(running)
    try:
        profile.socket_path()
        name, _ = tray_of(running.pid)
        check.true(name is not None, "the program shows its tray")

        kill_shown_page(running)
        check.true(said.wait_for(RELOADED, 1), "the first death loads the page again")
        first_reload = time.monotonic()
        time.sleep(max(0.0, first_reload + 40 - time.monotonic()))
        for n in (2, 3):
            kill_shown_page(running)
            check.true(said.wait_for(RELOADED, n), f"death {n} in the minute loads the page again")
        kill_shown_page(running)
        check.true(said.wait_for(NOT_RELOADED, 1), "a fourth death in the minute is said and not loaded again")
        check.equal(harness.page_processes(running.pid), [], "past the bound no page process is started")
        # The dead page's last picture, its title bar and buttons with it, would look alive.
        check.equal(window_blank(), 1, "past the bound the window is blank, nothing of the dead page on it")

        if name:
            click_tray(name, "Abrir")
        check.true(said.wait_for(ON_REQUEST, 1), "\"Abrir\" past the bound loads the page again")
        colours = sign_in_panel_colours()
        check.true(colours is not None and colours > 8, f"after \"Abrir\" the window shows the sign-in panel ({colours} colours)")

        # Once the first reload is a minute old only two remain in the window: one more death is
        # loaded again, and the one after it, with three reloads in the last minute, is not.
        time.sleep(max(0.0, first_reload + 61 - time.monotonic()))
        kill_shown_page(running)
        check.true(said.wait_for(RELOADED, 4), "a death once the first reload is a minute old loads the page again")
        kill_shown_page(running)
        check.true(said.wait_for(NOT_RELOADED, 2), "the next death, with three reloads in the last minute, is not")
        check.equal(window_blank(), 1, "past the bound again the window is blank")

        second = start(profile)
        out, err = second.communicate(timeout=harness.HANG_LIMIT_S)
        check.equal((second.returncode, out, err), (0, b"", b""), "a second start hands over and exits 0")
        check.true(said.wait_for(ON_REQUEST, 2), "a second start past the bound loads the page again")
        colours = sign_in_panel_colours()
        check.true(colours is not None and colours > 8, f"the window shows the sign-in panel again ({colours} colours)")

        if name:
            quit_from_tray(running, name)
        check.equal(running.returncode, 0, "\"Sair\" ends the program with 0")
        said.reader.join(harness.HANG_LIMIT_S)
        check.equal(said.told(), [RELOADED] * 3 + [NOT_RELOADED, ON_REQUEST, RELOADED, NOT_RELOADED, ON_REQUEST],
                    "each death and each load on request is said once, in order")
    finally:
        end_all([running])
        profile.cleanup()


def children_of(pid):
    """The program's child processes now, from the kernel's own list (quicker than a walk of /proc,
    so that a new page process is seen while it is still loading its libraries)."""
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found.extend(int(c) for c in f.read().split())
    except OSError:
        pass
    return found


def kill_page_as_it_starts(pid, old):
    """Watches for a page process other than `old` and kills it the moment it is seen; answers it."""
    deadline = time.monotonic() + harness.HANG_LIMIT_S
    while time.monotonic() < deadline:
        for child in children_of(pid):
            if child == old:
                continue
            try:
                with open(f"/proc/{child}/comm") as f:
                    name = f.read().strip()
            except OSError:
                continue
            if name.startswith("WebKitWebProces"):
                os.kill(child, signal.SIGKILL)
                return child
    return None


def page_ended_as_reload_starts():
    """The page process that loads the page again killed the moment it exists, before it has told
    the web engine who it is: the program goes on, takes it as one more crash and shows its page."""
    profile = harness.Profile()
    running = start(profile)
    said = Said(running)
    try:
        profile.socket_path()
        colours = sign_in_panel_colours()
        pages = started_page_processes(running.pid)
        check.true(colours is not None and colours > 8 and len(pages) == 1,
                   f"the sign-in panel is shown ({colours} colours) by one page process ({pages})")
        if pages:
            os.kill(pages[0], signal.SIGKILL)
            check.true(kill_page_as_it_starts(running.pid, pages[0]) is not None,
                       "the page process of the reload was seen and killed as it started")
        check.true(said.wait_for(RELOADED, 2), "both deaths load the page again")
        check.equal(running.poll(), None, "the program goes on")
        colours = sign_in_panel_colours()
        check.true(colours is not None and colours > 8, f"the window shows the sign-in panel again ({colours} colours)")
        name = harness.bus_name_of(running.pid)
        check.true(name is not None, "the program is still on the session bus")
        if name:
            quit_from_tray(running, name)
        check.equal(running.returncode, 0, "\"Sair\" ends the program with 0")
        said.reader.join(harness.HANG_LIMIT_S)
        check.equal(said.told(), [RELOADED, BEFORE_START, RELOADED],
                    "the death before the start is said, and taken as a crash")
    finally:
        end_all([running])
        profile.cleanup()


PARTS = {"activation": activation, "data_folders": data_folders,
         "sigterm": lambda: ended_by(signal.SIGTERM), "sigint": lambda: ended_by(signal.SIGINT),
         "sighup": lambda: ended_by(signal.SIGHUP), "killed": killed,
         "simultaneous": simultaneous, "unreached": unreached, "no_display": no_display, "unusable_data": unusable_data,
         "page_ended": page_ended, "page_reloads_bounded": page_reloads_bounded,
         "page_ended_as_reload_starts": page_ended_as_reload_starts}
for part in sys.argv[3:] or PARTS:
    PARTS[part]()
check.finish()
