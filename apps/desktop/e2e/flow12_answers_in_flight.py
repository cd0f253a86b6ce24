#!/usr/bin/env python3
"""Answers in flight while the page changes under them: signed in, bursts of commands (workers
started, backups written, reads) are still running as the page reloads, as the user signs out
("Encerrar sessão") and in again, and across idle stretches long enough for the web engine to let
go of what it keeps for the program's side between two messages; a sign-in is answered only
after such a stretch. Every call of a page that stays is answered, with its own answer; the page
that comes after a reload gets its calls through; and "Sair" with a burst in flight exits 0. The
sanitizers halt the program on their first report, so it has to live through every round."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

CYCLES = 2
BURST = 3
# Longer than the web engine keeps its script context of the program's side once messages stop
# (10 s): the context an answer meets has been let go and made anew.
IDLE_S = 12
QUIT_BOUND_S = 60
SIGNED_IN = "document.querySelector('[data-testid=\"import-wizard-select\"]') !== null"
SIGNED_OUT = "document.querySelector('#company-root') !== null"

# Starts `n` rounds of calls (and one backup, when asked) on the page and books each call's answer
# in window.__E2E_CALLS__. A
# sum names its own call: an answer given to the wrong call shows as a wrong sum. A command may
# refuse (signed out, a backup already going, a worker slow to start on a loaded machine), but
# only with its own text.
BURST_SCRIPT = """
const [n, backup] = arguments;
const ipc = window.__LEDGROVE_IPC__;
const book = window.__E2E_CALLS__ || (window.__E2E_CALLS__ = {fired: 0, settled: 0, wrong: [], waiting: {}});
const refusal = (v) => typeof v === 'string' && v !== '' && v !== 'COMMAND_ANSWER_MISSING';
const track = (what, promise, right) => {
  const id = book.fired++;
  book.waiting[id] = what;
  promise.then((v) => [true, v], (e) => [false, e]).then(([ok, v]) => {
    book.settled++;
    delete book.waiting[id];
    if (!right(ok, v)) book.wrong.push(what + ': ' + (ok ? 'ok ' : 'error ') + JSON.stringify(v));
  });
};
for (let i = 0; i < n; i++) {
  track('sum ' + i, ipc.invoke('sum_in_worker', {left: i, right: 1}), (ok, v) => ok ? v === i + 1 : refusal(v));
  track('trust', ipc.invoke('get_release_trust_status', {}), (ok, v) => ok && v !== null && v.channel === 'production');
  track('api status', ipc.invoke('get_local_api_status', {}), (ok, v) => ok ? v !== null && v.enabled === false : refusal(v));
  if (backup && i === 0) {
    track('backup', ipc.invoke('select_backup_destination', {}).then((h) =>
        ipc.invoke('create_vault_backup', {destinationHandle: h.handle})),
      (ok, v) => ok ? v !== null && typeof v.recoveryKey === 'string' : refusal(v));
  }
}
return book.fired;
"""
BOOK = "return window.__E2E_CALLS__ || null;"


def burst(flow, tag, backup=True):
    if backup:
        flow.answer_dialog("save", path=os.path.join(flow.profile.root, f"backup-{tag}.ledgrove-backup"))
    return flow.js(BURST_SCRIPT, BURST, backup)


def check_answered(flow, what):
    """Every call booked on the page was answered, each with its own answer."""
    try:
        flow.wait("window.__E2E_CALLS__ && window.__E2E_CALLS__.settled === window.__E2E_CALLS__.fired",
                  f"every call answered {what}", timeout=180)
    except AssertionError:
        waiting = (flow.js(BOOK) or {}).get("waiting") or {}
        raise AssertionError(f"calls never answered {what}: {sorted(waiting.values())}")
    book = flow.js(BOOK)
    flow.check.equal(book["wrong"], [], f"each call {what} got its own answer")
    flow.js("window.__E2E_CALLS__ = null; return null;")


def check_alive(flow, what):
    flow.check.true(e2e.alive(flow.program_pid()), f"the program lives on {what}")
    flow.check.equal(flow.invoke("get_release_trust_status"), {"ok": {"channel": "production"}},
                     f"a call {what} goes through")


def sign_in_answered_late(flow):
    """Signs in again, with the approval held back for an idle stretch: the sign-in's answer comes
    after the engine has let go of the context the call came in."""
    before = len(flow.opened_addresses())
    flow.set_value("#company-root", "12345678")
    flow.click('[data-testid="login"]')
    prefix = flow.service_origin + "/conta/dispositivos/autorizar?"
    deadline = time.monotonic() + 60
    while not any(a.get("open", "").startswith(prefix) for a in flow.opened_addresses()[before:]):
        if time.monotonic() > deadline:
            raise AssertionError("the program never opened the approval page")
        time.sleep(0.1)
    time.sleep(IDLE_S)
    flow.approve_sign_in(before)
    flow.wait(SIGNED_IN, "signed in after the late approval")


def body(flow):
    check = flow.check
    flow.start_control_service()
    flow.start_program(watch_exit=True)
    flow.sign_in()
    for cycle in range(1, CYCLES + 1):
        # The page is reloaded under a burst: the answers meet a page that is gone.
        burst(flow, f"{cycle}-reload")
        # After the script has answered: a reload inside it unloads the page before its answer is sent.
        flow.js("setTimeout(() => location.reload(), 0); return null;")
        flow.wait(f"{SIGNED_IN} && !window.__E2E_CALLS__", f"cycle {cycle}: the reloaded page, signed in")
        burst(flow, f"{cycle}-after-reload")
        check_answered(flow, f"after the reload of cycle {cycle}")
        check_alive(flow, f"after the reload of cycle {cycle}")

        # The user signs out under a burst and the page stays: each of its calls is still answered.
        burst(flow, f"{cycle}-sign-out")
        flow.click_labelled("Encerrar sessão")
        flow.wait(SIGNED_OUT, f"cycle {cycle}: signed out")
        check_answered(flow, f"across the sign-out of cycle {cycle}")

        # Idle stretches around answers in flight: the sign-in's answer, then nothing at all.
        sign_in_answered_late(flow)
        time.sleep(IDLE_S)
        check_alive(flow, f"after the idle stretches of cycle {cycle}")

    burst(flow, "quit", backup=False)
    started = time.monotonic()
    flow.tray_click("Sair")
    code = flow.exit_code(QUIT_BOUND_S)
    check.equal(code, 0, "\"Sair\" with answers in flight exits with 0")
    check.true(time.monotonic() - started < QUIT_BOUND_S, f"within {QUIT_BOUND_S} s")
    flow.end_session()
    with open(flow.console_path, errors="replace") as f:
        output = f.read()
    check.true("AddressSanitizer" not in output and "runtime error" not in output, "the sanitizers found nothing")


e2e.Flow("flow12_answers_in_flight").run(body)
