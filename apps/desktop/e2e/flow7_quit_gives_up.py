#!/usr/bin/env python3
"""A quit that gives up: the run cannot be ended (it is held at its worker's start from outside);
the user clicks "Parar execução" again and again, and "Sair" meanwhile. The stops cannot reap
the run's worker, so the quit gives up within its bound and takes its closing mark back
although the other stops still hold the coordinator, and the program keeps running with nothing
left half-closed: once the worker starts, its run ends "cancelled", a new run starts and
completes (started by the user's script over the local API), a portable backup is made, and a
last "Sair", with no run left, ends the program with 0."""
import hashlib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import fixtures  # noqa: E402
import quitting  # noqa: E402
import steps  # noqa: E402

# The quit's stop fails after its wait; the closing mark is withdrawn at most 5 s later. The
# user's repeated stops hold the coordinator through all of it, and each of them waits as long.
GIVE_UP_S = quitting.STOP_WAIT_S + quitting.WITHDRAW_S
# With no run left a quit stops nothing: the program has only to close.
QUIT_BOUND_S = quitting.TEARDOWN_S + 5


def body(flow):
    check = flow.check
    flow.start_control_service()
    flow.start_program(watch_exit=True)
    flow.sign_in()

    files = fixtures.write(os.path.join(flow.profile.home, "Grande"), filler=2000)
    # The run is held at its worker's start: no stop can end it until its worker goes on, and no
    # clock of the program ends it meanwhile however long the tray's clicks take.
    gate = quitting.WorkerGate(flow)
    try:
        stuck_run = steps.map_and_start(flow, files, prepare_timeout=120)
        gate.wait_reached()
        pid = flow.program_pid()
        flow.tray_click("Parar execução")
        started = time.monotonic()
        flow.tray_click("Sair")
        while time.monotonic() - started < GIVE_UP_S + 3:
            time.sleep(1)
            flow.tray_click("Parar execução")
        # Every stop's wait ends; the tray's line then shows the run, not a quit under way. It is
        # read until it does (or the program is gone): how soon is the machine's, not the program's.
        status = quitting.tray_status(flow)
        deadline = time.monotonic() + 120
        while status in (None, quitting.CLOSING) and e2e.alive(pid) and time.monotonic() < deadline:
            time.sleep(0.2)
            status = quitting.tray_status(flow)
        print(f"note: {time.monotonic() - started:.1f} s after the quit the tray reads {status!r}", flush=True)
        check.true(e2e.alive(pid), "the program keeps running when its run cannot be stopped")
        check.true(status not in (None, quitting.CLOSING), f"the closing mark is withdrawn (line: {status!r})")
    finally:
        gate.release()
    flow.screenshot("01-quit-given-up")

    # The worker starts, sees the stop and ends; the run is "cancelled" and nothing is refused.
    check.equal(quitting.wait_run_state(flow, stuck_run, ("cancelled", "failed"), timeout=120), "cancelled",
                "the run the quit tried to stop ends cancelled")
    # A new run starts: the window offers no way to begin again after a cancelled run without a
    # restart, so the user's script starts it through the local API, over the same start.
    next_run = start_run_by_script(flow)
    check.true(next_run is not None, "a new run starts after the quit gave up")
    if next_run:
        check.equal(quitting.wait_run_state(flow, next_run, ("completed", "failed", "cancelled"), timeout=120),
                    "completed", "the new run completes")

    backups = os.path.join(flow.profile.home, "Backups")
    os.makedirs(backups)
    backup_file = os.path.join(backups, "ledgrove.backup")
    flow.click('[data-testid="nav-backup"]')
    # The ended runs' events are being delivered to the service meanwhile, which holds no backup
    # back: the first one is made.
    key_shown = "document.querySelector('#backup-recovery-key-value')?.value"
    refused = "document.body.innerText.includes('Aguarde a execução ativa terminar')"
    flow.answer_dialog("save", path=backup_file)
    flow.click('[data-testid="backup-destination"]')
    flow.wait_text("Destino do backup selecionado.")
    flow.click('[data-testid="backup-start"]')
    flow.wait(f"{key_shown} || {refused}", "the backup's answer", timeout=60)
    check.true(flow.js(f"return Boolean({key_shown});"), "the recovery key is shown, the backup not refused")
    check.true(os.path.isfile(backup_file), "a backup is made after the quit gave up")
    check.equal(quitting.tray_status(flow), "Status: sem execução ativa", "the tray's line shows no run")
    flow.screenshot("02-backup-after-give-up")
    # The key kept: the quit below has no key to wait for.
    flow.click('[data-testid="backup-recovery-key"] input[type="checkbox"]')
    flow.wait("document.querySelector('[data-testid=\"backup-recovery-key\"]') === null", "the key put away once kept")

    # The quit given up left nothing behind that keeps the next one from ending the program.
    steps.quit_from_tray(flow, QUIT_BOUND_S, " once no run is left")
    check.equal(flow.exit_code(), 0, "the program the tray quit exits with 0")
    flow.end_session()


def curl(*args):
    done = subprocess.run(["curl", "-sS", "-w", "\n%{http_code}", *args], capture_output=True, text=True, timeout=60)
    body, _, status = done.stdout.rpartition("\n")
    return int(status or 0), body


def start_run_by_script(flow):
    """Turns the local API on (runs:write), picks the small files in the program and creates a run
    with them over the API; answers the run's identifier, or None when the API refuses it."""
    token, port = steps.turn_on_local_api(flow)
    files = fixtures.write(os.path.join(flow.profile.home, "Documentos"))
    flow.answer_dialog("open", paths=[files["erp"], files["bank"], files["settlement"]])
    picked = flow.invoke("select_inputs")
    flow.check.true("ok" in picked, f"the files are picked: {picked}")
    if "ok" not in picked:
        return None
    handles = {p["displayName"]: p["id"] for p in picked["ok"]}
    mappings = steps.api_mappings(handles)
    request = json.dumps({"mappings": mappings, "windowFrom": fixtures.WINDOW[0], "windowTo": fixtures.WINDOW[1]})
    status, created = curl("-H", f"Authorization: Bearer {token}", "-H",
                           f"Idempotency-Key: {hashlib.sha256(b'e2e-flow7-run').hexdigest()}",
                           "-H", "Content-Type: application/json", "-X", "POST",
                           f"http://127.0.0.1:{port}/v1/runs", "--data", request)
    flow.check.equal(status, 201, f"the run is created and started ({created[:300]})")
    return json.loads(created).get("runId") if status == 201 else None


e2e.Flow("flow7_quit_gives_up").run(body)
