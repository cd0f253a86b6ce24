#!/usr/bin/env python3
"""A backup is answered its key the moment it is at its final name, on real kernel FUSE folders that
have no rename refusing to replace (as sshfs's), so that the backup is placed by a hard link and the
temporary's name removed after it. With the folder's flush after the link held and nobody ending,
the key is shown, and "Encerrar sessão" ends the session once it is kept; nothing but the backup is
left once the folder answers. On a share that numbers each name itself (libfuse's high-level kind),
an unkept backup goes at a page's reload (the program says so on standard error), a script's
`logout` and SIGTERM, each compared by the file its final name held once placed; a file someone put
at the name meanwhile stays. With the temporary's removal held, the key is shown and opens the
backup ("Validar backup", from the share's own side: the held removal holds the folder's lock in the
kernel); ticked, a script's unkept backup on the share beside it, "Sair" ends the
program with 0 within 15 s, saying that it removed the script's backup, and once the folder answers
nothing is left but the kept backup. Skipped, with the reason, where a FUSE folder cannot be mounted."""
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys as bk  # noqa: E402
import e2e  # noqa: E402
import fuse_folder  # noqa: E402
import steps  # noqa: E402

END_BOUND_S = bk.END_BOUND_S
PAGE_ENDED = "warning: BACKUP_NOT_KEPT: the page ended before the backup's recovery key was kept"
PROGRAM_ENDS = "warning: BACKUP_NOT_KEPT: the program ends before the backup's recovery key was kept"
STRANGER = "não é o backup\n"


def lines_said(flow):
    out = flow.program_output()
    return out.count(PAGE_ENDED), out.count(PROGRAM_ENDS)


def script_backup(flow, path, what):
    """A destination and a backup asked of the window's commands as a script asks them: the key is
    answered to the script, and no screen shows it."""
    flow.answer_dialog("save", path=path)
    picked = flow.invoke("select_backup_destination")
    flow.check.true("handle" in (picked.get("ok") or {}), f"{what}: the destination is picked ({picked.get('err')})")
    made = flow.invoke("create_vault_backup", {"destinationHandle": (picked.get("ok") or {}).get("handle", "")})
    flow.check.true("recoveryKey" in (made.get("ok") or {}), f"{what}: the backup is made ({made.get('err')})")


def put_stranger(folder, name):
    """Another file at the backup's name, put there through the share as a person would."""
    os.remove(os.path.join(folder, name))
    with open(os.path.join(folder, name), "w") as f:
        f.write(STRANGER)


def flush_held_round(flow, share, mount, backing):
    what = "the folder's flush after the link held"
    name = "flush.backup"
    bk.choose_destination(flow, os.path.join(mount, name))
    # The link is held first, and the folder's flush from there on: SQLite flushes the folder
    # while the backup is written, and those flushes are not the one after the placing.
    share.hold("create", name + "$")
    flow.js(bk.PRESS_START + "return null;")
    share.wait_for("held", "create", name)
    share.hold("write", "/$")
    share.release("create")
    try:
        share.wait_for("held", "write", "/")
        flow.wait(f"{bk.KEY_DRAWN} !== null", f"{what}: the key shown while the flush is held", timeout=60)
        flow.check.equal(flow.text('[data-testid="backup-message"]'), "Backup criado. Guarde a chave agora.",
                         f"{what}: the screen's line")
        flow.screenshot("01-key-shown-flush-held")
        flow.click(bk.KEY_KEPT)
        flow.wait(f"{bk.KEY_DRAWN} === null", f"{what}: the key kept leaves the screen")
        clicked = time.monotonic()
        flow.js(bk.PRESS_SIGN_OUT + "return null;")
        flow.wait(bk.SIGNED_OUT, f"{what}: the session ends", timeout=END_BOUND_S + 30)
        took = time.monotonic() - clicked
        print(f"note: {what}: the session ended {took:.1f} s after the click", flush=True)
        flow.check.true(took <= END_BOUND_S, f"{what}: the session ends within {END_BOUND_S} s ({took:.1f} s)")
        flow.check.equal(flow.invoke("get_session_state"), {"ok": {"signedIn": False}}, f"{what}: the program answers")
    finally:
        share.release("write")
    flow.check.equal(bk.left_once_placed(backing, name), [name], f"{what}: the backup, and nothing beside it")
    flow.sign_in(consent_question=False, tour_invite=False)


def reload_round(flow, shared, backing, name, stranger):
    what = "a page's reload with the key shown" + (", another file at the name" if stranger else "")
    bk.key_shown(flow, os.path.join(shared, name), what)
    if stranger:
        put_stranger(shared, name)
    said = lines_said(flow)
    flow.js("setTimeout(() => location.reload(), 0); return null;")
    flow.wait(f"{bk.ON_BACKUP} && {bk.MESSAGE} === {json.dumps(bk.BACKUP_LOST)}",
              f"{what}: the page loaded again says why the backup is gone", timeout=120)
    left = [name] if stranger else []
    once = bk.left_once_placed if stranger else bk.left_once_removed
    flow.check.equal(once(backing, name), left, f"{what}: what is left at the name")
    if stranger:
        with open(os.path.join(backing, name)) as f:
            flow.check.equal(f.read(), STRANGER, f"{what}: the other file is whole")
        os.remove(os.path.join(backing, name))
    flow.check.equal(lines_said(flow), (said[0] + 1, said[1]), f"{what}: the program says it removed the backup")


def logout_round(flow, shared, backing):
    what = "a script's backup, then a script's logout"
    name = "logout.backup"
    steps.show_section(flow, "backup", bk.BACKUP_PANEL)
    script_backup(flow, os.path.join(shared, name), what)
    flow.check.equal(bk.left_once_placed(backing, name), [name], f"{what}: the backup is in place")
    said = lines_said(flow)
    flow.check.equal(flow.invoke("logout"), {"ok": None}, f"{what}: the sign-out is taken")
    flow.wait(bk.SIGNED_OUT, f"{what}: the session ends", timeout=60)
    flow.check.equal(bk.left_once_removed(backing, name), [], f"{what}: nothing of the backup is left")
    flow.check.equal(lines_said(flow), said, f"{what}: no line says a page or the program ended")
    flow.sign_in(consent_question=False, tour_invite=False)


def signal_round(flow, shared, backing):
    what = "SIGTERM with the key shown"
    name = "term.backup"
    pid = flow.program_pid()
    flow.collect_page_errors()  # the page cannot be asked once the program is gone
    bk.key_shown(flow, os.path.join(shared, name), what)
    os.kill(pid, signal.SIGTERM)
    flow.check.equal(flow.exit_code(bk.QUIT_BOUND_S), f"signal {int(signal.SIGTERM)}", f"{what}: the program ends by it")
    flow.check.equal(bk.left_once_removed(backing, name), [], f"{what}: nothing of the backup is left")
    bk.restart(flow)


def removal_held_round(flow, share, mount, backing, shared, shared_backing):
    what = "the temporary's removal after the link held"
    name = "removal.backup"
    script_name = "script-sair.backup"
    bk.choose_destination(flow, os.path.join(mount, name))
    share.hold("remove", ".partial$")
    try:
        flow.js(bk.PRESS_START + "return null;")
        share.wait_for("held", "remove", ".partial")
        flow.wait(f"{bk.KEY_DRAWN} !== null", f"{what}: the key shown while the removal is held", timeout=60)
        key = flow.js(f"return {bk.KEY_DRAWN};")
        flow.screenshot("02-key-shown-removal-held")
        # The held removal holds the folder's own lock in the kernel, so nothing in that folder can
        # be looked up through the share meanwhile: the file at the final name is opened as the
        # share's own side holds it.
        bk.check_key_opens(flow, os.path.join(backing, name), key, what)
        steps.show_section(flow, "backup", bk.BACKUP_PANEL)
        flow.click(bk.KEY_KEPT)
        flow.wait(f"{bk.KEY_DRAWN} === null", f"{what}: the key kept leaves the screen")
        script_backup(flow, os.path.join(shared, script_name), f"{what}, a script's backup beside it")
        said = lines_said(flow)
        flow.collect_page_errors()  # the page cannot be asked once the program is gone
        clicked = time.monotonic()
        flow.tray_click("Sair")
        code = flow.exit_code(END_BOUND_S + 30)
        took = time.monotonic() - clicked
        flow.end_session()
        print(f"note: {what}: ended {took:.1f} s after the click", flush=True)
        flow.check.equal(code, 0, f"{what}: the program ends with 0")
        flow.check.true(took <= END_BOUND_S, f"{what}: the program ends within {END_BOUND_S} s ({took:.1f} s)")
        flow.check.equal(lines_said(flow), (said[0], said[1] + 1), f"{what}: the program says it removed the script's")
        flow.check.equal(bk.left_once_removed(shared_backing, script_name), [],
                         f"{what}: nothing of the script's backup is left")
    finally:
        share.release("remove")
    flow.check.equal(bk.left_once_placed(backing, name), [name], f"{what}: the kept backup, and nothing beside it")


def body(flow):
    fuse_folder.skip_unless_mountable(flow)
    flow.start_control_service()
    flow.start_program(watch_exit=True)
    flow.sign_in()
    mount = os.path.join(flow.profile.home, "Backups")
    shared = os.path.join(flow.profile.home, "Compartilhado")
    backing = os.path.join(flow.profile.root, "backups-backing")
    shared_backing = os.path.join(flow.profile.root, "shared-backing")
    for folder in (mount, shared, backing, shared_backing):
        os.makedirs(folder)
    with fuse_folder.FuseFolder(backing, mount, options=fuse_folder.NO_RENAME_FLAGS) as share, \
            fuse_folder.FuseFolder(shared_backing, shared,
                                   options=fuse_folder.HIGH_LEVEL + fuse_folder.NO_RENAME_FLAGS):
        flush_held_round(flow, share, mount, backing)
        reload_round(flow, shared, shared_backing, "reload.backup", stranger=False)
        reload_round(flow, shared, shared_backing, "stranger.backup", stranger=True)
        logout_round(flow, shared, shared_backing)
        signal_round(flow, shared, shared_backing)
        removal_held_round(flow, share, mount, backing, shared, shared_backing)
        flow.check.equal(os.listdir(shared_backing), [], "the share holds nothing of the program's")


e2e.Flow("flow32_placed_backup_key").run(body)
