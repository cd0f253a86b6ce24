#!/usr/bin/env python3
"""The other ends a backup can meet, each with a backup of a small workspace (done in a moment)
and of a larger one: "Sair" from the tray as the backup starts, SIGTERM while the backup is
written and once its key is shown, two signals close together (two SIGTERMs, a double Ctrl+C) at
those same moments, the page's own process killed (as a crash ends it) during the backup, and the
page reloaded during it; and, first, a script asking the page's command for twelve backups, one
after the other and keeping no key, then SIGTERM: only the first is made, the others are refused.
"Sair" waits with "Backup portátil" shown, the key whole in view and a line that says why, and
ends the program once "Guardei a chave" is ticked: the key then opens the file. A signal, or two, ends the program by the first and leaves nothing of the backup in its
folder, nor the program's socket and tray folder, nor anything of the program running; the page's
end leaves nothing of the backup either, and the page loaded again after a reload says on "Backup
portátil" that the backup was not kept and why (after the page's process is killed the web
engine's driver lets its session go, so there the program's own line says it)."""
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys as bk  # noqa: E402
import e2e  # noqa: E402
import quitting  # noqa: E402
import steps  # noqa: E402

QUIT_BOUND_S = 60
SESSION_KEPT = "document.querySelector('[data-testid=\"nav-backup\"]')?.disabled === false"
BACKUP_NOT_KEPT = "warning: BACKUP_NOT_KEPT"
KEY_NOT_KEPT = "Guarde a chave de recuperação do backup anterior antes de criar outro."


def restart(flow):
    flow.end_session()
    steps.restart_dialog_script(flow)
    flow.start_program(watch_exit=True)
    flow.wait(SESSION_KEPT, "the session is kept across the restart", timeout=60)


def when_written(folder, name, flow, timeout=120):
    """Waits for the first name the backup writes, or its key on the screen; answers what the
    folder held then."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        left = bk.left_of(folder, name)
        if left:
            return left
        time.sleep(0.002)
    raise AssertionError(f"the backup to {name} never wrote anything")


def page_processes(pid):
    """The web engine's page processes under the program, at any depth."""
    parents = {}
    names = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                names[int(entry)] = os.path.basename(f.read().split(b"\0", 1)[0].decode(errors="replace"))
        except (OSError, ValueError, IndexError):
            continue

    def under(p):
        while p in parents and p > 1:
            p = parents[p]
            if p == pid:
                return True
        return False
    return [p for p, n in names.items() if n == "WebKitWebProcess" and under(p)]


def quit_round(flow, folder, name, what):
    backup_file = os.path.join(folder, name)
    bk.choose_destination(flow, backup_file)
    steps.show_section(flow, "suporte", '[data-testid="update-panel"]')
    flow.js("document.querySelector('[data-testid=\"nav-backup\"]').click();" + bk.PRESS_START +
            "document.querySelector('[data-testid=\"nav-suporte\"]').click(); return null;")
    pid = flow.program_pid()
    flow.tray_click("Sair")
    flow.wait(f"{bk.ON_BACKUP} && {bk.KEY_DRAWN} !== null && {bk.MESSAGE} === {json.dumps(bk.QUIT_WAITS_KEY)}",
              f"{what}: \"Backup portátil\" with the key and why the program stays open", timeout=120)
    bk.key_whole_in_view(flow, what)
    flow.check.true(e2e.alive(pid) and not os.path.exists(flow.exit_record), f"{what}: the program waits for the key")
    flow.screenshot(f"{what.replace(' ', '-').replace(',', '')}-quit-waits")
    key = flow.js(f"return {bk.KEY_DRAWN};")
    # Ticked once this call has been answered: the program ends at the tick, and an answer the
    # driver still waited for would go with it.
    flow.collect_page_errors()
    flow.js(f"setTimeout(() => document.querySelector('{bk.KEY_KEPT}').click(), 100); return null;")
    flow.check.equal(flow.exit_code(QUIT_BOUND_S), 0, f"{what}: the program ends with 0 once the key is kept")
    flow.check.equal(bk.left_once_placed(folder, name), [name], f"{what}: the backup whose key was kept, and nothing beside it")
    restart(flow)
    bk.check_key_opens(flow, backup_file, key, what)


def left_after_signal(folder, name, bound_s=30):
    """What is left of the backup once the program has ended by a signal. A name the backup's
    writer made again while the process ended is removed once more just after it is gone, by a
    child of the program's that outlives it for that alone; so the folder is read until it holds
    nothing of the backup, or the bound has passed."""
    deadline = time.monotonic() + bound_s
    while bk.left_of(folder, name) and time.monotonic() < deadline:
        time.sleep(0.02)
    return bk.left_of(folder, name)


def none_left_running(flow, bound_s=30):
    deadline = time.monotonic() + bound_s
    while quitting.program_processes(flow) and time.monotonic() < deadline:
        time.sleep(0.05)
    return quitting.program_processes(flow)


def send(pid, signals, spacing_s):
    """The signals one after the other, `spacing_s` apart (timed by the clock, not by a sleep,
    which a loaded machine stretches)."""
    for i, number in enumerate(signals):
        if i > 0:
            until = time.perf_counter() + spacing_s
            while time.perf_counter() < until:
                pass
        os.kill(pid, number)


def signal_round(flow, folder, name, what, once_key_shown, signals=(signal.SIGTERM,), spacing_s=0.0):
    """`signals` sent to the program as the backup is written or once its key is shown: it ends by
    the first, and nothing of the backup is left, nor its socket and tray folder."""
    bk.choose_destination(flow, os.path.join(folder, name))
    pid = flow.program_pid()
    before = quitting.runtime_files(flow)
    flow.check.true(any(".activate." in n for n in before) and any(".tray." in n for n in before),
                    f"{what}: the socket and the tray folder are there before the signal ({before})")
    flow.collect_page_errors()  # the page cannot be asked once the program is gone
    flow.js(bk.PRESS_START + "return null;")
    if once_key_shown:
        flow.wait(f"{bk.KEY_DRAWN} !== null", f"{what}: the key shown", timeout=120)
        seen = bk.left_of(folder, name)
    else:
        seen = when_written(folder, name, flow)
    send(pid, signals, spacing_s)
    names = " and ".join(signal.Signals(n).name for n in signals)
    print(f"note: {what}: {names} with {seen} in the folder", flush=True)
    flow.check.equal(flow.exit_code(QUIT_BOUND_S), f"signal {int(signals[0])}",
                     f"{what}: the program ends by the first signal")
    flow.check.equal(quitting.runtime_files(flow), [], f"{what}: neither the socket nor the tray folder is left")
    flow.check.equal(left_after_signal(folder, name), [], f"{what}: nothing of the backup is left")
    flow.check.equal(none_left_running(flow), [], f"{what}: nothing of the program is left running")
    restart(flow)


def many_backups_round(flow, folder, count=12):
    """A script asks the page's command for `count` backups, each once the one before was answered
    (a destination from the save dialog, then the backup), and keeps none of their keys; then
    SIGTERM. The first is made and, unkept, goes with the signal; every later one is refused
    before its dialog is shown or anything is written, so nothing is left of any; the person's own
    "Escolher destino do backup" meanwhile opens no dialog, and the screen says why."""
    what = f"{count} backups asked by a script"
    steps.show_section(flow, "backup", bk.BACKUP_PANEL)
    names = [f"many-{i}.backup" for i in range(count)]
    shown_before = len(flow.dialog_requests())
    handle = None
    for i, name in enumerate(names):
        flow.answer_dialog("save", path=os.path.join(folder, name))
        picked = flow.invoke("select_backup_destination")
        if "ok" in picked:
            handle = picked["ok"]["handle"]
        made = flow.invoke("create_vault_backup", {"destinationHandle": handle or "input-" + "Z" * 24})
        if i == 0:
            flow.check.true("recoveryKey" in (made.get("ok") or {}), f"{what}: the first is made ({made.get('err')})")
            continue
        flow.check.equal(picked.get("err"), "RECOVERY_KEY_NOT_KEPT", f"{what}: destination {i + 1} is refused")
        flow.check.equal(made.get("err"), "RECOVERY_KEY_NOT_KEPT", f"{what}: backup {i + 1} is refused")
        flow.check.equal(bk.left_of(folder, name), [], f"{what}: nothing of backup {i + 1} is written")
    # The person presses "Escolher destino do backup" meanwhile: no dialog, and the line says why.
    flow.click('[data-testid="backup-destination"]')
    flow.wait(f"{bk.MESSAGE} === {json.dumps(KEY_NOT_KEPT)}", f"{what}: the screen says why no destination is asked")
    steps.check_screen_seen(flow, '[data-testid="backup-message"]', f"{what}: why no destination is asked")
    flow.check.equal(len(flow.dialog_requests()) - shown_before, 1, f"{what}: one dialog is shown, for the first")
    flow.check.equal(bk.left_once_placed(folder, names[0]), [names[0]], f"{what}: the first backup is in place")
    pid = flow.program_pid()
    flow.collect_page_errors()  # the page cannot be asked once the program is gone
    os.kill(pid, signal.SIGTERM)
    flow.check.equal(flow.exit_code(QUIT_BOUND_S), f"signal {int(signal.SIGTERM)}", f"{what}: the program ends by SIGTERM")
    left = {name: left_after_signal(folder, name) for name in names}
    flow.check.equal({n: v for n, v in left.items() if v}, {}, f"{what}: nothing of any backup is left after SIGTERM")
    flow.check.equal(quitting.runtime_files(flow), [], f"{what}: neither the socket nor the tray folder is left")
    flow.check.equal(none_left_running(flow), [], f"{what}: nothing of the program is left running")
    restart(flow)


def reload_round(flow, folder, name, what):
    """The page loaded again in its own process (a reload) during the backup."""
    bk.choose_destination(flow, os.path.join(folder, name))
    flow.js(bk.PRESS_START + "return null;")
    seen = when_written(folder, name, flow)
    # After the script has answered: a reload inside it unloads the page before its answer is sent.
    flow.js("setTimeout(() => location.reload(), 0); return null;")
    print(f"note: {what}: the page reloaded with {seen} in the folder", flush=True)
    flow.wait(f"{bk.ON_BACKUP} && {bk.MESSAGE} === {json.dumps(bk.BACKUP_LOST)}",
              f"{what}: the page loaded again says why the backup is gone", timeout=120)
    flow.screenshot(f"{what.replace(' ', '-').replace(',', '')}-backup-lost")
    steps.check_screen_seen(flow, '[data-testid="backup-message"]', f"{what}: why the backup is gone")
    bk.backup_ended(flow)
    flow.check.equal(bk.left_once_removed(folder, name), [], f"{what}: nothing of the backup is left")


def page_killed_round(flow, folder, name, what):
    """The page's own process killed during the backup, as a crash ends it. The web engine's driver
    lets its session go with that page, so what the program did is read from its folder and its
    own output; the program lives on, loads its page again, and is then ended and started anew."""
    bk.choose_destination(flow, os.path.join(folder, name))
    pid = flow.program_pid()
    pages = page_processes(pid)
    flow.check.true(len(pages) >= 1, f"{what}: the page's process is found ({pages})")
    flow.collect_page_errors()  # the killed page can no longer be asked
    flow.js(bk.PRESS_START + "return null;")
    seen = when_written(folder, name, flow)
    said = flow.program_output().count(BACKUP_NOT_KEPT)
    for page in pages:
        os.kill(page, signal.SIGKILL)
    print(f"note: {what}: the page's process killed with {seen} in the folder", flush=True)
    deadline = time.monotonic() + 120
    while bk.left_of(folder, name) or flow.program_output().count(BACKUP_NOT_KEPT) <= said:
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: the backup is still there ({bk.left_of(folder, name)}) or the program did not "
                                 "say why it went")
        time.sleep(0.05)
    flow.check.true(e2e.alive(pid), f"{what}: the program lives on")
    flow.end_session()
    os.kill(pid, signal.SIGTERM)
    flow.exit_code(QUIT_BOUND_S)
    flow.check.equal(bk.left_of(folder, name), [], f"{what}: nothing of the backup is left")
    restart(flow)


def body(flow):
    backups = bk.signed_in_with_backups(flow)
    with open(os.path.join(backups, "leia-me.txt"), "w") as f:
        f.write("não é um backup\n")
    many_backups_round(flow, backups)
    for workspace in ["small", "larger"]:
        if workspace == "larger":
            bk.make_workspace_larger(flow)
        quit_round(flow, backups, f"{workspace}-sair.backup", f"{workspace} workspace, Sair")
        signal_round(flow, backups, f"{workspace}-term-writing.backup", f"{workspace} workspace, SIGTERM as it is written",
                     once_key_shown=False)
        signal_round(flow, backups, f"{workspace}-term-key.backup", f"{workspace} workspace, SIGTERM with the key shown",
                     once_key_shown=True)
        # A second signal while the first one's removal runs: a script's kill sent twice, a
        # double Ctrl+C in the terminal that started the program.
        doubles = [((signal.SIGTERM, signal.SIGTERM), 0.002, "two SIGTERMs 2 ms apart", "term2"),
                   ((signal.SIGINT, signal.SIGINT), 0.0002, "two SIGINTs", "int2")]
        for signals, spacing_s, label, short in doubles:
            for once_key_shown, moment, at in [(False, "as it is written", "writing"), (True, "with the key shown", "key")]:
                signal_round(flow, backups, f"{workspace}-{short}-{at}.backup", f"{workspace} workspace, {label} {moment}",
                             once_key_shown=once_key_shown, signals=signals, spacing_s=spacing_s)
        reload_round(flow, backups, f"{workspace}-reload.backup", f"{workspace} workspace, the page reloaded")
        page_killed_round(flow, backups, f"{workspace}-page.backup", f"{workspace} workspace, the page's process killed")
    flow.check.equal(sorted(os.listdir(backups)), ["larger-sair.backup", "leia-me.txt", "small-sair.backup"],
                     "the folder holds the backups whose keys were kept and the person's own file, and nothing else")


e2e.Flow("flow14_backup_key_ends").run(body)
