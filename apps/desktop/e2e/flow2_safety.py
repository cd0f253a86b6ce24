#!/usr/bin/env python3
"""Safety: a finished run (of a ledger whose name holds a ":") is kept in a portable backup
(recovery key shown once, kept on screen across sections, gone after a sign-out), which is checked
and restored into a new folder with that key, after a FIFO picked as the backup was refused at
once; the restored workspace, opened by the program in place of the first, shows the same run and
result. Then quitting from the tray while a run is active stops the run and the program exits
within the bound."""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import fixtures  # noqa: E402
import steps  # noqa: E402

# One stop of the tray's quit waits at most 6 s for the run's worker to be reaped (the quit repeats
# it while the stops succeed, and a failed one gives the quit up within 5 s); the rest is the time a
# sanitized program on a loaded machine takes to close its window, page processes and bus name.
QUIT_BOUND_S = 5 + 6 + 5
WORKSPACE_FILES = ("workspace.db", "workspace.key")
LEDGER = "razao 10:30.csv"


BACKUP_PANEL = '[data-testid="backup-panel"]'
KEY_SHOWN = "document.querySelector('#backup-recovery-key-value')?.value"
# "Guardei a chave", the acknowledgement of the key shown.
KEY_KEPT = '[data-testid="backup-recovery-key"] input[type="checkbox"]'
SIGN_OUT_WAITS_KEY = ('Backup criado. Guarde a chave agora: a sessão será encerrada depois que você marcar '
                      '"Guardei a chave".')
TYPED_KEY = "document.querySelector('[data-testid=\"restore-key\"]').value"
VALIDATE_OFFERED = ("[...document.querySelectorAll('[data-testid=\"backup-panel\"] button')]"
                    ".some((b) => b.innerText.trim() === 'Validar backup' && !b.disabled)")
# What the backup screen holds: the key shown, the typed key, the message, and whether a backup or
# an inspection is offered (a destination or a backup file still held).
SCREEN_LEFT = (f"return {{key: {KEY_SHOWN} ?? null, typed: {TYPED_KEY},"
               "message: document.querySelector('[data-testid=\"backup-message\"]').innerText,"
               "create: !document.querySelector('[data-testid=\"backup-start\"]').disabled,"
               f"validate: {VALIDATE_OFFERED}}};")
EMPTY_SCREEN = {"key": None, "typed": "", "message": "", "create": False, "validate": False}
# Whether the backup screen takes the person's next step: choosing a backup file or a destination,
# and checking the file chosen.
USABLE = ("return {source: !document.querySelector('[data-testid=\"restore-source\"]').disabled,"
          "destination: !document.querySelector('[data-testid=\"backup-destination\"]').disabled,"
          f"validate: {VALIDATE_OFFERED}}};")


def sign_out_and_in(flow, consent_question=False):
    """"Encerrar sessão", then the user signs in again (the tour's invitation was answered already;
    the usage-metrics question comes back after a sign-in under another company root)."""
    flow.click_labelled("Encerrar sessão")
    flow.wait("document.querySelector('#company-root') !== null", "the sign-in screen after signing out")
    flow.sign_in(consent_question=consent_question, tour_invite=False)


def restart_with(flow, restored):
    """Quits the program, puts the restored workspace where the program keeps its own (the first
    one set aside, as a user would) and starts it again."""
    flow.stop_program()
    aside = os.path.join(flow.profile.home, "Workspace anterior")
    os.makedirs(aside)
    for name in os.listdir(flow.profile.app_data):
        if name.startswith("workspace.db") or name == "workspace.key":  # with its -wal and -shm
            shutil.move(os.path.join(flow.profile.app_data, name), aside)
    for name in WORKSPACE_FILES:
        shutil.move(os.path.join(restored, name), flow.profile.app_data)
    steps.restart_dialog_script(flow)
    flow.start_program()


def body(flow):
    check = flow.check
    flow.start_control_service()
    flow.start_program()
    flow.sign_in()
    backups = os.path.join(flow.profile.home, "Backups")
    restored = os.path.join(flow.profile.home, "Restaurado")
    os.makedirs(backups)

    # A finished run to keep, of a ledger whose name holds a time: ":" is ordinary in a file's name
    # here, and the file is picked, mapped, checked and run under its name as it is.
    files = fixtures.write(os.path.join(flow.profile.home, "Documentos"), erp_name=LEDGER)
    run_id = steps.map_and_start(flow, files)
    flow.wait("document.querySelector('[data-testid=\"result-review\"]') !== null", "the review screen", timeout=120)
    before = steps.local_result_rows(flow, run_id)
    check.true(len(before) > 0, f"the run has result rows ({len(before)})")

    backup_file = os.path.join(backups, "ledgrove.backup")
    steps.start_backup(flow, backup_file)
    flow.wait(KEY_SHOWN, "the recovery key is shown", timeout=60)
    key = flow.js(f"return {KEY_SHOWN};")
    flow.screenshot("01-backup-key")
    check.true(os.path.isfile(backup_file), "the backup file is written where the user chose")
    # Shown until the user has it: leaving the section and coming back keeps it on screen.
    steps.show_section(flow, "conta")
    steps.show_section(flow, "backup", BACKUP_PANEL)
    check.equal(flow.js(f"return {KEY_SHOWN} ?? null;"), key, "the recovery key is still shown after leaving the section")
    check.equal(flow.text('[data-testid="backup-message"]'), "Backup criado. Guarde a chave agora.",
                "the message still asks to keep the key")
    check.equal(os.listdir(backups), ["ledgrove.backup"], "one backup file and no temporary beside it")
    # So is the key typed for a restore, with "Validar backup" still offered.
    flow.answer_dialog("open", paths=[backup_file])
    flow.click('[data-testid="restore-source"]')
    flow.wait_text("Arquivo de backup selecionado.")
    flow.set_value('[data-testid="restore-key"]', key)
    steps.show_section(flow, "nova")
    steps.show_section(flow, "backup", BACKUP_PANEL)
    check.equal(flow.js(f"return {TYPED_KEY};"), key, "the typed key is kept after leaving the section")
    check.equal(flow.js(f"return {VALIDATE_OFFERED};"), True, "\"Validar backup\" is still offered")
    flow.screenshot("01b-backup-key-kept")

    # A sign-out waits for the key shown to be kept, and then drops all of it: whoever signs in next
    # finds the screen empty.
    flow.click_labelled("Encerrar sessão")
    flow.wait_text(SIGN_OUT_WAITS_KEY)
    check.true(flow.js("return document.querySelector('#company-root') === null;"), "the session waits for the key")
    flow.click(KEY_KEPT)
    flow.wait("document.querySelector('#company-root') !== null", "the sign-in screen once the key is kept")
    flow.sign_in(consent_question=False, tour_invite=False)
    steps.show_section(flow, "backup", BACKUP_PANEL)
    check.equal(flow.js(SCREEN_LEFT), EMPTY_SCREEN, "nothing of the session before is shown after signing in again")
    # A sign-out pressed with a backup's press, before any answer, waits for the backup: its key is
    # shown to the person who made it, and the session ends once it is kept. Whoever signs in next,
    # here under another company root, is not shown it.
    late_file = os.path.join(flow.profile.home, "Outros backups", "ledgrove.backup")
    os.makedirs(os.path.dirname(late_file))
    flow.answer_dialog("save", path=late_file)
    flow.click('[data-testid="backup-destination"]')
    flow.wait_text("Destino do backup selecionado.")
    flow.js("document.querySelector('[data-testid=\"backup-start\"]').click();"
            "document.querySelector('[aria-label=\"Encerrar sessão\"]').click(); return null;")
    flow.wait(KEY_SHOWN, "the key of the backup the sign-out waits for", timeout=60)
    check.true(os.path.isfile(late_file), "the backup the sign-out waited for is written")
    flow.click(KEY_KEPT)
    flow.wait("document.querySelector('#company-root') !== null", "the sign-in screen once the key is kept")
    # Another company root is asked the usage-metrics question of its own.
    flow.sign_in(root="87654321", consent_question=True, tour_invite=False)
    steps.show_section(flow, "backup", BACKUP_PANEL)
    check.equal(flow.js(SCREEN_LEFT), EMPTY_SCREEN, "the late backup's key is not shown to the next session")
    flow.screenshot("01c-backup-after-sign-in")
    sign_out_and_in(flow, consent_question=True)

    # A FIFO picked as the backup file, as any file that is no regular file, is a file that cannot
    # be read: "Validar backup" answers so at once, with nothing made beside it, and the screen
    # stays usable (the restore below starts from it).
    pipe = os.path.join(backups, "ledgrove-pipe.backup")
    os.mkfifo(pipe)
    steps.show_section(flow, "backup", BACKUP_PANEL)
    flow.answer_dialog("open", paths=[pipe])
    flow.click('[data-testid="restore-source"]')
    flow.wait_text("Arquivo de backup selecionado.")
    flow.set_value('[data-testid="restore-key"]', key)
    flow.click_labelled("Validar backup")
    flow.wait("document.querySelector('[data-testid=\"backup-message\"]').innerText.trim() === "
              "'A chave de recuperação não é válida para este backup.'", "the FIFO answered as a file that cannot be read")
    check.equal(flow.js(USABLE), {"source": True, "destination": True, "validate": True},
                "the backup screen's choices are offered again")
    check.equal(sorted(os.listdir(backups)), ["ledgrove-pipe.backup", "ledgrove.backup"], "nothing is made beside the FIFO")
    flow.screenshot("01d-fifo-refused")
    os.remove(pipe)

    steps.start_restore(flow, backup_file, key, restored)
    flow.wait("document.querySelector('[data-testid=\"restore-summary\"]') !== null", "the restore's summary",
              timeout=60)
    check.equal(flow.text('[data-testid="restore-summary"] p'), "Foram restauradas 1 execuções.",
                "the run is restored")
    check.equal(flow.text('[data-testid="restore-pending-recovery"]'),
                "Execuções pendentes de recuperação: nenhuma.", "nothing is left to recover")
    flow.screenshot("02-restored")
    # The backup names the run's files as the run keeps them, the ledger's ":" written as "%3A".
    check.equal(sorted(flow.js("return [...document.querySelectorAll('[data-testid=\"backup-missing\"] li')]"
                               ".map((li) => li.innerText.trim());")),
                sorted(["razao 10%3A30.csv", "extrato.ofx", "repasses.xlsx"]), "the backup lists the run's files")
    check.equal(sorted(os.listdir(restored)), sorted(WORKSPACE_FILES), "the new folder holds a whole workspace")

    # The restored workspace, opened in place of the first, shows the same run and result.
    restart_with(flow, restored)
    flow.wait("document.querySelector('[data-testid=\"nav-backup\"]')?.disabled === false",
              "the session is kept across the restart", timeout=60)
    after = steps.local_result_rows(flow, run_id)
    check.equal(after, before, "the restored workspace shows the same result")
    flow.screenshot("03-restored-result")

    # The tray's quit while a run is active: the program stops the run and exits in time.
    flow.click('[data-testid="nav-nova"]')
    # 2,000 more ledger entries: the run lasts a few seconds, longer than the way to the tray
    # takes, and stopping it (its state written back whole) stays short.
    files = fixtures.write(os.path.join(flow.profile.home, "Grande"), filler=2000)
    busy_run = steps.map_and_start(flow, files, prepare_timeout=120)
    steps.quit_from_tray(flow, QUIT_BOUND_S, "")
    flow.end_session()
    steps.restart_dialog_script(flow)
    flow.start_program()
    # "cancelled" and not "completed": the run was still going when the user quit, and was stopped.
    check.equal(flow.invoke("get_run_status", {"runId": busy_run}), {"ok": "cancelled"},
                "the run was stopped, not left running or finished")
    flow.screenshot("04-after-quit")


e2e.Flow("flow2_safety").run(body)
