#!/usr/bin/env python3
"""Automation: the local API enabled with runs:write, results:read and exports:write; curl
creates a run with an idempotency key, polls its status, reads a result page and exports into a
granted folder; after the token is revoked the next request is refused."""
import csv
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import fixtures  # noqa: E402
import steps  # noqa: E402


def curl(*args):
    done = subprocess.run(["curl", "-sS", "-w", "\n%{http_code}", *args], capture_output=True, text=True, timeout=60)
    body, _, status = done.stdout.rpartition("\n")
    return int(status or 0), body


def body(flow):
    check = flow.check
    flow.start_control_service()
    flow.start_program()
    flow.sign_in()
    granted = os.path.join(flow.profile.home, "API")
    os.makedirs(granted)

    flow.click('[data-testid="nav-conta"]')
    flow.wait_text("A API local está desligada.")
    scopes = flow.js("return [...document.querySelectorAll('.scope-group input[type=checkbox]')]"
                     ".map((b) => [b.parentElement.querySelector('.mono').innerText, b.checked]);")
    check.equal(scopes, [["runs:write", True], ["results:read", True], ["exports:write", True]],
                "the three scopes are offered and ticked")
    flow.click('[data-testid="local-api-toggle"]')
    flow.wait("document.querySelector('[data-testid=\"local-api-token\"] code') !== null", "the token is shown",
              timeout=60)
    token = flow.text('[data-testid="local-api-token"] code').strip()
    port = flow.text('[data-testid="local-api-port"]').strip()
    # The token stays on screen while the user looks at another section before copying it.
    steps.show_section(flow, "suporte")
    steps.show_section(flow, "conta", '[data-testid="local-api-token"]')
    check.equal(flow.js("const e = document.querySelector('[data-testid=\"local-api-token\"] code');"
                        "return e ? e.innerText.trim() : null;"), token, "the token is still shown after leaving the section")
    check.equal(flow.text('[data-testid="local-api-scopes"]'), "runs:write, results:read, exports:write",
                "the token holds the three scopes")
    flow.screenshot("01-local-api-on")
    flow.answer_dialog("folder", path=granted)
    flow.click_labelled("Conceder pasta de exportação")
    flow.wait_text("A pasta de exportação foi concedida à API local.")
    handle = flow.js("const s = [...document.querySelectorAll('[data-testid=\"local-api-panel\"] span.small')]"
                     ".find((e) => e.innerText.startsWith('Pasta concedida:'));"
                     "return s ? s.querySelector('.mono').innerText : null;")
    check.true(handle, "the granted folder's handle is shown")
    flow.screenshot("02-export-folder")

    base = f"http://127.0.0.1:{port}"
    auth = ["-H", f"Authorization: Bearer {token}"]
    status, _ = curl("-H", "Authorization: Bearer not-the-token", f"{base}/v1/runs/none")
    check.equal(status, 401, "a request without the token is refused")
    # The files are picked in the program (the script only ever sees their handles).
    files = fixtures.write(os.path.join(flow.profile.home, "Documentos"))
    flow.answer_dialog("open", paths=[files["erp"], files["bank"], files["settlement"]])
    picked = flow.invoke("select_inputs")
    check.true("ok" in picked, f"the files are picked: {picked}")
    handles = {p["displayName"]: p["id"] for p in picked["ok"]}
    mappings = steps.api_mappings(handles)
    # A script checks its mapping first: every source must come out ready.
    status, report = curl(*auth, "-H", "Content-Type: application/json", "-X", "POST", f"{base}/v1/preflight",
                          "--data", json.dumps({"mappings": mappings}))
    check.equal(status, 200, f"the sources are checked ({report[:300]})")
    statuses = [(s.get("displayName"), s.get("status")) for s in json.loads(report).get("sources", [])] \
        if status == 200 else []
    check.equal(statuses, [("erp.csv", "ready"), ("extrato.ofx", "ready"), ("repasses.xlsx", "ready")],
                f"every source is ready ({report[:600]})")
    request = json.dumps({"mappings": mappings, "windowFrom": fixtures.WINDOW[0], "windowTo": fixtures.WINDOW[1]})
    key = hashlib.sha256(b"e2e-flow3-run-1").hexdigest()
    create = [*auth, "-H", f"Idempotency-Key: {key}", "-H", "Content-Type: application/json",
              "-X", "POST", f"{base}/v1/runs", "--data", request]
    status, created = curl(*create)
    check.equal(status, 201, f"a run is created ({created[:300]})")
    run_id = json.loads(created).get("runId")

    # Polled as a script does until the run has finished.
    deadline = time.monotonic() + 120
    while True:
        status, polled = curl(*auth, f"{base}/v1/runs/{run_id}")
        state = json.loads(polled).get("state") if status == 200 else None
        if state not in ("prepared", "running", "finalizationPending") or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    check.equal((status, state), (200, "completed"), f"the run completes ({polled[:300]})")
    status, again = curl(*create)
    check.equal((status, json.loads(again)), (200, {"runId": run_id, "state": "completed"}),
                "the same idempotency key answers the same run")

    status, page = curl(*auth, f"{base}/v1/runs/{run_id}/result?pageSize=50")
    check.equal(status, 200, f"a result page is read ({page[:300]})")
    with open(os.path.join(flow.artifacts, "result-page.json"), "w") as f:
        f.write(page)
    rows = json.loads(page).get("rows", []) if status == 200 else []
    references = sorted(r["entry"]["reference"] for r in rows if r["entry"].get("reference"))
    brought = [doc for _, _, doc, _ in fixtures.ERP] + [doc for _, _, doc in fixtures.SETTLEMENTS]
    check.equal(references, sorted(brought), "the page holds every ledger and settlement entry")
    check.equal(sum(r["entry"]["role"] == "bank" for r in rows), len(fixtures.BANK), "and every bank entry")

    status, exported = curl(*auth, "-H", "Content-Type: application/json", "-X", "POST",
                            f"{base}/v1/runs/{run_id}/exports",
                            "--data", json.dumps({"format": "csv", "destinationHandle": handle}))
    check.equal(status, 200, f"the result is exported into the granted folder ({exported[:300]})")
    check.equal(os.listdir(granted), ["conciliacao.csv"], "the export, and nothing else, is in the granted folder")
    shutil.copy(os.path.join(granted, "conciliacao.csv"), flow.artifacts)
    with open(os.path.join(granted, "conciliacao.csv"), newline="", encoding="utf-8-sig") as f:
        exported_ids = sorted(r["entryId"] for r in csv.DictReader(f) if r["recordType"] == "result")
    check.equal(exported_ids, sorted(r["entry"]["id"] for r in rows), "the exported CSV holds the result's entries")

    flow.click('[data-testid="local-api-revoke"]')
    flow.wait_text("O token foi revogado e a API local foi desligada.")
    flow.screenshot("03-local-api-revoked")
    status, answer = curl(*auth, "--max-time", "10", f"{base}/v1/runs/{run_id}")
    # The revoke also switches the API off: the port is closed (curl answers 000) or, were a
    # listener still there, the token is refused.
    check.true(status in (0, 401), f"the revoked token is refused ({status} {answer[:200]})")


e2e.Flow("flow3_automation").run(body)
