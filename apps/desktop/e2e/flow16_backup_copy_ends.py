#!/usr/bin/env python3
"""The private copy that "Validar backup" reads a picked backup from when a "-wal" of some content
lies beside it, and how it ends. A backup made through the program gets a log of a few hundred MB
beside it. With its key the check says "Backup validado." through a copy, which is gone with the
answer; another key is answered without any copy; a log that keeps growing ends the check at once
with a line that says what to do. SIGTERM during the copy leaves nothing of it once the program
has ended; SIGKILL during it leaves the copy, which the next start removes, while a copy folder
that a living process holds stays. SIGTERM while "Restaurar em novo workspace" copies the same
backup leaves nothing of the restore in its new folder (its own copy there and that copy's lock
file go with the process), and whatever else the folder held stays. "Sair" in the tray while the
copy of a large log is being written (one whose copy would outlast by far the few seconds the exit
waits for a busy task) ends the copy at once: the program exits with 0 within its bound, no task
left busy, and nothing of the copy is left anywhere."""
import fcntl
import json
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys as bk  # noqa: E402
import e2e  # noqa: E402
import quitting  # noqa: E402
import steps  # noqa: E402

COPY_PREFIX = ".ledgrove-backup-source-"
LOG_BYTES = 256 << 20
# The large log: at least this, and as much as this machine copies in half a minute (as the
# earlier checks' copies show), so that its copy outlasts by far the few seconds the exit waits for
# a busy task, however fast the machine; at most half the room left in the runtime folder.
LARGE_LOG_BYTES = 1500 << 20
LARGE_LOG_COPY_S = 30
QUIT_BOUND_S = 60
# "Sair" with no run and no backup key waiting: the program has only to close, and it ends once its
# exit has waited at most 5 s for a task still busy.
SAIR_BOUND_S = quitting.TEARDOWN_S + 5
SAIR_END_S = SAIR_BOUND_S + 5
SESSION_KEPT = "document.querySelector('[data-testid=\"nav-backup\"]')?.disabled === false"
VALIDATED = "Backup validado."
WRONG_KEY = "A chave de recuperação não é válida para este backup."
IN_USE = "O arquivo está em uso por outro programa. Espere ele terminar e tente de novo."
# What a restore writes into its new folder before the workspace is whole: its copy and the copy's
# lock file, with what SQLite makes beside the copy.
RESTORE_COPY = ".workspace.db.restore.partial"


def temporary_folder():
    return os.environ.get("TMPDIR") or "/tmp"


def copies_in(folder, pid=None):
    start = COPY_PREFIX + (f"{pid}-" if pid is not None else "")
    try:
        return sorted(n for n in os.listdir(folder) if n.startswith(start))
    except FileNotFoundError:
        return []


def program_copies(flow, pid):
    """The copies of the program `pid` made, wherever they are."""
    return [os.path.join(f, n) for f in (flow.profile.runtime, temporary_folder()) for n in copies_in(f, pid)]


class CopyWatch:
    """Notes every copy folder that appears in the runtime folder while it runs."""

    def __init__(self, folder):
        self.folder = folder
        self.seen = set()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.is_set():
            self.seen.update(copies_in(self.folder))
            time.sleep(0.001)

    def stop(self):
        self.stopped.set()
        self.thread.join(10)
        return sorted(self.seen)


def restart(flow):
    flow.end_session()
    steps.restart_dialog_script(flow)
    flow.start_program(watch_exit=True)
    flow.wait(SESSION_KEPT, "the session is kept across the restart", timeout=60)


def make_backup(flow, backup_file):
    """A backup made through the program, its key kept; answers the key."""
    bk.choose_destination(flow, backup_file)
    flow.js(bk.PRESS_START + "return null;")
    flow.wait(f"{bk.KEY_DRAWN} !== null", "the backup's key shown", timeout=120)
    key = flow.js(f"return {bk.KEY_DRAWN};")
    flow.click(bk.KEY_KEPT)
    flow.wait(f"{bk.KEY_DRAWN} === null", "the key kept")
    return key


def pick(flow, backup_file, key):
    steps.show_section(flow, "backup", bk.BACKUP_PANEL)
    flow.answer_dialog("open", paths=[backup_file])
    flow.click('[data-testid="restore-source"]')
    flow.wait_text("Arquivo de backup selecionado.")
    flow.set_value('[data-testid="restore-key"]', key)


def check(flow, backup_file, key, expected, copied, what):
    """ "Validar backup" answered to the end, and whether a copy was made for it."""
    pick(flow, backup_file, key)
    watch = CopyWatch(flow.profile.runtime)
    started = time.monotonic()
    flow.click_labelled("Validar backup")
    flow.wait(f"[{json.dumps(VALIDATED)}, {json.dumps(WRONG_KEY)}].includes({bk.MESSAGE})",
              f"{what}: the check's answer", timeout=120)
    took = time.monotonic() - started
    seen = watch.stop()
    print(f"note: {what}: answered in {took:.1f} s, copies seen {seen}", flush=True)
    flow.check.equal(flow.text('[data-testid="backup-message"]'), expected, f"{what}: the answer")
    flow.check.equal(bool(seen), copied, f"{what}: a copy made ({seen})")
    flow.check.equal(copies_in(flow.profile.runtime), [], f"{what}: nothing of the copy left")
    return took


def large_log_bytes(runtime, fastest_s):
    """The large log's size, from the time the fastest check of the LOG_BYTES log took (its copy
    and more)."""
    room = os.statvfs(runtime)
    most = room.f_bavail * room.f_frsize // 2
    wanted = int(LOG_BYTES / max(fastest_s, 0.01) * LARGE_LOG_COPY_S)
    return max(LARGE_LOG_BYTES, min(wanted, most)) >> 20 << 20


def during_copy(flow, backup_file, key, what, log_bytes=LOG_BYTES):
    """Starts "Validar backup" and waits until its copy of the log is being written (a part of it
    is there); answers the program's id and the copy's folder."""
    pick(flow, backup_file, key)
    pid = flow.program_pid()
    flow.collect_page_errors()  # the page cannot be asked once the program is gone
    flow.click_labelled("Validar backup")
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        for name in copies_in(flow.profile.runtime, pid):
            log = os.path.join(flow.profile.runtime, name, "backup.db-wal")
            try:
                size = os.stat(log).st_size
            except FileNotFoundError:
                continue
            if size == 0:
                continue  # made, and not written yet
            print(f"note: {what}: the copy's log holds {size} of {log_bytes} bytes", flush=True)
            return pid, os.path.join(flow.profile.runtime, name)
        time.sleep(0.001)
    raise AssertionError(f"{what}: the copy's log never appeared")


def restore_left(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(RESTORE_COPY))


def during_restore_copy(flow, backup_file, key, destination, what):
    """Starts "Restaurar em novo workspace" into `destination` and waits until the restore is
    copying the backup's log (a part of it is there), its own copy and that copy's lock file made
    in `destination` by then; answers the program's id."""
    pick(flow, backup_file, key)
    flow.answer_dialog("folder", path=destination)
    flow.click_labelled("Escolher nova pasta")
    flow.wait_text("Pasta de restauração selecionada.")
    pid = flow.program_pid()
    flow.collect_page_errors()  # the page cannot be asked once the program is gone
    flow.click('[data-testid="restore-start"]')
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        for name in copies_in(flow.profile.runtime, pid):
            try:
                size = os.stat(os.path.join(flow.profile.runtime, name, "backup.db-wal")).st_size
            except FileNotFoundError:
                continue
            if size == 0:
                continue  # made, and not written yet
            left = restore_left(destination)
            print(f"note: {what}: the copy's log holds {size} of {LOG_BYTES} bytes; in the new folder: {left}",
                  flush=True)
            flow.check.equal(left, [RESTORE_COPY, RESTORE_COPY + ".lock"], f"{what}: the restore's copy is made")
            return pid
        time.sleep(0.001)
    raise AssertionError(f"{what}: the restore's copy of the log never appeared")


def left_after_end(flow, pid, bound_s=30):
    """What is left of the program's copies once it has ended by a signal. A name the copy's
    writer made again while the process ended is removed once more just after it is gone, by a
    child of the program's that outlives it for that alone."""
    deadline = time.monotonic() + bound_s
    while program_copies(flow, pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    return program_copies(flow, pid)


def copy_folder_of(folder, pid, salt, lock_content=None):
    """A copy folder as the program makes one, with its lock file; answers the lock's descriptor,
    held (as a living copy holds it) when asked."""
    name = f"{COPY_PREFIX}{pid}-{salt}"
    path = os.path.join(folder, name)
    os.mkdir(path, 0o700)
    with open(os.path.join(path, "backup.db"), "wb") as f:
        f.write(b"copied")
    fd = os.open(os.path.join(path, "copy.lock"), os.O_CREAT | os.O_RDWR | os.O_CLOEXEC, 0o600)
    os.write(fd, (lock_content or name).encode())
    return path, fd


def ended_process():
    child = os.fork()
    if child == 0:
        os._exit(0)
    os.waitpid(child, 0)
    return child


def body(flow):
    backups = bk.signed_in_with_backups(flow)
    backup_file = os.path.join(backups, "copia.backup")
    key = make_backup(flow, backup_file)
    # Another key of the right form: its first digit changed.
    other = ("0" if key[0] != "0" else "1") + key[1:]
    with open(backup_file + "-wal", "wb") as log:
        piece = bytes(range(256)) * 4096
        for _ in range(LOG_BYTES // len(piece)):
            log.write(piece)
    before = sorted(os.listdir(backups))

    checks = [check(flow, backup_file, key, VALIDATED, True, "its key")]
    check(flow, backup_file, other, WRONG_KEY, False, "another key")

    what = "SIGTERM during the copy"
    pid, _ = during_copy(flow, backup_file, key, what)
    os.kill(pid, signal.SIGTERM)
    flow.check.equal(flow.exit_code(QUIT_BOUND_S), "signal 15", f"{what}: the program ends by the signal")
    flow.check.equal(left_after_end(flow, pid), [], f"{what}: nothing of the copy is left")
    restart(flow)

    # The restore's own copy in its new folder goes with the process too (a name its writer made
    # again meanwhile, just after it); a file the folder held before stays.
    what = "SIGTERM during a restore's copy"
    restored = os.path.join(flow.profile.home, "Restaurado")
    os.makedirs(restored)
    with open(os.path.join(restored, "leia-me.txt"), "w") as note:
        note.write("kept")
    pid = during_restore_copy(flow, backup_file, key, restored, what)
    os.kill(pid, signal.SIGTERM)
    flow.check.equal(flow.exit_code(QUIT_BOUND_S), "signal 15", f"{what}: the program ends by the signal")
    flow.check.equal(left_after_end(flow, pid), [], f"{what}: nothing of the private copy is left")
    deadline = time.monotonic() + 30
    while restore_left(restored) and time.monotonic() < deadline:
        time.sleep(0.02)
    flow.check.equal(sorted(os.listdir(restored)), ["leia-me.txt"], f"{what}: the new folder as it was")
    with open(os.path.join(restored, "leia-me.txt")) as note:
        flow.check.equal(note.read(), "kept", f"{what}: the file it held untouched")
    restart(flow)

    what = "SIGKILL during the copy"
    pid, killed = during_copy(flow, backup_file, key, what)
    os.kill(pid, signal.SIGKILL)
    flow.check.equal(flow.exit_code(QUIT_BOUND_S), "signal 9", f"{what}: the program ends by the signal")
    flow.check.true(os.path.isdir(killed), f"{what}: the copy is left after the end ({program_copies(flow, pid)})")
    # Beside it: one a living process holds, and one in the temporary folder that nobody holds,
    # which the start reaches after the runtime folder.
    held, held_lock = copy_folder_of(flow.profile.runtime, os.getpid(), "%016x" % int.from_bytes(os.urandom(8), "big"))
    fcntl.flock(held_lock, fcntl.LOCK_EX)
    free, free_lock = copy_folder_of(temporary_folder(), ended_process(), "%016x" % int.from_bytes(os.urandom(8), "big"))
    os.close(free_lock)
    try:
        restart(flow)
        deadline = time.monotonic() + 60
        while (os.path.exists(killed) or os.path.exists(free)) and time.monotonic() < deadline:
            time.sleep(0.05)
        flow.check.true(not os.path.exists(killed), f"{what}: the next start removes the copy left")
        flow.check.true(not os.path.exists(free), f"{what}: and one nobody holds in the temporary folder")
        flow.check.true(os.path.isfile(os.path.join(held, "backup.db")), f"{what}: a copy a living process holds stays")
    finally:
        os.close(held_lock)
        for path in (held, free):
            for name in ("backup.db", "copy.lock"):
                try:
                    os.remove(os.path.join(path, name))
                except FileNotFoundError:
                    pass
            try:
                os.rmdir(path)
            except FileNotFoundError:
                pass

    checks.append(check(flow, backup_file, key, VALIDATED, True, "its key after the restarts"))

    # A log that another program still writes: the check ends at the first change it sees, and
    # says what to do.
    what = "a log that keeps growing"
    pick(flow, backup_file, key)
    stop = threading.Event()

    def write_on():
        # A piece every millisecond for as long as the check lasts, so that the writer writes all
        # through the copy however it is scheduled; a check that follows it ends at the limit.
        with open(backup_file + "-wal", "ab") as log:
            piece = b"\x5a" * (64 << 10)
            for _ in range((1 << 30) // len(piece)):
                if stop.wait(0.001):
                    break
                log.write(piece)
                log.flush()
    writer = threading.Thread(target=write_on, daemon=True)
    writer.start()
    try:
        started = time.monotonic()
        flow.click_labelled("Validar backup")
        flow.wait(f"[{json.dumps(VALIDATED)}, {json.dumps(IN_USE)}].includes({bk.MESSAGE})",
                  f"{what}: the check's answer", timeout=120)
        print(f"note: {what}: answered in {time.monotonic() - started:.1f} s", flush=True)
    finally:
        stop.set()
        writer.join(30)
    flow.check.equal(flow.text('[data-testid="backup-message"]'), IN_USE, f"{what}: the answer")
    steps.check_screen_seen(flow, '[data-testid="backup-message"]', f"{what}: the answer")
    flow.check.equal(copies_in(flow.profile.runtime), [], f"{what}: nothing of the copy left")
    flow.check.equal(sorted(os.listdir(backups)), before, "the backup's folder as it was")

    # "Sair" while the copy of a large log is written: the copy ends at its next chunk, so the exit
    # finds no task still busy, and nothing of the copy is left in either folder. The log is made
    # large without writing it (a hole reads as zeros, beyond the log's last frame).
    what = '"Sair" during the copy'
    large = large_log_bytes(flow.profile.runtime, min(checks))
    os.truncate(backup_file + "-wal", large)
    pid, folder = during_copy(flow, backup_file, key, what, large)
    # Held open, the copy of the log still tells how far it got once it is removed.
    try:
        copied = os.open(os.path.join(folder, "backup.db-wal"), os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        copied = None  # already removed: the copy and the check are done
    try:
        with open(flow.console_path, errors="replace") as console:
            offset = console.seek(0, os.SEEK_END)
        started = time.monotonic()
        steps.quit_from_tray(flow, SAIR_BOUND_S, f", {what}")
        took = time.monotonic() - started
        flow.end_session()
        flow.check.equal(flow.exit_code(QUIT_BOUND_S), 0, f"{what}: the program exits with 0")
        flow.check.true(took < SAIR_END_S, f"{what}: the program ends within {SAIR_END_S} s ({took:.2f} s)")
        flow.check.equal(left_after_end(flow, pid), [], f"{what}: nothing of the copy is left")
        held = "?" if copied is None else os.fstat(copied).st_size
        print(f"note: {what}: the copy's log held {held} of {large} bytes when it ended; the program "
              f"ended {took:.2f} s after the click", flush=True)
    finally:
        if copied is not None:
            os.close(copied)
    with open(flow.console_path, errors="replace") as console:
        console.seek(offset)
        output = console.read()
    flow.check.true("still busy at the exit" not in output, f"{what}: no task was still busy at the exit")
    flow.check.equal(sorted(os.listdir(backups)), before, f"{what}: the backup's folder as it was")
    os.remove(backup_file + "-wal")


e2e.Flow("flow16_backup_copy_ends").run(body)
