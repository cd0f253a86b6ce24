#!/usr/bin/env python3
"""An export into a granted folder whose writes stall (a network share gone quiet, say): a script
asks the local API for a run's JSON export into it, and the export's write stalls there, until the
flow alone lets it go (a library the flow preloads into the program holds the write). Meanwhile the
page's session read answers, "Desligar" turns the local API off, and the session read answers
again; then "Sair" in the tray ends the program with 0 within the exit's bound for a task still
busy, the stalled export being such a task. What the stalled export had begun in the folder is what
an export killed midway leaves; at the next start the next export removes it and publishes its file.
Then "Criar backup" into the same folder while its writes stall again: held in the backup's first
write of the workspace's copy, the page's session read, a local-API read of the run's result and
"Desligar" answer meanwhile, and once the folder answers the backup's key is shown as usual."""
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys  # noqa: E402
import e2e  # noqa: E402
import quitting  # noqa: E402
import steps  # noqa: E402

# "Sair" with no run and no backup key waiting: the program has only to close, and it ends once its
# exit has waited at most 5 s for a task still busy (the stalled export).
SAIR_BOUND_S = quitting.TEARDOWN_S + 5
SAIR_END_S = SAIR_BOUND_S + 5
SIGNED_IN = "document.querySelector('[data-testid=\"import-wizard-select\"]') !== null"
API_OFF = "A API local foi desligada e o token foi revogado."
TEMPORARY = re.compile(r"^\.conciliacao\.json\.[0-9a-f]{32}\.tmp$")
BACKUP_NAME = "backup-ledgrove.db"
# The backup's temporary beside its file, and what SQLite or its lock makes beside that.
BACKUP_TEMPORARY = re.compile(r"^\." + re.escape(BACKUP_NAME) + r"\.[0-9]+\.partial(-journal|\.lock)?$")


class StalledFolder:
    """The folder whose writes stall, through the library the flow preloads into the program
    (stalled_writes.c): while the gate (a FIFO) exists and the flow holds it open, a write or a
    flush of a file named in the folder waits, after noting the file's path; it goes on once the
    flow has removed the gate and let go of it."""

    def __init__(self, flow, folder):
        self.folder = folder
        self.gate = os.path.join(flow.profile.root, "stall-gate")
        self.notes = os.path.join(flow.profile.root, "stall-notes")
        self.held = None
        flow.env.update(LD_PRELOAD=os.environ["LEDGROVE_STALLED_WRITES_LIBRARY"], LEDGROVE_STALLED_FOLDER=folder,
                        LEDGROVE_STALL_GATE=self.gate, LEDGROVE_STALL_NOTES=self.notes,
                        # The library comes before the sanitizers' runtime in the list of libraries.
                        ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0")

    def hold(self):
        os.mkfifo(self.gate, 0o600)
        # Read and write: the open does not wait for a reader, and a stalled call's read waits
        # until this writing end is closed.
        self.held = os.open(self.gate, os.O_RDWR | os.O_CLOEXEC)

    def stalled(self):
        try:
            with open(self.notes) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_stalled(self, after=0, timeout=120):
        """The first call that stalls after the `after` noted before, once it has (the path of its
        file)."""
        deadline = time.monotonic() + timeout
        while len(self.stalled()) <= after:
            if time.monotonic() > deadline:
                raise AssertionError("no write into the stalled folder came")
            time.sleep(0.05)
        return self.stalled()[after]

    def let_one_through(self):
        """The call that stalls goes on, and the next one stalls: a new gate is in place before the
        old one's last writing end is let go."""
        old = self.held
        os.unlink(self.gate)
        self.hold()
        os.close(old)

    def release(self):
        if os.path.exists(self.gate):
            os.unlink(self.gate)
        if self.held is not None:
            os.close(self.held)
            self.held = None


def export_request(auth, base, run_id, handle):
    """curl's arguments for the run's JSON export into the destination."""
    return [*auth, "-H", "Content-Type: application/json", "-X", "POST", f"{base}/v1/runs/{run_id}/exports",
            "--data", json.dumps({"format": "json", "destinationHandle": handle})]


def session_read(flow, what):
    """The page's session read, timed; it must answer that the session is held."""
    started = time.monotonic()
    answer = flow.invoke("get_session_state")
    print(f"note: {what}: the session read answered in {time.monotonic() - started:.2f} s", flush=True)
    flow.check.equal(answer, {"ok": {"signedIn": True}}, f"{what}: the session read answers, signed in")


def backup_stalled(flow, stall, granted, auth, base, run_id):
    """"Criar backup" into the folder while its writes stall: the backup is held in its first write
    of the workspace's copy (the journal of its temporary; the flush of the temporary made empty
    before it, which reads nothing of the workspace, is let through), and the store's readers answer
    meanwhile. Then the folder answers, the key is shown and kept, the backup is in place and the key
opens it."""
    check = flow.check
    backup_file = os.path.join(granted, BACKUP_NAME)
    backup_keys.choose_destination(flow, backup_file)
    seen = len(stall.stalled())
    reader = None
    try:
        stall.hold()
        flow.js(backup_keys.PRESS_START + "return null;")
        stalled = stall.wait_stalled(seen)
        while not stalled.endswith(".partial-journal"):
            check.true(BACKUP_TEMPORARY.match(os.path.basename(stalled)) is not None,
                       f"only the backup's own files stall in the folder ({stalled})")
            seen += 1
            stall.let_one_through()
            stalled = stall.wait_stalled(seen)
        print(f"note: the backup's write stalls on {stalled}", flush=True)
        check.true(BACKUP_TEMPORARY.match(os.path.basename(stalled)) is not None and os.path.dirname(stalled) == granted,
                   f"the backup's copy of the workspace stalls in the folder ({stalled})")
        flow.screenshot("03-backup-stalled")

        # A local-API read of the run's result, which reads the store, and the page's session read
        # while it is asked.
        started = time.monotonic()
        reader = subprocess.Popen(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", *auth,
                                   f"{base}/v1/runs/{run_id}/result"], stdout=subprocess.PIPE, text=True)
        session_read(flow, "the backup stalled")
        answered, _ = reader.communicate(timeout=60)
        reader = None
        print(f"note: the result read answered in {time.monotonic() - started:.2f} s", flush=True)
        check.equal(answered, "200", "the local API reads the run's result while the backup stalls")
        flow.click('[data-testid="nav-conta"]')
        started = time.monotonic()
        flow.click('[data-testid="local-api-toggle"]')
        flow.wait_text(API_OFF, "the local API turned off while the backup stalls")
        print(f"note: \"Desligar\" answered in {time.monotonic() - started:.2f} s", flush=True)
        session_read(flow, "the API turned off during the backup")
        check.equal(len(stall.stalled()), seen + 1, "the backup is still in its stalled write")
        steps.show_section(flow, "backup", backup_keys.BACKUP_PANEL)
        check.equal(flow.js(f"return {backup_keys.KEY_DRAWN};"), None, "no key is shown while the backup stalls")
    finally:
        stall.release()
        if reader is not None:
            reader.kill()
            reader.wait()

    flow.wait(f"{backup_keys.KEY_DRAWN} !== null", "the backup's key shown once the folder answers", timeout=120)
    flow.screenshot("04-backup-key-shown")
    key = flow.js(f"return {backup_keys.KEY_DRAWN};")
    flow.click(backup_keys.KEY_KEPT)
    flow.wait(f"{backup_keys.KEY_DRAWN} === null", "the key kept")
    check.equal(backup_keys.left_of(granted, BACKUP_NAME), [BACKUP_NAME], "the backup, and nothing beside it")
    backup_keys.check_key_opens(flow, backup_file, key, "the backup written while its folder stalled")


def body(flow):
    check = flow.check
    granted = os.path.join(flow.profile.home, "Compartilhada")
    os.makedirs(granted)
    stall = StalledFolder(flow, granted)
    flow.start_control_service()
    flow.start_program(watch_exit=True)
    flow.sign_in()
    token, port = steps.turn_on_local_api(flow)
    base = f"http://127.0.0.1:{port}"
    auth = ["-H", f"Authorization: Bearer {token}"]
    handle = steps.grant_export_folder(flow, granted)
    check.true(handle, "the granted folder's handle is shown")
    run_id = steps.completed_api_run(flow, auth, base, b"e2e-flow20-run")

    exporter = None
    try:
        stall.hold()
        exporter = subprocess.Popen(["curl", "-sS", *export_request(auth, base, run_id, handle)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stalled = stall.wait_stalled()
        print(f"note: the export's write stalls on {stalled}", flush=True)
        check.true(TEMPORARY.match(os.path.basename(stalled)) is not None and os.path.dirname(stalled) == granted,
                   f"the export's own file stalls in the granted folder ({stalled})")
        flow.screenshot("01-export-stalled")

        # The export stays in its write from here to the end of the program: the flow never lets it
        # go while the program lives.
        session_read(flow, "the export stalled")
        started = time.monotonic()
        flow.click('[data-testid="local-api-toggle"]')
        flow.wait_text(API_OFF, "the local API turned off while the export stalls")
        print(f"note: \"Desligar\" answered in {time.monotonic() - started:.2f} s", flush=True)
        status = flow.invoke("get_local_api_status")
        check.true(status.get("ok", {}).get("enabled") is False, f"the API's status reads off ({status})")
        session_read(flow, "the API turned off")
        check.equal(stall.stalled(), [stalled], "the export is still in its stalled write, and nothing else stalled")
        flow.screenshot("02-api-off-export-stalled")

        pid = flow.program_pid()
        with open(flow.console_path, errors="replace") as console:
            offset = console.seek(0, os.SEEK_END)
        started = time.monotonic()
        steps.quit_from_tray(flow, SAIR_BOUND_S, ", an export stalled in its write")
        took = time.monotonic() - started
        flow.end_session()
        check.equal(flow.exit_code(), 0, "the program the tray quit exits with 0")
        check.true(took < SAIR_END_S, f"the program ends within {SAIR_END_S} s ({took:.2f} s)")
        print(f"note: the program ended {took:.2f} s after the tray's quit", flush=True)
        with open(flow.console_path, errors="replace") as console:
            console.seek(offset)
            output = console.read()
        check.true("still busy at the exit" in output, "the exit gave up on the stalled export, and said so")
        check.true("runtime error" not in output and "AddressSanitizer" not in output, "the sanitizers found nothing")
        check.equal(quitting.runtime_files(flow), [], "nothing of the instance is left in the runtime folder")
        # The names in a person's folder go by a child of the program's that nothing waits for.
        deadline = time.monotonic() + 60
        while (os.listdir(granted) or quitting.program_processes(flow)) and time.monotonic() < deadline:
            time.sleep(0.02)
        check.equal(quitting.program_processes(flow), [], f"no process of the program is left (it was {pid})")
        check.equal(sorted(os.listdir(granted)), [],
                    "the exit that gave up took the export's temporary and its lock file with it")
    finally:
        stall.release()
        if exporter is not None:
            try:
                exporter.wait(30)
            except subprocess.TimeoutExpired:
                exporter.kill()
                exporter.wait()

    # The folder answers again, and the next start's export publishes its file there.
    steps.restart_dialog_script(flow)
    flow.start_program(watch_exit=True)
    flow.wait(SIGNED_IN, "the session is kept across the restart", timeout=60)
    token, port = steps.turn_on_local_api(flow)
    base = f"http://127.0.0.1:{port}"
    auth = ["-H", f"Authorization: Bearer {token}"]
    handle = steps.grant_export_folder(flow, granted)
    status, exported = steps.curl(*export_request(auth, base, run_id, handle))
    check.equal(status, 200, f"the export into the folder answers again ({exported[:300]})")
    check.equal(sorted(os.listdir(granted)), ["conciliacao.json"], "the export's file, and nothing else, is there")
    with open(os.path.join(granted, "conciliacao.json"), encoding="utf-8") as f:
        check.true(run_id in f.read(), "the file holds the run's export")
    backup_stalled(flow, stall, granted, auth, base, run_id)
    steps.quit_from_tray(flow, SAIR_BOUND_S, " after the folder answered again")
    flow.end_session()
    check.equal(flow.exit_code(), 0, "the program exits with 0")


e2e.Flow("flow20_stalled_export").run(body)
