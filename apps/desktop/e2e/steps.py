"""Steps several flows take through the real screens."""
import hashlib
import json
import os
import shutil
import subprocess
import threading
import time

import e2e
import fixtures
import harness
import quitting

ESTABLISHMENT = "12345678000195"
ACCOUNT = "341-0123-45678-9"  # the statement's bank, branch and account


def map_and_start(flow, files, shots=False, prepare_timeout=60, start=True):
    """From the signed-in start screen: picks the three files, maps them, passes the compatibility
    check, sets the bank window and starts the run; answers the run's identifier. A large ledger
    takes longer to prepare: prepare_timeout is how long the start may take to give the run an
    identifier. With start=False it stops before the start, on the bank window's step."""
    def shot(name, shows=None, what=None):
        if shots and shows is None:
            flow.screenshot(name)
        elif shots:
            flow.picture(name, shows, what)
    flow.answer_dialog("open", paths=[files["erp"], files["bank"], files["settlement"]])
    flow.click_labelled("Selecionar arquivos")
    flow.wait_text("Mapear fontes")
    check_handles_whole(flow)
    erp = os.path.basename(files["erp"])  # each control is labelled with its file's name as shown
    flow.set_labelled(f"Papel da fonte de {erp}", "erp")
    flow.set_labelled("Papel da fonte de extrato.ofx", "bank")
    flow.set_labelled("Papel da fonte de repasses.xlsx", "settlement")
    for name in (erp, "repasses.xlsx"):
        flow.set_labelled(f"Coluna de data da fonte de {name}", "data")
        flow.set_labelled(f"Coluna de valor da fonte de {name}", "valor")
        flow.set_labelled(f"Coluna de referência da fonte de {name}", "documento")
    # The ledger comes as its ERP writes it: windows-1252, ";" and Brazilian amounts.
    flow.set_labelled(f"Codificação da fonte de {erp}", "windows-1252")
    flow.set_labelled(f"Separador da fonte de {erp}", ";")
    for name in (erp, "extrato.ofx", "repasses.xlsx"):
        flow.set_labelled(f"Estabelecimento da fonte de {name}", ESTABLISHMENT)
        flow.set_labelled(f"Conta da fonte de {name}", ACCOUNT)
    flow.set_labelled("Aba da planilha de repasses.xlsx", "Repasses")
    shot("02-map", "document.querySelector('[data-testid=\"confirm-sources\"]')?.disabled === false",
         "the three files mapped")
    flow.click('[data-testid="confirm-sources"]')
    confirm_compatibility(flow)
    shot("03-compatibility", COMPATIBLE, "the sources compatible")
    flow.click_labelled("Continuar")
    flow.set_value("#window-from", fixtures.WINDOW[0])
    flow.set_value("#window-to", fixtures.WINDOW[1])
    shot("04-window")
    if not start:
        return None
    # A small run may pass its progress screen between two polls: the page itself notes what it showed.
    flow.js(WATCH_RUN)
    # The small run ends at the page's second poll, half a second after its first: for its picture
    # the run is held at its worker's start until the picture is taken.
    gate = quitting.WorkerGate(flow) if shots else None
    try:
        flow.click('[data-testid="start-run"]')
        flow.wait("window.__E2E_RUN__.progress", "the run's progress")
        # The progress shows while the run is still being prepared; its identifier comes with the start.
        flow.wait("window.__E2E_RUN__.id", "the run's identifier", timeout=prepare_timeout)
        run_id = flow.js("return window.__E2E_RUN__.id;")
        if gate is not None:
            gate.wait_reached()
            shot("05-progress", RUN_SHOWN, "the run going, with its identifier")
    finally:
        if gate is not None:
            gate.release()
    return run_id


# Notes the first time the page shows the run's progress screen and the run's identifier on it.
WATCH_RUN = """
window.__E2E_RUN__ = {progress: false, id: null};
const look = () => {
  if (document.querySelector('[data-testid="run-progress"]')) window.__E2E_RUN__.progress = true;
  const id = document.querySelector('[data-testid="run-id"]')?.innerText.trim();
  if (id && !window.__E2E_RUN__.id) window.__E2E_RUN__.id = id;
  return window.__E2E_RUN__.id !== null;
};
new MutationObserver((_, watch) => { if (look()) watch.disconnect(); })
  .observe(document.body, {subtree: true, childList: true, characterData: true});
return null;
"""

# The progress screen with the run's identifier and the run read as running.
RUN_SHOWN = ("document.querySelector('[data-testid=\"run-id\"]') !== null && "
             "document.querySelector('[data-testid=\"run-state\"]')?.dataset.status === 'running'")

COMPATIBLE = "document.querySelector('[data-testid=\"compatibility-status\"]')?.innerText.includes('Fontes compatíveis.')"
# A file seen for the first time asks the person to confirm its detected layout (and a bank file its
# account); the buttons stay disabled while a confirmation is being checked.
CONFIRMATION = ("[...document.querySelectorAll('[data-testid^=\"confirm-layout-\"],[data-testid^=\"confirm-bank-\"]')]"
                ".find((b) => !b.disabled)")


def confirm_compatibility(flow, timeout=90):
    """Confirms what the compatibility check asks to confirm until it finds the sources compatible."""
    deadline = time.monotonic() + timeout
    while not flow.js(f"return {COMPATIBLE};"):
        if time.monotonic() > deadline:
            flow.screenshot("timeout-compatibility")
            raise AssertionError("timed out waiting for: the sources are compatible")
        testid = flow.js(f"const b = {CONFIRMATION}; return b ? b.dataset.testid : null;")
        if testid and not flow.js("return document.querySelector('[data-testid=\"compatibility-confirming\"]') !== null;"):
            flow.click(f'[data-testid="{testid}"]')
            flow.wait(f"document.querySelector('[data-testid=\"{testid}\"]') === null || {COMPATIBLE} || "
                      "document.querySelector('[data-testid=\"compatibility-confirming\"]') === null",
                      f"{testid} is taken", timeout=60)
        time.sleep(0.2)


def restart_dialog_script(flow):
    """Empties the dialog script before the program starts again: a new instance takes its
    answers from the script's first line, so the answers the last one used must go."""
    open(flow.dialog_script, "w").close()


def api_mappings(handles):
    """The three fixture files' mappings as a script sends them over the local API, `handles` by
    display name. Every column of the ledger is named: a header the mapping does not know is a
    changed layout, which the window asks the person to confirm."""
    common = {"establishment": ESTABLISHMENT}
    return [
        dict(common, handleId=handles["erp.csv"], role="erp", sourceId="erp", accountId="erp-1", separator=";",
             encoding="windows-1252", dateColumn="data", moneyColumn="valor", referenceColumn="documento",
             descriptionColumn="histórico"),
        dict(common, handleId=handles["extrato.ofx"], role="bank", sourceId="banco", accountId="conta-1",
             bank={"bankId": "341", "branchId": "0123", "accountId": "45678-9"}),
        dict(common, handleId=handles["repasses.xlsx"], role="settlement", sourceId="repasses", accountId="adq-1",
             sheet="Repasses", dateColumn="data", moneyColumn="valor", referenceColumn="documento"),
    ]


def turn_on_local_api(flow):
    """Turns the local API on in "Conta e sessão" with the scopes it offers; answers the token and
    the port it listens on."""
    flow.click('[data-testid="nav-conta"]')
    flow.wait_text("A API local está desligada.")
    flow.click('[data-testid="local-api-toggle"]')
    flow.wait("document.querySelector('[data-testid=\"local-api-token\"] code') !== null", "the token is shown",
              timeout=60)
    return flow.text('[data-testid="local-api-token"] code').strip(), flow.text('[data-testid="local-api-port"]').strip()


def quit_from_tray(flow, bound_s, what):
    """"Sair" from the tray; checks that the program leaves its loop within `bound_s` (`what` says
    in which situation) and then ends, and answers how long it took to leave its loop. The program
    removes its activation socket the moment it has left its loop: what came before is the quit's
    own waiting, which the rules bound; what comes after (its window, page processes and memory
    given back) only has to end, however slowly a loaded machine lets it. The tray's status line
    is followed meanwhile, as the desktop's panel reads it: the closing mark (or the program gone)
    says that the quit was taken, a line without it while the program runs that it was given up."""
    pid = flow.program_pid()
    name = harness.bus_name_of(pid)
    sockets = [os.path.join(flow.profile.runtime, n) for n in os.listdir(flow.profile.runtime)
               if n.startswith("dev.varneth.ledgrove.activate.")]
    flow.check.equal(len(sockets), 1, "the program listens on its activation socket before the quit")
    flow.collect_page_errors()
    lines = []
    left_loop = None
    started = None

    def clicked():
        nonlocal started
        started = time.monotonic()

    def follow_tray():
        while left_loop is None and e2e.alive(pid):
            line = quitting.tray_status_of(name)
            if line is not None and (not lines or lines[-1][1] != line):
                lines.append((time.monotonic() - started, line))
            time.sleep(0.2)
    # The clock starts as the click goes out, not while the flow looks for the menu on the bus.
    flow.tray_click("Sair", name=name, clicked=clicked)
    follower = threading.Thread(target=follow_tray, daemon=True)
    follower.start()
    while e2e.alive(pid) and time.monotonic() - started < 90:
        if left_loop is None and not any(os.path.exists(s) for s in sockets):
            left_loop = time.monotonic() - started
        time.sleep(0.05)
    took = time.monotonic() - started
    if left_loop is None and not e2e.alive(pid):
        left_loop = took
    follower.join(30)
    shown = "never" if left_loop is None else f"{left_loop:.2f} s"
    print(f"note: the program left its loop {shown} and ended {took:.2f} s after the tray's quit; its tray read "
          + (", ".join(f"{line!r} at {at:.1f} s" for at, line in list(lines)) or "nothing new"), flush=True)
    if e2e.alive(pid):
        taken = any(line == quitting.CLOSING for _, line in lines)
        print("note: " + ("the program left its loop but did not end" if left_loop is not None else
                          "the quit was given up: a stop did not reap its run in time"
                          if taken and lines[-1][1] != quitting.CLOSING else
                          "the quit was taken and still waits" if taken else "the tray never showed its closing mark"),
              flush=True)
        if shutil.which("gdb"):
            with open(os.path.join(flow.artifacts, "quit-stacks.txt"), "w") as out:
                subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"], stdout=out,
                               stderr=subprocess.STDOUT, timeout=300)
    flow.check.true(left_loop is not None, f"the program leaves its loop after the tray's quit{what}")
    flow.check.true(left_loop is not None and left_loop < bound_s, f"within the bound ({shown}, bound {bound_s} s)")
    flow.check.true(not e2e.alive(pid), f"the program ends after the tray's quit{what}")
    return left_loop


def start_backup(flow, destination):
    """Backup portátil: the destination chosen in the save dialog, then the backup started."""
    flow.click('[data-testid="nav-backup"]')
    flow.answer_dialog("save", path=destination)
    flow.click('[data-testid="backup-destination"]')
    flow.wait_text("Destino do backup selecionado.")
    flow.click('[data-testid="backup-start"]')


def start_restore(flow, backup_file, key, destination):
    """Backup portátil: the backup file and its key checked, a new folder chosen, then the restore."""
    flow.click('[data-testid="nav-backup"]')
    flow.answer_dialog("open", paths=[backup_file])
    flow.click('[data-testid="restore-source"]')
    flow.wait_text("Arquivo de backup selecionado.")
    flow.set_value('[data-testid="restore-key"]', key)
    flow.click_labelled("Validar backup")
    flow.wait_text("Backup validado.", timeout=60)
    flow.answer_dialog("folder", path=destination)
    flow.click_labelled("Escolher nova pasta")
    flow.wait_text("Pasta de restauração selecionada.")
    flow.click('[data-testid="restore-start"]')


# Where a screen's live answer is drawn: inside the window and the area it is drawn in (its line
# under the main area), clear of the action bar, and the element found at its own points (nothing
# covers it).
ANSWER_SEEN = """
const answer = document.querySelector(arguments[0]);
const r = answer.getBoundingClientRect();
const main = document.querySelector('.app-main');
const m = answer.closest('.app-main, .app-answer').getBoundingClientRect();
const bar = [...document.querySelectorAll('.action-bar')].map((b) => b.getBoundingClientRect()).find((b) => b.height > 0);
const points = [[r.left + 4, r.top + 4], [(r.left + r.right) / 2, (r.top + r.bottom) / 2], [r.right - 4, r.bottom - 4]];
return {top: Math.round(r.top), bottom: Math.round(r.bottom), barTop: bar ? Math.round(bar.top) : null,
  window: [window.innerWidth, window.innerHeight], scrollTop: Math.round(main.scrollTop),
  inside: r.height > 0 && r.left >= 0 && r.right <= window.innerWidth && r.top >= m.top && r.bottom <= Math.min(m.bottom, window.innerHeight),
  clear: !bar || r.bottom <= bar.top,
  covered: points.filter(([x, y]) => !answer.contains(document.elementFromPoint(x, y))).length};
"""


# The person's place on a long screen (window.__ledgrovePlace), and what they can reach and read
# on it (window.__ledgroveSeen), shared with the browser flows.
_BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web", "tests", "browser")
with open(os.path.join(_BROWSER, "place.js")) as f:
    PLACE = f.read()
with open(os.path.join(_BROWSER, "seen.js")) as f:
    SEEN = f.read()


def new_mapping(flow, paths):
    """Signs out and in again and picks `paths`: a new reconciliation's "Mapear fontes", as a user
    who has finished a run starts the next one."""
    flow.click_labelled("Encerrar sessão")
    flow.wait("document.querySelector('#company-root') !== null", "signed out")
    flow.sign_in(consent_question=False, tour_invite=False)
    flow.answer_dialog("open", paths=paths)
    flow.click_labelled("Selecionar arquivos")
    flow.wait_text("Mapear fontes")


def place(flow, step):
    """`keep` takes the row the person is looking at, `measure` finds it again: its top on the
    screen, or a failure saying that the row is gone or hidden."""
    found = flow.js(PLACE + f"return window.__ledgrovePlace.{step}();")
    if "error" in found:
        raise AssertionError(f"the person's place: {found['error']}")
    return found


def check_screen_seen(flow, answer, what):
    """Nothing lies over what the person needs next: the answer (a selector) is whole in the window
    and drawn at its own centre where the person is, and every button and field of the window,
    brought into view with the least scroll, is drawn at its own centre."""
    found = flow.js(SEEN + "return {answer: window.__ledgroveSeen.whole(arguments[0]), controls: window.__ledgroveSeen.controls()};",
                    answer)
    problems = found["answer"]["problems"] + found["controls"]["problems"]
    flow.check.true(found["controls"]["checked"] > 0, f"{what}: controls drawn")
    flow.check.true(problems == [], f"{what}: nothing covers the answer nor a control ({len(problems)}: {problems[:3]})")


def check_title_bar_seen(flow, what):
    """The title bar as the window draws it: each of its buttons and labels whole inside it, none
    over another, each drawn at its own centre, and its small buttons 34 px high."""
    found = flow.js(SEEN + "return window.__ledgroveSeen.titleBar();")
    flow.check.true(found["checked"] >= 5, f"{what}: the title bar shows {found['checked']} buttons and labels")
    flow.check.true(found["problems"] == [], f"{what}: the title bar is whole and clear ({found['problems'][:3]})")


def show_section(flow, section, ready=None):
    """Goes to a section of the sidebar and returns once it is the one shown (and `ready`, a
    selector of what the flow reads or measures next, is drawn there), in a frame the page has
    rendered: every section stays in the page, hidden, while another is shown."""
    flow.click(f'[data-testid="nav-{section}"]')
    shown = f"document.querySelector('[data-testid=\"nav-{section}\"]')?.getAttribute('aria-current') === 'page'"
    flow.wait(shown if ready is None else f"{shown} && {e2e.drawn(ready)}",
              f"the section {section}" + ("" if ready is None else f" shows {ready}"))
    flow.painted()


def scroll_main(flow, fraction):
    """Scrolls the main area to a fraction of its height, as a person reading a long list does;
    answers where it went, once a frame has been drawn there."""
    top = flow.js("const m = document.querySelector('.app-main');"
                  "m.scrollTop = Math.round((m.scrollHeight - m.clientHeight) * arguments[0]); return Math.round(m.scrollTop);",
                  fraction)
    flow.painted()
    return top


def check_answer_seen(flow, button, region, texts, what, keeps_place=True):
    """Clicks `button` (a selector) and waits until the live region `region` (a selector) reads one
    of `texts`, then checks that the person sees it where they are: in the window, not under the
    action bar nor anything else, with no control under anything (check_screen_seen), and the row
    they were looking at where it was on the screen, unless the answer brings something new there
    (`keeps_place` false)."""
    flow.painted()
    before = place(flow, "keep")
    flow.click(button)
    flow.wait(f"{json.dumps(texts)}.includes(document.querySelector({json.dumps(region)})?.innerText.trim())", f"{what}: {texts}")
    flow.painted()
    seen = flow.js(ANSWER_SEEN, region)
    flow.check.true(seen["inside"] and seen["clear"] and seen["covered"] == 0,
                    f"{what}: the answer is in view, above the action bar and covered by nothing ({seen})")
    check_screen_seen(flow, region, what)
    if not keeps_place:
        return
    try:
        after = place(flow, "measure")
    except AssertionError as e:
        flow.check.true(False, f"{what}: the list stays where it was on the screen: {e}")
        return
    flow.check.true(abs(after["top"] - before["top"]) <= 1,
                    f"{what}: the list stays where it was on the screen ({before['what']}: y {before['top']} then {after['top']})")


def check_handles_whole(flow):
    """Each "Fonte" field of the mapping starts with its file's handle and shows all of it."""
    flow.wait(e2e.drawn('input[aria-label^="Identificador da fonte de "]'), "the mapping's source fields")
    flow.painted()
    fields = flow.js("return [...document.querySelectorAll('input[aria-label^=\"Identificador da fonte de \"]')].map((f) => {"
                     "const wrap = f.closest('.table-wrap');"
                     "return [f.value, f.scrollWidth, f.clientWidth, wrap.scrollWidth <= wrap.clientWidth &&"
                     " f.getBoundingClientRect().right <= Math.min(wrap.getBoundingClientRect().right, window.innerWidth)]; });")
    flow.check.true(len(fields) > 0, "the mapping shows source fields")
    for value, content, box, in_view in fields:
        flow.check.true(value.startswith("input-") and len(value) == 30, f"the source field starts with the handle {value!r}")
        flow.check.true(content <= box and in_view,
                        f"the handle {value} shows whole ({content} px in a {box} px field), in a table seen whole")


def local_result_rows(flow, run_id):
    """The run's first page as the "Resultados locais" screen shows it, one text per row."""
    show_section(flow, "resultados", "#local-run-id")
    flow.set_value("#local-run-id", run_id)
    flow.click_labelled("Abrir resultado")
    rows = "document.querySelectorAll('tbody[aria-label=\"Linhas do resultado local\"] tr')"
    flow.wait(f"{rows}.length > 0", "the local result's rows", timeout=60)
    return flow.js(f"return [...{rows}].map((r) => r.innerText);")


def curl(*args):
    """A request to the local API with curl: the answer's status and body."""
    done = subprocess.run(["curl", "-sS", "-w", "\n%{http_code}", *args], capture_output=True, text=True, timeout=60)
    body, _, status = done.stdout.rpartition("\n")
    return int(status or 0), body


def grant_export_folder(flow, folder):
    """ "Conceder pasta de exportação" in the local API's panel; answers the destination's handle."""
    flow.answer_dialog("folder", path=folder)
    flow.click_labelled("Conceder pasta de exportação")
    flow.wait_text("A pasta de exportação foi concedida à API local.")
    return flow.js("const s = [...document.querySelectorAll('[data-testid=\"local-api-panel\"] span.small')]"
                   ".find((e) => e.innerText.startsWith('Pasta concedida:'));"
                   "return s ? s.querySelector('.mono').innerText : null;")


def local_api_with_folder(flow, folder):
    """The local API turned on and `folder` granted to it: curl's authorization, the base address
    and the folder's handle."""
    token, port = turn_on_local_api(flow)
    base = f"http://127.0.0.1:{port}"
    auth = ["-H", f"Authorization: Bearer {token}"]
    handle = grant_export_folder(flow, folder)
    flow.check.true(handle, "the granted folder's handle is shown")
    return auth, base, handle


def completed_api_run(flow, auth, base, seed):
    """A run created over the local API from the fixture files (its idempotency key made from
    `seed`), once it has completed."""
    files = fixtures.write(os.path.join(flow.profile.home, "Documentos"))
    flow.answer_dialog("open", paths=[files["erp"], files["bank"], files["settlement"]])
    picked = flow.invoke("select_inputs")
    flow.check.true("ok" in picked, f"the files are picked: {picked}")
    handles = {p["displayName"]: p["id"] for p in picked["ok"]}
    request = json.dumps({"mappings": api_mappings(handles), "windowFrom": fixtures.WINDOW[0],
                          "windowTo": fixtures.WINDOW[1]})
    status, created = curl(*auth, "-H", f"Idempotency-Key: {hashlib.sha256(seed).hexdigest()}",
                           "-H", "Content-Type: application/json", "-X", "POST", f"{base}/v1/runs", "--data", request)
    flow.check.equal(status, 201, f"the run is created ({created[:300]})")
    run_id = json.loads(created)["runId"]
    flow.check.equal(quitting.wait_run_state(flow, run_id, ("completed", "failed", "cancelled"), timeout=120),
                     "completed", "the run completes")
    return run_id
