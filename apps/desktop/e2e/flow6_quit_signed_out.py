#!/usr/bin/env python3
"""Quitting after signing out: a run is going, the user signs out ("Encerrar sessão") and quits
from the tray ("Sair"). The tray acts for whoever sits at the computer, so the run is stopped
without anybody signed in and the program exits with 0 within its bound; after a restart and a
new sign-in the run reads "cancelled"."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import fixtures  # noqa: E402
import quitting  # noqa: E402
import steps  # noqa: E402

QUIT_BOUND_S = quitting.STOP_WAIT_S + quitting.TEARDOWN_S + 5  # a second stop, should the first miss it


def body(flow):
    check = flow.check
    flow.start_control_service()
    flow.start_program(watch_exit=True)
    flow.sign_in()

    # 2,000 more ledger entries: the run lasts longer than the way to the tray takes.
    files = fixtures.write(os.path.join(flow.profile.home, "Grande"), filler=2000)
    busy_run = steps.map_and_start(flow, files, prepare_timeout=120)
    check.equal(flow.invoke("get_run_status", {"runId": busy_run}), {"ok": "running"}, "the run is going")

    flow.click_labelled("Encerrar sessão")
    flow.wait("document.querySelector('#company-root') !== null", "the sign-in screen after signing out")
    flow.screenshot("01-signed-out")
    check.equal(flow.invoke("get_run_status", {"runId": busy_run}), {"err": "LOCAL_READ_IDENTITY_REQUIRED"},
                "signed out, the page may no longer read the run")

    steps.quit_from_tray(flow, QUIT_BOUND_S, ", nobody signed in")
    check.equal(flow.exit_code(), 0, "the program the tray quit exits with 0")

    flow.end_session()
    steps.restart_dialog_script(flow)
    flow.start_program()
    flow.sign_in(consent_question=False, tour_invite=False)
    # "cancelled": stopped on the way out, neither left "running" for a resume nor finished.
    check.equal(flow.invoke("get_run_status", {"runId": busy_run}), {"ok": "cancelled"},
                "the run was stopped when the program quit")
    check.equal(flow.invoke("resume_local_run", {"runId": busy_run}), {"ok": "cancelled"},
                "a resume finds nothing to take up")
    flow.screenshot("02-after-restart")


e2e.Flow("flow6_quit_signed_out").run(body)
