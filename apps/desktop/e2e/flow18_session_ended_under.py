#!/usr/bin/env python3
"""A session that ends under the page, and "Refazer tour" while a key waits. A script's sign-out
(the window's `logout` command) with a backup's key shown, also while the page's own "Encerrar
sessão" waits for it, takes the backup away (nothing of it is left in its folder), and the page
shows what it shows after "Encerrar sessão": the sign-in on "Nova conciliação", the title bar
without the company and its sign-out button, and, in the sign-in screen's answer row, whole and
drawn, the line that says why the backup went. With nothing waiting, the sign-in and the
sign-out's own answer. While "Sair" or a sign-out waits for a key, "Refazer tour" is disabled with
a line beside it that says why, and pressing it starts nothing; once the key is kept it is offered
again. At 1229 x 691 and 960 x 520."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys as bk  # noqa: E402
import e2e  # noqa: E402
import steps  # noqa: E402

ON_NOVA = "document.querySelector('[data-testid=\"nav-nova\"]')?.getAttribute('aria-current') === 'page'"
CARD = "document.querySelector('[data-testid=\"tour-coachmark\"]')"
SESSION_ENDED = ("O último backup foi apagado: a sessão foi encerrada antes de a chave de recuperação ser guardada, e sem "
                 "ela o arquivo não poderia ser aberto.")
SIGNED_OUT = "A sessão e a identidade de leitura deste computador foram encerradas."
SIGN_OUT_MESSAGE = "document.querySelector('[data-testid=\"sign-out-message\"]')?.innerText.trim()"
TITLE_BAR_SIGNED_OUT = ("(() => { const top = document.querySelector('.app-top');"
                        " return top.querySelector('.app-top-identity') === null && top.innerText.includes('Sem sessão')"
                        " && top.querySelector('[aria-label=\"Encerrar sessão\"]') === null; })()")
RESTART_TOUR = '[data-testid="restart-tour"]'
TOUR_WAITS = "O tour fica disponível depois que você guardar a chave de recuperação do backup."
TOUR_WAITS_LINE = "document.querySelector('[data-testid=\"restart-tour-waits\"]')?.innerText.trim()"


def shot_name(what):
    return "".join(c if c.isalnum() else "-" for c in what).strip("-")


def ended_under(flow, line, what):
    """The page after a script's sign-out: the sign-in on "Nova conciliação", the title bar without
    the company and its sign-out button, the key gone, and `line` in the sign-in screen's answer
    row, whole and drawn where the person is; then signed in again."""
    flow.wait(f"{bk.SIGNED_OUT} && {ON_NOVA} && {SIGN_OUT_MESSAGE} === {json.dumps(line)}",
              f"{what}: the sign-in with its line", timeout=60)
    flow.check.true(flow.js(f"return {TITLE_BAR_SIGNED_OUT};"), f"{what}: the title bar still names the company")
    flow.check.true(flow.js(f"return document.querySelector('{bk.KEY_FIELD}') === null;"), f"{what}: the key is still on the page")
    flow.check.true(flow.js("return document.querySelector('[data-testid=\"nav-backup\"]').disabled;"),
                    f"{what}: \"Backup portátil\" is still open")
    flow.painted()
    steps.check_screen_seen(flow, '[data-testid="sign-out-message"]', what)
    flow.screenshot(shot_name(what))
    flow.sign_in(consent_question=False, tour_invite=False)


def script_logout_round(flow, folder, name, size, sign_out_waits):
    what = f"{size[0]}x{size[1]}, a script's sign-out with the key shown{', a sign-out waiting' if sign_out_waits else ''}"
    flow.resize(*size)
    bk.key_shown(flow, os.path.join(folder, name), what)
    if sign_out_waits:
        flow.js(bk.PRESS_SIGN_OUT + "return null;")
        flow.wait(f"{bk.ON_BACKUP} && {bk.MESSAGE} === {json.dumps(bk.SIGN_OUT_WAITS_KEY)}", f"{what}: the sign-out waits for the key")
    else:
        steps.show_section(flow, "suporte", '[data-testid="update-panel"]')
    flow.check.equal(flow.invoke("logout"), {"ok": None}, f"{what}: the sign-out is taken")
    ended_under(flow, SESSION_ENDED, what)
    flow.check.equal(bk.left_once_removed(folder, name), [], f"{what}: nothing of the backup is left")


def nothing_waiting_round(flow, size):
    what = f"{size[0]}x{size[1]}, a script's sign-out with nothing waiting"
    flow.resize(*size)
    steps.show_section(flow, "conta", '[data-testid="local-api-panel"]')
    flow.check.equal(flow.invoke("logout"), {"ok": None}, f"{what}: the sign-out is taken")
    ended_under(flow, SIGNED_OUT, what)


def restart_tour_round(flow, folder, name, end, size):
    """"Refazer tour" while `end` ("Sair" or a sign-out) waits for the key: disabled, with its line
    whole and drawn; pressed, nothing starts. Offered again once the key is kept."""
    what = f"{size[0]}x{size[1]}, Refazer tour while {end} waits for the key"
    flow.resize(*size)
    bk.key_shown(flow, os.path.join(folder, name), what)
    if end == "Sair":
        flow.tray_click("Sair")
        line = bk.QUIT_WAITS_KEY
    else:
        flow.js(bk.PRESS_SIGN_OUT + "return null;")
        line = bk.SIGN_OUT_WAITS_KEY
    flow.wait(f"{bk.ON_BACKUP} && {bk.MESSAGE} === {json.dumps(line)}", f"{what}: the end waits for the key")
    steps.show_section(flow, "suporte", RESTART_TOUR)
    flow.wait(f"{TOUR_WAITS_LINE} === {json.dumps(TOUR_WAITS)}", f"{what}: the line beside \"Refazer tour\"")
    flow.check.true(flow.js(f"return document.querySelector('{RESTART_TOUR}').disabled;"), f"{what}: \"Refazer tour\" is offered")
    flow.js("document.querySelector('[data-testid=\"restart-tour-waits\"]').scrollIntoView({block: 'nearest'});")
    flow.painted()
    steps.check_screen_seen(flow, '[data-testid="restart-tour-waits"]', what)
    flow.screenshot(shot_name(what))
    flow.click(RESTART_TOUR)
    flow.painted()
    flow.check.true(flow.js(f"return {CARD} === null;"), f"{what}: the tour started over the key")
    if end == "Sair":
        bk.tick_and_exit(flow, folder, name, what)
    else:
        steps.show_section(flow, "backup", bk.KEY_BLOCK)
        flow.click(bk.KEY_KEPT)
        flow.wait(bk.SIGNED_OUT, f"{what}: the session ends once the key is kept")
        flow.check.equal(bk.left_once_placed(folder, name), [name], f"{what}: the backup whose key was kept, and nothing beside it")
        flow.sign_in(consent_question=False, tour_invite=False)
    steps.show_section(flow, "suporte", RESTART_TOUR)
    flow.wait(f"!document.querySelector('{RESTART_TOUR}').disabled && {TOUR_WAITS_LINE} === undefined",
              f"{what}: \"Refazer tour\" offered again once the key is kept")


def body(flow):
    backups = bk.signed_in_with_backups(flow)
    small, narrow = (1229, 691), (960, 520)
    # Each round: its backup's name (none without a backup), whether the backup stays, and the round.
    rounds = [
        ("restart-tour-sair.backup", True, lambda n: restart_tour_round(flow, backups, n, "Sair", small)),
        ("restart-tour-sign-out.backup", True, lambda n: restart_tour_round(flow, backups, n, "sign-out", narrow)),
        ("script-sign-out.backup", False, lambda n: script_logout_round(flow, backups, n, small, False)),
        ("script-sign-out-waits.backup", False, lambda n: script_logout_round(flow, backups, n, small, True)),
        ("script-sign-out-waits-narrow.backup", False, lambda n: script_logout_round(flow, backups, n, narrow, True)),
        (None, False, lambda _: nothing_waiting_round(flow, small)),
        (None, False, lambda _: nothing_waiting_round(flow, narrow)),
    ]
    for name, _, walk in rounds:
        started = time.monotonic()
        walk(name)
        print(f"note: {name or 'nothing waiting'} in {time.monotonic() - started:.1f} s", flush=True)
    flow.check.equal(sorted(os.listdir(backups)), sorted(n for n, stays, _ in rounds if stays),
                     "the folder holds the backups whose keys were kept, and nothing else")


e2e.Flow("flow18_session_ended_under").run(body)
