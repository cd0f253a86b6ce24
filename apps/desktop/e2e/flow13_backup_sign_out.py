#!/usr/bin/env python3
"""A sign-out during a backup: "Encerrar sessão" pressed as a backup of a larger workspace starts
(before its file is written), while its temporary is written, and as its file is placed. Every
time, either the backup's recovery key was on the screen before the session ended, and that key
opens the file, or no file (and no temporary) is left in the folder: no backup is left that no key
shown to anyone opens. Whoever signs in next finds "Backup portátil" blank."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import fixtures  # noqa: E402
import steps  # noqa: E402

SIGN_OUT_WAITS = "A sessão será encerrada depois que o backup terminar e a chave for guardada."
SIGNED_OUT = "document.querySelector('#company-root') !== null"
BACKUP_PANEL = '[data-testid="backup-panel"]'
PRESS_START = "document.querySelector('[data-testid=\"backup-start\"]').click();"
PRESS_SIGN_OUT = "document.querySelector('[aria-label=\"Encerrar sessão\"]').click();"
# "Guardei a chave", the acknowledgement of the key shown.
KEY_KEPT = '[data-testid="backup-recovery-key"] input[type="checkbox"]'
# What the page showed from the backup's start on, as it showed it: the key, if it was drawn on the
# screen (not in a hidden section) while the session was still on; whether the page said that the sign-out waits; whether the
# session has ended.
WATCH = """
const w = window.__E2E_BACKUP__ = {key: null, waited: false, signedOut: false};
const look = () => {
  if (w.signedOut) return;
  if (document.querySelector('#company-root') !== null) { w.signedOut = true; return; }
  const field = document.querySelector('#backup-recovery-key-value');
  if (field !== null && field.value && field.closest('[hidden]') === null && field.getClientRects().length > 0) w.key = field.value;
  if (document.querySelector('[data-testid="backup-message"]')?.innerText.trim() === arguments[0]) w.waited = true;
};
new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
return null;
"""
SHOWN = "window.__E2E_BACKUP__"
# The backup screen as whoever signs in next finds it.
SCREEN_LEFT = ("return {key: document.querySelector('#backup-recovery-key-value')?.value ?? null,"
               "typed: document.querySelector('[data-testid=\"restore-key\"]').value,"
               "message: document.querySelector('[data-testid=\"backup-message\"]').innerText,"
               "create: !document.querySelector('[data-testid=\"backup-start\"]').disabled};")
EMPTY_SCREEN = {"key": None, "typed": "", "message": "", "create": False}
# The moments of the backup the sign-out is pressed at, and how the person leaves once the key is
# shown: ticking "Guardei a chave", or pressing "Encerrar sessão" again.
ROUNDS = [("before its file is written", "tick"), ("while its temporary is written", "tick"),
          ("as its file is placed", "press again")]


def ours(name, file_name):
    """A name the backup of `file_name` writes beside it: its temporary, the temporary's lock file
    and the companions SQLite may make."""
    return name.startswith(f".{file_name}.")


def press_when(flow, folder, file_name, moment):
    """Starts the backup and presses "Encerrar sessão" at `moment`; answers what the folder held
    just before the press."""
    if moment == ROUNDS[0][0]:
        # Both presses land before the program has even taken the backup's command.
        flow.js(PRESS_START + PRESS_SIGN_OUT + "return null;")
        return []
    flow.js(PRESS_START + "return null;")
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        names = os.listdir(folder)
        written = any(ours(n, file_name) for n in names)
        placed = file_name in names
        if (placed if moment == ROUNDS[2][0] else written or placed):
            flow.js(PRESS_SIGN_OUT + "return null;")
            return sorted(names)
        time.sleep(0.002)
    raise AssertionError(f"the backup to {file_name} never wrote anything")


def backup_ended(flow):
    """Waits until no backup holds the workspace: another one is then taken, and refused only for
    its unknown destination."""
    deadline = time.monotonic() + 120
    while flow.invoke("create_vault_backup", {"destinationHandle": "input-" + "Z" * 24}).get("err") == "RUN_ACTIVE":
        if time.monotonic() > deadline:
            raise AssertionError("the backup in flight never ended")
        time.sleep(0.1)


def body(flow):
    check = flow.check
    flow.start_control_service()
    flow.start_program()
    flow.sign_in()
    backups = os.path.join(flow.profile.home, "Backups")
    os.makedirs(backups)

    # A finished run with a ledger of some thousands of entries: the backup takes long enough for a
    # sign-out to come while its temporary is written.
    files = fixtures.write(os.path.join(flow.profile.home, "Documentos"), filler=3000)
    run_id = steps.map_and_start(flow, files, prepare_timeout=120)
    deadline = time.monotonic() + 300
    while flow.invoke("get_run_status", {"runId": run_id}) != {"ok": "completed"}:
        if time.monotonic() > deadline:
            raise AssertionError("the run did not complete")
        time.sleep(0.5)

    kept = []
    for number, (moment, leave) in enumerate(ROUNDS, start=1):
        name = f"ledgrove-{number}.backup"
        backup_file = os.path.join(backups, name)
        flow.js(WATCH, SIGN_OUT_WAITS)
        steps.show_section(flow, "backup", BACKUP_PANEL)
        flow.answer_dialog("save", path=backup_file)
        flow.click('[data-testid="backup-destination"]')
        flow.wait_text("Destino do backup selecionado.")
        before = press_when(flow, backups, name, moment)
        # The session ends at once when there is no key to keep; otherwise the key comes first.
        flow.wait(f"{SHOWN}.signedOut || {SHOWN}.key !== null", f"{moment}: the key or the end of the session",
                  timeout=120)
        shown = flow.js(f"return {SHOWN};")
        # A key drawn before the press has been seen: the press then ends the session at once.
        at_press = shown["signedOut"]
        print(f"note: {moment}: the folder held {before} at the press; the page "
              f"{'said' if shown['waited'] else 'did not say'} that the sign-out waits; the session ended "
              f"{'at the press' if at_press else 'once the key was kept'}", flush=True)
        if shown["key"] is not None and not at_press:
            flow.screenshot(f"{number:02d}-key-before-sign-out")
            if leave == "tick":
                flow.click(KEY_KEPT)
            else:
                flow.js(PRESS_SIGN_OUT + "return null;")
            flow.wait(SIGNED_OUT, f"{moment}: the session ends once the key is kept")
        flow.sign_in(consent_question=False, tour_invite=False)
        steps.show_section(flow, "backup", BACKUP_PANEL)
        check.equal(flow.js(SCREEN_LEFT), EMPTY_SCREEN, f"{moment}: \"Backup portátil\" is blank after signing in again")
        key = shown["key"]
        if key is None:
            backup_ended(flow)
        left = sorted(os.listdir(backups))
        check.equal([n for n in left if ours(n, name)], [], f"{moment}: no temporary is left beside the backup")
        if key is None:
            check.true(name not in left, f"{moment}: no key was shown before the session ended, and no file is left "
                       f"({left})")
            continue
        check.true(name in left, f"{moment}: the backup whose key was shown is written")
        # The key shown opens the file.
        flow.answer_dialog("open", paths=[backup_file])
        flow.click('[data-testid="restore-source"]')
        flow.wait_text("Arquivo de backup selecionado.")
        flow.set_value('[data-testid="restore-key"]', key)
        flow.click_labelled("Validar backup")
        flow.wait(f"['Backup validado.', 'A chave de recuperação não é válida para este backup.']"
                  ".includes(document.querySelector('[data-testid=\"backup-message\"]')?.innerText.trim())",
                  f"{moment}: the check of the backup with its key", timeout=60)
        check.equal(flow.text('[data-testid="backup-message"]'), "Backup validado.", f"{moment}: the key shown opens the backup")
        kept.append(name)
    flow.screenshot("04-after-the-rounds")
    check.equal(sorted(os.listdir(backups)), sorted(kept), "the folder holds the backups whose keys were shown, and nothing else")


e2e.Flow("flow13_backup_sign_out").run(body)
