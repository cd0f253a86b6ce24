#!/usr/bin/env python3
"""A backup into a folder that stops answering altogether, as a share whose server has gone quiet: on
a real kernel FUSE folder, once the backup's temporary is being written (its first write held), the
folder holds every call, each close's flush and a dying process's own last close included.
"Encerrar sessão" meanwhile reaches the sign-in within 15 s, with the program still answering; once
the folder answers nothing of the backup is left in it. "Sair" meanwhile reaches its exit within
15 s of the click (the exit's line on standard error that it ends without the busy tasks); the
kernel holds the program's end until the folder lets its last close go, and then it ends with 0 and
nothing of the backup is left. What removes the backup's names holds none of the program's files, so
nothing an end waits for waits on a close the folder holds. A folder that never answers again is
let go of as the README tells the person: its FUSE connection aborted (writing 1 to its "abort"
under /sys/fs/fuse/connections), or its program ended (as an sshfs process is); the program then
ends with 0, and started again its workspace and session are as they were."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys as bk  # noqa: E402
import e2e  # noqa: E402
import fuse_folder  # noqa: E402
import quitting  # noqa: E402

END_BOUND_S = bk.END_BOUND_S
GAVE_UP = "tasks still busy at the exit"


def start_held(flow, folder, mount, name):
    """"Criar backup" to `name`; once its temporary's first write is held, every call is held."""
    bk.start_held(flow, folder, mount, name)
    folder.hold("all")


def answer_again(folder):
    folder.release("all")
    folder.release("write")


def sign_out_quiet(flow, folder, backing, mount):
    what = "\"Encerrar sessão\" with the folder holding every call"
    name = "sign-out.db"
    start_held(flow, folder, mount, name)
    try:
        clicked = time.monotonic()
        flow.js(bk.PRESS_SIGN_OUT + "return null;")
        flow.wait(bk.SIGNED_OUT, f"{what}: the session ends", timeout=END_BOUND_S + 30)
        took = time.monotonic() - clicked
        print(f"note: {what}: the session ended {took:.1f} s after the click", flush=True)
        flow.check.true(took <= END_BOUND_S,
                        f"{what}: the session ends within {END_BOUND_S} s of the click ({took:.1f} s)")
        pid = flow.program_pid()
        flow.check.true(pid is not None and e2e.alive(pid) and not os.path.exists(flow.exit_record),
                        f"{what}: the program goes on")
        flow.check.equal(flow.invoke("get_session_state"), {"ok": {"signedIn": False}}, f"{what}: the program answers")
    finally:
        answer_again(folder)
    flow.check.equal(bk.left_once_removed(backing, name), [], f"{what}: nothing of the backup is left")
    flow.sign_in(consent_question=False, tour_invite=False)


def line_within(flow, offset, text, bound_s):
    """Waits until the program's output from `offset` holds `text`, for at most `bound_s`; answers
    the seconds it took, or None."""
    started = time.monotonic()
    while time.monotonic() - started < bound_s:
        with open(flow.console_path, errors="replace") as console:
            console.seek(offset)
            if text in console.read():
                return time.monotonic() - started
        time.sleep(0.05)
    return None


def quit_quiet(flow, folder, backing, mount):
    what = "\"Sair\" with the folder holding every call"
    name = "quit.db"
    start_held(flow, folder, mount, name)
    try:
        flow.collect_page_errors()  # the page cannot be asked once the program is gone
        with open(flow.console_path, errors="replace") as console:
            offset = console.seek(0, os.SEEK_END)
        flow.tray_click("Sair")
        took = line_within(flow, offset, GAVE_UP, END_BOUND_S + 30)
        shown = "never" if took is None else f"{took:.1f} s"
        print(f"note: {what}: the exit said it ends without the busy tasks {shown} after the click", flush=True)
        flow.check.true(took is not None and took <= END_BOUND_S,
                        f"{what}: the exit is reached within {END_BOUND_S} s of the click ({shown})")
    finally:
        # The kernel holds the program's end while the folder holds its last close.
        answer_again(folder)
    flow.check.equal(flow.exit_code(END_BOUND_S + 30), 0, f"{what}: the program ends with 0 once the folder answers")
    with open(flow.console_path, errors="replace") as console:
        console.seek(offset)
        output = console.read()
    flow.check.true("runtime error" not in output and "AddressSanitizer" not in output, "the sanitizers found nothing")
    flow.check.equal(bk.left_once_removed(backing, name), [], f"{what}: nothing of the backup is left")
    deadline = time.monotonic() + 60
    while quitting.program_processes(flow) and time.monotonic() < deadline:
        time.sleep(0.05)
    flow.check.equal(quitting.program_processes(flow), [], f"{what}: no process of the program is left")


def abort_connection(folder):
    """As the README tells: the connection's number read off the mount table (findmnt looks at no
    file there, so the quiet folder does not hold it), then 1 written to its "abort". In a mount
    namespace of its own, so that the machine's mounts stay as they are (the control file system
    is mounted there where it is not already)."""
    number = subprocess.run(["findmnt", "-n", "-o", "MAJ:MIN", "--mountpoint", folder.mountpoint], capture_output=True,
                            text=True, check=True, timeout=30).stdout.strip().split(":")[1]
    subprocess.run(["unshare", "-m", "sh", "-c",
                    "{ [ -e /sys/fs/fuse/connections/$0 ] || mount -t fusectl none /sys/fs/fuse/connections; } && "
                    "echo 1 > /sys/fs/fuse/connections/$0/abort", number], check=True, timeout=30)


def end_program_of(folder):
    folder.end_program()


def quit_quiet_connection_ended(flow, backing, mount, how, end_connection):
    what = f"\"Sair\" with the folder holding every call, {how}"
    name = "never-again.db"
    bk.restart(flow)
    with fuse_folder.FuseFolder(backing, mount) as folder:
        start_held(flow, folder, mount, name)
        flow.collect_page_errors()
        with open(flow.console_path, errors="replace") as console:
            offset = console.seek(0, os.SEEK_END)
        flow.tray_click("Sair")
        took = line_within(flow, offset, GAVE_UP, END_BOUND_S + 30)
        flow.check.true(took is not None and took <= END_BOUND_S, f"{what}: the exit is reached within {END_BOUND_S} s")
        end_connection(folder)
        flow.check.equal(flow.exit_code(END_BOUND_S + 30), 0, f"{what}: the program ends with 0")
    # What the folder never answered stays there, the next run's to see; the workspace is whole.
    bk.restart(flow)
    flow.check.equal(flow.invoke("get_session_state"), {"ok": {"signedIn": True}}, f"{what}: the session is kept")


def body(flow):
    fuse_folder.skip_unless_mountable(flow)
    backups = bk.signed_in_with_backups(flow)
    backing = os.path.join(flow.profile.home, "Backups-backing")
    os.makedirs(backing)
    with fuse_folder.FuseFolder(backing, backups) as folder:
        sign_out_quiet(flow, folder, backing, backups)
        quit_quiet(flow, folder, backing, backups)
    for how, end_connection in (("its FUSE connection aborted", abort_connection),
                                ("its program ended", end_program_of)):
        quit_quiet_connection_ended(flow, backing, backups, how, end_connection)


e2e.Flow("flow31_share_gone_quiet").run(body)
