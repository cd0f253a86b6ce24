"""The steps of the restore flows: a backup to restore, "Restaurar em novo workspace" into a folder,
"Sair" within the end's bound, and what a folder holds once the program's removals are done."""
import os
import time

import backup_keys as bk
import steps

# A restore is given up at the same bound as a backup.
END_BOUND_S = bk.END_BOUND_S
# The end's bound itself, and writes slowed well below it: a restore of some hundred writes then
# goes on past the bound.
GIVE_UP_S = 5
SLOW_WRITE_MS = 250
COPY = ".workspace.db.restore.partial"
RESTORED = "Workspace restaurado com segurança."


def made_backup(flow, backups):
    """A backup of the workspace in a local folder, its key kept; answers the file and the key."""
    backup_file = os.path.join(backups, "backup.db")
    bk.key_shown(flow, backup_file, "the backup to restore")
    key = flow.js(f"return {bk.KEY_DRAWN};")
    flow.click(bk.KEY_KEPT)
    flow.wait(f"{bk.KEY_DRAWN} === null", "the key kept")
    return backup_file, key


def start_restore(flow, backup_file, key, destination, before_start=None):
    """"Restaurar em novo workspace" of `backup_file` into `destination`, `before_start` run just
    before the press."""
    steps.show_section(flow, "backup", bk.BACKUP_PANEL)
    flow.answer_dialog("open", paths=[backup_file])
    flow.click('[data-testid="restore-source"]')
    flow.wait_text("Arquivo de backup selecionado.")
    flow.set_value('[data-testid="restore-key"]', key)
    flow.answer_dialog("folder", path=destination)
    flow.click_labelled("Escolher nova pasta")
    flow.wait_text("Pasta de restauração selecionada.")
    if before_start is not None:
        before_start()
    flow.collect_page_errors()  # the page cannot be asked once the program is gone
    flow.click('[data-testid="restore-start"]')


def quit_within_bound(flow, what):
    """Tray "Sair": the program ends with 0 within the bound of the click."""
    clicked = time.monotonic()
    flow.tray_click("Sair")
    code = flow.exit_code(END_BOUND_S + 30)
    took = time.monotonic() - clicked
    print(f"note: {what}: ended {took:.1f} s after the click", flush=True)
    flow.check.equal(code, 0, f"{what}: the program ends with 0")
    flow.check.true(took <= END_BOUND_S, f"{what}: the program ends within {END_BOUND_S} s of the click ({took:.1f} s)")


def left_once_removed(folder, bound_s=60):
    """What is left in `folder` once the process the program handed its names to has removed them
    (read until nothing is left, or the bound)."""
    deadline = time.monotonic() + bound_s
    while os.listdir(folder) and time.monotonic() < deadline:
        time.sleep(0.02)
    return sorted(os.listdir(folder))
