#!/usr/bin/env python3
"""A sign-out during a backup, of a small workspace (its backup done in a moment) and of a larger
one, at 1229 x 691 and 960 x 520: "Encerrar sessão" pressed with "Criar backup", pressed again
(twice and a double click) once the key is shown, and pressed during the backup with a visit to
Suporte before coming back to "Backup portátil". Every time the session waits, with the key whole in
view each time the person is at it and a line that says why, and ends only once "Guardei a chave"
is ticked; the key shown then opens the file, and nothing else of the backup is left in its
folder. Whoever signs in next finds "Backup portátil" blank."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys as bk  # noqa: E402
import e2e  # noqa: E402
import steps  # noqa: E402

# The backup screen as whoever signs in next finds it.
SCREEN_LEFT = ("return {key: document.querySelector('#backup-recovery-key-value')?.value ?? null,"
               "typed: document.querySelector('[data-testid=\"restore-key\"]').value,"
               "message: document.querySelector('[data-testid=\"backup-message\"]').innerText,"
               "create: !document.querySelector('[data-testid=\"backup-start\"]').disabled};")
EMPTY_SCREEN = {"key": None, "typed": "", "message": "", "create": False}
SIZES = [(1229, 691), (960, 520)]
PRESSES = ["at once", "again and double-clicked", "after a visit to Suporte"]


def still_waits(flow, what):
    """The session is still on, "Backup portátil" is shown with the key whole in view and the line
    that says why."""
    flow.wait(f"document.querySelector('[data-testid=\"nav-backup\"]')?.getAttribute('aria-current') === 'page'"
              f" && {bk.KEY_DRAWN} !== null && {bk.MESSAGE} === {json.dumps(bk.SIGN_OUT_WAITS_KEY)}",
              f"{what}: \"Backup portátil\" with the key and why the session waits", timeout=120)
    flow.check.true(not flow.js(f"return {bk.SIGNED_OUT};"), f"{what}: the session is still on")
    bk.key_whole_in_view(flow, what)


def one_round(flow, backups, number, workspace, size, press):
    what = f"{workspace} workspace, {size[0]}x{size[1]}, {press}"
    name = f"ledgrove-{number}.backup"
    backup_file = os.path.join(backups, name)
    flow.resize(*size)
    bk.choose_destination(flow, backup_file)
    if press == PRESSES[2]:
        # Pressed while the backup is made; while it waits, a visit elsewhere (scrolled there), and
        # the person comes back to it.
        flow.js(bk.PRESS_START + bk.PRESS_SIGN_OUT + "return null;")
        still_waits(flow, what)
        steps.show_section(flow, "suporte", '[data-testid="update-panel"]')
        steps.scroll_main(flow, 1)
        steps.show_section(flow, "backup", bk.BACKUP_PANEL)
        still_waits(flow, f"{what}: back from Suporte")
        flow.js(bk.PRESS_SIGN_OUT + "return null;")
        still_waits(flow, f"{what}: pressed again after the visit")
    else:
        flow.js(bk.PRESS_START + bk.PRESS_SIGN_OUT + "return null;")
        still_waits(flow, what)
        if press == PRESSES[1]:
            flow.js(bk.PRESS_SIGN_OUT + "return null;")
            still_waits(flow, f"{what}: pressed again")
            flow.js("const b = document.querySelector('[aria-label=\"Encerrar sessão\"]');"
                    "b.click(); b.click(); b.dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return null;")
            still_waits(flow, f"{what}: double-clicked")
    if number == 1 or press == PRESSES[2]:
        flow.screenshot(f"{number:02d}-key-the-sign-out-waits-for")
    key = flow.js(f"return {bk.KEY_DRAWN};")
    flow.click(bk.KEY_KEPT)
    flow.wait(bk.SIGNED_OUT, f"{what}: the session ends once the key is kept")
    flow.sign_in(consent_question=False, tour_invite=False)
    steps.show_section(flow, "backup", bk.BACKUP_PANEL)
    flow.check.equal(flow.js(SCREEN_LEFT), EMPTY_SCREEN, f"{what}: \"Backup portátil\" is blank after signing in again")
    flow.check.equal(bk.left_once_placed(backups, name), [name], f"{what}: the backup whose key was kept, and nothing beside it")
    bk.check_key_opens(flow, backup_file, key, what)
    return name


def body(flow):
    flow.start_control_service()
    flow.start_program()
    flow.sign_in()
    backups = os.path.join(flow.profile.home, "Backups")
    os.makedirs(backups)
    kept = []
    number = 0
    for workspace in ["small", "larger"]:
        if workspace == "larger":
            bk.make_workspace_larger(flow)
        for size in SIZES:
            for press in PRESSES:
                number += 1
                started = time.monotonic()
                kept.append(one_round(flow, backups, number, workspace, size, press))
                print(f"note: round {number} ({workspace}, {size}, {press}) in {time.monotonic() - started:.1f} s",
                      flush=True)
    flow.check.equal(sorted(os.listdir(backups)), sorted(kept), "the folder holds the backups whose keys were kept, and nothing else")


e2e.Flow("flow13_backup_sign_out").run(body)
