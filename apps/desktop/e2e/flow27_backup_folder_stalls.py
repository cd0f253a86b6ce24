#!/usr/bin/env python3
"""A backup into a folder that stops answering, on a real kernel FUSE folder whose writes the flow
holds (as a network share or a stick gone quiet holds them): "Criar backup" held at its first
write with nobody ending waits for the folder, says it is being written, and shows its key once the
folder answers; "Sair" meanwhile ends the program with 0 within 15 s of the click, and "Encerrar
sessão" ends the session within 15 s with the program still answering, the backup given up. Once
the folder answers again nothing of the backup is left in it. A backup whose writes are slow but go
on is never given up: "Sair" waits for it, and for its key, however long it takes, and ends once the key is kept."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys as bk  # noqa: E402
import e2e  # noqa: E402
import fuse_folder  # noqa: E402
import quitting  # noqa: E402

END_BOUND_S = bk.END_BOUND_S
# The end's bound itself: a backup slowed past it shows that only a write that does not return
# gives one up.
GIVE_UP_S = 5
SLOW_WRITE_MS = 400
WRITING = "Criando backup portátil..."


def page_told(flow, folder, backing, mount):
    what = "no end asked"
    name = "told.db"
    bk.start_held(flow, folder, mount, name)
    flow.check.equal(flow.js(f"return {bk.MESSAGE};"), WRITING, f"{what}: the page says the backup is being written")
    flow.check.true(flow.js(f"return {bk.KEY_DRAWN};") is None, f"{what}: no key is shown while its write is held")
    folder.release("write")
    flow.wait(f"{bk.KEY_DRAWN} !== null", f"{what}: the key shown once the folder answers", timeout=120)
    key = flow.js(f"return {bk.KEY_DRAWN};")
    flow.click(bk.KEY_KEPT)
    flow.wait(f"{bk.KEY_DRAWN} === null", f"{what}: the key kept leaves the screen")
    flow.check.equal(bk.left_once_placed(backing, name), [name], f"{what}: the backup, and nothing beside it")
    bk.check_key_opens(flow, os.path.join(mount, name), key, what)


def quit_held(flow, folder, backing, mount):
    what = "\"Sair\" held at the first write"
    name = "quit.db"
    bk.start_held(flow, folder, mount, name)
    flow.collect_page_errors()  # the page cannot be asked once the program is gone
    clicked = time.monotonic()
    flow.tray_click("Sair")
    code = flow.exit_code(END_BOUND_S + 30)
    took = time.monotonic() - clicked
    print(f"note: {what}: ended {took:.1f} s after the click", flush=True)
    flow.check.equal(code, 0, f"{what}: the program ends with 0")
    flow.check.true(took <= END_BOUND_S, f"{what}: the program ends within {END_BOUND_S} s of the click ({took:.1f} s)")
    folder.release("write")
    flow.check.equal(bk.left_once_removed(backing, name), [], f"{what}: nothing of the backup is left")
    bk.restart(flow)


def sign_out_held(flow, folder, backing, mount):
    what = "\"Encerrar sessão\" held at the first write"
    name = "sign-out.db"
    bk.start_held(flow, folder, mount, name)
    clicked = time.monotonic()
    flow.js(bk.PRESS_SIGN_OUT + "return null;")
    flow.wait(bk.SIGNED_OUT, f"{what}: the session ends", timeout=END_BOUND_S + 30)
    took = time.monotonic() - clicked
    print(f"note: {what}: the session ended {took:.1f} s after the click", flush=True)
    flow.check.true(took <= END_BOUND_S, f"{what}: the session ends within {END_BOUND_S} s of the click ({took:.1f} s)")
    pid = flow.program_pid()
    flow.check.true(pid is not None and e2e.alive(pid) and not os.path.exists(flow.exit_record),
                    f"{what}: the program goes on")
    flow.check.true(quitting.tray_status(flow) not in (None, quitting.CLOSING), f"{what}: the tray answers, not closing")
    flow.check.equal(flow.invoke("get_session_state"), {"ok": {"signedIn": False}}, f"{what}: the program answers")
    folder.release("write")
    flow.check.equal(bk.left_once_removed(backing, name), [], f"{what}: nothing of the backup is left")
    flow.sign_in(consent_question=False, tour_invite=False)


def quit_slowed(flow, folder, backing, mount):
    what = "\"Sair\" with slow writes"
    name = "slow.db"
    bk.choose_destination(flow, os.path.join(mount, name))
    folder.slow_writes(SLOW_WRITE_MS)
    flow.js(bk.PRESS_START + "return null;")
    deadline = time.monotonic() + 60
    while not bk.left_of(backing, name):
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: the backup never wrote anything")
        time.sleep(0.01)
    pid = flow.program_pid()
    clicked = time.monotonic()
    flow.tray_click("Sair")
    flow.wait(f"{bk.KEY_DRAWN} !== null && {bk.MESSAGE} === {json.dumps(bk.QUIT_WAITS_KEY)}",
              f"{what}: the key, and why the program stays open", timeout=300)
    took = time.monotonic() - clicked
    print(f"note: {what}: the key shown {took:.1f} s after the click", flush=True)
    flow.check.true(took > GIVE_UP_S, f"{what}: the backup went on past the end's bound ({took:.1f} s)")
    flow.check.true(e2e.alive(pid) and not os.path.exists(flow.exit_record), f"{what}: the program waits for the key")
    flow.check.equal(quitting.tray_status(flow), quitting.CLOSING, f"{what}: the tray says the program is closing")
    folder.slow_writes(0)
    key = flow.js(f"return {bk.KEY_DRAWN};")
    bk.tick_and_exit(flow, backing, name, what)
    bk.check_key_opens(flow, os.path.join(mount, name), key, what)


def body(flow):
    fuse_folder.skip_unless_mountable(flow)
    backups = bk.signed_in_with_backups(flow)
    backing = os.path.join(flow.profile.home, "Backups-backing")
    os.makedirs(backing)
    with fuse_folder.FuseFolder(backing, backups) as folder:
        page_told(flow, folder, backing, backups)
        quit_held(flow, folder, backing, backups)
        sign_out_held(flow, folder, backing, backups)
        quit_slowed(flow, folder, backing, backups)


e2e.Flow("flow27_backup_folder_stalls").run(body)
