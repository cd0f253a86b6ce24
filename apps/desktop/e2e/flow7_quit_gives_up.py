#!/usr/bin/env python3
"""A quit that gives up: the run's worker stops answering (its process is held still from
outside); the user clicks "Parar execução" again and again, and "Sair" meanwhile. The stops
cannot reap the worker, so the quit gives up within its bound and takes its closing mark back
although the other stops still hold the coordinator, and the program keeps running with nothing
left half-closed: once the worker goes on, its run ends "cancelled", a new run starts and
completes, and a portable backup is made."""
import os
import signal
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


def body(flow):
    check = flow.check
    flow.start_control_service()
    flow.start_program()
    flow.sign_in()

    files = fixtures.write(os.path.join(flow.profile.home, "Grande"), filler=2000)
    # The run's worker is held still the moment it is started, before it has said that it
    # executes: nothing it does can end the run until it goes on.
    held = quitting.hold_worker_when_started(flow)
    stuck_run = steps.map_and_start(flow, files, prepare_timeout=120)
    worker = held()
    pid = flow.program_pid()
    try:
        flow.tray_click("Parar execução")
        started = time.monotonic()
        flow.tray_click("Sair")
        while time.monotonic() - started < GIVE_UP_S + 3:
            time.sleep(1)
            flow.tray_click("Parar execução")
        # Every stop's wait ends; the tray's line then shows the run, not a quit under way.
        time.sleep(quitting.STOP_WAIT_S + 2)
        status = quitting.tray_status(flow)
        print(f"note: {time.monotonic() - started:.1f} s after the quit the tray reads {status!r}", flush=True)
        check.true(e2e.alive(pid), "the program keeps running when its run cannot be stopped")
        check.true(status not in (None, quitting.CLOSING), f"the closing mark is withdrawn (line: {status!r})")
    finally:
        try:
            os.kill(worker, signal.SIGCONT)
        except ProcessLookupError:
            pass  # the run's own deadline has already ended it
    flow.screenshot("01-quit-given-up")

    # The worker goes on, sees the stop and ends; the run is "cancelled" and nothing is refused.
    check.equal(quitting.wait_run_state(flow, stuck_run, ("cancelled", "failed"), timeout=120), "cancelled",
                "the run the quit tried to stop ends cancelled")
    flow.click('[data-testid="nav-nova"]')
    small = fixtures.write(os.path.join(flow.profile.home, "Documentos"))
    next_run = steps.map_and_start(flow, small)
    check.equal(quitting.wait_run_state(flow, next_run, ("completed", "failed", "cancelled"), timeout=120), "completed",
                "a new run starts and completes after the quit gave up")
    flow.wait("document.querySelector('[data-testid=\"result-review\"]') !== null", "the review screen", timeout=120)

    backups = os.path.join(flow.profile.home, "Backups")
    os.makedirs(backups)
    backup_file = os.path.join(backups, "ledgrove.backup")
    flow.click('[data-testid="nav-backup"]')
    flow.answer_dialog("save", path=backup_file)
    flow.click('[data-testid="backup-destination"]')
    flow.wait_text("Destino do backup selecionado.")
    flow.click('[data-testid="backup-start"]')
    flow.wait("document.querySelector('#backup-recovery-key-value')?.value", "the recovery key is shown", timeout=60)
    check.true(os.path.isfile(backup_file), "a backup is made after the quit gave up")
    check.equal(quitting.tray_status(flow), "Status: sem execução ativa", "the tray's line shows no run")
    flow.screenshot("02-backup-after-give-up")


e2e.Flow("flow7_quit_gives_up").run(body)
