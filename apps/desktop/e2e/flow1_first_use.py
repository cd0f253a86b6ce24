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
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import fixtures  # noqa: E402
import steps  # noqa: E402

# Every ERP entry or settlement paid into the bank, with the statement line that pays it.
PAIRS = fixtures.EXPECTED["erp_bank"] + fixtures.EXPECTED["settlement_bank"]
SUGGESTIONS = "[...document.querySelectorAll('[data-testid^=\"suggestion-\"]')]"
BULK_DIALOG = "document.querySelector('[role=dialog][aria-labelledby=\"bulk-accept-title\"]')"


def suggestion_ids(flow):
    return flow.js(f"return {SUGGESTIONS}.map((e) => e.dataset.testid.slice('suggestion-'.length));")


def suggestion(selector_id):
    return f"document.querySelector('[data-testid=\"suggestion-{selector_id}\"]')"


def decide(flow, suggestion_id, button, shows):
    """One decision on one suggestion through its own button; waits until the item shows it."""
    flow.click(f'[data-testid="suggestion-{suggestion_id}"] [data-testid="{button}"]')
    flow.wait(shows.replace("ITEM", suggestion(suggestion_id)), f"{button} on {suggestion_id} is shown")


# The bulk acceptance dialog's buttons that take the focus, and the screen's bulk button.
DIALOG_BUTTONS = f"[...{BULK_DIALOG}.querySelectorAll('button:not(:disabled)')]"
BULK_BUTTON = ("[...document.querySelectorAll('[data-testid=\"result-review\"] button')]"
               ".find((b) => b.innerText.trim().startsWith('Aceitar pendentes da consulta'))")
FOCUSED = "(document.activeElement?.innerText ?? '').trim() || document.activeElement?.id || document.activeElement?.tagName"
SHIFT_TAB = "(k) => k.shift && (k.code === 'Tab' || k.keyCode === 9 || k.key === 'Tab')"
# Every key the page is given from here on, as its handlers see it.
RECORD_KEYS = """
window.__keysSeen = [];
document.addEventListener('keydown', (e) => window.__keysSeen.push(
  {key: e.key, code: e.code, keyCode: e.keyCode, shift: e.shiftKey}), true);
"""


def webdriver_shift_tab(flow):
    """Shift+Tab through WebDriver's key actions."""
    flow.request("POST", f"/session/{flow.sid}/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": "\ue008"}, {"type": "keyDown", "value": "\ue004"},
        {"type": "keyUp", "value": "\ue004"}, {"type": "keyUp", "value": "\ue008"}]}]})


def x_keys(flow, keys):
    """Keys pressed on the X server's keyboard (XTEST), into the program's window given the
    keyboard focus first: the events GTK turns into the page's own, as a person's keyboard makes them."""
    subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Ledgrove Varneth$", "windowfocus", "--sync"],
                   check=True, timeout=60)
    # A separate call: after a search, xdotool would send the keys to the window found
    # (XSendEvent) instead of pressing them on the keyboard.
    subprocess.run(["xdotool", "key", "--clearmodifiers", keys], check=True, timeout=60)


def check_dialog_keeps_focus(flow):
    """Shift+Tab on the bulk dialog's first button goes to its last one, never to the screen
    behind the dialog, whether WebDriver or the X server's keyboard presses it; Escape then gives
    the focus back to the bulk button."""
    flow.wait(f"{BULK_DIALOG}?.contains(document.activeElement) && document.activeElement === {DIALOG_BUTTONS}[0]",
              "the bulk dialog's first button has the focus")
    check = flow.check
    flow.js(RECORD_KEYS)
    last = f"document.activeElement === {DIALOG_BUTTONS}.slice(-1)[0]"
    for how, press in (("WebDriver's", lambda: webdriver_shift_tab(flow)), ("the X keyboard's", lambda: x_keys(flow, "shift+Tab"))):
        press()
        # The dialog's handler and the key's own action are done by the time the page's next
        # script runs, which reads the key as seen.
        flow.wait(f"window.__keysSeen.find({SHIFT_TAB})", f"{how} Shift+Tab reaches the page")
        seen = flow.js(f"const k = window.__keysSeen.find({SHIFT_TAB}); window.__keysSeen = []; return k;")
        print(f"note: {how} Shift+Tab came as key {seen['key']!r}, code {seen['code']!r}, keyCode {seen['keyCode']}", flush=True)
        at = flow.js(f"return {last} ? null : {FOCUSED};")
        check.true(at is None, f"{how} Shift+Tab on the first button goes to the dialog's last one"
                               + ("" if at is None else f" (it went to {at!r})"))
        # The first button takes the focus again for the next press.
        flow.js(f"{DIALOG_BUTTONS}[0].focus();")
    flow.press("\ue00c")  # Escape
    # The focus is handed back in the same task that takes the dialog out.
    flow.wait(f"{BULK_DIALOG} === null", "Escape closes the bulk acceptance")
    check.true(flow.js(f"return document.activeElement === {BULK_BUTTON};"),
               f"Escape gives the focus back to the bulk button (the focus is on {flow.js(f'return {FOCUSED};')!r})")


def wait_file(path, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


REVIEW_ANSWER = '[data-testid="review-message"]'
REVIEW_ROW = '[data-testid="result-review"] table[aria-label="Itens do resultado"] tbody tr'
RESULTS = 'section:has(#local-run-id)'
RESULTS_ANSWER = '[data-testid="local-results-message"]'
# The action bar of the screen shown, in its row under the main area.
RESULTS_BAR = '.app-bar > :not([hidden]) [aria-label="Exportar resultado"]'


def answers_seen(flow, run_id, out, size):
    """Every answer of the review's and the local results' buttons is seen where the person is,
    with the list scrolled to its end or left at its top: an export cancelled, refused (its
    destination exists) and done, an open and a stop."""
    seen = steps.check_answer_seen
    steps.show_section(flow, "nova", REVIEW_ROW)
    flow.check.true(steps.scroll_main(flow, 1) > 0, f"{size}: the review is longer than the window")
    flow.answer_dialog("save", cancel=True)
    # The dialog's cancel comes as "EXPORT_CANCELLED" or as a false answer: each has its sentence.
    seen(flow, '[data-testid="export-csv"]', REVIEW_ANSWER, ["Exportação cancelada.", "Exportação cancelada. Nenhum arquivo foi publicado."],
         f"{size}: the review's cancelled export")
    flow.answer_dialog("save", path=os.path.join(out, "resultado.csv"))
    seen(flow, '[data-testid="export-json"]', REVIEW_ANSWER, ["A exportação falhou antes de publicar um arquivo."],
         f"{size}: the review's refused export")
    flow.picture(f"10-review-answer-{size}", f"document.querySelector('{REVIEW_ANSWER}').innerText.includes('falhou')",
                 "the refused export's answer at the end of the review")
    flow.answer_dialog("save", path=os.path.join(out, f"fim-{size}.xlsx"))
    seen(flow, '[data-testid="export-xlsx"]', REVIEW_ANSWER, ["Exportação concluída no destino escolhido."],
         f"{size}: the review's export")

    steps.show_section(flow, "resultados", "#local-run-id")
    flow.set_value("#local-run-id", run_id)
    steps.scroll_main(flow, 0)
    # The open brings the rows where the empty screen was.
    seen(flow, f"{RESULTS} button[type=submit]", RESULTS_ANSWER, ["Resultado local carregado."],
         f"{size}: the result opened", keeps_place=False)
    flow.check.true(steps.scroll_main(flow, 1) > 0, f"{size}: the result is longer than the window")
    flow.answer_dialog("save", cancel=True)
    seen(flow, f'{RESULTS_BAR} button:nth-of-type(1)', RESULTS_ANSWER,
         ["Exportação cancelada. Nenhum arquivo foi publicado."], f"{size}: a cancelled export of the result")
    flow.answer_dialog("save", path=os.path.join(out, "resultado.json"))
    seen(flow, f'{RESULTS_BAR} button:nth-of-type(3)', RESULTS_ANSWER,
         ["A exportação falhou antes de publicar um arquivo."], f"{size}: a refused export of the result")
    flow.picture(f"11-results-answer-{size}", f"document.querySelector('{RESULTS_ANSWER}').innerText.includes('falhou')",
                 "the refused export's answer at the end of the result")
    flow.answer_dialog("save", path=os.path.join(out, f"resultado-{size}.csv"))
    seen(flow, f'{RESULTS_BAR} button:nth-of-type(1)', RESULTS_ANSWER,
         ["Exportação concluída no destino escolhido."], f"{size}: an export of the result")
    steps.scroll_main(flow, 0)
    seen(flow, f'{RESULTS} [aria-label="Ações do resultado"] button', RESULTS_ANSWER,
         ["Parada local confirmada. A liberação central só é confirmada após o envio do evento.",
          "A parada não foi confirmada. Mantenha o aplicativo aberto e tente novamente."], f"{size}: the stop")


def body(flow):
    check = flow.check
    files = fixtures.write(os.path.join(flow.profile.home, "Documentos"))
    flow.start_control_service()
    flow.start_program()
    flow.set_value("#company-root", "12345678")
    flow.picture("01-sign-in", "document.querySelector('#company-root')?.value === '12345678' && "
                 "document.querySelector('[data-testid=\"login\"]') !== null && "
                 "/Versão \\d/.test(document.body.innerText)",
                 "the sign-in with the CNPJ root typed and the program's version")
    flow.sign_in()

    run_id = steps.map_and_start(flow, files, shots=True)
    check.true(run_id != "", "the run has an identifier")
    flow.wait("document.querySelector('[data-testid=\"result-review\"]') !== null", "the review screen", timeout=120)
    # A statement line has no reference, so each payment on its own day is one suggestion to review.
    flow.wait(f"{SUGGESTIONS}.length === {len(PAIRS)}", "one suggestion per payment", timeout=60)
    flow.screenshot("06-review")
    everything = suggestion_ids(flow)

    # A search narrows the list to the suggestion that holds the reference; clearing it brings all back.
    flow.set_value("#review-search", "nf-1003")
    flow.picture("06b-search", f"document.querySelector('#review-search').value === 'nf-1003' && "
                 f"{SUGGESTIONS}.length === 1 && {SUGGESTIONS}[0].innerText.includes('NF-1003')",
                 "the search finds NF-1003 alone")
    # Every pending suggestion of the search offered at once, counted, then cancelled: nothing changes.
    flow.click_button_starting("Aceitar pendentes da consulta")
    flow.picture("06c-search-bulk-confirm", f"{BULK_DIALOG}?.querySelector('.review-modal-facts')?.innerText.includes('nf-1003')",
                 "the bulk acceptance counts the search's pending suggestion")
    check_dialog_keeps_focus(flow)
    flow.click_button_starting("Aceitar pendentes da consulta")
    flow.wait(f"{BULK_DIALOG} !== null", "the bulk acceptance asks again")
    flow.click_button_starting("Cancelar", within=BULK_DIALOG)
    flow.wait(f"{BULK_DIALOG} === null", "the bulk acceptance is cancelled")
    check.true(flow.js(f"return document.activeElement === {BULK_BUTTON};"),
               f"\"Cancelar\" gives the focus back to the bulk button (the focus is on {flow.js(f'return {FOCUSED};')!r})")
    check.true(flow.js(f"return {SUGGESTIONS}[0].querySelector('[data-testid=\"accept-suggestion\"]') !== null;"),
               "a cancelled bulk acceptance leaves the suggestion pending")
    flow.click_labelled("Limpar busca")
    flow.wait(f"{SUGGESTIONS}.length === {len(everything)}", "every suggestion is back")

    # One accepted, another rejected, the acceptance undone; the rest in bulk.
    first, second = everything[0], everything[1]
    rejected = flow.js(f"return {suggestion(second)}.innerText;")
    rejected = next(ref for ref, _ in PAIRS if ref in rejected)
    decide(flow, first, "accept-suggestion", "ITEM?.querySelector('.chip')?.innerText.trim() === 'aceita'")
    decide(flow, second, "reject-suggestion", "ITEM?.querySelector('.chip')?.innerText.trim() === 'rejeitada'")
    decide(flow, first, "undo-suggestion", "ITEM?.querySelector('[data-testid=\"accept-suggestion\"]') != null")
    flow.screenshot("07-decisions")
    flow.click_button_starting("Aceitar pendentes da consulta")
    flow.wait(f"{BULK_DIALOG} !== null", "the bulk acceptance asks for confirmation")
    flow.screenshot("07b-bulk-confirm")
    # The rejected suggestion is no longer pending: the dialog counts the others.
    flow.click_button_starting(f"Aceitar {len(PAIRS) - 1} sugestões", within=BULK_DIALOG)
    flow.wait_text("Nenhuma pendente nesta consulta", "every pending suggestion accepted", timeout=60)
    flow.screenshot("08-bulk")
    check.true(flow.js(f"return {suggestion(second)}.querySelector('.chip')?.innerText.trim() === 'rejeitada';"),
               "the bulk acceptance leaves the rejected suggestion rejected")

    out = os.path.join(flow.artifacts, "exports")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    for fmt in ("csv", "xlsx", "json"):
        target = os.path.join(out, f"resultado.{fmt}")
        flow.answer_dialog("save", path=target)
        flow.click(f'[data-testid="export-{fmt}"]')
        wait_file(target, f"the {fmt.upper()} export")
        flow.wait_text("Exportação concluída no destino escolhido.")
    flow.picture("09-exported", "document.body.innerText.includes('Exportação concluída no destino escolhido.')",
                 "the export's confirmation")
    check.equal([r["dialog"] for r in flow.dialog_requests()], ["open", "save", "save", "save"],
                "one file dialog per pick and per export")

    import openpyxl
    workbook = openpyxl.load_workbook(os.path.join(out, "resultado.xlsx"), read_only=True)
    rows = [["" if cell is None else str(cell) for cell in row] for row in workbook.worksheets[0].iter_rows(values_only=True)]
    with open(os.path.join(out, "resultado.csv"), newline="", encoding="utf-8-sig") as f:
        table = list(csv.reader(f))
    with open(os.path.join(out, "resultado.json"), encoding="utf-8") as f:
        document = json.load(f)
    check.equal(table, rows, "the CSV reads back as the workbook's rows, cell for cell")

    # Every entry of the three files once, with the review's outcome: the pairs paid on their day
    # are matched, except the one rejected; the rest stays pending.
    header = rows[0]
    results = [dict(zip(header, row)) for row in rows if row[0] == "result"]
    state = {r["reference"] or f"{r['role']} {r['date']} {r['cents']}": r["state"] for r in results}
    expected = {}
    for _, cents, doc, _ in fixtures.ERP:
        expected[doc] = "pending"
    for _, cents, doc in fixtures.SETTLEMENTS:
        expected[doc] = "pending"
    for day, cents, _, _ in fixtures.BANK:
        expected[f"bank {day:%Y-%m-%d} {cents}"] = "pending"
    for ref, fitid in PAIRS:
        if ref != rejected:
            expected[ref] = "matched"
            day, cents = next((d, c) for d, c, f, _ in fixtures.BANK if f == fitid)
            expected[f"bank {day:%Y-%m-%d} {cents}"] = "matched"
    check.equal(state, expected, f"each entry's state in the workbook ({rejected} rejected)")
    check.equal(sorted(r["entry"]["id"] for r in document["projection"]["rows"]), sorted(r["entryId"] for r in results),
                "the JSON export holds the same entries")
    check.equal({r["entry"]["id"]: r["state"] for r in document["projection"]["rows"]},
                {r["entryId"]: r["state"] for r in results}, "the JSON export gives each entry the same state")

    answers_seen(flow, run_id, out, "1520x960")
    flow.resize(960, 520)
    answers_seen(flow, run_id, out, "960x520")
    # In the small window too, a new reconciliation's mapping shows each file's handle whole.
    steps.new_mapping(flow, [files["erp"], files["bank"], files["settlement"]])
    steps.check_handles_whole(flow)
    flow.picture("12-map-960x520", "document.querySelector('[aria-label^=\"Identificador da fonte de \"]') !== null",
                 "the mapping in the small window")


e2e.Flow("flow1_first_use").run(body)
