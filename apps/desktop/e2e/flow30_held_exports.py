#!/usr/bin/env python3
"""Writes held by a person's folder hold no other command. The folder is a real kernel FUSE mount
(as a network share is) whose writes the flow holds. With 4, then 8, then 16 of the window's exports
of a local result ("Exportar JSON", each a save dialog answered into a folder of its own there) held
in their first write, and with the 16 a 17th pressed and refused at once (as many as are ever out at
once), the file dialogs open ("Selecionar arquivos", "Escolher destino do backup"), a backup into a
working local folder is made with its key, which opens it, a restore of it into a new local folder
is made, the local result opens again, the page's session read and a local-API read answer; once
the folder answers each export held publishes its file, and nothing else is left there. Then a backup into that folder held in its first write and given up
as the page's "Encerrar sessão" waits for it: signed in again with its writer still held, a new
backup into that folder is refused at once (no write of it reaches the folder) and one into a local
folder is made with its key. Skipped, with the reason, where a FUSE folder cannot be mounted."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys as bk  # noqa: E402
import e2e  # noqa: E402
import fixtures  # noqa: E402
import fuse_folder  # noqa: E402
import quitting  # noqa: E402
import restore_steps  # noqa: E402
import steps  # noqa: E402

SAIR_BOUND_S = quitting.TEARDOWN_S + 5
RESULTS = 'section:has(#local-run-id)'
RESULTS_ANSWER = '[data-testid="local-results-message"]'
EXPORT_JSON = '.app-bar > :not([hidden]) [aria-label="Exportar resultado"] button:nth-of-type(3)'
FAILED = "Não foi possível concluir a operação de backup com segurança."
RESTORED = "Workspace restaurado com segurança."
EXPORT_REFUSED = "Não foi possível confirmar o resultado da exportação. Verifique o destino escolhido."
# As many of the window's exports as are ever out at once: one more is refused.
EXPORTS_AT_ONCE = 16
# Long beside what a command takes on a loaded machine, short beside a dialog queued behind held
# exports, which opens only once the folder answers.
ANSWER_S = 60


def open_result(flow, run_id):
    """ "Resultados locais" with the run's result opened, its export buttons in the bar."""
    steps.show_section(flow, "resultados", "#local-run-id")
    flow.set_value("#local-run-id", run_id)
    flow.click(f"{RESULTS} button[type=submit]")
    flow.wait(f"document.querySelector('{RESULTS_ANSWER}')?.innerText.includes('Resultado local carregado.')",
              "the local result opened", timeout=ANSWER_S)


def timed(what, step):
    started = time.monotonic()
    answer = step()
    print(f"note: {what} answered in {time.monotonic() - started:.2f} s", flush=True)
    return answer


def others_answer(flow, auth, base, run_id, tag, what):
    """What a person and a script do while exports are held: each answers as with none held."""
    check = flow.check
    documents = fixtures.write(os.path.join(flow.profile.home, f"Documentos-{tag}"))

    def pick_files():
        flow.answer_dialog("open", paths=[documents["erp"], documents["bank"], documents["settlement"]])
        return flow.invoke("select_inputs")
    picked = timed(f"{what}: \"Selecionar arquivos\"", pick_files)
    check.equal(sorted(p.get("displayName") for p in picked.get("ok", [])),
                sorted(os.path.basename(documents[k]) for k in ("erp", "bank", "settlement")),
                f"{what}: \"Selecionar arquivos\" opens its dialog and takes the files picked")

    local = os.path.join(flow.profile.home, "Backups")
    os.makedirs(local, exist_ok=True)
    backup_file = os.path.join(local, f"backup-{tag}.db")
    timed(f"{what}: \"Escolher destino do backup\" and \"Criar backup\"",
          lambda: bk.key_shown(flow, backup_file, f"{what}: a backup into a working folder"))
    key = flow.js(f"return {bk.KEY_DRAWN};")
    flow.click(bk.KEY_KEPT)
    flow.wait(f"{bk.KEY_DRAWN} === null", f"{what}: the key kept")
    check.equal(bk.left_once_placed(local, os.path.basename(backup_file)), [os.path.basename(backup_file)],
                f"{what}: the backup is made, and nothing beside it")
    bk.check_key_opens(flow, backup_file, key, f"{what}: the backup made")
    timed(f"{what}: \"Restaurar em novo workspace\"", lambda: restore_locally(flow, backup_file, key, tag, what))

    answer = timed(f"{what}: the session read", lambda: flow.invoke("get_session_state"))
    check.equal(answer, {"ok": {"signedIn": True}}, f"{what}: the session read answers, signed in")
    status, _ = timed(f"{what}: a local-API read of the result",
                      lambda: steps.curl(*auth, f"{base}/v1/runs/{run_id}/result"))
    check.equal(status, 200, f"{what}: the local API reads the run's result")
    timed(f"{what}: the local result opened again", lambda: open_result(flow, run_id))


def restore_locally(flow, backup_file, key, tag, what):
    """"Restaurar em novo workspace" of the backup just made into a new local folder."""
    destination = os.path.join(flow.profile.home, f"Restaurado-{tag}")
    os.makedirs(destination)
    restore_steps.start_restore(flow, backup_file, key, destination)
    flow.wait(f"{bk.MESSAGE} === {json.dumps(RESTORED)}", f"{what}: the restore into a local folder is made",
              timeout=ANSWER_S)
    flow.check.equal(sorted(os.listdir(destination)), ["workspace.db", "workspace.key"],
                     f"{what}: the restored workspace, and nothing beside it")


def held_exports(flow, share, backing, mounted, auth, base, run_id, count):
    """`count` window exports held in their first write into the share, and at the cap one more
    pressed, refused at once; the rest of the program answers; once released each export held
    publishes its file. Each goes into a folder of its own on the share: an export into a folder
    first looks at what an earlier one left there, and would be held by the first export's lock file
    before any write of its own."""
    refused = count == EXPORTS_AT_ONCE
    what = f"{count} exports held" + (f", {count + 1} pressed" if refused else "")
    names = [os.path.join(f"held-{count}-{n}", "resultado.json") for n in range(count + (1 if refused else 0))]
    for name in names:
        os.makedirs(os.path.join(backing, os.path.dirname(name)))
    open_result(flow, run_id)
    share.hold("write")
    try:
        for name in names[:count]:
            flow.answer_dialog("save", path=os.path.join(mounted, name))
            flow.click(EXPORT_JSON)
            print(f"note: {what}: held in {share.wait_for('held', 'write', os.path.dirname(name) + '/')}", flush=True)
        if refused:
            def past_the_cap():
                flow.answer_dialog("save", path=os.path.join(mounted, names[count]))
                flow.click(EXPORT_JSON)
                flow.wait(f"document.querySelector('{RESULTS_ANSWER}')?.innerText.includes({json.dumps(EXPORT_REFUSED)})",
                          f"{what}: the export past the cap is refused", timeout=ANSWER_S)
            timed(f"{what}: the export past the cap", past_the_cap)
        flow.screenshot(f"{count:02d}-exports-held")
        others_answer(flow, auth, base, run_id, f"{count}", what)
    finally:
        share.release("write")

    def left():
        return [sorted(os.listdir(os.path.join(backing, os.path.dirname(name)))) for name in names[:count]]
    deadline = time.monotonic() + fuse_folder.GUARD_S
    while left() != [["resultado.json"]] * count and time.monotonic() < deadline:
        time.sleep(0.05)
    flow.check.equal(left(), [["resultado.json"]] * count,
                     f"{what}: once the folder answers each export publishes its file, and nothing else is left")
    if refused:
        flow.check.equal(os.listdir(os.path.join(backing, os.path.dirname(names[count]))), [],
                         f"{what}: the export refused wrote nothing")
    for name in names[:count]:
        with open(os.path.join(backing, name), encoding="utf-8") as f:
            flow.check.true(run_id in f.read(), f"{what}: {name} holds the run's export")


def given_up_writer(flow, share, backing, mounted):
    """A backup held in its folder and given up while "Encerrar sessão" waits for it: with its
    writer still held, a backup into that folder is refused at once and one elsewhere is made."""
    check = flow.check
    what = "a given-up backup's writer held"
    bk.choose_destination(flow, os.path.join(mounted, "given-up.db"))
    share.hold("write")
    try:
        flow.js(bk.PRESS_START + "return null;")
        share.wait_for("held", "write", "given-up.db")
        flow.js(bk.PRESS_SIGN_OUT + "return null;")
        flow.wait(bk.SIGNED_OUT, f"{what}: the session ends", timeout=ANSWER_S)
        flow.sign_in(consent_question=False, tour_invite=False)

        bk.choose_destination(flow, os.path.join(mounted, "again.db"))
        flow.js(bk.PRESS_START + "return null;")
        flow.wait(f"{bk.MESSAGE} === {json.dumps(FAILED)}", f"{what}: a backup into its folder is refused",
                  timeout=ANSWER_S)
        check.equal(bk.left_of(backing, "again.db"), [], f"{what}: nothing of the refused backup is in the folder")

        local = os.path.join(flow.profile.home, "Backups")
        backup_file = os.path.join(local, "elsewhere.db")
        bk.key_shown(flow, backup_file, f"{what}: a backup into a working folder")
        key = flow.js(f"return {bk.KEY_DRAWN};")
        flow.click(bk.KEY_KEPT)
        flow.wait(f"{bk.KEY_DRAWN} === null", f"{what}: the key kept")
        bk.check_key_opens(flow, backup_file, key, f"{what}: the backup made elsewhere")
    finally:
        share.release("write")
    check.equal(bk.left_once_removed(backing, "given-up.db"), [], f"{what}: nothing of it is left once released")


def body(flow):
    fuse_folder.skip_unless_mountable(flow)
    backing = os.path.join(flow.profile.root, "share-backing")
    mounted = os.path.join(flow.profile.home, "Compartilhada")
    os.makedirs(backing)
    os.makedirs(mounted)
    with fuse_folder.FuseFolder(backing, mounted) as share:
        flow.start_control_service()
        flow.start_program(watch_exit=True)
        flow.sign_in()
        token, port = steps.turn_on_local_api(flow)
        base = f"http://127.0.0.1:{port}"
        auth = ["-H", f"Authorization: Bearer {token}"]
        run_id = steps.completed_api_run(flow, auth, base, b"e2e-flow30-run")
        for count in (4, 8, EXPORTS_AT_ONCE):
            held_exports(flow, share, backing, mounted, auth, base, run_id, count)
        given_up_writer(flow, share, backing, mounted)
        steps.quit_from_tray(flow, SAIR_BOUND_S, " once the folder answers")
        flow.end_session()
        flow.check.equal(flow.exit_code(), 0, "the program exits with 0")
        flow.check.equal(quitting.program_processes(flow), [], "no process of the program is left")


e2e.Flow("flow30_held_exports").run(body)
