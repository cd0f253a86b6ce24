#!/usr/bin/env python3
"""A script's backup, whose key no screen shows and nobody keeps, in a person's folder that is a
real FUSE mount (as a network share is) whose removals the flow holds. The person's "Encerrar
sessão" takes the backup away without waiting for the folder: the page says the session ended,
and the tray's status and the page's calls answer while the removal is still held; the backup's
names are gone once the folder answers. After a new sign-in, another such backup and tray "Sair":
the program ends with 0 within the exit's bound while the removal is held, and the names are gone
once the folder answers. Skipped, with the reason, where a FUSE folder cannot be mounted."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys as bk  # noqa: E402
import e2e  # noqa: E402
import fuse_folder  # noqa: E402
import harness  # noqa: E402
import quitting  # noqa: E402
import steps  # noqa: E402

SAIR_BOUND_S = quitting.TEARDOWN_S + 5
SIGNED_OUT_LINE = "A sessão e a identidade de leitura deste computador foram encerradas."
SIGN_OUT_MESSAGE = "document.querySelector('[data-testid=\"sign-out-message\"]')?.innerText.trim()"


def script_backup(flow, mounted, backing, name, what):
    """A destination and a backup asked of the window's commands as a script asks them; the key is
    answered to the script, and the screen shows nothing of it."""
    flow.answer_dialog("save", path=os.path.join(mounted, name))
    picked = flow.invoke("select_backup_destination")
    flow.check.true("handle" in (picked.get("ok") or {}), f"{what}: the destination is picked ({picked.get('err')})")
    made = flow.invoke("create_vault_backup", {"destinationHandle": (picked.get("ok") or {}).get("handle", "")})
    flow.check.true("recoveryKey" in (made.get("ok") or {}), f"{what}: the backup is made ({made.get('err')})")
    flow.check.equal(bk.left_once_placed(backing, name), [name], f"{what}: the backup is in place")


def none_running(flow, timeout=120):
    """The program's processes, followed until none is left (the remover ends once it has
    removed), or the bound."""
    deadline = time.monotonic() + timeout
    while True:
        left = quitting.program_processes(flow)
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


def sign_out_round(flow, share, mounted, backing):
    check = flow.check
    what = "a script's backup whose folder's removals are held, then the person's sign-out"
    name = "script-sign-out.backup"
    steps.show_section(flow, "backup", bk.BACKUP_PANEL)
    script_backup(flow, mounted, backing, name, what)
    bus = harness.bus_name_of(flow.program_pid())
    share.hold("remove")
    try:
        flow.click_labelled("Encerrar sessão")
        flow.wait(f"{bk.SIGNED_OUT} && {SIGN_OUT_MESSAGE} === {json.dumps(SIGNED_OUT_LINE)}",
                  f"{what}: the sign-out does not wait for the folder")
        held = share.wait_for("held", "remove", name)
        print(f"note: {what}: the removal of {held} is held", flush=True)
        # Each answers while the removal is still held: nothing of the window waits for it.
        status = quitting.tray_status_of(bus)
        check.true(status is not None and status.startswith("Status: "), f"{what}: the tray's status answers ({status})")
        check.equal(flow.invoke("get_session_state"), {"ok": {"signedIn": False}},
                    f"{what}: the page's session read answers, signed out")
        check.equal(bk.left_of(backing, name), [name], f"{what}: the backup stays while its removal is held")
        flow.screenshot("01-signed-out-removal-held")
    finally:
        share.release("remove")
    check.equal(bk.left_once_removed(backing, name), [], f"{what}: nothing of the backup is left once the folder answers")


def sair_round(flow, share, mounted, backing):
    check = flow.check
    what = "a script's backup whose folder's removals are held, then \"Sair\""
    name = "script-sair.backup"
    steps.show_section(flow, "suporte", '[data-testid="update-panel"]')
    script_backup(flow, mounted, backing, name, what)
    share.hold("remove")
    try:
        started = time.monotonic()
        steps.quit_from_tray(flow, SAIR_BOUND_S, ", a script's backup whose removal is held")
        took = time.monotonic() - started
        flow.end_session()
        check.equal(flow.exit_code(), 0, f"{what}: the program ends with 0")
        print(f"note: {what}: the program ended {took:.2f} s after the click", flush=True)
        held = share.wait_for("held", "remove", name)
        print(f"note: {what}: the removal of {held} is held after the program's end", flush=True)
        check.equal(bk.left_of(backing, name), [name], f"{what}: the backup stays while its removal is held")
    finally:
        share.release("remove")
    check.equal(bk.left_once_removed(backing, name), [], f"{what}: nothing of the backup is left once the folder answers")
    check.equal(none_running(flow), [], f"{what}: nothing of the program is left running")


def body(flow):
    fuse_folder.skip_unless_mountable(flow)
    backing = os.path.join(flow.profile.root, "share-backing")
    mounted = os.path.join(flow.profile.home, "Backups")
    os.makedirs(backing)
    os.makedirs(mounted)
    with fuse_folder.FuseFolder(backing, mounted) as share:
        flow.start_control_service()
        flow.start_program(watch_exit=True)
        flow.sign_in()
        sign_out_round(flow, share, mounted, backing)
        flow.sign_in(consent_question=False, tour_invite=False)
        sair_round(flow, share, mounted, backing)
    flow.check.equal(os.listdir(backing), [], "the folder holds nothing of the program's")


e2e.Flow("flow25_share_stalls_unkept_backup").run(body)
