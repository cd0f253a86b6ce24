#!/usr/bin/env python3
"""Nothing stands in front of a backup's key that "Sair" or a sign-out waits for. "Sair" with the
guided tour at step 4 (its demonstration stage over the screens) and at step 7 (its card where
"Guardei a chave" is), "Sair" and a sign-out with the review's bulk dialog left open: each time the
key, the line that says why and "Guardei a chave" are whole in the window and drawn at their
centres, and the X keyboard's Tab reaches "Guardei a chave". A second "Sair" after the window was
closed to the tray brings the window back with the key in view, the tray saying meanwhile that the
program is closing. At 1229 x 691 and 960 x 520."""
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

CARD = "document.querySelector('[data-testid=\"tour-coachmark\"]')"
STAGE = "document.querySelector('[data-testid=\"tour-demo-stage\"]')"
REVIEW_DRAWN = e2e.drawn('[data-testid="result-review"]')
BULK_DIALOG = "document.querySelector('[role=dialog][aria-labelledby=\"bulk-accept-title\"]')"
BULK_BUTTON = ("[...document.querySelectorAll('.app-main button')].find((b) => !b.disabled && "
               "b.innerText.trim().startsWith('Aceitar pendentes da consulta'))")
ON_KEY_KEPT = f"document.activeElement === document.querySelector('{bk.KEY_KEPT}')"
FOCUSED = "(document.activeElement?.innerText ?? '').trim().slice(0, 40) || document.activeElement?.id || document.activeElement?.tagName"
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


def key_uncovered(flow, line, what):
    """"Backup portátil" with the key and `line`; the key's block (its field, its text and "Guardei
    a chave") and the line whole in view and drawn at their centres, no control covered; then the
    X keyboard's Tab, pressed from wherever the focus is, reaches "Guardei a chave"."""
    flow.wait(f"{bk.ON_BACKUP} && {bk.KEY_DRAWN} !== null && {bk.MESSAGE} === {json.dumps(line)}",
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


def tour_round(flow, folder, name, step, size):
    what = f"{size[0]}x{size[1]}, Sair with the tour at step {step}"
    flow.resize(*size)
    bk.key_shown(flow, os.path.join(folder, name), what)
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
    bk.tick_and_exit(flow, folder, name, what)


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
    bk.key_shown(flow, os.path.join(folder, name), what)
    open_bulk_dialog(flow, os.path.join(flow.profile.home, f"Documentos-{end}"), what)
    if end == "Sair":
        flow.tray_click("Sair")
        key_uncovered(flow, bk.QUIT_WAITS_KEY, what)
        bk.tick_and_exit(flow, folder, name, what)
        return
    # The dialog's backdrop keeps a person from the title bar: a script presses it.
    flow.js(bk.PRESS_SIGN_OUT + "return null;")
    key_uncovered(flow, bk.SIGN_OUT_WAITS_KEY, what)
    x_key("space")  # "Guardei a chave", ticked from the keyboard where Tab left the focus
    flow.wait(bk.SIGNED_OUT, f"{what}: the session ends once the key is kept")
    flow.check.equal(bk.left_once_placed(folder, name), [name], f"{what}: the backup whose key was kept, and nothing beside it")
    flow.sign_in(consent_question=False, tour_invite=False)


def second_sair_round(flow, folder, name, size):
    what = f"{size[0]}x{size[1]}, Sair again after the window was closed"
    flow.resize(*size)
    bk.key_shown(flow, os.path.join(folder, name), what)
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
    bk.tick_and_exit(flow, folder, name, what)


def body(flow):
    backups = bk.signed_in_with_backups(flow)
    small, narrow = (1229, 691), (960, 520)
    rounds = [
        ("tour-4.backup", lambda n: tour_round(flow, backups, n, 4, small)),
        ("tour-7.backup", lambda n: tour_round(flow, backups, n, 7, narrow)),
        ("bulk-sign-out.backup", lambda n: bulk_round(flow, backups, n, "sign-out", narrow)),
        ("bulk-sair.backup", lambda n: bulk_round(flow, backups, n, "Sair", small)),
        ("sair-again.backup", lambda n: second_sair_round(flow, backups, n, narrow)),
    ]
    for name, walk in rounds:
        started = time.monotonic()
        walk(name)
        print(f"note: {name} in {time.monotonic() - started:.1f} s", flush=True)
    flow.check.equal(sorted(os.listdir(backups)), sorted(n for n, _ in rounds),
                     "the folder holds the backups whose keys were kept, and nothing else")


e2e.Flow("flow17_backup_key_uncovered").run(body)
