#!/usr/bin/env python3
"""Window sizes: at the sizes the program opens its window at on common monitors (1520 x 960 at
most, 1229 x 691 on a 1366 x 768 monitor, 1152 x 648 on a 2560 x 1440 monitor at scale 2), at
1366 x 768, just above the narrow layout and at its smallest, the screens where a person types or
reads back identifiers need no sideways scroll and show each value whole: the mapping's source,
CNPJ and bank account, the backup's recovery key shown and typed for a restore, and the local
result's dates on one line each; a field the keyboard reaches above or below the view on the
mapping and the backup screen is brought whole, with its focus ring, clear of the title bar, the
screen's answer and the action bar; and on the review, "Resultados locais" and "Backup portátil",
after their answers, nothing lies over the answer nor over a button or field brought into view;
and in "Conta e sessão" and "Suporte", the local API's answers (switched on, a folder granted with
its handle, switched off), the worker probe's and the responsiveness counter's (its button reached
from the top of the screen) are whole and in view right after the press, the button brought into
view as a click brings it; and just above the narrow layout, every pending suggestion accepted at
once with the review scrolled to its end shows its notice whole once the reloads have landed; and
at every size the title bar's buttons and labels are whole, none over another, and its small
"Encerrar sessão" is 34 px high."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys  # noqa: E402
import e2e  # noqa: E402
import fixtures  # noqa: E402
import steps  # noqa: E402

SIZES = [(1520, 960), (1366, 768), (1229, 691), (1152, 648), (1152, 540), (1101, 700), (960, 520)]
# Just above the narrow layout the panels are stacked, the suggestions under the result's rows.
BULK_SIZE = (1101, 700)
BULK_DIALOG = "document.querySelector('[role=dialog][aria-labelledby=\"bulk-accept-title\"]')"

# What scrolls sideways on the screen shown: the page, its main area, or a table's frame.
SIDEWAYS = """
return [document.documentElement, document.querySelector('.app-main'), ...document.querySelectorAll('.app-main .table-wrap')]
  .filter((e) => e === document.documentElement || e.offsetParent !== null)
  .filter((e) => e.scrollWidth > e.clientWidth + 1)
  .map((e) => `${e.className || e.tagName} ${e.scrollWidth} px in ${e.clientWidth}`);
"""

# Each element the selector finds, shown: its text or value, whether all of it shows in its own
# box, and whether the box lies across inside the main area, its table's frame and the window.
MEASURE = """
const main = document.querySelector('.app-main').getBoundingClientRect();
return [...document.querySelectorAll(arguments[0])].filter((e) => e.offsetParent !== null).map((e) => {
  const r = e.getBoundingClientRect();
  const frame = (e.closest('.table-wrap') ?? document.querySelector('.app-main')).getBoundingClientRect();
  return {name: e.getAttribute('aria-label') || e.id || e.className, value: e.value ?? e.innerText,
    content: [e.scrollWidth, e.scrollHeight], box: [e.clientWidth, e.clientHeight],
    across: [Math.round(r.left), Math.round(r.right)],
    inside: r.width > 0 && r.left >= Math.max(main.left, frame.left) - 0.5 &&
            r.right <= Math.min(main.right, frame.right, window.innerWidth) + 0.5};
});
"""

# Each date of the local result's rows and the number of lines it is drawn on.
DATES = """
return [...document.querySelectorAll('tbody[aria-label="Linhas do resultado local"] tr td:first-child')].map((c) => {
  const text = document.createRange();
  text.selectNodeContents(c);
  return [c.innerText, new Set([...text.getClientRects()].map((r) => Math.round(r.top))).size];
});
"""


def check_no_sideways_scroll(flow, what):
    wide = flow.js(SIDEWAYS)
    flow.check.true(wide == [], f"{what}: nothing scrolls sideways ({wide})")


def check_whole(flow, selector, what, values=None):
    """Each shown element `selector` finds shows all of its content in its box, inside the view
    across; with `values`, each holds one of them. Answers how many were measured."""
    found = flow.js(MEASURE, selector)
    flow.check.true(len(found) > 0, f"{what}: {selector} is shown")
    for f in found:
        if values is not None:
            flow.check.true(f["value"] in values, f"{what}: {f['name']} holds {f['value']!r}")
        flow.check.true(f["content"][0] <= f["box"][0] and f["content"][1] <= f["box"][1],
                        f"{what}: {f['name']} shows {f['value']!r} whole (content {f['content']}, box {f['box']})")
        flow.check.true(f["inside"], f"{what}: {f['name']} lies inside the view across (x {f['across']})")
    return len(found)


# Where the focused control is drawn: whole inside the window and clear, with its focus ring (2 px
# outside it, 3 px wide), of the rows that stay in place while the main area scrolls: the title
# bar, the answer's line and the action bar. Answers null when the focus has left the main area.
FOCUS_PLACE = """
const a = document.activeElement;
const main = document.querySelector('.app-main');
if (a === null || !main.contains(a)) return null;
const r = a.getBoundingClientRect();
const held = [...document.querySelectorAll('.app-top, .app-strip, .app-answer, .app-bar')]
  .filter((h) => !h.contains(a)).map((h) => [h.className, h.getBoundingClientRect()]).filter(([, b]) => b.height > 0);
const under = held.find(([, b]) => r.left - 5 < b.right && r.right + 5 > b.left && r.top - 5 < b.bottom && r.bottom + 5 > b.top);
return {name: a.getAttribute('aria-label') || a.id || a.innerText.trim().slice(0, 40), top: Math.round(r.top), bottom: Math.round(r.bottom),
  inside: r.top >= 0 && r.bottom <= window.innerHeight,
  under: under ? `${under[0]} (y ${Math.round(under[1].top)} to ${Math.round(under[1].bottom)})` : null};
"""


def tab_key(flow, back):
    """Tab, or Shift+Tab, pressed on the focused element."""
    tab = [{"type": "keyDown", "value": "\ue004"}, {"type": "keyUp", "value": "\ue004"}]
    if back:
        tab = [{"type": "keyDown", "value": "\ue008"}, *tab, {"type": "keyUp", "value": "\ue008"}]
    flow.request("POST", f"/session/{flow.sid}/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": tab}]})


def check_focus_clear(flow, what):
    """From the top of the screen, Tab through every stop of the main area, then from its end
    Shift+Tab back: each stop the keyboard reaches outside the view is brought whole and clear."""
    for back in (False, True):
        flow.js("const m = document.querySelector('.app-main'); m.scrollTop = arguments[0] ? m.scrollHeight : 0;"
                "const stops = [...m.querySelectorAll('button:not([disabled]), input:not([disabled]), select, textarea')]"
                "  .filter((e) => e.offsetParent !== null);"
                "stops[arguments[0] ? stops.length - 1 : 0].focus({preventScroll: true});", back)
        for _ in range(80):
            tab_key(flow, back)
            flow.painted()
            at = flow.js(FOCUS_PLACE)
            if at is None:
                break
            clear = at["under"] is None and at["inside"]
            flow.check.true(clear, f"{what}: {'Shift+Tab' if back else 'Tab'} to {at['name']!r} shows it whole and clear "
                                   f"(y {at['top']} to {at['bottom']}, under {at['under']})")
            if not clear:
                flow.screenshot(f"focus-{what.replace(':', '').replace(' ', '-')}")
                break


def results_and_backup(flow, run_id, key, size):
    steps.show_section(flow, "nova", '[data-testid="result-review"]')
    steps.check_screen_seen(flow, '[data-testid="review-message"]', f"{size}: the review")
    steps.show_section(flow, "resultados", "#local-run-id")
    flow.set_value("#local-run-id", run_id)
    flow.click_labelled("Abrir resultado")
    flow.wait("document.querySelectorAll('tbody[aria-label=\"Linhas do resultado local\"] tr').length > 0",
              f"{size}: the local result's rows")
    flow.picture(f"results-{size}", "document.querySelector('[data-testid=\"local-results-message\"]')?.innerText.includes('carregado')",
                 f"{size}: the local result opened")
    steps.check_screen_seen(flow, '[data-testid="local-results-message"]', f"{size}: Resultados locais, opened")
    check_no_sideways_scroll(flow, f"{size}: Resultados locais")
    dates = flow.js(DATES)
    flow.check.true(len(dates) > 0, f"{size}: the local result shows dates")
    for date, lines in dates:
        flow.check.equal(lines, 1, f"{size}: the date {date} on one line")
    check_whole(flow, 'tbody[aria-label="Linhas do resultado local"] td', f"{size}: Resultados locais")

    steps.show_section(flow, "backup", '[data-testid="restore-key"]')
    flow.set_value('[data-testid="restore-key"]', key)
    flow.js("document.querySelector('[data-testid=\"restore-key\"]').focus();")
    flow.picture(f"backup-{size}", "document.activeElement?.dataset.testid === 'restore-key'", f"{size}: the restore's key typed")
    check_no_sideways_scroll(flow, f"{size}: Backup portátil")
    check_whole(flow, "#backup-recovery-key-value", f"{size}: the recovery key shown", [key])
    check_whole(flow, '[data-testid="restore-key"]', f"{size}: the restore's key", [key])
    steps.check_screen_seen(flow, '[data-testid="backup-message"]', f"{size}: Backup portátil, the key shown")
    check_focus_clear(flow, f"{size}: Backup portátil")


def reach(flow, button):
    """Brings the button into view with the least scroll, as the person reaching for it does, so
    that the place they keep while it answers is the one they see it from."""
    flow.js("document.querySelector(arguments[0]).scrollIntoView({block: 'nearest', inline: 'nearest'});", button)
    flow.painted()


def account_and_support(flow, folder, size):
    steps.show_section(flow, "conta", '[data-testid="local-api-toggle"]')
    steps.scroll_main(flow, 0)
    message = '[data-testid="local-api-message"]'
    reach(flow, '[data-testid="local-api-toggle"]')
    steps.check_answer_seen(flow, '[data-testid="local-api-toggle"]', message,
                            ["Copie o token agora. Ele não será mostrado novamente."], f"{size}: the local API switched on",
                            keeps_place=False)
    steps.check_screen_seen(flow, '[data-testid="local-api-token"]', f"{size}: the local API's token")
    flow.answer_dialog("folder", path=folder)
    reach(flow, '[data-testid="local-api-grant"]')
    steps.check_answer_seen(flow, '[data-testid="local-api-grant"]', message, ["A pasta de exportação foi concedida à API local."],
                            f"{size}: the export folder granted", keeps_place=False)
    steps.check_screen_seen(flow, '[data-testid="local-api-folder"]', f"{size}: the granted folder's handle")
    reach(flow, '[data-testid="local-api-toggle"]')
    steps.check_answer_seen(flow, '[data-testid="local-api-toggle"]', message, ["A API local foi desligada e o token foi revogado."],
                            f"{size}: the local API switched off", keeps_place=False)

    steps.show_section(flow, "suporte", '[data-testid="worker-probe"]')
    steps.scroll_main(flow, 0)
    reach(flow, '[data-testid="worker-probe"]')
    steps.check_answer_seen(flow, '[data-testid="worker-probe"]', '[data-testid="support-message"]', ["Worker respondeu: 10000"],
                            f"{size}: the worker's probe")
    # The count, which wraps under its button where the panel is narrow, is seen once the button,
    # reached from the top of the screen, is pressed at the foot of the view.
    count = 'output[aria-labelledby="responsiveness-label"]'
    shown = int(flow.js("return document.querySelector(arguments[0]).innerText;", count))
    steps.scroll_main(flow, 0)
    reach(flow, '[data-testid="responsiveness-check"]')
    steps.check_answer_seen(flow, '[data-testid="responsiveness-check"]', count, [str(shown + 1)],
                            f"{size}: the responsiveness counter", keeps_place=False)


def bulk_acceptance(flow, size):
    """Every pending suggestion accepted at once, pressed with the review scrolled to its end and
    the bulk button reached from there: the notice is seen once the suggestions and the result's
    rows the acceptance reloads have landed."""
    steps.show_section(flow, "nova", '[data-testid="result-review"]')
    flow.wait("[...document.querySelectorAll('.app-main button')].some((b) => !b.disabled && "
              "b.innerText.trim().startsWith('Aceitar pendentes da consulta'))", f"{size}: suggestions pending")
    steps.scroll_main(flow, 1)
    flow.js("[...document.querySelectorAll('.app-main button')].find((b) => b.innerText.trim().startsWith('Aceitar pendentes da consulta'))"
            ".scrollIntoView({block: 'nearest', inline: 'nearest'});")
    flow.painted()
    flow.click_button_starting("Aceitar pendentes da consulta")
    flow.wait(f"{BULK_DIALOG} !== null", f"{size}: the bulk acceptance asks for confirmation")
    flow.click_button_starting("Aceitar ", within=BULK_DIALOG)
    flow.wait(f"{BULK_DIALOG} === null && document.querySelector('.app .review-notice')?.innerText.includes('aceita')",
              f"{size}: the bulk acceptance's notice", timeout=60)
    flow.wait_text("Nenhuma pendente nesta consulta", f"{size}: the suggestions reloaded", timeout=60)
    flow.painted()
    steps.check_screen_seen(flow, ".app .review-notice", f"{size}: the bulk acceptance")


def mapping(flow, size):
    values = [steps.ESTABLISHMENT, steps.ACCOUNT]
    flow.picture(f"map-{size}", "document.querySelector('[aria-label=\"Conta da fonte de repasses.xlsx\"]')?.value === "
                 f"{steps.ACCOUNT!r}", f"{size}: the mapping with its values typed")
    check_no_sideways_scroll(flow, f"{size}: Mapear fontes")
    steps.check_handles_whole(flow)
    fields = check_whole(flow, '[aria-label^="Estabelecimento da fonte de "], [aria-label^="Conta da fonte de "]',
                         f"{size}: Mapear fontes", values)
    flow.check.equal(fields, 6, f"{size}: an establishment and an account for each of the three files")
    # Each file's status, each field of its row and the help under its columns lie in the view.
    check_whole(flow, ".map-table .chip, .map-table .help, .map-table .input", f"{size}: Mapear fontes")
    check_focus_clear(flow, f"{size}: Mapear fontes")


def body(flow):
    files = fixtures.write(os.path.join(flow.profile.home, "Documentos"))
    flow.start_control_service()
    flow.start_program()
    flow.sign_in()
    flow.resize(*SIZES[0])
    run_id = steps.map_and_start(flow, files)
    flow.wait("document.querySelector('[data-testid=\"result-review\"]') !== null", "the review screen", timeout=120)
    backups = os.path.join(flow.profile.home, "Backups")
    os.makedirs(backups)
    steps.start_backup(flow, os.path.join(backups, "ledgrove.backup"))
    flow.wait("document.querySelector('#backup-recovery-key-value')?.value", "the recovery key is shown", timeout=60)
    key = flow.js("return document.querySelector('#backup-recovery-key-value').value;")
    exports = os.path.join(flow.profile.home, "Exportações")
    os.makedirs(exports)

    for width, height in SIZES:
        flow.resize(width, height)
        steps.check_title_bar_seen(flow, f"{width}x{height}: signed in")
        if (width, height) == BULK_SIZE:
            bulk_acceptance(flow, f"{width}x{height}")
        results_and_backup(flow, run_id, key, f"{width}x{height}")
        account_and_support(flow, exports, f"{width}x{height}")

    # The key has been looked at at every size; "Guardei a chave" lets the sign-out below go on
    # (a sign-out waits for a backup's key to be kept).
    steps.show_section(flow, "backup", backup_keys.KEY_BLOCK)
    flow.click(backup_keys.KEY_KEPT)
    flow.wait(f"{backup_keys.KEY_DRAWN} === null", "the recovery key kept")

    # A new reconciliation's mapping with every value typed, seen at each size in turn.
    steps.new_mapping(flow, [files["erp"], files["bank"], files["settlement"]])
    for name in ("erp.csv", "extrato.ofx", "repasses.xlsx"):
        flow.set_labelled(f"Estabelecimento da fonte de {name}", steps.ESTABLISHMENT)
        flow.set_labelled(f"Conta da fonte de {name}", steps.ACCOUNT)
    for width, height in SIZES:
        flow.resize(width, height)
        mapping(flow, f"{width}x{height}")


e2e.Flow("flow10_window_sizes").run(body)
