#!/usr/bin/env python3
"""First use: sign in, pick an ERP ledger (CSV, windows-1252), a bank statement (OFX SGML) and
card settlements (XLSX), map their columns, pass the compatibility check, set the bank window,
run, follow the progress, review (search, accept, reject, undo, bulk accept) and export CSV,
XLSX and JSON; the workbook opens in openpyxl with the expected rows and the CSV reads back with
Python's csv module."""
import csv
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import fixtures  # noqa: E402
import steps  # noqa: E402


def body(flow):
    check = flow.check
    files = fixtures.write(os.path.join(flow.profile.home, "Documentos"))
    flow.start_control_service()
    flow.start_program()
    flow.screenshot("01-sign-in")
    # Read-only calls, or calls refused at their argument check: they change nothing.
    flow.require_commands(
        ("get_session", {}), ("get_run_status", {"runId": "!"}), ("export_local_result", {"runId": "!", "format": "csv"}),
        ("get_review_suggestions", {"runId": "!", "pageSize": 1}), ("start_run", {"runId": "!"}))

    flow.sign_in()
    run_id = steps.map_and_start(flow, files, shots=True)
    flow.wait("document.querySelector('[data-testid=\"result-review\"]') !== null", "the review screen", timeout=120)
    flow.screenshot("06-review")

    # Review: a search, one suggestion accepted, one rejected, the rejection undone, the rest in bulk.
    flow.set_value("#review-search", "NF-1004")
    flow.wait_text("NF-1004")
    flow.click_labelled("Limpar busca")
    flow.click('[data-testid^="suggestion-"] [data-testid="accept-suggestion"]')
    flow.wait_text("Decisão registrada.")
    flow.click('[data-testid^="suggestion-"] [data-testid="reject-suggestion"]')
    flow.wait_text("Decisão registrada.")
    flow.click('[data-testid^="suggestion-"] [data-testid="undo-suggestion"]')
    flow.click_labelled("Aceitar pendentes da consulta")
    flow.screenshot("07-bulk")

    out = os.path.join(flow.profile.home, "Exportados")
    os.makedirs(out)
    for fmt in ("csv", "xlsx", "json"):
        flow.answer_dialog("save", path=os.path.join(out, f"resultado.{fmt}"))
        flow.click(f'[data-testid="export-{fmt}"]')
        flow.wait_text("Exportação concluída no destino escolhido.")
    flow.screenshot("08-exported")

    import openpyxl
    sheet = openpyxl.load_workbook(os.path.join(out, "resultado.xlsx"), read_only=True).worksheets[0]
    rows = list(sheet.iter_rows(values_only=True))
    check.true(len(rows) > 1, f"the workbook has a header and rows ({len(rows)})")
    with open(os.path.join(out, "resultado.csv"), newline="", encoding="utf-8-sig") as f:
        table = list(csv.reader(f, delimiter=";"))
    check.equal(len(table), len(rows), "the CSV and the workbook hold the same rows")
    references = {cell for row in rows for cell in row if isinstance(cell, str)}
    for erp, bank in fixtures.EXPECTED["erp_bank"]:
        check.true(erp in references, f"{erp} is in the workbook")
    check.true(run_id != "", "the run has an identifier")


e2e.Flow("flow1_first_use").run(body)
