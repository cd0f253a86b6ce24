#!/usr/bin/env python3
"""Interrupted copies: the program is killed (SIGKILL, as a crash or a power cut ends it) while it
writes a portable backup, and again while it restores one. After each restart the same backup,
made again into the same folder, and the same restore, into the same folder, succeed, and the
folders hold exactly what a backup or a restore makes: nothing of the killed ones is left there."""
import json
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import fixtures  # noqa: E402
import steps  # noqa: E402

WORKSPACE_FILES = ["workspace.db", "workspace.key"]
RESTORE_COPY = ".workspace.db.restore.partial"
WORKING = ["Destino do backup selecionado.", "Criando backup portátil...", "Pasta de restauração selecionada.",
           "Restaurando em um workspace novo..."]
KEY_SHOWN = "document.querySelector('#backup-recovery-key-value')?.value"
RESTORED = "document.querySelector('[data-testid=\"restore-summary\"]') !== null"


def is_backup_temporary(name, file_name):
    """The hidden name a backup of `file_name` is written under: "." + name + "." + time + ".partial"."""
    head = f".{file_name}."
    return name.startswith(head) and name.endswith(".partial") and name[len(head):-len(".partial")].isdigit()


class KillWhileWriting(threading.Thread):
    """Watches `folder` from before the work starts and kills the program as soon as the
    temporary the work writes there has content or a journal beside it: the program dies in the
    middle of writing it. `killed` tells whether it came to that before the work was over."""

    def __init__(self, pid, folder, is_temporary, result, timeout=120):
        super().__init__(daemon=True)
        self.pid, self.folder, self.is_temporary, self.result = pid, folder, is_temporary, result
        self.timeout = timeout
        self.killed = False
        self.seen = []

    def writing(self):
        try:
            names = os.listdir(self.folder)
        except FileNotFoundError:  # a restore creates its folder
            return None
        for name in names:
            if not self.is_temporary(name):
                continue
            path = os.path.join(self.folder, name)
            try:
                if os.stat(path).st_size > 0 or os.path.exists(path + "-journal"):
                    return names
            except FileNotFoundError:  # placed or removed meanwhile
                continue
        return None

    def run(self):
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline and e2e.alive(self.pid) and not os.path.exists(self.result):
            names = self.writing()
            if names is not None:
                os.kill(self.pid, signal.SIGKILL)
                self.killed, self.seen = True, sorted(names)
                return


def accepted_at_once(flow, start, done):
    """Runs `start` (the clicks that begin the work) and waits until the page shows `done` (a
    JavaScript condition). The ended run's events, delivered to the service after its end and
    again by the start after a restart, hold the work back at no moment: any other answer, the
    refusal while a run is active included, fails the flow."""
    message = "document.querySelector('[data-testid=\"backup-message\"]')?.innerText ?? ''"
    start()
    # Until the page has the answer its message is the pick's or the work's own.
    flow.wait(f"({done}) || !{json.dumps(WORKING)}.includes({message})", "the work's answer", timeout=120)
    if not flow.js(f"return Boolean({done});"):
        raise AssertionError(f"the work was refused: {flow.js(f'return {message};')}")


def kill_during(flow, folder, is_temporary, result, start, done):
    """Does the work with the watch on; once the program is killed, waits for it to be gone and
    starts it again. Answers whether the kill came while the temporary was written, before the work
    placed its `result`."""
    pid = flow.program_pid()
    flow.collect_page_errors()  # a killed page can no longer be asked
    watch = KillWhileWriting(pid, folder, is_temporary, result)
    watch.start()
    try:
        accepted_at_once(flow, start, done)
    except (e2e.WebDriverError, OSError) as e:  # the program died under the page's feet
        print(f"note: {e}", flush=True)
    watch.join()
    if not watch.killed:
        return False
    while e2e.alive(pid):
        time.sleep(0.05)
    print(f"note: killed while writing; the folder held {watch.seen}", flush=True)
    flow.end_session()
    steps.restart_dialog_script(flow)
    flow.start_program()
    flow.wait("document.querySelector('[data-testid=\"nav-backup\"]')?.disabled === false",
              "the session is kept across the restart", timeout=60)
    return True


def body(flow):
    check = flow.check
    flow.start_control_service()
    flow.start_program()
    flow.sign_in()
    backups = os.path.join(flow.profile.home, "Backups")
    os.makedirs(backups)
    with open(os.path.join(backups, "leia-me.txt"), "w") as f:
        f.write("the user's own file, kept\n")

    # A finished run with a ledger of some thousands of entries: the copies take long enough to be
    # caught in the middle.
    files = fixtures.write(os.path.join(flow.profile.home, "Documentos"), filler=3000)
    run_id = steps.map_and_start(flow, files, prepare_timeout=120)
    deadline = time.monotonic() + 300
    while flow.invoke("get_run_status", {"runId": run_id}) != {"ok": "completed"}:
        if time.monotonic() > deadline:
            raise AssertionError("the run did not complete")
        time.sleep(0.5)

    # A backup killed midway, then the same backup again. A backup that ends before the watch sees
    # it is a backup like any other; the next one goes to another name in the same folder.
    for attempt in range(3):
        name = f"ledgrove-{attempt}.backup"
        backup_file = os.path.join(backups, name)
        if kill_during(flow, backups, lambda n, name=name: is_backup_temporary(n, name), backup_file,
                       lambda: steps.start_backup(flow, backup_file), KEY_SHOWN):
            break
        print(f"note: the backup to {name} ended before it could be killed", flush=True)
    else:
        raise AssertionError("no backup could be killed while it was written")
    left = sorted(n for n in os.listdir(backups) if n.startswith(f".{name}."))
    check.true(any(is_backup_temporary(n, name) for n in left), f"the killed backup left its temporary ({left})")
    accepted_at_once(flow, lambda: steps.start_backup(flow, backup_file), KEY_SHOWN)
    key = flow.js(f"return {KEY_SHOWN};")
    flow.screenshot("01-backup-after-kill")
    check.true(os.path.isfile(backup_file), "the repeated backup is written where the user chose")
    check.equal([n for n in os.listdir(backups) if n.startswith(".")], [],
                "nothing of the killed backup is left")
    check.true("leia-me.txt" in os.listdir(backups), "the user's own file is kept")

    # A restore killed midway, then the same restore into the same folder.
    for attempt in range(3):
        target = os.path.join(flow.profile.home, f"Restaurado {attempt}")
        if kill_during(flow, target, lambda n: n == RESTORE_COPY, os.path.join(target, "workspace.db"),
                       lambda: steps.start_restore(flow, backup_file, key, target), RESTORED):
            break
        print(f"note: the restore into {target} ended before it could be killed", flush=True)
    else:
        raise AssertionError("no restore could be killed while it was written")
    left = sorted(os.listdir(target))
    check.true(RESTORE_COPY in left, f"the killed restore left its copy ({left})")
    accepted_at_once(flow, lambda: steps.start_restore(flow, backup_file, key, target), RESTORED)
    check.equal(flow.text('[data-testid="restore-summary"] p'), "Foram restauradas 1 execuções.",
                "the repeated restore brings the run back")
    flow.screenshot("02-restore-after-kill")
    check.equal(sorted(os.listdir(target)), WORKSPACE_FILES, "the folder holds a whole workspace and nothing else")

e2e.Flow("flow8_interrupted").run(body)
