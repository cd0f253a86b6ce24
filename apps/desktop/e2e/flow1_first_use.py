#!/usr/bin/env python3
"""First use: sign in, pick an ERP ledger (CSV, windows-1252), a bank statement (OFX SGML) and
card settlements (XLSX), map their columns, pass the compatibility check, set the bank window,
run, follow the progress, review (search, accept, reject, undo, bulk accept) and export CSV,
XLSX and JSON; the workbook opens in openpyxl with the expected rows and the CSV reads back with
Python's csv module."""
import csv
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import fixtures  # noqa: E402
import steps  # noqa: E402

SUGGESTIONS = "[...document.querySelectorAll('[data-testid^=\"suggestion-\"]')]"


def suggestion_ids(flow):
    return flow.js(f"return {SUGGESTIONS}.map((e) => e.dataset.testid.slice('suggestion-'.length));")


def suggestion(selector_id):
    return f"document.querySelector('[data-testid=\"suggestion-{selector_id}\"]')"


def decide(flow, suggestion_id, button, shows):
    """One decision on one suggestion through its own button; waits until the item shows it."""
    flow.click(f'[data-testid="suggestion-{suggestion_id}"] [data-testid="{button}"]')
    flow.wait(shows.replace("ITEM", suggestion(suggestion_id)), f"{button} on {suggestion_id} is shown")


def wait_file(path, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def body(flow):
    check = flow.check
    files = fixtures.write(os.path.join(flow.profile.home, "Documentos"))
    flow.start_control_service()
    flow.start_program()
    flow.screenshot("01-sign-in")
    flow.sign_in()

    run_id = steps.map_and_start(flow, files, shots=True)
    check.true(run_id != "", "the run has an identifier")
    flow.wait("document.querySelector('[data-testid=\"result-review\"]') !== null", "the review screen", timeout=120)
    flow.wait(f"{SUGGESTIONS}.length > 0", "the run's suggestions", timeout=60)
    flow.screenshot("06-review")
    everything = suggestion_ids(flow)

    # A search narrows the list to the suggestion that holds the reference; clearing it brings all back.
    flow.set_value("#review-search", "nf-1003")
    flow.wait(f"{SUGGESTIONS}.length === 1 && {SUGGESTIONS}[0].innerText.includes('NF-1003')",
              "the search finds NF-1003 alone")
    flow.click_labelled("Limpar busca")
    flow.wait(f"{SUGGESTIONS}.length === {len(everything)}", "every suggestion is back")

    # One accepted, another rejected, the acceptance undone; the rest in bulk.
    first, second = everything[0], everything[1]
    decide(flow, first, "accept-suggestion", "ITEM?.innerText.includes('aceita')")
    decide(flow, second, "reject-suggestion", "ITEM?.innerText.includes('rejeitada')")
    decide(flow, first, "undo-suggestion", "ITEM?.querySelector('[data-testid=\"accept-suggestion\"]') != null")
    flow.screenshot("07-decisions")
    flow.click_button_starting("Aceitar pendentes da consulta")
    dialog = "document.querySelector('[role=dialog][aria-labelledby=\"bulk-accept-title\"]')"
    flow.click_button_starting("Aceitar ", within=dialog)
    flow.wait_text("Nenhuma pendente nesta consulta", "every pending suggestion accepted", timeout=60)
    flow.screenshot("08-bulk")
    check.true(flow.js(f"return {suggestion(second)}.innerText.includes('rejeitada');"),
               "the bulk acceptance leaves the rejected suggestion rejected")

    # Straight into the artifacts: the exports are what a reviewer of a failure wants to open.
    out = os.path.join(flow.artifacts, "exports")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    for fmt in ("csv", "xlsx", "json"):
        target = os.path.join(out, f"resultado.{fmt}")
        flow.answer_dialog("save", path=target)
        flow.click(f'[data-testid="export-{fmt}"]')
        wait_file(target, f"the {fmt.upper()} export")
        flow.wait_text("Exportação concluída no destino escolhido.")
    flow.screenshot("09-exported")
    check.equal([r["dialog"] for r in flow.dialog_requests()], ["open", "save", "save", "save"],
                "one file dialog per pick and per export")

    import openpyxl
    workbook = openpyxl.load_workbook(os.path.join(out, "resultado.xlsx"), read_only=True)
    rows = [row for row in workbook.worksheets[0].iter_rows(values_only=True)]
    with open(os.path.join(out, "resultado.csv"), newline="", encoding="utf-8-sig") as f:
        table = list(csv.reader(f))
    with open(os.path.join(out, "resultado.json"), encoding="utf-8") as f:
        document = json.load(f)
    print("workbook rows:", rows[:3], "... csv rows:", table[:3], flush=True)
    check.true(len(rows) > 1, f"the workbook has a header and rows ({len(rows)})")
    check.equal(len(table), len(rows), "the CSV and the workbook hold the same rows")
    check.true(bool(document), "the JSON export reads back")
    cells = {str(cell) for row in rows for cell in row if cell is not None}
    for erp, _ in fixtures.EXPECTED["erp_bank"]:
        check.true(any(erp in c for c in cells), f"{erp} is in the workbook")
    csv_cells = {cell for row in table for cell in row}
    for erp, _ in fixtures.EXPECTED["erp_bank"]:
        check.true(any(erp in c for c in csv_cells), f"{erp} is in the CSV")


e2e.Flow("flow1_first_use").run(body)
