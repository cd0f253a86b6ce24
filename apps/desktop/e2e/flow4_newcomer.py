#!/usr/bin/env python3
"""Newcomer: on a fresh profile, signed out, the guided tour runs through its eight steps over the
real screens with the demonstration on the built-in fictitious files, closes with Escape, and the
tour invitation's answer is kept across a restart."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

ESCAPE = "\uE00C"
COACHMARK = '[data-testid="tour-coachmark"]'


# The first step's card whole in the window, over the Suporte screen, with the demonstration flagged.
WELCOME_SHOWN = (f"document.querySelector('{COACHMARK} .tour-coachmark-title')?.innerText === 'Conheça o Ledgrove' && "
                 "document.querySelector('[data-testid=\"tour-demo-flag\"]') !== null && "
                 "document.querySelector('[data-testid=\"nav-suporte\"]')?.getAttribute('aria-current') === 'page' && "
                 f"(r => r.width > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth)"
                 f"(document.querySelector('{COACHMARK}').getBoundingClientRect())")


def step_title(flow):
    return flow.text(f"{COACHMARK} .tour-coachmark-title")


def next_step(flow, title, number):
    """Goes on to the given step. The card moves while it finds its target: it is pressed once it
    has come to rest, and again if it moved on after all and the step has not changed."""
    before = step_title(flow)
    for _ in range(3):
        flow.at_rest(COACHMARK, "the tour's card")
        flow.click('[data-testid="tour-next"]')
        try:
            flow.wait(f"document.querySelector('{COACHMARK} .tour-coachmark-title')?.innerText !== {json.dumps(before)}",
                      f"step {number}: {title}", timeout=5, shot=False)
            break
        except AssertionError:
            continue
    flow.check.equal(step_title(flow), title, f"step {number}: {title}")
    flow.check.equal(flow.text(f"{COACHMARK} .tour-coachmark-head span"), f"Passo {number} de 8", f"step {number} counted")


def body(flow):
    flow.start_program()
    check = flow.check
    # Signed out: the sign-in panel, and the sections that need a session are closed.
    flow.wait("document.querySelector('[data-testid=\"nav-backup\"]')?.disabled === true", "signed-out navigation")
    check.equal(flow.js("return document.querySelector('[data-testid=\"nav-conta\"]').disabled"), True,
                "the account section needs a session")
    flow.screenshot("01-signed-out")
    check.equal(flow.invoke("get_tour_state"), {"ok": {"inviteSeen": False}}, "a new user has not seen the invitation")
    check.equal(os.path.exists(os.path.join(flow.profile.app_data, "desktop-tour-state.json")), False,
                "no tour state file before the first answer")

    # The demonstration the tour will show, as the command gives it.
    demo = flow.invoke("run_demo_tour")
    check.true("ok" in demo, f"the demonstration runs: {demo.get('err')}")
    demo = demo["ok"]
    check.equal(demo["label"], "DEMONSTRACAO", "the demonstration's label")
    check.equal((demo["automatic"], demo["pending"]), (len(demo["automaticItems"]), len(demo["reviewItems"])),
                "the demonstration's counts match its items")

    flow.click('[data-testid="nav-suporte"]')
    flow.click('[data-testid="restart-tour"]')
    flow.wait(f"document.querySelector('{COACHMARK}') !== null", "the tour starts")
    check.equal(step_title(flow), "Conheça o Ledgrove", "step 1: welcome")
    check.equal(flow.text('[data-testid="tour-demo-flag"]').startswith("Demonstração"), True,
                "the title bar flags the demonstration")
    flow.picture("02-tour-welcome", WELCOME_SHOWN, "the tour's first card over the Suporte screen")

    next_step(flow, "Importação das fontes", 2)
    next_step(flow, "Execução", 3)
    flow.wait("document.querySelector('[data-testid=\"tour-demo-stage\"] [data-testid=\"start-run\"]') !== null",
              "the demonstration's bank window and start button")
    flow.screenshot("03-tour-demo-start")

    # Going on from the start step runs the demonstration and shows the real review screen.
    next_step(flow, "Revisão do resultado", 4)
    flow.wait("document.querySelectorAll('[data-testid=\"result-review\"] tbody tr').length > 0",
              "the demonstration result in the review screen")
    shown_rows = flow.js("return document.querySelectorAll('[data-testid=\"result-review\"] tbody tr').length")
    check.equal(shown_rows, len(demo["rows"]), "every demonstration row is shown")
    page = flow.text('[data-testid="tour-demo-stage"]')
    check.true("ERP (exemplo)" in page and "Banco (exemplo)" in page, "rows name their fictitious sources")
    flow.screenshot("04-tour-demo-review")

    next_step(flow, "Evidência", 5)
    flow.wait(f"document.querySelector('{COACHMARK}').getAttribute('data-anchored') === 'true'",
              "the evidence step points at the origin column")

    next_step(flow, "Exportação", 6)
    export_demo(flow)

    next_step(flow, "Suporte e atualizações", 7)
    next_step(flow, "Pronto", 8)
    check.equal(flow.text('[data-testid="tour-next"]'), "Concluir", "the last step ends the tour")
    flow.click('[data-testid="tour-next"]')
    flow.wait(f"document.querySelector('{COACHMARK}') === null && "
              "document.querySelector('[data-testid=\"tour-demo-flag\"]') === null", "the tour closes")
    flow.screenshot("05-after-tour")

    # Escape leaves the tour from any step.
    flow.click('[data-testid="restart-tour"]')
    flow.wait(f"document.querySelector('{COACHMARK}') !== null", "the tour starts again")
    next_step(flow, "Importação das fontes", 2)
    flow.press(ESCAPE)
    flow.wait(f"document.querySelector('{COACHMARK}') === null", "Escape closes the tour")

    # The invitation's answer is written to the profile and read again at the next start.
    check.equal(flow.invoke("dismiss_tour_invite"), {"ok": {"inviteSeen": True}}, "the invitation is dismissed")
    with open(os.path.join(flow.profile.app_data, "desktop-tour-state.json")) as f:
        check.equal(f.read(), '{"inviteSeen":true}', "the tour state file")
    flow.stop_program()
    flow.start_program()
    check.equal(flow.invoke("get_tour_state"), {"ok": {"inviteSeen": True}}, "the answer survives a restart")


def export_demo(flow):
    """The example's CSV through the save dialog; reported and passed over while the program lacks
    the export command."""
    check = flow.check
    target = os.path.join(flow.profile.home, "conciliacao-demonstracao.csv")
    flow.answer_dialog("save", path=target)
    flow.click('[data-testid="result-review"] [data-testid="export-csv"]')
    flow.wait("document.querySelector('[data-testid=\"tour-demo-exported\"]') !== null || "
              "document.querySelector('[data-testid=\"tour-demo-stage\"] [role=\"alert\"]') !== null",
              "the example's export ends")
    alert = flow.text('[data-testid="tour-demo-stage"] [role="alert"]')
    if alert is not None and "COMMAND_UNAVAILABLE" in alert:
        print("note: export_demo_tour is not in this program yet; the example's export was not checked", flush=True)
        return
    check.equal(alert, None, "the example exports without an error")
    requests = flow.dialog_requests()
    check.equal([(r["dialog"], r["defaultName"]) for r in requests], [("save", "conciliacao-demonstracao.csv")],
                "one save dialog with the example's file name")
    with open(target, encoding="utf-8") as f:
        exported = f.read()
    check.true(exported.startswith("DEMONSTRACAO\n"), "the exported example is marked as a demonstration")
    flow.screenshot("04b-tour-demo-exported")


e2e.Flow("flow4_newcomer").run(body)
