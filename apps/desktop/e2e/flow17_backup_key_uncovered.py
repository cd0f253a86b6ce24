#!/usr/bin/env python3
"""Nothing stands in front of a backup's key that "Sair" or a sign-out waits for. "Sair" with the
guided tour at step 4 (its demonstration stage over the screens) and at step 7 (its card where
"Guardei a chave" is), "Sair" and a sign-out with the review's bulk dialog left open: each time the
key, the line that says why and "Guardei a chave" are whole in the window and drawn at their
centres, and the X keyboard's Tab reaches "Guardei a chave". A second "Sair" after the window was
closed to the tray brings the window back with the key in view, the tray saying meanwhile that the
program is closing. "Refazer tour" is not offered while "Sair" or a sign-out waits for a key: it is
disabled, with a line beside it that says why, and offered again once the key is kept. A script's
sign-out ends the session under the page: with the key shown, also while the page's own sign-out
waits for it, it takes the backup away (nothing of it is left in its folder), and the page shows
the sign-in, the title bar without the company, and the line that says why the backup went; with
nothing waiting, the sign-in and the sign-out's answer. At 1229 x 691 and 960 x 520."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys as bk  # noqa: E402
import e2e  # noqa: E402
import fixtures  # noqa: E402
import harness  # noqa: E402
import quitting  # noqa: E402
import steps  # noqa: E402

QUIT_BOUND_S = 60
SESSION_KEPT = "document.querySelector('[data-testid=\"nav-backup\"]')?.disabled === false"
ON_BACKUP = "document.querySelector('[data-testid=\"nav-backup\"]')?.getAttribute('aria-current') === 'page'"
CARD = "document.querySelector('[data-testid=\"tour-coachmark\"]')"
STAGE = "document.querySelector('[data-testid=\"tour-demo-stage\"]')"
REVIEW_DRAWN = e2e.drawn('[data-testid="result-review"]')
BULK_DIALOG = "document.querySelector('[role=dialog][aria-labelledby=\"bulk-accept-title\"]')"
BULK_BUTTON = ("[...document.querySelectorAll('.app-main button')].find((b) => !b.disabled && "
               "b.innerText.trim().startsWith('Aceitar pendentes da consulta'))")
ON_KEY_KEPT = f"document.activeElement === document.querySelector('{bk.KEY_KEPT}')"
FOCUSED = "(document.activeElement?.innerText ?? '').trim().slice(0, 40) || document.activeElement?.id || document.activeElement?.tagName"
SESSION_ENDED = ("O último backup foi apagado: a sessão foi encerrada antes de a chave de recuperação ser guardada, e sem "
                 "ela o arquivo não poderia ser aberto.")
SIGNED_OUT = "A sessão e a identidade de leitura deste computador foram encerradas."
SIGN_OUT_MESSAGE = "document.querySelector('[data-testid=\"sign-out-message\"]')?.innerText.trim()"
ON_NOVA = "document.querySelector('[data-testid=\"nav-nova\"]')?.getAttribute('aria-current') === 'page'"
TITLE_BAR_SIGNED_OUT = ("(() => { const top = document.querySelector('.app-top');"
                        " return top.querySelector('.app-top-identity') === null && top.innerText.includes('Sem sessão')"
                        " && top.querySelector('[aria-label=\"Encerrar sessão\"]') === null; })()")
RESTART_TOUR = '[data-testid="restart-tour"]'
TOUR_WAITS = "O tour fica disponível depois que você guardar a chave de recuperação do backup."
TOUR_WAITS_LINE = "document.querySelector('[data-testid=\"restart-tour-waits\"]')?.innerText.trim()"
WINDOW = ["--onlyvisible", "--name", "^Ledgrove Varneth$"]
# The Tab presses a person would make at most to reach "Guardei a chave" from wherever the focus was
# left: the title bar, the sidebar and the screen's first controls.
TAB_BOUND = 30


def x_key(key):
    """One key pressed on the X server's keyboard (XTEST), into the program's window given the
    keyboard focus first."""
    subprocess.run(["xdotool", "search", "--sync", *WINDOW, "windowfocus", "--sync"], check=True, timeout=60)
    # A separate call: after a search, xdotool would send the key to the window found (XSendEvent).
    subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True, timeout=60)


def window_visible():
    return subprocess.run(["xdotool", "search", *WINDOW], capture_output=True, timeout=60).returncode == 0


def restart(flow):
    flow.end_session()
    steps.restart_dialog_script(flow)
    flow.start_program(watch_exit=True)
    flow.wait(SESSION_KEPT, "the session is kept across the restart", timeout=60)


def key_shown(flow, backup_file, what):
    bk.choose_destination(flow, backup_file)
    flow.js(bk.PRESS_START + "return null;")
    flow.wait(f"{bk.KEY_DRAWN} !== null", f"{what}: the key shown", timeout=120)


def key_uncovered(flow, line, what):
    """"Backup portátil" with the key and `line`; the key's block (its field, its text and "Guardei
    a chave") and the line whole in view and drawn at their centres, no control covered; then the
    X keyboard's Tab, pressed from wherever the focus is, reaches "Guardei a chave"."""
    flow.wait(f"{ON_BACKUP} && {bk.KEY_DRAWN} !== null && {bk.MESSAGE} === {json.dumps(line)}",
              f"{what}: \"Backup portátil\" with the key and why it waits", timeout=120)
    flow.wait(f"{CARD} === null && {STAGE} === null", f"{what}: the tour has ended")
    flow.painted()
    bk.key_whole_in_view(flow, what)
    steps.check_screen_seen(flow, '[data-testid="backup-message"]', what)
    flow.screenshot(what.replace(" ", "-").replace(",", "").replace('"', ""))
    for presses in range(TAB_BOUND + 1):
        if flow.js(f"return {ON_KEY_KEPT};"):
            print(f"note: {what}: \"Guardei a chave\" reached with {presses} Tab presses", flush=True)
            return
        if presses < TAB_BOUND:
            x_key("Tab")
    flow.check.true(False, f"{what}: Tab never reaches \"Guardei a chave\" (the focus is on {flow.js(f'return {FOCUSED};')!r})")


def tick_and_exit(flow, folder, name, what):
    """Ticked once this call has been answered: the program ends at the tick, and an answer the
    driver still waited for would go with it."""
    flow.collect_page_errors()
    flow.js(f"setTimeout(() => document.querySelector('{bk.KEY_KEPT}').click(), 100); return null;")
    flow.check.equal(flow.exit_code(QUIT_BOUND_S), 0, f"{what}: the program ends with 0 once the key is kept")
    flow.check.equal(bk.left_of(folder, name), [name], f"{what}: the backup whose key was kept, and nothing beside it")
    restart(flow)


def tour_round(flow, folder, name, step, size):
    what = f"{size[0]}x{size[1]}, Sair with the tour at step {step}"
    flow.resize(*size)
    key_shown(flow, os.path.join(folder, name), what)
    steps.show_section(flow, "suporte", '[data-testid="restart-tour"]')
    flow.click('[data-testid="restart-tour"]')
    # The card moves with its target as the stage scrolls to it: "Próximo" is pressed by a script,
    # wherever the card is at that moment; the rounds are about what "Sair" does, not the tour.
    for i in range(1, step):
        flow.wait(f"{CARD}?.innerText.includes('Passo {i} de 8')", f"{what}: step {i}")
        flow.js("document.querySelector('[data-testid=\"tour-next\"]').click(); return null;")
    flow.wait(f"{CARD}?.innerText.includes('Passo {step} de 8')", f"{what}: step {step}", timeout=60)
    if 3 <= step <= 6:
        flow.wait(f"{STAGE} !== null", f"{what}: the demonstration stage")
    flow.at_rest('[data-testid="tour-coachmark"]', f"{what}: the card")
    flow.tray_click("Sair")
    key_uncovered(flow, bk.QUIT_WAITS_KEY, what)
    flow.check.true(not flow.js("return document.querySelector('.app-top').classList.contains('is-demo');"),
                    f"{what}: the title bar's demonstration look is gone")
    flow.check.true(flow.js("return document.querySelector('dialog[open]') === null;"), f"{what}: no question over the key")
    tick_and_exit(flow, folder, name, what)


def open_bulk_dialog(flow, files_folder, what):
    steps.show_section(flow, "nova")
    files = fixtures.write(files_folder)
    steps.map_and_start(flow, files)
    flow.wait(f"{REVIEW_DRAWN} && {BULK_BUTTON} !== undefined",
              f"{what}: the review with suggestions pending", timeout=180)
    if flow.js("return window.innerWidth <= 1100;"):
        flow.click('[data-testid="review-tab-sugestoes"]')
    flow.js(f"{BULK_BUTTON}.scrollIntoView({{block: 'nearest', inline: 'nearest'}});")
    flow.painted()
    flow.click_button_starting("Aceitar pendentes da consulta")
    flow.wait(f"{BULK_DIALOG} !== null && {BULK_DIALOG}.contains(document.activeElement)",
              f"{what}: the bulk dialog open, with the focus")


def bulk_round(flow, folder, name, end, size):
    what = f"{size[0]}x{size[1]}, {end} with the bulk dialog open"
    flow.resize(*size)
    key_shown(flow, os.path.join(folder, name), what)
    open_bulk_dialog(flow, os.path.join(flow.profile.home, f"Documentos-{end}"), what)
    if end == "Sair":
        flow.tray_click("Sair")
        key_uncovered(flow, bk.QUIT_WAITS_KEY, what)
        tick_and_exit(flow, folder, name, what)
        return
    # The dialog's backdrop keeps a person from the title bar: a script presses it.
    flow.js(bk.PRESS_SIGN_OUT + "return null;")
    key_uncovered(flow, bk.SIGN_OUT_WAITS_KEY, what)
    x_key("space")  # "Guardei a chave", ticked from the keyboard where Tab left the focus
    flow.wait(bk.SIGNED_OUT, f"{what}: the session ends once the key is kept")
    flow.check.equal(bk.left_of(folder, name), [name], f"{what}: the backup whose key was kept, and nothing beside it")
    flow.sign_in(consent_question=False, tour_invite=False)


def second_sair_round(flow, folder, name, size):
    what = f"{size[0]}x{size[1]}, Sair again after the window was closed"
    flow.resize(*size)
    key_shown(flow, os.path.join(folder, name), what)
    steps.show_section(flow, "suporte", '[data-testid="update-panel"]')
    bus = harness.bus_name_of(flow.program_pid())
    flow.tray_click("Sair", name=bus)
    key_uncovered(flow, bk.QUIT_WAITS_KEY, f"{what}: the first Sair")
    # Closed to the tray, and elsewhere on the page before that.
    steps.show_section(flow, "suporte", '[data-testid="update-panel"]')
    steps.scroll_main(flow, 1)
    flow.js("document.querySelector('.win-close').click(); return null;")
    deadline = time.monotonic() + 60
    while window_visible():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: the window never closed")
        time.sleep(0.05)
    flow.check.equal(quitting.tray_status_of(bus), quitting.CLOSING, f"{what}: the tray says the program is closing")
    flow.tray_click("Sair", name=bus)
    deadline = time.monotonic() + 60
    while not window_visible():
        if time.monotonic() > deadline:
            flow.check.true(False, f"{what}: the window never came back")
            break
        time.sleep(0.05)
    key_uncovered(flow, bk.QUIT_WAITS_KEY, what)
    flow.check.equal(quitting.tray_status_of(bus), quitting.CLOSING, f"{what}: the tray still says the program is closing")
    tick_and_exit(flow, folder, name, what)


def ended_under(flow, line, what):
    """The page after a script's sign-out: the sign-in on "Nova conciliação", the title bar without
    the company and its sign-out button, and `line` in the sign-in screen's answer row, whole and
    drawn where the person is; then signed in again."""
    flow.wait(f"{bk.SIGNED_OUT} && {ON_NOVA} && {SIGN_OUT_MESSAGE} === {json.dumps(line)}",
              f"{what}: the sign-in with its line", timeout=60)
    flow.check.true(flow.js(f"return {TITLE_BAR_SIGNED_OUT};"), f"{what}: the title bar still names the company")
    flow.check.true(flow.js(f"return document.querySelector('{bk.KEY_FIELD}') === null;"), f"{what}: the key is still on the page")
    flow.painted()
    steps.check_screen_seen(flow, '[data-testid="sign-out-message"]', what)
    flow.screenshot(what.replace(" ", "-").replace(",", "").replace("'", ""))
    flow.sign_in(consent_question=False, tour_invite=False)


def script_logout_round(flow, folder, name, size, sign_out_waits):
    what = f"{size[0]}x{size[1]}, a script's sign-out with the key shown{', a sign-out waiting' if sign_out_waits else ''}"
    flow.resize(*size)
    key_shown(flow, os.path.join(folder, name), what)
    if sign_out_waits:
        flow.js(bk.PRESS_SIGN_OUT + "return null;")
        flow.wait(f"{ON_BACKUP} && {bk.MESSAGE} === {json.dumps(bk.SIGN_OUT_WAITS_KEY)}", f"{what}: the sign-out waits for the key")
    else:
        steps.show_section(flow, "suporte", '[data-testid="update-panel"]')
    flow.check.equal(flow.invoke("logout"), {"ok": None}, f"{what}: the sign-out is taken")
    ended_under(flow, SESSION_ENDED, what)
    flow.check.equal(bk.left_of(folder, name), [], f"{what}: nothing of the backup is left")


def nothing_waiting_logout_round(flow, size):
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
    key_shown(flow, os.path.join(folder, name), what)
    if end == "Sair":
        flow.tray_click("Sair")
        line = bk.QUIT_WAITS_KEY
    else:
        flow.js(bk.PRESS_SIGN_OUT + "return null;")
        line = bk.SIGN_OUT_WAITS_KEY
    flow.wait(f"{ON_BACKUP} && {bk.MESSAGE} === {json.dumps(line)}", f"{what}: the end waits for the key")
    steps.show_section(flow, "suporte", RESTART_TOUR)
    flow.wait(f"{TOUR_WAITS_LINE} === {json.dumps(TOUR_WAITS)}", f"{what}: the line beside \"Refazer tour\"")
    flow.check.true(flow.js(f"return document.querySelector('{RESTART_TOUR}').disabled;"), f"{what}: \"Refazer tour\" offered")
    flow.js("document.querySelector('[data-testid=\"restart-tour-waits\"]').scrollIntoView({block: 'nearest'});")
    flow.painted()
    steps.check_screen_seen(flow, '[data-testid="restart-tour-waits"]', what)
    flow.screenshot(what.replace(" ", "-").replace(",", "").replace('"', ""))
    flow.click(RESTART_TOUR)
    flow.painted()
    flow.check.true(flow.js(f"return {CARD} === null;"), f"{what}: the tour started over the key")
    if end == "Sair":
        tick_and_exit(flow, folder, name, what)
    else:
        steps.show_section(flow, "backup", bk.KEY_BLOCK)
        flow.click(bk.KEY_KEPT)
        flow.wait(bk.SIGNED_OUT, f"{what}: the session ends once the key is kept")
        flow.check.equal(bk.left_of(folder, name), [name], f"{what}: the backup whose key was kept, and nothing beside it")
        flow.sign_in(consent_question=False, tour_invite=False)
    steps.show_section(flow, "suporte", RESTART_TOUR)
    flow.wait(f"!document.querySelector('{RESTART_TOUR}').disabled && {TOUR_WAITS_LINE} === undefined",
              f"{what}: \"Refazer tour\" offered again once the key is kept")


def body(flow):
    flow.start_control_service()
    flow.start_program(watch_exit=True)
    flow.sign_in()
    backups = os.path.join(flow.profile.home, "Backups")
    os.makedirs(backups)
    small, narrow = (1229, 691), (960, 520)
    # Each round: its backup's name, whether the backup stays, and the round.
    rounds = [
        ("tour-4.backup", True, lambda n: tour_round(flow, backups, n, 4, small)),
        ("tour-7.backup", True, lambda n: tour_round(flow, backups, n, 7, narrow)),
        ("bulk-sign-out.backup", True, lambda n: bulk_round(flow, backups, n, "sign-out", narrow)),
        ("bulk-sair.backup", True, lambda n: bulk_round(flow, backups, n, "Sair", small)),
        ("sair-again.backup", True, lambda n: second_sair_round(flow, backups, n, narrow)),
        ("restart-tour-sair.backup", True, lambda n: restart_tour_round(flow, backups, n, "Sair", small)),
        ("restart-tour-sign-out.backup", True, lambda n: restart_tour_round(flow, backups, n, "sign-out", narrow)),
        ("script-sign-out.backup", False, lambda n: script_logout_round(flow, backups, n, small, False)),
        ("script-sign-out-waits.backup", False, lambda n: script_logout_round(flow, backups, n, small, True)),
        ("script-sign-out-waits-narrow.backup", False, lambda n: script_logout_round(flow, backups, n, narrow, True)),
        ("nothing-waits", False, lambda _: nothing_waiting_logout_round(flow, small)),
        ("nothing-waits-narrow", False, lambda _: nothing_waiting_logout_round(flow, narrow)),
    ]
    only = os.environ.get("LEDGROVE_FLOW17_ROUNDS")
    for name, _, walk in rounds:
        if only and not any(part in name for part in only.split(",")):
            continue
        started = time.monotonic()
        walk(name)
        print(f"note: {name} in {time.monotonic() - started:.1f} s", flush=True)
    flow.check.equal(sorted(os.listdir(backups)),
                     sorted(n for n, stays, _ in rounds if stays and (not only or any(p in n for p in only.split(",")))),
                     "the folder holds the backups whose keys were kept, and nothing else")


e2e.Flow("flow17_backup_key_uncovered").run(body)
