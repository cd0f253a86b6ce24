#!/usr/bin/env python3
"""What an export and a restore make in a person's folder goes with the program at every end but a
kill, also while its first bytes are held in the kernel: the folder is a real FUSE mount (as a
network share is) whose writes the flow holds. A local-API export held in the write of its lock
file's text, then "Sair" (which gives up on it) and, started again, SIGTERM; the window's export of a
local result ("Exportar JSON") held in its lock file's write and in its temporary's write, each with
SIGTERM and with "Sair"; a restore held in its lock file's write, then SIGTERM, and the next restore
into that folder brings the run back. After each end nothing of the export or the restore is left
once the folder answers. Skipped, with the reason, where a FUSE folder cannot be mounted."""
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
WINDOW_FILE = "resultado.json"
API_LOCK = re.compile(r"^\.conciliacao\.json\.[0-9a-f]{32}\.tmp\.lock$")
WINDOW_LOCK = re.compile(r"^\." + re.escape(WINDOW_FILE) + r"\.[0-9]+\.[0-9]+\.partial\.lock$")
WINDOW_TEMPORARY = re.compile(r"^\." + re.escape(WINDOW_FILE) + r"\.[0-9]+\.[0-9]+\.partial$")
RESTORE_LOCK = re.compile(r"^\.workspace\.db\.restore\.partial\.lock$")
# Everything either export or the restore makes beside its file.
API_NAMES = re.compile(r"^\.conciliacao\.json\.")
WINDOW_NAMES = re.compile(r"^\.?" + re.escape(WINDOW_FILE))
RESTORE_NAMES = re.compile(r"restore")
RESULTS = 'section:has(#local-run-id)'
RESULTS_ANSWER = '[data-testid="local-results-message"]'
EXPORT_JSON = '.app-bar > :not([hidden]) [aria-label="Exportar resultado"] button:nth-of-type(3)'
RESTORED = "document.querySelector('[data-testid=\"restore-summary\"]') !== null"


def end_by(flow, how, what):
    """Ends the program by "Sair" (which gives up on the held task within its bound) or by SIGTERM,
    while the folder still holds the write."""
    check = flow.check
    if how == "Sair":
        started = time.monotonic()
        steps.quit_from_tray(flow, SAIR_BOUND_S, f", {what}")
        took = time.monotonic() - started
        flow.end_session()
        check.equal(flow.exit_code(), 0, f"{what}, \"Sair\": the program exits with 0")
        check.true(took < SAIR_END_S, f"{what}, \"Sair\": the program ends within {SAIR_END_S} s ({took:.2f} s)")
        return
    pid = flow.program_pid()
    flow.collect_page_errors()  # the page cannot be asked once the program is gone
    os.kill(pid, signal.SIGTERM)
    check.equal(flow.exit_code(SIGNAL_END_S), f"signal {int(signal.SIGTERM)}",
                f"{what}, SIGTERM: the program dies by SIGTERM while the write is held")
    check.equal(quitting.runtime_files(flow), [], f"{what}, SIGTERM: neither the socket nor the tray folder is left")


def held_round(flow, share, backing, start, wanted, names, how, what):
    """The folder's writes held, `start` begins the work, which is held in the write of the file
    `wanted` matches; then the end `how`; once the folder answers nothing matching `names` is left."""
    share.hold("write")
    ended = None
    try:
        ended = start()
        held = fuse_folder.held_in_write_of(share, wanted)
        print(f"note: {what}: held in {held}", flush=True)
        end_by(flow, how, what)
    finally:
        share.release("write")
        if ended is not None:
            ended()
    flow.check.equal(fuse_folder.left_once_released(backing, names), [],
                     f"{what}, {how}: nothing is left once the folder answers")


def api_export(auth, base, run_id, handle):
    """A local-API export of the run into the granted folder, by curl in the background; answers
    how to wait for it."""
    process = subprocess.Popen(
        ["curl", "-sS", *auth, "-H", "Content-Type: application/json", "-X", "POST",
         f"{base}/v1/runs/{run_id}/exports", "--data", json.dumps({"format": "json", "destinationHandle": handle})],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ended():
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return ended


def window_export(flow, run_id, mounted):
    """ "Resultados locais": the run opened, then "Exportar JSON" to a file in the mounted folder."""
    steps.show_section(flow, "resultados", "#local-run-id")
    flow.set_value("#local-run-id", run_id)
    flow.click(f"{RESULTS} button[type=submit]")
    flow.wait(f"document.querySelector('{RESULTS_ANSWER}')?.innerText.includes('Resultado local carregado.')",
              "the local result opened")
    flow.answer_dialog("save", path=os.path.join(mounted, WINDOW_FILE))
    flow.click(EXPORT_JSON)
    return None


def made_backup(flow):
    """A backup of the workspace in a local folder, its key kept; answers the file and the key."""
    backups = os.path.join(flow.profile.home, "Backups")
    os.makedirs(backups, exist_ok=True)
    backup_file = os.path.join(backups, "backup-ledgrove.db")
    bk.key_shown(flow, backup_file, "the backup to restore")
    key = flow.js(f"return {bk.KEY_DRAWN};")
    flow.click(bk.KEY_KEPT)
    flow.wait(f"{bk.KEY_DRAWN} === null", "the key kept")
    return backup_file, key


def body(flow):
    fuse_folder.skip_unless_mountable(flow)
    check = flow.check
    backing = os.path.join(flow.profile.root, "share-backing")
    mounted = os.path.join(flow.profile.home, "Compartilhada")
    os.makedirs(os.path.join(backing, "restaurado"))
    os.makedirs(mounted)
    with fuse_folder.FuseFolder(backing, mounted) as share:
        flow.start_control_service()
        flow.start_program(watch_exit=True)
        flow.sign_in()
        auth, base, handle = steps.local_api_with_folder(flow, mounted)
        run_id = steps.completed_api_run(flow, auth, base, b"e2e-flow26-run")
        backup_file, key = made_backup(flow)

        for how in ["Sair", "SIGTERM"]:
            held_round(flow, share, backing, lambda: api_export(auth, base, run_id, handle), API_LOCK, API_NAMES, how,
                       "a local-API export held in its lock file's write")
            bk.restart_kept_session(flow)
            auth, base, handle = steps.local_api_with_folder(flow, mounted)

        for wanted, where in [(WINDOW_LOCK, "its lock file's write"), (WINDOW_TEMPORARY, "its temporary's write")]:
            for how in ["SIGTERM", "Sair"]:
                held_round(flow, share, backing, lambda: window_export(flow, run_id, mounted), wanted, WINDOW_NAMES,
                           how, f"the window's export held in {where}")
                bk.restart_kept_session(flow)

        target = os.path.join(mounted, "restaurado")
        held_round(flow, share, os.path.join(backing, "restaurado"),
                   lambda: steps.start_restore(flow, backup_file, key, target), RESTORE_LOCK, RESTORE_NAMES,
                   "SIGTERM", "a restore held in its lock file's write")
        bk.restart_kept_session(flow)
        steps.start_restore(flow, backup_file, key, target)
        flow.wait(RESTORED, "the next restore's summary", timeout=120)
        check.equal(flow.text('[data-testid="restore-summary"] p'), "Foram restauradas 1 execuções.",
                    "the next restore into that folder brings the run back")
        check.equal(sorted(os.listdir(os.path.join(backing, "restaurado"))), ["workspace.db", "workspace.key"],
                    "the restored folder holds a whole workspace and nothing else")

        steps.quit_from_tray(flow, SAIR_BOUND_S, " once the folder answers")
        flow.end_session()
        check.equal(flow.exit_code(), 0, "the program exits with 0")
        check.equal(quitting.program_processes(flow), [], "no process of the program is left")
        check.equal(sorted(os.listdir(backing)), ["restaurado"], "the folder holds nothing else of the program's")


e2e.Flow("flow26_ends_take_temporaries").run(body)
