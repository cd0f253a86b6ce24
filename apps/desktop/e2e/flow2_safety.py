#!/usr/bin/env python3
"""Safety: a portable backup (recovery key shown once) restored into a new folder with that key
shows the same run; quitting from the tray while a run is active stops the run and the program
exits within the bound."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import fixtures  # noqa: E402
import steps  # noqa: E402

QUIT_BOUND_S = 5 + 3  # the bounded wait for the run to stop, and the exit itself


def body(flow):
    check = flow.check
    flow.start_control_service()
    flow.start_program()
    flow.require_commands(
        ("get_session", {}), ("get_run_status", {"runId": "!"}), ("stop_local_run", {"runId": "!"}),
        ("inspect_vault_backup", {"sourceHandle": "e2e-probe", "recoveryKey": "e2e-probe"}),
        ("create_vault_backup", {"destinationHandle": "e2e-probe"}),
        ("restore_vault_backup", {"sourceHandle": "e2e-probe", "recoveryKey": "e2e-probe",
                                  "destinationHandle": "e2e-probe"}))
    flow.sign_in()
    backups = os.path.join(flow.profile.home, "Backups")
    restored = os.path.join(flow.profile.home, "Restaurado")
    os.makedirs(backups)
    os.makedirs(restored)

    flow.click('[data-testid="nav-backup"]')
    flow.answer_dialog("folder", path=backups)
    flow.click('[data-testid="backup-destination"]')
    flow.wait_text("Destino do backup selecionado.")
    flow.click('[data-testid="backup-start"]')
    flow.wait("document.querySelector('#backup-recovery-key-value')?.value", "the recovery key is shown")
    key = flow.js("return document.querySelector('#backup-recovery-key-value').value")
    flow.screenshot("01-backup-key")
    # Shown once: leaving the section drops it.
    flow.click('[data-testid="nav-conta"]')
    flow.click('[data-testid="nav-backup"]')
    check.equal(flow.js("return document.querySelector('[data-testid=\"backup-recovery-key\"]') === null"), True,
                "the recovery key is not shown again")
    made = [os.path.join(backups, n) for n in os.listdir(backups)]
    check.equal(len(made), 1, "one backup file")

    flow.answer_dialog("open", paths=made[:1])
    flow.click('[data-testid="restore-source"]')
    flow.wait_text("Arquivo de backup selecionado.")
    flow.set_value('[data-testid="restore-key"]', key)
    flow.click_labelled("Validar backup")
    flow.wait_text("Backup validado.")
    flow.answer_dialog("folder", path=restored)
    flow.click_labelled("Escolher nova pasta")
    flow.click('[data-testid="restore-start"]')
    flow.wait("document.querySelector('[data-testid=\"restore-summary\"]') !== null", "the restore's summary", timeout=60)
    flow.screenshot("02-restored")

    # The tray's quit while a run is active: the program stops the run and exits in time.
    flow.click('[data-testid="nav-nova"]')
    files = fixtures.write(os.path.join(flow.profile.home, "Documentos"), filler=200000)
    run_id = steps.map_and_start(flow, files)
    pid = flow.program_pid()
    flow.screenshot("03-run-active")
    started = time.monotonic()
    flow.tray_click("Sair")
    while e2e.alive(pid) and time.monotonic() - started < 30:
        time.sleep(0.05)
    took = time.monotonic() - started
    check.true(not e2e.alive(pid), "the program exits after the tray's quit")
    check.true(took < QUIT_BOUND_S, f"within the bound ({took:.1f} s)")
    flow.sid = None  # the session ended with the program
    flow.start_program()
    status = flow.invoke("get_run_status", {"runId": run_id})
    check.true("ok" in status and status["ok"].get("state") != "running",
               f"the run was stopped, not left running: {status}")

e2e.Flow("flow2_safety").run(body)
