#!/usr/bin/env python3
"""A restore whose folder stops answering, on a real kernel FUSE folder whose calls the flow holds
(as a network share gone quiet holds them): "Restaurar em novo workspace" into a folder on the
share held at its first write, or at the final rename of its copy to workspace.db, and a restore
whose backup file is on the share and whose reads stop; tray "Sair" meanwhile ends the program with
0 within 15 s of the click, and so it does after an "Encerrar sessão" during such a restore. Once
the share answers again nothing of the restore is left, the backup file is as it was, and after a
restart a restore into a local folder is made. A restore whose writes are slow but go on is never
given up: "Sair" waits for it, and the restored workspace is whole."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys as bk  # noqa: E402
import e2e  # noqa: E402
import fuse_folder  # noqa: E402
from restore_steps import (COPY, GIVE_UP_S, RESTORED, SLOW_WRITE_MS, left_once_removed, made_backup,  # noqa: E402
                           quit_within_bound, start_restore)
import steps  # noqa: E402


def held_in_destination(flow, folder, backing, mount, backup_file, key, category, name, held_at):
    """A restore into the empty folder `name` on the share, held at its first call of `category`
    on its copy's names (`held_at`), then "Sair"."""
    what = f"\"Sair\" during a restore held at {held_at}"
    os.makedirs(os.path.join(backing, name))
    start_restore(flow, backup_file, key, os.path.join(mount, name), lambda: folder.hold(category, COPY))
    folder.wait_for("held", category, COPY)
    quit_within_bound(flow, what)
    folder.release(category)
    flow.check.equal(left_once_removed(os.path.join(backing, name)), [], f"{what}: nothing of the restore is left")
    bk.restart(flow)


def reads_stop(flow, folder, backing, mount, backup_file, key):
    """A restore of a backup file on the share whose reads stop, into a local folder, then "Sair"."""
    what = "\"Sair\" during a restore whose backup's reads stop"
    shared = os.path.join(backing, "picked.db")
    with open(backup_file, "rb") as source, open(shared, "wb") as copy:
        copy.write(source.read())
    with open(shared, "rb") as before:
        content = before.read()
    destination = os.path.join(flow.profile.home, "Restaurado-leitura")
    os.makedirs(destination)
    start_restore(flow, os.path.join(mount, "picked.db"), key, destination, lambda: folder.hold("read", "picked.db"))
    folder.wait_for("held", "read", "picked.db")
    quit_within_bound(flow, what)
    folder.release("read")
    flow.check.equal(left_once_removed(destination), [], f"{what}: nothing of the restore is left")
    with open(shared, "rb") as after:
        flow.check.true(after.read() == content, f"{what}: the backup file is as it was")
    flow.check.equal(sorted(n for n in os.listdir(backing) if "picked.db" in n), ["picked.db"],
                     f"{what}: nothing beside the backup file")
    bk.restart(flow)


def quit_slowed(flow, folder, backing, mount, backup_file, key):
    """A restore into a folder on the share whose every write is slow, then "Sair" once its copy is
    made: the program ends once the restore is whole."""
    what = "\"Sair\" during a restore with slow writes"
    name = "slow"
    os.makedirs(os.path.join(backing, name))
    start_restore(flow, backup_file, key, os.path.join(mount, name), lambda: folder.slow_writes(SLOW_WRITE_MS))
    deadline = time.monotonic() + 60
    while COPY not in os.listdir(os.path.join(backing, name)):
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: the restore never made its copy")
        time.sleep(0.01)
    clicked = time.monotonic()
    flow.tray_click("Sair")
    code = flow.exit_code(300)
    took = time.monotonic() - clicked
    print(f"note: {what}: ended {took:.1f} s after the click", flush=True)
    folder.slow_writes(0)
    flow.check.equal(code, 0, f"{what}: the program ends with 0")
    flow.check.true(took > GIVE_UP_S, f"{what}: the restore went on past the end's bound ({took:.1f} s)")
    flow.check.equal(sorted(os.listdir(os.path.join(backing, name))), ["workspace.db", "workspace.key"],
                     f"{what}: the restored workspace, whole")
    bk.restart(flow)


def sign_out_then_quit(flow, folder, backing, mount, backup_file, key):
    """"Encerrar sessão" during a restore held at its first write on the share, then "Sair"."""
    what = "\"Sair\" after \"Encerrar sessão\" during a held restore"
    name = "sign-out"
    os.makedirs(os.path.join(backing, name))
    start_restore(flow, backup_file, key, os.path.join(mount, name), lambda: folder.hold("write", COPY))
    folder.wait_for("held", "write", COPY)
    flow.js(bk.PRESS_SIGN_OUT + "return null;")
    flow.wait(bk.SIGNED_OUT, f"{what}: the session ends", timeout=30)
    flow.collect_page_errors()
    quit_within_bound(flow, what)
    folder.release("write")
    flow.check.equal(left_once_removed(os.path.join(backing, name)), [], f"{what}: nothing of the restore is left")
    flow.end_session()
    steps.restart_dialog_script(flow)
    flow.start_program(watch_exit=True)
    flow.sign_in(consent_question=False, tour_invite=False)


def restores_locally(flow, backup_file, key):
    what = "a restore into a local folder after the restarts"
    destination = os.path.join(flow.profile.home, "Restaurado")
    os.makedirs(destination)
    start_restore(flow, backup_file, key, destination)
    flow.wait_text(RESTORED, f"{what}: the page says it is made", timeout=120)
    flow.check.equal(sorted(os.listdir(destination)), ["workspace.db", "workspace.key"], f"{what}: the new workspace")


def body(flow):
    fuse_folder.skip_unless_mountable(flow)
    backups = bk.signed_in_with_backups(flow)
    backup_file, key = made_backup(flow, backups)
    backing = os.path.join(flow.profile.home, "Share-backing")
    mount = os.path.join(flow.profile.home, "Share")
    os.makedirs(backing)
    os.makedirs(mount)
    with fuse_folder.FuseFolder(backing, mount) as folder:
        held_in_destination(flow, folder, backing, mount, backup_file, key, "write", "first-write", "its first write")
        held_in_destination(flow, folder, backing, mount, backup_file, key, "rename", "final-rename",
                            "the final rename of its copy")
        reads_stop(flow, folder, backing, mount, backup_file, key)
        quit_slowed(flow, folder, backing, mount, backup_file, key)
        sign_out_then_quit(flow, folder, backing, mount, backup_file, key)
    restores_locally(flow, backup_file, key)


e2e.Flow("flow29_restore_folder_stalls").run(body)
