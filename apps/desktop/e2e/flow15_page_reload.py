#!/usr/bin/env python3
"""The page's process dying during a run: the program loads its page again, still signed in, and
"Nova conciliação" follows the same run as it does after a visit elsewhere, its step "Execução"
showing the run's identifier while it runs; the run then completes and the wizard moves on to
"Revisão do resultado". A second death once the run has completed opens the wizard on that
review again, its result loaded; each time the review names its sources' files as the page that
started the run did. After a sign-out and a sign-in, a death opens the wizard at "Fontes"."""
import atexit
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import fixtures  # noqa: E402
import harness  # noqa: E402  (the shell's system-test helpers, on the path e2e set)
import quitting  # noqa: E402
import steps  # noqa: E402


def run_shown(run_id):
    """The run step "Execução" follows the run `run_id`: its identifier shown, its state read."""
    return ("document.querySelector('[data-testid=\"run-progress\"]') !== null && "
            f"document.querySelector('[data-testid=\"run-id\"]')?.innerText.trim() === {json.dumps(run_id)} && "
            "document.querySelector('[data-testid=\"run-state\"]')?.dataset.status === 'running'")


RESULT_ROWS = ("[...document.querySelectorAll('[data-testid=\"result-review\"] tbody tr')]"
               ".filter((row) => !row.querySelector('.empty')).length")
REVIEW_SHOWN = ("document.querySelector('#result-review-title')?.innerText.trim() === 'Revisão do resultado' && "
                f"{RESULT_ROWS} > 0")


ORIGINS = ("return [...document.querySelectorAll('[data-testid=\"result-review\"] tbody td.origin')]"
           ".map((cell) => cell.innerText.trim());")
# What the page that started the run named each origin by: its file as picked, the sheet where the
# source has one, and the row.
NAMED_ORIGIN = re.compile(r"(erp\.csv|extrato\.ofx|repasses\.xlsx · Repasses) · linha \d+")


def check_origins_named(flow, when):
    """Every row of the review shown names its origin as the page that started the run did, not
    by the file's internal id; the three sources are all among them."""
    origins = flow.js(ORIGINS)
    unnamed = [o for o in origins if not NAMED_ORIGIN.fullmatch(o)]
    flow.check.equal(unnamed, [], f"{when}, each origin is named by its file ({len(origins)} rows)")
    named = {NAMED_ORIGIN.fullmatch(o).group(1) for o in origins if NAMED_ORIGIN.fullmatch(o)}
    flow.check.equal(named, {"erp.csv", "extrato.ofx", "repasses.xlsx · Repasses"},
                     f"{when}, the review names the three sources")


def join_program(flow):
    """WebKit's driver ends its session when the page's process dies under it ("session deleted
    because of page crash or hang"), while the program it started goes on, its automation server
    still open at the address the driver gave it (WEBKIT_INSPECTOR_SERVER in its environment). A
    second driver joins the program there and opens a new session over the same window; the flow
    goes on through it. The first driver stays, as the program's parent."""
    with open(f"/proc/{flow.program_pid()}/environ", "rb") as f:
        found = [v.split(b"=", 1)[1].decode() for v in f.read().split(b"\0")
                 if v.startswith(b"WEBKIT_INSPECTOR_SERVER=")]
    if not found:
        raise AssertionError("the program has no automation server to join")
    port = e2e.free_port()
    driver = subprocess.Popen([os.environ.get("LEDGROVE_WEBDRIVER", "WebKitWebDriver"), f"--port={port}",
                               f"--target={found[0]}"], env=flow.env, stdin=subprocess.DEVNULL,
                              stdout=flow.console, stderr=flow.console)
    atexit.register(lambda: driver.poll() is None and (driver.terminate(), driver.wait(10)))
    flow.base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 60
    while True:
        try:
            with urllib.request.urlopen(flow.base + "/status", timeout=5):
                break
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError("the second driver never answered")
            time.sleep(0.1)
    flow.sid = flow.request("POST", "/session", {"capabilities": {}}, timeout=120)["sessionId"]


def kill_page(flow):
    """Kills the page's process under the program (as a crash in the web engine would end it) and
    waits until the program has loaded its page again in a new one and the page has rendered."""
    flow.collect_page_errors()  # what the dying page noted goes with it
    pid = flow.program_pid()
    pages = harness.page_processes(pid)
    flow.check.equal(len(pages), 1, f"one page process shows the page ({pages})")
    for page in pages:
        os.kill(page, signal.SIGKILL)
    # The driver's session ends with the page's process.
    deadline = time.monotonic() + 180
    while True:
        try:
            flow.request("POST", f"/session/{flow.sid}/execute/sync", {"script": "return 1;", "args": []})
        except e2e.WebDriverError as e:
            if e.error == "invalid session id":
                break
        if time.monotonic() > deadline:
            raise AssertionError("the driver's session outlived the page's process")
        time.sleep(0.1)
    join_program(flow)
    flow.wait("document.getElementById('root')?.childElementCount > 0 && window.__LEDGROVE_PAGE_ERRORS__ !== undefined",
              "the page loaded again renders", timeout=180)
    flow.check.true(e2e.alive(pid), "the program goes on")
    new = harness.page_processes(pid)
    flow.check.true(len(new) == 1 and new[0] not in pages, f"a new page process shows the page ({pages} -> {new})")


def body(flow):
    check = flow.check
    flow.start_control_service()
    flow.start_program()
    flow.sign_in()

    # The run is held at its worker's start, live and "running", while its page dies and comes back.
    flow.click('[data-testid="nav-nova"]')
    gate = quitting.WorkerGate(flow)
    try:
        run_id = steps.map_and_start(flow, fixtures.write(os.path.join(flow.profile.home, "Documentos")))
        gate.wait_reached()
        check.true(bool(run_id), f"the run has started ({run_id})")
        kill_page(flow)
        flow.wait("document.querySelector('[data-testid=\"nav-nova\"]')?.getAttribute('aria-current') === 'page'",
                  "the page loaded again opens on \"Nova conciliação\"")
        flow.wait(run_shown(run_id),
                  "\"Nova conciliação\" follows the running run on its step \"Execução\", with its identifier")
        flow.screenshot("01-run-followed-after-reload")
    finally:
        gate.release()

    flow.wait(REVIEW_SHOWN, "the run completes and the wizard moves on to its review", timeout=240)
    check.equal(flow.invoke("get_run_status", {"runId": run_id}), {"ok": "completed"}, "the run completed")
    rows = flow.js(f"return {RESULT_ROWS};")
    check_origins_named(flow, "after the page was loaded again during the run")

    kill_page(flow)
    flow.wait(REVIEW_SHOWN, "after a death once the run has completed, the wizard opens on its review")
    check.equal(flow.js(f"return {RESULT_ROWS};"), rows, "the review shows the same result page")
    check_origins_named(flow, "after a death once the run has completed")
    flow.screenshot("02-review-after-reload")

    # A sign-out ends the wizard and the run it followed: signed in again the wizard opens at
    # "Fontes", and a page loaded again after that opens there too.
    flow.click_labelled("Encerrar sessão")
    flow.wait("document.querySelector('#company-root') !== null", "signed out")
    flow.sign_in(consent_question=False, tour_invite=False)
    kill_page(flow)
    flow.wait("document.querySelector('[data-testid=\"import-wizard-select\"]') !== null",
              "after a sign-out, the page loaded again opens the wizard at \"Fontes\"")
    check.true(flow.js("return document.querySelector('[data-testid=\"run-progress\"], [data-testid=\"result-review\"]') === null;"),
               "no run of before the sign-out is shown")


if __name__ == "__main__":
    e2e.Flow("flow15_page_reload").run(body)
