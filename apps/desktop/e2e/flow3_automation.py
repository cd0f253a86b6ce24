#!/usr/bin/env python3
"""Automation: the local API enabled with runs:write, results:read and exports:write; curl
creates a run with an idempotency key, polls its status, reads a result page and exports into a
granted folder; after the token is revoked the next request is refused."""
import hashlib
import json
import os
import subprocess
import sys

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
    flow.require_commands(("get_session", {}), ("get_local_api_status", {}),
                          ("revoke_local_api_token", {"tokenId": "e2e-probe"}))
    flow.sign_in()
    granted = os.path.join(flow.profile.home, "API")
    os.makedirs(granted)

    flow.click('[data-testid="nav-conta"]')
    flow.wait_text("A API local está desligada.")
    flow.click('[data-testid="local-api-toggle"]')
    flow.wait("document.querySelector('[data-testid=\"local-api-token\"]') !== null", "the token is shown")
    token = flow.text('[data-testid="local-api-token"] code') or flow.text('[data-testid="local-api-token"]')
    port = flow.text('[data-testid="local-api-port"]').strip()
    flow.screenshot("01-local-api-on")
    flow.answer_dialog("folder", path=granted)
    flow.click_labelled("Conceder pasta de exportação")
    flow.wait_text("A pasta de exportação foi concedida à API local.")

    base = f"http://127.0.0.1:{port}"
    auth = ["-H", f"Authorization: Bearer {token.strip()}"]
    # The files are picked in the program (the script only ever sees their handles).
    files = fixtures.write(os.path.join(flow.profile.home, "Documentos"))
    flow.answer_dialog("open", paths=[files["erp"], files["bank"], files["settlement"]])
    picked = flow.invoke("select_inputs")
    check.true("ok" in picked, f"the files are picked: {picked}")
    handles = {p["displayName"]: p["id"] for p in picked["ok"]}
    common = {"establishment": steps.ESTABLISHMENT}
    mappings = [
        dict(common, handleId=handles["erp.csv"], role="erp", sourceId="erp", accountId="erp-1", separator=";",
             dateColumn="data", moneyColumn="valor", referenceColumn="documento"),
        dict(common, handleId=handles["extrato.ofx"], role="bank", sourceId="banco", accountId="conta-1",
             bank={"bankId": "341", "branchId": "0123", "accountId": "45678-9"}),
        dict(common, handleId=handles["repasses.xlsx"], role="settlement", sourceId="repasses", accountId="adq-1",
             sheet="Repasses", dateColumn="data", moneyColumn="valor", referenceColumn="documento"),
    ]
    request = json.dumps({"mappings": mappings, "windowFrom": "2026-10-01", "windowTo": "2026-10-31"})
    key = hashlib.sha256(b"e2e-flow3-run-1").hexdigest()
    status, created = curl(*auth, "-H", f"Idempotency-Key: {key}", "-H", "Content-Type: application/json",
                           "-X", "POST", f"{base}/v1/runs", "--data", request)
    check.true(status in (200, 201, 202), f"a run is created ({status} {created})")
    run_id = json.loads(created).get("runId")
    status, again = curl(*auth, "-H", f"Idempotency-Key: {key}", "-H", "Content-Type: application/json",
                         "-X", "POST", f"{base}/v1/runs", "--data", request)
    check.equal(json.loads(again).get("runId"), run_id, "the same idempotency key gives the same run")
    status, _ = curl(*auth, f"{base}/v1/runs/{run_id}")
    check.equal(status, 200, "the run's status is read")
    status, page = curl(*auth, f"{base}/v1/runs/{run_id}/result?pageSize=50")
    check.equal(status, 200, f"a result page is read: {page[:200]}")
    handle = flow.text('[data-testid="local-api-export-handle"]')
    status, exported = curl(*auth, "-H", "Content-Type: application/json", "-X", "POST",
                            f"{base}/v1/runs/{run_id}/exports",
                            "--data", json.dumps({"format": "csv", "destinationHandle": (handle or "").strip()}))
    check.equal(status, 200, f"the result is exported into the granted folder: {exported[:200]}")
    check.true(os.path.exists(os.path.join(granted, "conciliacao.csv")), "the export is in the granted folder")

    flow.click('[data-testid="local-api-revoke"]')
    flow.wait_text("O token foi revogado e a API local foi desligada.")
    status, _ = curl(*auth, "--max-time", "5", f"{base}/v1/runs/{run_id}")
    check.true(status != 200, f"a revoked token is refused ({status})")
    flow.screenshot("02-local-api-off")


e2e.Flow("flow3_automation").run(body)
