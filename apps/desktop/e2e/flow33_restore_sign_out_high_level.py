#!/usr/bin/env python3
"""A restore into a share that stops answering at its last calls, and a sign-out during a held
restore, on a real kernel FUSE folder. On a share of libfuse's high-level kind (a removed open file
renamed to a hidden ".fuse_hidden" name) whose renames stop, tray "Sair" during the restore ends the
program with 0 within 15 s of the click, the only rename held is the final one of the copy (no
companion of it removed while open) and no hidden name comes from the restore while it is held.
"Encerrar sessão" during a restore held at its writes waits on the backup screen, saying why, and
ends the session once the restore is given up; after a new sign-in, with the writes still held, a
backup into a local folder gets its key and a reconciliation completes; once the share answers
nothing of the restore is left."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys as bk  # noqa: E402
import e2e  # noqa: E402
import fixtures  # noqa: E402
import fuse_folder  # noqa: E402
import quitting  # noqa: E402
import restore_steps as restores  # noqa: E402
import steps  # noqa: E402

COPY = restores.COPY
SIGN_OUT_WAITS = "A sessão será encerrada depois que a restauração terminar."


def renames_held_quit(flow, backing, mount, backup_file, key):
    """A restore into a folder on the high-level share whose renames stop (the first is the hidden
    rename of the copy's shared-memory file, were it removed while open), then "Sair"."""
    what = "\"Sair\" during a restore on a high-level share whose renames stop"
    name = "renames"
    os.makedirs(os.path.join(backing, name))
    with fuse_folder.FuseFolder(backing, mount, options=fuse_folder.HIGH_LEVEL) as folder:
        restores.start_restore(flow, backup_file, key, os.path.join(mount, name), lambda: folder.hold("rename", COPY))
        # The restore's only rename of one of its names is the final one, of its copy to
        # workspace.db, once every companion is gone.
        held = folder.wait_for("held", "rename", COPY)
        flow.check.true(held.endswith("/" + COPY), f"{what}: the rename held is the copy's own ({held})")
        restores.quit_within_bound(flow, what)
        seen = os.listdir(os.path.join(backing, name))
        folder.release("rename")
        flow.check.equal([n for n in seen if n.startswith(".fuse_hidden")], [],
                         f"{what}: no hidden name comes from the restore")
        left = restores.left_once_removed(os.path.join(backing, name))
        print(f"note: {what}: left once the share answers: {left}", flush=True)
    bk.restart(flow)


def sign_out_then_work(flow, backing, mount, backups, backup_file, key):
    """"Encerrar sessão" during a restore held at its first write on the share; a sign-in, then a
    backup into a local folder and a reconciliation while the writes are still held (the folder lets
    them go only after)."""
    what = "\"Encerrar sessão\" during a held restore"
    name = "sign-out"
    os.makedirs(os.path.join(backing, name))
    with fuse_folder.FuseFolder(backing, mount) as folder:
        restores.start_restore(flow, backup_file, key, os.path.join(mount, name), lambda: folder.hold("write", COPY))
        folder.wait_for("held", "write", COPY)
        flow.js(bk.PRESS_SIGN_OUT + "return null;")
        flow.wait_text(SIGN_OUT_WAITS, f"{what}: the page says the sign-out waits for the restore")
        line = '[data-testid="backup-message"]'
        flow.check.equal(flow.js(steps.SEEN + f"return window.__ledgroveSeen.whole('{line}').problems;"), [],
                         f"{what}: the line saying why is whole in view")
        flow.screenshot("01-sign-out-waits-for-the-restore")
        flow.wait(bk.SIGNED_OUT, f"{what}: the session ends once the restore is given up", timeout=30)
        flow.sign_in(consent_question=False, tour_invite=False)
        second = os.path.join(backups, "after-sign-out.db")
        bk.key_shown(flow, second, f"{what}: a backup after the new sign-in")
        flow.click(bk.KEY_KEPT)
        flow.wait(f"{bk.KEY_DRAWN} === null", f"{what}: the key kept")
        flow.check.true(os.path.exists(second), f"{what}: the backup is in its folder")
        steps.show_section(flow, "nova")
        files = fixtures.write(os.path.join(flow.profile.home, "Documentos"))
        run_id = steps.map_and_start(flow, files)
        flow.check.equal(quitting.wait_run_state(flow, run_id, ("completed", "failed", "cancelled"), timeout=120),
                         "completed", f"{what}: a reconciliation completes")
        folder.release("write")
        flow.check.equal(restores.left_once_removed(os.path.join(backing, name)), [],
                         f"{what}: nothing of the restore is left")


def body(flow):
    fuse_folder.skip_unless_mountable(flow)
    backups = bk.signed_in_with_backups(flow)
    backup_file, key = restores.made_backup(flow, backups)
    backing = os.path.join(flow.profile.home, "Share-backing")
    mount = os.path.join(flow.profile.home, "Share")
    os.makedirs(backing)
    os.makedirs(mount)
    renames_held_quit(flow, backing, mount, backup_file, key)
    sign_out_then_work(flow, backing, mount, backups, backup_file, key)


e2e.Flow("flow33_restore_sign_out_high_level").run(body)
