"""What the flows of a backup's recovery key share: the backup started, the key as the page shows
it, whether it is whole in view, what the backup leaves in its folder, the program ended at the
tick "Sair" waited for and started again, and the key checked against the file it opens."""
import os
import time

import fixtures
import steps

BACKUP_PANEL = '[data-testid="backup-panel"]'
KEY_FIELD = "#backup-recovery-key-value"
KEY_BLOCK = '[data-testid="backup-recovery-key"]'
# "Guardei a chave", the acknowledgement of the key shown.
KEY_KEPT = '[data-testid="backup-recovery-key"] input[type="checkbox"]'
PRESS_START = "document.querySelector('[data-testid=\"backup-start\"]').click();"
PRESS_SIGN_OUT = "document.querySelector('[aria-label=\"Encerrar sessão\"]').click();"
SIGNED_OUT = "document.querySelector('#company-root') !== null"
ON_BACKUP = "document.querySelector('[data-testid=\"nav-backup\"]')?.getAttribute('aria-current') === 'page'"
MESSAGE = "document.querySelector('[data-testid=\"backup-message\"]')?.innerText.trim()"
SIGN_OUT_WAITS = "A sessão será encerrada depois que o backup terminar e a chave for guardada."
SIGN_OUT_WAITS_KEY = ('Backup criado. Guarde a chave agora: a sessão será encerrada depois que você marcar '
                      '"Guardei a chave".')
QUIT_WAITS = "O Ledgrove será fechado depois que o backup terminar e a chave for guardada."
QUIT_WAITS_KEY = ('Backup criado. Guarde a chave agora: o Ledgrove será fechado depois que você marcar '
                  '"Guardei a chave".')
BACKUP_LOST = ("O último backup foi apagado: a tela foi recarregada antes de a chave de recuperação ser guardada, "
               "e sem ela o arquivo não poderia ser aberto. Crie um novo backup.")
# The key as drawn: in the page, outside a hidden section.
KEY_DRAWN = (f"(() => {{ const f = document.querySelector('{KEY_FIELD}');"
             " return f !== null && f.value !== '' && f.closest('[hidden]') === null && f.getClientRects().length > 0"
             " ? f.value : null; })()")


def ours(name, file_name):
    """The backup of `file_name` or a name its writing makes beside it: its temporary, the
    temporary's lock file and the companions SQLite may make beside either (-journal, -wal,
    -shm)."""
    return name == file_name or name.startswith(f".{file_name}.") or name.startswith(f"{file_name}-")


def left_of(folder, file_name):
    return sorted(n for n in os.listdir(folder) if ours(n, file_name))


def left_once_removed(folder, file_name, bound_s=60):
    """What is left of a backup taken away once its names are gone: the program hands their removal
    to a process of its own, which nothing of it waits for (a folder that stalls would hold the
    wait), so the folder is read until it holds nothing of the backup, or the bound has passed."""
    deadline = time.monotonic() + bound_s
    while left_of(folder, file_name) and time.monotonic() < deadline:
        time.sleep(0.02)
    return left_of(folder, file_name)


def left_once_placed(folder, file_name, bound_s=60):
    """What is left of a backup whose key was shown: its writer removes the names it wrote it with
    (its temporary's, its lock file) after the key is out, on its own time, so the folder is read
    until it holds the backup alone, or the bound has passed."""
    deadline = time.monotonic() + bound_s
    while left_of(folder, file_name) != [file_name] and time.monotonic() < deadline:
        time.sleep(0.02)
    return left_of(folder, file_name)


# How long the program may take to end once the key "Sair" waited for is kept.
QUIT_BOUND_S = 60
SESSION_KEPT = "document.querySelector('[data-testid=\"nav-backup\"]')?.disabled === false"


def choose_destination(flow, path):
    steps.show_section(flow, "backup", BACKUP_PANEL)
    flow.answer_dialog("save", path=path)
    flow.click('[data-testid="backup-destination"]')
    flow.wait_text("Destino do backup selecionado.")



# The end's bound (a write out that long gives a backup up) plus the exit's own, with room for a
# sanitized program on a loaded machine.
END_BOUND_S = 15


def start_held(flow, folder, mount, name):
    """"Criar backup" to `name` on `folder` (mounted at `mount`) with the folder's writes held, until
    its temporary's first write is held."""
    choose_destination(flow, os.path.join(mount, name))
    folder.hold("write")
    flow.js(PRESS_START + "return null;")
    folder.wait_for("held", "write", name)

def key_shown(flow, backup_file, what):
    """"Criar backup" to `backup_file`, and the key drawn."""
    choose_destination(flow, backup_file)
    flow.js(PRESS_START + "return null;")
    flow.wait(f"{KEY_DRAWN} !== null", f"{what}: the key shown", timeout=120)


def restart(flow):
    """The program started again after it ended, the session kept across the restart."""
    flow.end_session()
    steps.restart_dialog_script(flow)
    flow.start_program(watch_exit=True)
    flow.wait(SESSION_KEPT, "the session is kept across the restart", timeout=60)


def tick_and_exit(flow, folder, name, what):
    """"Guardei a chave" ticked once this call has been answered, with "Sair" waiting: the program
    ends at the tick (an answer the driver still waited for would go with it), with 0 and the
    backup kept; then started again."""
    flow.collect_page_errors()
    flow.js(f"setTimeout(() => document.querySelector('{KEY_KEPT}').click(), 100); return null;")
    flow.check.equal(flow.exit_code(QUIT_BOUND_S), 0, f"{what}: the program ends with 0 once the key is kept")
    flow.check.equal(left_once_placed(folder, name), [name], f"{what}: the backup whose key was kept, and nothing beside it")
    restart(flow)


def key_whole_in_view(flow, what, timeout=20):
    """Waits until the key's block (its field, its text and "Guardei a chave") is whole in the
    window and in what clips it, drawn at its own centre; a check fails when it never is."""
    script = steps.SEEN + f"return window.__ledgroveSeen.whole('{KEY_BLOCK}').problems;"
    deadline = time.monotonic() + timeout
    while True:
        problems = flow.js(script)
        if problems == []:
            return True
        if time.monotonic() > deadline:
            flow.check.true(False, f"{what}: the key is not whole in view ({problems[:2]})")
            flow.screenshot(f"key-not-in-view-{int(time.monotonic() * 1000)}")
            return False
        time.sleep(0.05)


def backup_ended(flow):
    """Waits until no backup holds the workspace: another one is then taken, and refused only for
    its unknown destination."""
    deadline = time.monotonic() + 120
    while flow.invoke("create_vault_backup", {"destinationHandle": "input-" + "Z" * 24}).get("err") == "RUN_ACTIVE":
        if time.monotonic() > deadline:
            raise AssertionError("the backup in flight never ended")
        time.sleep(0.1)


def check_key_opens(flow, backup_file, key, what):
    """The key shown opens the file: "Validar backup" with it says so."""
    steps.show_section(flow, "backup", BACKUP_PANEL)
    flow.answer_dialog("open", paths=[backup_file])
    flow.click('[data-testid="restore-source"]')
    flow.wait_text("Arquivo de backup selecionado.")
    flow.set_value('[data-testid="restore-key"]', key)
    flow.click_labelled("Validar backup")
    flow.wait(f"['Backup validado.', 'A chave de recuperação não é válida para este backup.'].includes({MESSAGE})",
              f"{what}: the check of the backup with its key", timeout=60)
    flow.check.equal(flow.text('[data-testid="backup-message"]'), "Backup validado.", f"{what}: the key shown opens the backup")


def make_workspace_larger(flow, filler=3000):
    """A finished run with a ledger of some thousands of entries: its backup takes long enough for
    an end to come while its temporary is written."""
    steps.show_section(flow, "nova")
    files = fixtures.write(os.path.join(flow.profile.home, "Documentos"), filler=filler)
    run_id = steps.map_and_start(flow, files, prepare_timeout=120)
    deadline = time.monotonic() + 300
    while flow.invoke("get_run_status", {"runId": run_id}) != {"ok": "completed"}:
        if time.monotonic() > deadline:
            raise AssertionError("the run did not complete")
        time.sleep(0.5)


def signed_in_with_backups(flow):
    """The program started with its exit watched and signed in, and an empty folder for backups in
    the person's home; answers the folder."""
    flow.start_control_service()
    flow.start_program(watch_exit=True)
    flow.sign_in()
    backups = os.path.join(flow.profile.home, "Backups")
    os.makedirs(backups)
    return backups


def restart_kept_session(flow):
    """The program ended and started again; its kept session is there again."""
    flow.end_session()
    steps.restart_dialog_script(flow)
    flow.start_program(watch_exit=True)
    flow.wait(SESSION_KEPT, "the session is kept across the restart", timeout=60)
