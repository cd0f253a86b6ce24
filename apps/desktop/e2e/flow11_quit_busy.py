#!/usr/bin/env python3
"""Quitting a busy program, again and again: signed in with usage metrics allowed (a usage
session open and its marks coming from the page), the local API on and polled by a script, runs
created over it back to back until the first of their synchronizations come due (the service
answering each run event late), then "Sair". Every thread the program started must be done
before main returns and its statics are destroyed: the preloaded threads_at_exit library lists
what is left after the exit, the sanitizers halt on their first report, and the program exits
with 0."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import fixtures  # noqa: E402
import harness  # noqa: E402
import steps  # noqa: E402

ROUNDS = 3
# An ended run is synchronized 30 s after its end: runs are created for a little longer than that,
# by a different margin each round, so that the quit comes as synchronizations fall due.
CREATE_FOR_S = [31, 33, 35]
# Each run event is answered this late, and refused: the synchronizations are still in flight, or
# due again, as the quit comes.
EVENT_DELAY_S = 1.5
QUIT_BOUND_S = 60
# The page's usage marks while the quit comes: each is a command on a task of its own.
MARKS = "window.__E2E_MARKS__ = setInterval(() => window.__LEDGROVE_IPC__.invoke('mark_desktop_activity', {})" \
        ".catch(() => {}), 20); return null;"


SIGNED_IN = "document.querySelector('[data-testid=\"import-wizard-select\"]') !== null"


def curl(*args):
    done = subprocess.run(["curl", "-sS", "--max-time", "30", "-w", "\n%{http_code}", *args], capture_output=True,
                          text=True, timeout=60)
    body, _, status = done.stdout.rpartition("\n")
    return int(status or 0), body


def poll_while(base, auth, stop):
    """A script reading the runs' list until `stop`: API requests are in flight as the quit comes."""
    while not stop.is_set():
        curl(*auth, "--max-time", "5", f"{base}/v1/runs/none")


def sign_in_allowing_metrics(flow):
    """The first sign-in on the profile, answering "Permitir" to the usage-metrics question (a
    usage session opens) and "Agora não" to the tour's invitation."""
    before = len(flow.opened_addresses())
    flow.set_value("#company-root", "12345678")
    flow.click('[data-testid="login"]')
    flow.approve_sign_in(before)
    for title, answer in (("activity-consent-title", "Permitir"), ("tour-invite-title", "Agora não")):
        dialog = f"document.querySelector('dialog[open][aria-labelledby=\"{title}\"]')"
        flow.wait(f"{dialog} !== null", f"the dialog {title}")
        flow.click_button_starting(answer, within=dialog)
        flow.wait(f"{dialog} === null", f"the dialog {title} closes")
    flow.wait(SIGNED_IN, "signed in")


def console_since(flow, offset):
    with open(flow.console_path, errors="replace") as f:
        f.seek(offset)
        return f.read()


def body(flow):
    check = flow.check
    reports = tempfile.mkdtemp(prefix="ledgrove-threads-", dir=flow.profile.root)
    flow.env.update(LD_PRELOAD=os.environ["LEDGROVE_THREADS_AT_EXIT_LIBRARY"], LEDGROVE_THREADS_AT_EXIT=reports,
                    # The library comes before the sanitizers' runtime in the list of libraries.
                    ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0")
    flow.start_control_service()
    tls = ["--cacert", flow.service_ca]
    files = fixtures.write(os.path.join(flow.profile.home, "Documentos"))
    for round_number in range(1, ROUNDS + 1):
        what = f"round {round_number}"
        offset = os.path.getsize(flow.console_path)
        if round_number > 1:
            steps.restart_dialog_script(flow)
        flow.start_program(watch_exit=True)
        if round_number == 1:
            sign_in_allowing_metrics(flow)
        else:
            # The session of the last round is taken up again.
            flow.wait(SIGNED_IN, f"{what}: signed in again")
        flow.js(MARKS)
        token, port = steps.turn_on_local_api(flow)
        base = f"http://127.0.0.1:{port}"
        auth = ["-H", f"Authorization: Bearer {token}"]
        curl(*tls, "-H", "Content-Type: application/json", "-X", "POST", f"{flow.service_origin}/__script",
             "--data", json.dumps({"/api/control/v1/runs/": [{"delay": EVENT_DELAY_S, "status": 503}] * 200}))

        stop = threading.Event()
        poller = threading.Thread(target=poll_while, args=(base, auth, stop))
        poller.start()
        try:
            completed = 0
            began = time.monotonic()
            while time.monotonic() - began < CREATE_FOR_S[round_number - 1]:
                # A run gives its files back as it ends: each run gets its own pick.
                flow.answer_dialog("open", paths=[files["erp"], files["bank"], files["settlement"]])
                picked = flow.invoke("select_inputs")
                if "ok" not in picked:
                    check.true(False, f"{what}: the files are picked for run {completed + 1}: {picked}")
                    break
                handles = {p["displayName"]: p["id"] for p in picked["ok"]}
                request = json.dumps({"mappings": steps.api_mappings(handles), "windowFrom": fixtures.WINDOW[0],
                                      "windowTo": fixtures.WINDOW[1]})
                key = hashlib.sha256(f"e2e-flow11-{round_number}-{completed}".encode()).hexdigest()
                status, created = curl(*auth, "-H", f"Idempotency-Key: {key}", "-H", "Content-Type: application/json",
                                       "-X", "POST", f"{base}/v1/runs", "--data", request)
                if status != 201:
                    check.equal(status, 201, f"{what}: run {completed + 1} is created ({created[:300]})")
                    break
                run_id = json.loads(created)["runId"]
                while True:
                    status, polled = curl(*auth, f"{base}/v1/runs/{run_id}")
                    state = json.loads(polled).get("state") if status == 200 else None
                    if state not in ("prepared", "running", "finalizationPending"):
                        break
                    time.sleep(0.1)
                if state != "completed":
                    check.equal(state, "completed", f"{what}: run {completed + 1} completes ({polled[:300]})")
                    break
                completed += 1
            print(f"note: {what}: {completed} runs completed before the quit", flush=True)
            pid = flow.program_pid()
            steps.quit_from_tray(flow, QUIT_BOUND_S, f", {what}")
        finally:
            stop.set()
            poller.join()
        flow.end_session()
        check.equal(flow.exit_code(), 0, f"{what}: the program exits with 0")
        left = harness.threads_at_exit(reports, pid)
        check.true(left is not None, f"{what}: the exit returned from main once its threads were done")
        check.equal(harness.own_threads(left or []), [], f"{what}: no thread of the program outlives the exit")
        output = console_since(flow, offset)
        check.true("runtime error" not in output and "AddressSanitizer" not in output,
                   f"{what}: the sanitizers found nothing")
        check.true("still busy at the exit" not in output, f"{what}: no task was still busy at the exit")


e2e.Flow("flow11_quit_busy").run(body)
