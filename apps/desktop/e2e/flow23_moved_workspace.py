#!/usr/bin/env python3
"""The workspace file moved under the running program: with finished runs in the workspace,
`workspace.db` is moved aside while the program runs (in the second round an older copy of it is
put in its place). "Criar backup" is refused with the backup screen's general line, and what
is at the name is left as it was (nothing in the first round, the older copy byte for byte in the
second), with nothing written in the backups' folder; the program still reads every run. "Sair"
ends it with 0, the file is put back, and the next start reads every run back as it was. In the
third round a symbolic link to the file moved aside is put at its name: the backup is refused the
same way, with nothing made beside the link's target. Once the file is back in place a backup is
made again."""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys as bk  # noqa: E402
import e2e  # noqa: E402
import fixtures  # noqa: E402
import steps  # noqa: E402

REFUSED = "Não foi possível concluir a operação de backup com segurança."
QUIT_BOUND_S = 30


def finished_run(flow, label):
    """A run over the small files, in a page that has shown no run yet, followed to its end;
    answers its identifier and its result rows as the page shows them."""
    steps.show_section(flow, "nova")
    run_id = steps.map_and_start(flow, fixtures.write(os.path.join(flow.profile.home, label)))
    deadline = time.monotonic() + 240
    while flow.invoke("get_run_status", {"runId": run_id}) != {"ok": "completed"}:
        if time.monotonic() > deadline:
            raise AssertionError(f"{label}: the run did not complete")
        time.sleep(0.2)
    rows = steps.local_result_rows(flow, run_id)
    flow.check.true(len(rows) > 0, f"{label}: the run has result rows ({len(rows)})")
    return run_id, rows


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def one_round(flow, backups, runs, label, older=None, linked=False):
    """`workspace.db` moved aside (and `older` put at its name, or a symbolic link to the file
    aside, where asked) while the program runs; the backup refused, "Sair", the file put back and
    the program started again."""
    check = flow.check
    database = os.path.join(flow.profile.app_data, "workspace.db")
    aside = database + ".aside"
    os.rename(database, aside)
    if older is not None:
        shutil.copyfile(older, database)
    if linked:
        os.symlink(aside, database)

    steps.start_backup(flow, os.path.join(backups, f"{label}.backup"))
    flow.wait(f"{bk.MESSAGE} !== 'Criando backup portátil...' && {bk.MESSAGE} !== 'Destino do backup selecionado.'",
              f"{label}: the backup's answer", timeout=120)
    flow.screenshot(f"{label}-01-backup-refused")
    check.equal(flow.text('[data-testid="backup-message"]'), REFUSED, f"{label}: the backup is refused")
    check.equal(os.listdir(backups), [], f"{label}: nothing is written into the backups' folder")
    if linked:
        check.equal(os.readlink(database), aside, f"{label}: the link at the workspace's name is as it was")
        made = [aside + suffix for suffix in ("-wal", "-shm", "-journal") if os.path.lexists(aside + suffix)]
        check.equal(made, [], f"{label}: nothing is made beside the link's target")
    elif older is None:
        check.true(not os.path.exists(database), f"{label}: nothing is made at the workspace's name")
    else:
        check.true(file_bytes(database) == file_bytes(older), f"{label}: the file at the workspace's name is as it was")
    for run_id, _ in runs:
        check.equal(flow.invoke("get_run_status", {"runId": run_id}), {"ok": "completed"},
                    f"{label}: the run {run_id} still reads after the refused backup")

    steps.quit_from_tray(flow, QUIT_BOUND_S, f" ({label})")
    check.equal(flow.exit_code(), 0, f"{label}: \"Sair\" ends the program with 0")
    os.replace(aside, database)
    bk.restart(flow)
    for run_id, rows in runs:
        check.equal(steps.local_result_rows(flow, run_id), rows, f"{label}: the run {run_id} reads back as it was")


def body(flow):
    backups = bk.signed_in_with_backups(flow)
    runs = [finished_run(flow, "Janeiro")]
    one_round(flow, backups, runs, "moved-aside")

    # An older copy of the workspace: taken now, before the next run.
    older = os.path.join(flow.profile.root, "workspace-older.db")
    shutil.copyfile(os.path.join(flow.profile.app_data, "workspace.db"), older)
    runs.append(finished_run(flow, "Fevereiro"))
    one_round(flow, backups, runs, "older-copy-in-place", older=older)
    one_round(flow, backups, runs, "linked-at-the-name", linked=True)

    # The file back in place: a backup is made and its key kept.
    backup_file = os.path.join(backups, "again.backup")
    bk.key_shown(flow, backup_file, "back in place")
    flow.click(bk.KEY_KEPT)
    flow.wait(f"{bk.KEY_DRAWN} === null", "back in place: the key is kept")
    flow.check.equal(bk.left_once_placed(backups, "again.backup"), ["again.backup"], "back in place: the backup is made")
    flow.screenshot("03-backup-made")


e2e.Flow("flow23_moved_workspace").run(body)
