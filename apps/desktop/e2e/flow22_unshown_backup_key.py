#!/usr/bin/env python3
"""A backup whose key no screen shows: one a script asks the window's `create_vault_backup` for,
and never keeps. The person's own "Encerrar sessão" does not wait for it and takes it away; after
a new sign-in "Criar backup" on "Backup portátil" shows its key and the person stays signed in
(nothing of the session before ends this one), and the key kept, the backup stays. Then another
such backup, and "Sair" in the tray: the program ends with 0 within the exit's bound, and nothing
of that backup is left (the program says on standard error that it removed it); the backup whose
key was kept stays. A backup whose key the screen shows still holds "Sair" until it is kept, as
flows 14, 17 and 18 check."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys as bk  # noqa: E402
import e2e  # noqa: E402
import quitting  # noqa: E402
import steps  # noqa: E402

# The exit's own bound for what is still busy, and the time a loaded machine takes to leave its loop.
SAIR_BOUND_S = quitting.TEARDOWN_S + 5
SIGNED_OUT_LINE = "A sessão e a identidade de leitura deste computador foram encerradas."
SIGN_OUT_MESSAGE = "document.querySelector('[data-testid=\"sign-out-message\"]')?.innerText.trim()"
REMOVED_AT_EXIT = "warning: BACKUP_NOT_KEPT: the program ends before the backup's recovery key was kept"


def script_backup(flow, path, what):
    """A destination and a backup asked of the window's commands as a script asks them; the key is
    answered to the script, and the screen shows nothing of it."""
    flow.answer_dialog("save", path=path)
    picked = flow.invoke("select_backup_destination")
    flow.check.true("handle" in (picked.get("ok") or {}), f"{what}: the destination is picked ({picked.get('err')})")
    made = flow.invoke("create_vault_backup", {"destinationHandle": (picked.get("ok") or {}).get("handle", "")})
    flow.check.true("recoveryKey" in (made.get("ok") or {}), f"{what}: the backup is made ({made.get('err')})")
    flow.check.equal(bk.left_once_placed(os.path.dirname(path), os.path.basename(path)), [os.path.basename(path)],
                     f"{what}: the backup is in place")


def sign_out_round(flow, folder):
    what = "a script's backup, then the person's sign-out"
    steps.show_section(flow, "backup", bk.BACKUP_PANEL)
    script_backup(flow, os.path.join(folder, "script-sign-out.backup"), what)
    flow.click_labelled("Encerrar sessão")
    flow.wait(f"{bk.SIGNED_OUT} && {SIGN_OUT_MESSAGE} === {json.dumps(SIGNED_OUT_LINE)}",
              f"{what}: the sign-out does not wait, and says what a sign-out says")
    flow.check.equal(bk.left_once_removed(folder, "script-sign-out.backup"), [], f"{what}: nothing of the backup is left")
    flow.sign_in(consent_question=False, tour_invite=False)

    what = "the next session's \"Criar backup\""
    name = "next-session.backup"
    bk.choose_destination(flow, os.path.join(folder, name))
    flow.js(bk.PRESS_START + "return null;")
    flow.wait(f"{bk.KEY_DRAWN} !== null || {bk.SIGNED_OUT}", f"{what}: the key shown, or the session ended", timeout=120)
    if flow.js(f"return {bk.SIGNED_OUT};"):
        flow.screenshot("next-session-signed-out")
        raise AssertionError(f"{what}: the person was signed out ({flow.js(f'return {SIGN_OUT_MESSAGE};')!r})")
    flow.check.true(flow.js(f"return {bk.KEY_DRAWN} !== null;"), f"{what}: the key is shown")
    flow.check.equal(flow.text('[data-testid="backup-message"]'), "Backup criado. Guarde a chave agora.",
                     f"{what}: the screen's line")
    bk.key_whole_in_view(flow, what)
    flow.screenshot("next-session-key-shown")
    flow.click(bk.KEY_KEPT)
    flow.wait(f"document.querySelector('{bk.KEY_FIELD}') === null", f"{what}: the key leaves once kept")
    flow.check.equal(flow.js(f"return {bk.SIGNED_OUT};"), False, f"{what}: the person stays signed in after the tick")
    flow.check.equal(bk.left_once_placed(folder, name), [name], f"{what}: the backup whose key was kept, and nothing beside it")


def sair_round(flow, folder):
    what = "a script's backup, then \"Sair\""
    steps.show_section(flow, "suporte", '[data-testid="update-panel"]')
    script_backup(flow, os.path.join(folder, "script-sair.backup"), what)
    said = flow.program_output().count(REMOVED_AT_EXIT)
    steps.quit_from_tray(flow, SAIR_BOUND_S, ", a script's backup unkept")
    flow.check.equal(flow.exit_code(), 0, f"{what}: the program ends with 0")
    flow.check.equal(bk.left_once_removed(folder, "script-sair.backup"), [], f"{what}: nothing of the backup is left")
    flow.check.equal(flow.program_output().count(REMOVED_AT_EXIT), said + 1, f"{what}: the program says it removed it")


def body(flow):
    backups = bk.signed_in_with_backups(flow)
    sign_out_round(flow, backups)
    sair_round(flow, backups)
    flow.end_session()
    flow.check.equal(sorted(os.listdir(backups)), ["next-session.backup"],
                     "the folder holds the backup whose key was kept, and nothing else")


e2e.Flow("flow22_unshown_backup_key").run(body)
