#!/usr/bin/env python3
"""A lost master key, and then a changed machine identity: a finished run is kept in a portable
backup whose recovery key is kept; then `master.key` is removed (in the second round
/etc/machine-id changes instead, as after reinstalling the system with the home folder kept). The
start shows KEY_PROTECTION_FAILED, and the README's "Using a backup" steps as they are written
lead back: the workspace folder moved aside with the README's own command (both rounds in one
profile, so the second move finds the first one's folder there; and the command run twice within
one second over stand-in folders, each under a name of its own), a start, a sign-in (which replaces
the sign-in identity the old key sealed, saying so on standard error), the restore (first with the
key pasted with a space after it, which is refused, then typed in lower case with spaces between
its groups, which is taken, as the README says), and the restored workspace taken into use shows
the run's result as it was."""
import glob
import os
import shlex
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import fixtures  # noqa: E402
import steps  # noqa: E402

KEY_SHOWN = "document.querySelector('#backup-recovery-key-value')?.value"
# "Guardei a chave", the acknowledgement of the key shown.
KEY_KEPT = '[data-testid="backup-recovery-key"] input[type="checkbox"]'

REPLACED_LINE = ("warning: the kept sign-in identity (local-read-identity.dpapi) no longer opens with this user's "
                 "master key (master.key removed or replaced, or the machine identity changed): this sign-in "
                 "replaces it")
# The README's move aside of the damaged folder, as a person types it.
README_MOVE = ("mv -T ~/.local/share/dev.varneth.ledgrove "
               "~/.local/share/dev.varneth.ledgrove.damaged-$(date +%Y%m%d-%H%M%S-%N)")
KEY_REFUSED = "A chave de recuperação não é válida para este backup."
NOT_ITS_FORM = "Não foi possível concluir a operação de backup com segurança."
# A mount namespace of the program's own, where another file lies over /etc/machine-id.
NEW_MACHINE = 'mount --bind "$0" /etc/machine-id && exec "$@"'


def start_fails(flow, what):
    """A start outside the driver, as the person's: the failure dialog (closed by itself after a
    moment), `error: <code>` on standard error and exit 101."""
    run = subprocess.run(flow.launcher + [flow.program], env=dict(flow.env, LEDGROVE_TEST_DIALOG_CLOSE_MS="500"),
                         capture_output=True, timeout=120)
    flow.check.equal(run.returncode, 101, f"{what}: the start fails")
    flow.check.true(b"error: KEY_PROTECTION_FAILED\n" in run.stderr, f"{what}: KEY_PROTECTION_FAILED on standard error")


def sign_in_again(flow):
    """The sign-in screen as the person finds it after the start. The workspace folder is new, so
    both of its questions (usage metrics, the tour's invitation) are asked again, one after the
    other: waiting for each by name, as a sign-in on a new profile does, keeps a later question
    from opening over the next press."""
    flow.wait("document.querySelector('#company-root') !== null", "the sign-in screen", timeout=60)
    flow.sign_in()


def move_aside(flow, label):
    """The README's command, with the flow's data home for ~/.local/share; a new folder each time."""
    before = set(glob.glob(flow.profile.app_data + ".damaged-*"))
    command = README_MOVE.replace("~/.local/share", shlex.quote(flow.profile.data))
    run = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=30)
    flow.check.equal((run.returncode, run.stderr), (0, ""), f"{label}: the README's move aside works")
    made = set(glob.glob(flow.profile.app_data + ".damaged-*")) - before
    flow.check.true(len(made) == 1 and not os.path.exists(flow.profile.app_data) and
                    os.path.isfile(os.path.join(next(iter(made), ""), "workspace.db")),
                    f"{label}: the damaged folder is under a new name of its own, whole ({sorted(made)})")


def moved_twice_within_a_second(flow, label):
    """The README's command run twice in a row within one second, as by a person who moves a
    second damaged folder aside at once: two stand-in folders at the data folder's name, each to
    end under a name of its own, with its file. Both are removed afterwards. Where the two moves
    fell in two different seconds, the pair is made again: only one second shows the fault."""
    command = README_MOVE.replace("~/.local/share", shlex.quote(flow.profile.data))
    folder = shlex.quote(flow.profile.app_data)
    twice = f"mkdir {folder} && : > {folder}/first && {command} && mkdir {folder} && : > {folder}/second && {command}"
    for attempt in range(3):
        before = set(glob.glob(flow.profile.app_data + ".damaged-*"))
        run = subprocess.run(["bash", "-c", twice], capture_output=True, text=True, timeout=30)
        made = sorted(set(glob.glob(flow.profile.app_data + ".damaged-*")) - before)
        held = sorted(name for path in made for name in os.listdir(path))
        # The name's date and time to the second, before the nanoseconds.
        seconds = {path.rsplit(".damaged-", 1)[1].rsplit("-", 1)[0] for path in made}
        for path in made:
            shutil.rmtree(path)
        if os.path.isdir(flow.profile.app_data):
            shutil.rmtree(flow.profile.app_data)
        if run.returncode != 0 or len(seconds) == 1:
            break
        print(f"note: {label}: the two moves fell in two seconds ({sorted(seconds)}); made again", flush=True)
    flow.check.equal((run.returncode, run.stderr), (0, ""), f"{label}: the README's move aside, twice within one second")
    flow.check.equal((len(made), held, len(seconds)), (2, ["first", "second"], 1),
                     f"{label}: two folders moved aside within one second, each whole under a name of its own "
                     f"({[os.path.basename(path) for path in made]})")


def refused_then_taken(flow, backup_file, key):
    """The README's form of the key, as a person meets it: the key pasted with a space after it,
    and one of that form that does not open the backup, are refused with their lines; the key in
    lower case is then taken (the restore goes on from there)."""
    flow.click('[data-testid="nav-backup"]')
    flow.answer_dialog("open", paths=[backup_file])
    flow.click('[data-testid="restore-source"]')
    flow.wait_text("Arquivo de backup selecionado.")
    other = key[:-1] + ("0" if key[-1] != "0" else "1")
    for typed, line in ((key + " ", NOT_ITS_FORM), (other, KEY_REFUSED)):
        flow.set_value('[data-testid="restore-key"]', typed)
        flow.click_labelled("Validar backup")
        flow.wait_text(line, timeout=60)
    return key.lower()


def keep_a_backup(flow, backup_file):
    """Backup portátil: the backup made, its recovery key read off the screen and kept."""
    os.makedirs(os.path.dirname(backup_file), exist_ok=True)
    steps.start_backup(flow, backup_file)
    flow.wait(KEY_SHOWN, "the recovery key is shown", timeout=60)
    key = flow.js(f"return {KEY_SHOWN};")
    flow.click(KEY_KEPT)
    flow.wait("document.querySelector('#backup-recovery-key-value') === null", "the key is kept")
    return key


def take_into_use(flow, restored):
    """"What it does not do": quit, delete the -wal and -shm of the workspace being replaced, and
    put the restored workspace.db and workspace.key in place of the ones there."""
    flow.stop_program()
    for name in ("workspace.db-wal", "workspace.db-shm"):
        path = os.path.join(flow.profile.app_data, name)
        if os.path.exists(path):
            os.remove(path)
    for name in ("workspace.db", "workspace.key"):
        os.replace(os.path.join(restored, name), os.path.join(flow.profile.app_data, name))
    steps.restart_dialog_script(flow)
    flow.start_program()


def way_back(flow, label, lose, run_id, before):
    """One round: a backup kept, the key lost by `lose`, then the README's steps."""
    check = flow.check
    backup_file = os.path.join(flow.profile.home, "Backups", f"{label}.backup")
    key = keep_a_backup(flow, backup_file)
    flow.stop_program()
    lose()

    start_fails(flow, label)
    # Using a backup: the damaged folder moved aside, a start (a new, empty workspace), a sign-in.
    move_aside(flow, label)
    moved_twice_within_a_second(flow, label)
    steps.restart_dialog_script(flow)
    said_before = flow.program_output().count(REPLACED_LINE)
    flow.start_program()
    sign_in_again(flow)
    flow.screenshot(f"{label}-01-signed-in")
    check.equal(flow.program_output().count(REPLACED_LINE) - said_before, 1,
                f"{label}: the sign-in says once that it replaced the identity the old key sealed")

    restored = os.path.join(flow.profile.home, f"Restaurado {label}")
    typed = refused_then_taken(flow, backup_file, key)
    steps.start_restore(flow, backup_file, typed, restored)
    flow.wait("document.querySelector('[data-testid=\"restore-summary\"]') !== null", f"{label}: the restore's summary",
              timeout=60)
    check.equal(flow.text('[data-testid="restore-summary"] p'), "Foram restauradas 1 execuções.",
                f"{label}: the run is restored")
    flow.screenshot(f"{label}-02-restored")

    take_into_use(flow, restored)
    flow.wait("document.querySelector('[data-testid=\"nav-backup\"]')?.disabled === false",
              f"{label}: the new sign-in's session is kept across the restart", timeout=60)
    check.equal(steps.local_result_rows(flow, run_id), before, f"{label}: the restored workspace shows the same result")
    flow.screenshot(f"{label}-03-result")


def machine_launcher(flow):
    """How to start the program on a machine whose identity differs from this one's, without
    touching the real /etc/machine-id: a mount namespace (a user namespace too where the flow does
    not run as root). None where neither can be made."""
    identity = os.path.join(flow.profile.root, "machine-id")
    with open(identity, "w") as f:
        f.write("0f1e2d3c4b5a69788796a5b4c3d2e1f0\n")
    for namespaces in (["--mount"], ["--user", "--map-root-user", "--mount"]):
        launcher = ["unshare", *namespaces, "--propagation", "private", "--", "/bin/sh", "-c", NEW_MACHINE, identity]
        try:
            probe = subprocess.run(launcher + ["cat", "/etc/machine-id"], capture_output=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if probe.returncode == 0 and probe.stdout.decode().strip() == "0f1e2d3c4b5a69788796a5b4c3d2e1f0":
            return launcher
    return None


def body(flow):
    flow.start_control_service()
    flow.start_program()
    flow.sign_in()
    files = fixtures.write(os.path.join(flow.profile.home, "Documentos"))
    run_id = steps.map_and_start(flow, files)
    flow.wait("document.querySelector('[data-testid=\"result-review\"]') !== null", "the review screen", timeout=120)
    before = steps.local_result_rows(flow, run_id)
    flow.check.true(len(before) > 0, f"the run has result rows ({len(before)})")

    master_key = os.path.join(flow.profile.data, "dev.varneth.ledgrove.protection", "master.key")
    way_back(flow, "master-key-removed", lambda: os.remove(master_key), run_id, before)

    launcher = machine_launcher(flow)
    if launcher is None:
        print("note: no mount namespace can be made here: the round with another machine identity is not run",
              flush=True)
        return

    def reinstall():
        # Every start from now on is on the "reinstalled" machine.
        flow.launcher = launcher
    way_back(flow, "machine-identity-changed", reinstall, run_id, before)


e2e.Flow("flow19_lost_master_key").run(body)
