#!/usr/bin/env python3
"""The program's ends while a write into a person's folder is held in the kernel: the folder is a
real FUSE mount (as a network share is), whose writes the flow holds, and a write held there holds
its file's inode lock, so that a removal of the file waits with it. A local-API export held in its
temporary's write, then tray "Sair": the program ends with 0 within the exit's bound for a task
still busy, and once the folder answers nothing of the export is left. The same export held again,
then SIGTERM: the program dies by SIGTERM while the write is still held, and nothing is left once
the folder answers. "Criar backup" held in its temporary's (".partial") write, then SIGTERM: the
same. Skipped, with the reason, where a FUSE folder cannot be mounted."""
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys as bk  # noqa: E402
import e2e  # noqa: E402
import fuse_folder  # noqa: E402
import quitting  # noqa: E402
import steps  # noqa: E402

# "Sair" with no run and no key waiting ends once its exit has waited at most 5 s for a task still
# busy; the rest is a loaded machine leaving its loop.
SAIR_BOUND_S = quitting.TEARDOWN_S + 5
SAIR_END_S = SAIR_BOUND_S + 5
# A signal ends the program at once; this is only how long a loaded machine may take to show it.
SIGNAL_END_S = 30
EXPORT_TEMPORARY = re.compile(r"^\.conciliacao\.json\.[0-9a-f]{32}\.tmp$")
BACKUP_NAME = "backup-ledgrove.db"
BACKUP_TEMPORARY = re.compile(r"^\." + re.escape(BACKUP_NAME) + r"\.[0-9]+\.partial$")


class Export:
    """A local-API export of the run into the granted folder, run by curl in the background."""

    def __init__(self, auth, base, run_id, handle):
        self.process = subprocess.Popen(
            ["curl", "-sS", *auth, "-H", "Content-Type: application/json", "-X", "POST",
             f"{base}/v1/runs/{run_id}/exports", "--data", json.dumps({"format": "json", "destinationHandle": handle})],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def end(self):
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def export_then_sair(flow, share, backing, auth, base, run_id, handle):
    check = flow.check
    what = "an export held in its temporary's write, then \"Sair\""
    share.hold("write")
    export = Export(auth, base, run_id, handle)
    try:
        held = fuse_folder.held_in_write_of(share, EXPORT_TEMPORARY)
        print(f"note: {what}: held in {held}", flush=True)
        flow.screenshot("01-export-held")
        started = time.monotonic()
        steps.quit_from_tray(flow, SAIR_BOUND_S, ", an export held in its write")
        took = time.monotonic() - started
        flow.end_session()
        check.equal(flow.exit_code(), 0, f"{what}: the program exits with 0")
        check.true(took < SAIR_END_S, f"{what}: the program ends within {SAIR_END_S} s ({took:.2f} s)")
        print(f"note: {what}: the program ended {took:.2f} s after the click", flush=True)
    finally:
        share.release("write")
        export.end()
    check.equal(fuse_folder.left_once_released(backing, re.compile(r"^\.conciliacao\.json\.")), [],
                f"{what}: nothing of the export is left once the folder answers")


def export_then_sigterm(flow, share, backing, auth, base, run_id, handle):
    check = flow.check
    what = "an export held in its temporary's write, then SIGTERM"
    share.hold("write")
    export = Export(auth, base, run_id, handle)
    try:
        held = fuse_folder.held_in_write_of(share, EXPORT_TEMPORARY)
        print(f"note: {what}: held in {held}", flush=True)
        pid = flow.program_pid()
        flow.collect_page_errors()  # the page cannot be asked once the program is gone
        os.kill(pid, signal.SIGTERM)
        # The folder still holds every write while the program ends.
        check.equal(flow.exit_code(SIGNAL_END_S), f"signal {int(signal.SIGTERM)}",
                    f"{what}: the program dies by SIGTERM while the write is held")
        check.equal(quitting.runtime_files(flow), [], f"{what}: neither the socket nor the tray folder is left")
    finally:
        share.release("write")
        export.end()
    check.equal(fuse_folder.left_once_released(backing, re.compile(r"^\.conciliacao\.json\.")), [],
                f"{what}: nothing of the export is left once the folder answers")


def backup_then_sigterm(flow, share, backing, mounted):
    check = flow.check
    what = "a backup held in its temporary's write, then SIGTERM"
    bk.choose_destination(flow, os.path.join(mounted, BACKUP_NAME))
    pid = flow.program_pid()
    flow.collect_page_errors()
    share.hold("write")
    try:
        flow.js(bk.PRESS_START + "return null;")
        held = fuse_folder.held_in_write_of(share, BACKUP_TEMPORARY)
        print(f"note: {what}: held in {held}", flush=True)
        os.kill(pid, signal.SIGTERM)
        check.equal(flow.exit_code(SIGNAL_END_S), f"signal {int(signal.SIGTERM)}",
                    f"{what}: the program dies by SIGTERM while the write is held")
        check.equal(quitting.runtime_files(flow), [], f"{what}: neither the socket nor the tray folder is left")
    finally:
        share.release("write")
    check.equal(fuse_folder.left_once_released(backing, re.compile(re.escape(BACKUP_NAME))), [],
                f"{what}: nothing of the backup is left once the folder answers")


def body(flow):
    fuse_folder.skip_unless_mountable(flow)
    backing = os.path.join(flow.profile.root, "share-backing")
    mounted = os.path.join(flow.profile.home, "Compartilhada")
    os.makedirs(backing)
    os.makedirs(mounted)
    with fuse_folder.FuseFolder(backing, mounted) as share:
        flow.start_control_service()
        flow.start_program(watch_exit=True)
        flow.sign_in()
        auth, base, handle = steps.local_api_with_folder(flow, mounted)
        run_id = steps.completed_api_run(flow, auth, base, b"e2e-flow24-run")
        export_then_sair(flow, share, backing, auth, base, run_id, handle)

        bk.restart_kept_session(flow)
        auth, base, handle = steps.local_api_with_folder(flow, mounted)
        export_then_sigterm(flow, share, backing, auth, base, run_id, handle)

        bk.restart_kept_session(flow)
        backup_then_sigterm(flow, share, backing, mounted)

        bk.restart_kept_session(flow)
        steps.quit_from_tray(flow, SAIR_BOUND_S, " once the folder answers")
        flow.end_session()
        flow.check.equal(flow.exit_code(), 0, "the program exits with 0")
        flow.check.equal(quitting.program_processes(flow), [], "no process of the program is left")
        flow.check.equal(sorted(os.listdir(backing)), [], "the folder holds nothing of the program's")


e2e.Flow("flow24_share_stalls_at_ends").run(body)
