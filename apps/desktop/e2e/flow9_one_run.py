#!/usr/bin/env python3
"""One run at a time: while a script's run over a ledger of some thousands of lines is live, a
second run created over the local API is refused with 409 "RUN_BUSY" and kept prepared (the same
request again is refused again, where a run that had failed would be reported with 200), and the
window's "Iniciar conciliação" is refused with its answer in view, the wizard still on its step.
Once the first run has ended, the same request with the same key starts its run (200), and the
window's start, pressed again, starts the window's run; both complete."""
import hashlib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import fixtures  # noqa: E402
import quitting  # noqa: E402
import steps  # noqa: E402

FILLER = 2000
REFUSED = "Não foi possível iniciar a execução (RUN_BUSY)."
ANSWER = '[data-testid="wizard-message"]'


def curl(*args):
    done = subprocess.run(["curl", "-sS", "-w", "\n%{http_code}", *args], capture_output=True, text=True, timeout=180)
    body, _, status = done.stdout.rpartition("\n")
    return int(status or 0), body


def answer_of(text):
    try:
        return json.loads(text)
    except ValueError:
        return {}


def body(flow):
    check = flow.check
    flow.start_control_service()
    flow.start_program()
    flow.sign_in()

    # The local API on, for the script.
    token, port = steps.turn_on_local_api(flow)
    base = f"http://127.0.0.1:{port}"
    auth = ["-H", f"Authorization: Bearer {token}"]

    # The script's two runs over files picked in the program: a ledger of some thousands of lines
    # for the first, the small one for the second.
    def creation(folder, name, filler=0):
        files = fixtures.write(os.path.join(flow.profile.home, folder), filler=filler)
        flow.answer_dialog("open", paths=[files["erp"], files["bank"], files["settlement"]])
        picked = flow.invoke("select_inputs")
        check.true("ok" in picked, f"the script's files are picked: {picked}")
        handles = {p["displayName"]: p["id"] for p in picked.get("ok", [])}
        request = json.dumps({"mappings": steps.api_mappings(handles), "windowFrom": fixtures.WINDOW[0],
                              "windowTo": fixtures.WINDOW[1]})
        key = hashlib.sha256(name.encode()).hexdigest()
        return [*auth, "-H", f"Idempotency-Key: {key}", "-H", "Content-Type: application/json",
                "-X", "POST", f"{base}/v1/runs", "--data", request]
    first = creation("Lote grande", "e2e-flow9-first", filler=FILLER)
    second = creation("Lote pequeno", "e2e-flow9-second")

    def run_state(run_id):
        status, polled = curl(*auth, f"{base}/v1/runs/{run_id}")
        return status, answer_of(polled).get("state")

    def wait_completed(run_id, what):
        deadline = time.monotonic() + 240
        while (state := run_state(run_id))[1] in ("prepared", "running", "finalizationPending"):
            if time.monotonic() > deadline:
                break
            time.sleep(0.5)
        check.equal(state, (200, "completed"), f"{what} completes")

    # The window's run, mapped up to its start.
    flow.click('[data-testid="nav-nova"]')
    steps.map_and_start(flow, fixtures.write(os.path.join(flow.profile.home, "Documentos")), start=False)

    # The first run is held at its worker's start, live and "running", for as long as the refusals
    # below take; its worker then starts and the run ends as it would have.
    gate = quitting.WorkerGate(flow)
    try:
        status, created = curl(*first)
        check.equal((status, answer_of(created).get("state")), (201, "running"), f"the first run starts ({created[:300]})")
        first_id = answer_of(created).get("runId")
        if status == 201:
            gate.wait_reached()
        status, refused = curl(*second)
        check.equal((status, answer_of(refused).get("code")), (409, "RUN_BUSY"),
                    f"a second run while the first is live is refused ({refused[:300]})")
        status, again = curl(*second)
        check.equal((status, answer_of(again).get("code")), (409, "RUN_BUSY"),
                    f"the same request again is refused again: its run is still prepared ({again[:300]})")
        check.equal(run_state(first_id), (200, "running"), "the first run is still live")

        flow.click('[data-testid="start-run"]')
        flow.wait(f"document.querySelector({json.dumps(ANSWER)})?.innerText.trim() === {json.dumps(REFUSED)}",
                  "the window's start is refused", timeout=120)
        seen = flow.js(steps.ANSWER_SEEN, ANSWER)
        check.true(seen["inside"] and seen["clear"] and seen["covered"] == 0,
                   f"the refusal is in view, above the action bar and covered by nothing ({seen})")
        check.true(flow.js("return document.querySelector('#confirm-window-title') !== null && "
                           "document.querySelector('[data-testid=\"start-run\"]')?.disabled === false;"),
                   "the wizard stays on its bank window, its start enabled")
        check.true(flow.js("return document.querySelector('[data-testid=\"run-progress\"]') === null;"),
                   "no run progress is shown for the refused start")
        flow.screenshot("01-start-refused")
        check.equal(run_state(first_id), (200, "running"), "the first run was live throughout")
    finally:
        gate.release()
    wait_completed(first_id, "the first run")

    status, started = curl(*second)
    second_id = answer_of(started).get("runId")
    check.equal((status, answer_of(started).get("state")), (200, "running"),
                f"once the first run has ended, the same request starts its run ({started[:300]})")
    check.true(second_id not in (None, first_id), f"the second run is a run of its own ({second_id})")
    wait_completed(second_id, "the second run")

    # The window's start, pressed again, starts the window's run.
    flow.js(steps.WATCH_RUN)
    flow.click('[data-testid="start-run"]')
    flow.wait("window.__E2E_RUN__.id", "the window's run starts", timeout=120)
    window_id = flow.js("return window.__E2E_RUN__.id;")
    check.true(window_id not in (first_id, second_id), f"the window's run is its own ({window_id})")
    check.equal(quitting.wait_run_state(flow, window_id, ("completed", "failed", "cancelled"), timeout=120),
                "completed", "the window's run completes")
    flow.screenshot("02-window-run-started")


e2e.Flow("flow9_one_run").run(body)
