#!/usr/bin/env python3
"""A backup into a folder that is slow but answers, on a real kernel FUSE folder, with nobody
ending: a share that answers every call 0.6 s late (lookups and reads included), one whose fsync
takes 8 s, one whose fsync takes 30 s, and one that caches the writes and sends them at the flush
(a workspace made larger by a run of some thousands of entries, sent slowly enough that its flush
takes well past the end's bound). Each backup is made however long each call
takes, the page says meanwhile that it is being written, its key is shown, and "Validar backup"
opens it with that key. Only an end that waits gives a backup up (flow 27)."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backup_keys as bk  # noqa: E402
import e2e  # noqa: E402
import fuse_folder  # noqa: E402

# The end's bound: a call out longer than this is one an end would have given up.
GIVE_UP_S = 5
WRITING = "Criando backup portátil..."
KEY_SHOWN = "Backup criado. Guarde a chave agora."
# The share that sends cached writes at the flush: at most this many bytes a second, and slow
# enough that the flush of the backup takes well past the end's bound.
CACHE_RATE = 3 * 1000 * 1000
FLUSH_S = 12
# The ledger's entries that nothing pays, in the run that makes the workspace larger.
LARGE_FILLER = 3000


def made_with_key(flow, folder, backing, mount, name, what, slowed, timeout):
    """"Criar backup" to `name` with the folder slowed by `slowed()`; answers the key shown and how
    long it took. With `slowed` telling an event, the page is seen saying the backup is being
    written once that slow call is out."""
    bk.choose_destination(flow, os.path.join(mount, name))
    event = slowed()
    begun = time.monotonic()
    flow.js(bk.PRESS_START + "return null;")
    if event is not None:
        path = folder.wait_for("slowed", "write", event)
        print(f"note: {what}: a slow call is out on {path}", flush=True)
        flow.check.equal(flow.js(f"return {bk.MESSAGE};"), WRITING,
                         f"{what}: the page says the backup is being written")
    flow.wait(f"{bk.KEY_DRAWN} !== null", f"{what}: the key shown", timeout=timeout)
    took = time.monotonic() - begun
    print(f"note: {what}: the key shown {took:.1f} s after \"Criar backup\"", flush=True)
    flow.check.equal(flow.text('[data-testid="backup-message"]'), KEY_SHOWN,
                     f"{what}: the page says the backup was made")
    key = flow.js(f"return {bk.KEY_DRAWN};")
    left = bk.left_once_placed(backing, name)
    flow.check.true(left == [name], f"{what}: the backup at its name and nothing beside it ({left})")
    return key, took


def keep_and_open(flow, folder, mount, name, key, what):
    folder.slow_all(0)
    folder.cache_writes(0)
    flow.click(bk.KEY_KEPT)
    flow.wait(f"{bk.KEY_DRAWN} === null", f"{what}: the key kept leaves the screen")
    bk.check_key_opens(flow, os.path.join(mount, name), key, what)


def each_call_late(flow, folder, backing, mount):
    what = "every call 0.6 s late"
    name = "late.db"

    def slowed():
        folder.slow_all(600)
        return None

    key, took = made_with_key(flow, folder, backing, mount, name, what, slowed, timeout=420)
    flow.check.true(took > GIVE_UP_S, f"{what}: the backup took longer than the end's bound ({took:.1f} s)")
    keep_and_open(flow, folder, mount, name, key, what)


def one_long_fsync(flow, folder, backing, mount, seconds):
    what = f"one fsync of {seconds} s"
    name = f"fsync-{seconds}.db"

    def slowed():
        folder.slow_next_fsync(seconds * 1000)
        return name

    key, took = made_with_key(flow, folder, backing, mount, name, what, slowed, timeout=seconds + 120)
    flow.check.true(took >= seconds, f"{what}: the backup waited for it ({took:.1f} s)")
    keep_and_open(flow, folder, mount, name, key, what)


def cached_until_the_flush(flow, folder, backing, mount):
    name = "cached.db"
    size = sum(os.path.getsize(os.path.join(flow.profile.app_data, n)) for n in ("workspace.db", "workspace.db-wal")
               if os.path.exists(os.path.join(flow.profile.app_data, n)))
    rate = max(min(CACHE_RATE, size // FLUSH_S), 1)
    what = f"writes cached and sent at the flush at {rate} bytes/s"
    print(f"note: {what}: the workspace and its log hold {size} bytes", flush=True)

    def slowed():
        folder.cache_writes(rate)
        return name

    key, took = made_with_key(flow, folder, backing, mount, name, what, slowed, timeout=300)
    made = os.path.getsize(os.path.join(backing, name))
    print(f"note: {what}: a backup of {made} bytes", flush=True)
    flow.check.true(made / rate > GIVE_UP_S,
                    f"{what}: its flush takes longer than the end's bound ({made / rate:.1f} s)")
    flow.check.true(took > made / rate, f"{what}: the backup waited for its flush ({took:.1f} s)")
    keep_and_open(flow, folder, mount, name, key, what)


def body(flow):
    fuse_folder.skip_unless_mountable(flow)
    backups = bk.signed_in_with_backups(flow)
    backing = os.path.join(flow.profile.home, "Backups-backing")
    os.makedirs(backing)
    with fuse_folder.FuseFolder(backing, backups) as folder:
        each_call_late(flow, folder, backing, backups)
        one_long_fsync(flow, folder, backing, backups, 8)
        one_long_fsync(flow, folder, backing, backups, 30)
        bk.make_workspace_larger(flow, filler=LARGE_FILLER)
        cached_until_the_flush(flow, folder, backing, backups)


e2e.Flow("flow28_backup_folder_slow").run(body)
