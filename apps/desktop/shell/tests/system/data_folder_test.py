#!/usr/bin/env python3
"""The real program, headless, started over a data folder it cannot use, then started again after
the way back the README's "When Ledgrove does not start" gives for what it showed. Parts:
- unwritable: a data folder (or the folder it is made in) that cannot be written, or a file in its
  place: exit 1 with `error: INSTANCE_GUARD_UNAVAILABLE` and no window; made writable again, or
  the file moved aside, the program starts.
- no_room: a data folder on a full file system (a small tmpfs, mounted in a mount namespace of the
  test's own): the code each state of the folder shows; once the filler is removed (room made),
  the program starts, over the same workspace where there was one.
- read_only_mount: a data folder on a file system mounted read-only (a tmpfs in the test's own
  mount namespace, remounted read-only), at `~/.local/share` or at the data folder itself: exit 1
  with the guard's line; the `chmod` step answers "Read-only file system", `findmnt -T` on the
  data folder names the mount, and remounted for writing the program starts over the same
  workspace.

The lock file lies in the data folder, as for a person (no LOCALAPPDATA). Root writes in folders
whatever their mode, so as root the program runs without the capabilities that let it (it then
meets the permissions a person meets).

Usage: data_folder_test.py <ledgrove_desktop> <part>"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

SKIPPED = 77  # CTest's skip code for these tests
program, part = sys.argv[1], sys.argv[2]

# A mount needs a mount namespace of our own: as root one is enough; otherwise a user namespace
# maps us to root in it (where the kernel lets a user make one). Either way the mounts go with the
# test, whatever ends it.
if part in ("no_room", "read_only_mount") and os.environ.get("LEDGROVE_OWN_MOUNTS") != "1":
    probe = tempfile.mkdtemp(prefix="ledgrove-mount-probe-")
    try:
        ways = ([["unshare", "--mount"]] if os.geteuid() == 0 else []) + [
            ["unshare", "--user", "--map-root-user", "--mount"]]
        usable = [w for w in ways if shutil.which("unshare") and subprocess.run(
            w + ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe], capture_output=True).returncode == 0]
    finally:
        os.rmdir(probe)
    if not usable:
        print("skip: no mount namespace can be made here (no unshare, or neither root nor allowed an "
              "unprivileged user namespace), so no file system of the test's own for the data folder", flush=True)
        sys.exit(SKIPPED)
    sys.exit(subprocess.call(usable[0] + [sys.executable] + sys.argv, env=dict(os.environ, LEDGROVE_OWN_MOUNTS="1")))

harness.reexec_headless()
check = harness.Checks()
GUARD_LINE = b"error: INSTANCE_GUARD_UNAVAILABLE\n"
FOLDER = "dev.varneth.ledgrove"
PROTECTION = "dev.varneth.ledgrove.protection"

# Root without the two capabilities that pass over a folder's and a file's mode.
WITHOUT_OVERRIDE = (["setpriv", "--bounding-set=-dac_override,-dac_read_search",
                     "--inh-caps=-dac_override,-dac_read_search"] if os.geteuid() == 0 else [])


def env_of(profile):
    env = profile.env(LEDGROVE_TEST_DIALOG_CLOSE_MS="500")
    env.pop("LOCALAPPDATA")  # the lock file in the data folder, as for a person
    return env


def sockets_left(profile):
    return [n for n in os.listdir(profile.runtime) if n.startswith("dev.varneth.ledgrove.activate.")]


def failed_start(profile, prefix=()):
    """A start that is to fail: its exit code and standard error."""
    run = subprocess.run(list(prefix) + [program], env=env_of(profile), capture_output=True,
                         timeout=harness.HANG_LIMIT_S)
    return run.returncode, run.stderr


def starts(profile, what, prefix=()):
    """Starts the program and, once its tray is there, quits it from the tray; answers whether it
    started and ended with 0."""
    run = subprocess.Popen(list(prefix) + [program], env=env_of(profile), stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    try:
        name, item = harness.tray_quit_item(run.pid, lambda: run.poll() is None)
        if item is not None:
            harness.gdbus("--dest", name, "--object-path", harness.TRAY_MENU, "--method",
                          "com.canonical.dbusmenu.Event", "--", item, "clicked", "<0>", "0")
        _, err = run.communicate(timeout=harness.HANG_LIMIT_S)
        ok = item is not None and run.returncode == 0
        check.true(ok, f"{what}: the program starts and \"Sair\" ends it with 0 "
                       f"(exit {run.returncode}, {[l for l in err.splitlines() if l.startswith(b'error')]})")
        return ok
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()


def seed_workspace():
    """A data folder as a first start and "Sair" leave it: master key, workspace key and database."""
    profile = harness.Profile()
    starts(profile, "the first start that makes the workspace")
    return profile


def key_of(data):
    path = os.path.join(data, FOLDER, "workspace.key")
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def unwritable():
    seed = seed_workspace()
    usable_override = not WITHOUT_OVERRIDE or subprocess.run(WITHOUT_OVERRIDE + ["true"]).returncode == 0

    def read_only_folder(p):
        subprocess.run(["chmod", "-R", "a-w", os.path.join(p.data, FOLDER)], check=True)

    def writable_folder(p):  # the README's step
        subprocess.run(["chmod", "-R", "u+w", os.path.join(p.data, FOLDER)], check=True)

    def read_only_parent(p):
        shutil.rmtree(os.path.join(p.data, FOLDER))
        os.chmod(p.data, 0o500)

    def writable_parent(p):  # the README's step
        subprocess.run(["chmod", "u+w", p.data], check=True)

    def file_in_place(p):
        shutil.rmtree(os.path.join(p.data, FOLDER))
        with open(os.path.join(p.data, FOLDER), "w") as f:
            f.write("not a folder")

    def file_aside(p):  # the README's step
        os.rename(os.path.join(p.data, FOLDER), os.path.join(p.data, FOLDER + ".file"))

    # (case, how the folder is made unusable, the way back, whether it needs the mode obeyed,
    #  whether the workspace is there after it)
    cases = [
        ("a read-only data folder", read_only_folder, writable_folder, True, True),
        ("a read-only ~/.local/share before the first start", read_only_parent, writable_parent, True, False),
        ("a file in the data folder's place", file_in_place, file_aside, False, False),
    ]
    try:
        for case, spoil, way_back, needs_mode, kept in cases:
            if needs_mode and not usable_override:
                print(f"skip {case}: running as root, and setpriv cannot drop the capabilities that "
                      "pass over a folder's mode", flush=True)
                continue
            prefix = WITHOUT_OVERRIDE if needs_mode else []
            profile = harness.Profile()
            try:
                shutil.rmtree(profile.data)
                shutil.copytree(seed.data, profile.data, symlinks=True)
                before = key_of(profile.data)
                spoil(profile)
                check.equal(failed_start(profile, prefix), (1, GUARD_LINE), f"{case}: exit 1 and the line, alone")
                check.equal(sockets_left(profile), [], f"{case}: the start went no further (no socket, no window)")
                way_back(profile)
                if starts(profile, f"{case}, the way back followed", prefix) and kept:
                    check.equal(key_of(profile.data), before, f"{case}: its workspace key stays, the same workspace")
            finally:
                subprocess.run(["chmod", "-R", "u+w", profile.root])
                profile.cleanup()
    finally:
        seed.cleanup()


def fill(folder, files_too):
    """Writes into `folder` until its file system has no room left for data (and, with
    `files_too`, none for another file); answers the fillers, which removed make room again."""
    fillers = [os.path.join(folder, "filler")]
    fd = os.open(fillers[0], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        while os.write(fd, b"\0" * 4096) > 0:
            pass
    except OSError:
        pass
    finally:
        os.close(fd)
    while files_too:
        fillers.append(os.path.join(folder, f"filler-{len(fillers)}"))
        try:
            open(fillers[-1], "x").close()
        except OSError:
            fillers.pop()
            break
    room = os.statvfs(folder)
    check.true(room.f_bavail == 0 and (room.f_favail == 0 or not files_too),
               f"the file system is full ({room.f_bavail} blocks, {room.f_favail} files left)")
    return fillers


def no_room():
    seed = seed_workspace()

    def without(*names):
        """The seed's data folder without some of its files (the workspace folder's or the
        protection folder)."""
        def shape(data):
            for name in names:
                path = os.path.join(data, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        return shape

    everything = without(FOLDER, PROTECTION)
    # (case, what the data folder holds, whether no further file fits either, what the start shows)
    # A file system that still makes empty files and folders when its data is full (tmpfs, as
    # here) lets the start reach the workspace; one where they need room too (a full ext4, whose
    # new folder needs a block) stops it at the lock file, as the second row does with the files
    # used up.
    cases = [
        ("a first start", everything, False, (101, b"error: KEY_PROTECTION_FAILED\n")),
        ("a first start, no room for a file either", everything, True, (1, GUARD_LINE)),
        ("the workspace folder moved aside, as for a backup", without(FOLDER), False,
         (101, b"error: KEY_STORE_FAILED\n")),
        ("a workspace without its -wal and -shm", without(f"{FOLDER}/workspace.db-wal", f"{FOLDER}/workspace.db-shm"),
         False, (101, b"error: DATABASE_ERROR\n")),
        ("a workspace key alone", without(f"{FOLDER}/workspace.db", f"{FOLDER}/workspace.db-wal",
                                          f"{FOLDER}/workspace.db-shm"), False, (101, b"error: DISK_FULL\n")),
    ]
    try:
        for case, shape, files_too, shown in cases:
            profile = harness.Profile()
            try:
                # Few files, so that using them all up is quick.
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,nr_inodes=512,mode=0700", "tmpfs", profile.data],
                               check=True)
                shutil.copytree(seed.data, profile.data, symlinks=True, dirs_exist_ok=True)
                shape(profile.data)
                before = key_of(profile.data)
                fillers = fill(profile.data, files_too)
                code, err = failed_start(profile)
                check.equal((code, shown[1] in err), (shown[0], True),
                            f"{case}, no room: exit {shown[0]} with {shown[1].strip().decode()} ({err[-200:]!r})")
                for filler in fillers:  # the README's step: make room
                    os.remove(filler)
                if starts(profile, f"{case}, room made") and before is not None:
                    check.equal(key_of(profile.data), before, f"{case}: its workspace key stays, the same workspace")
            finally:
                subprocess.run(["umount", profile.data])
                profile.cleanup()
    finally:
        seed.cleanup()


def read_only_mount():
    seed = seed_workspace()
    try:
        # The mount is ~/.local/share, or the data folder itself (where `findmnt -T ~/.local/share`
        # would name the mount above it): the README's `findmnt -T` on the data folder names both.
        for case, at_folder in (("~/.local/share a read-only mount", False), ("the data folder a read-only mount", True)):
            profile = harness.Profile()
            folder = os.path.join(profile.data, FOLDER)
            mounted = folder if at_folder else profile.data
            try:
                if at_folder:  # the master key's folder beside it, on the disk below
                    shutil.copytree(seed.data, profile.data, symlinks=True, dirs_exist_ok=True,
                                    ignore=shutil.ignore_patterns(FOLDER))
                    os.mkdir(folder, 0o700)
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs", mounted], check=True)
                shutil.copytree(os.path.join(seed.data, FOLDER) if at_folder else seed.data, mounted, symlinks=True,
                                dirs_exist_ok=True)
                before = key_of(profile.data)
                subprocess.run(["mount", "-o", "remount,ro", mounted], check=True)
                check.equal(failed_start(profile), (1, GUARD_LINE), f"{case}: exit 1 and the line, alone")
                check.equal(sockets_left(profile), [], f"{case}: the start went no further")
                # The README's steps, as a person follows them: chmod first, which cannot help
                # here, then the mount findmnt names, remounted for writing.
                chmod = subprocess.run(["chmod", "-R", "u+w", folder], capture_output=True, text=True)
                check.true(chmod.returncode != 0 and "Read-only file system" in chmod.stderr,
                           f"{case}: chmod answers \"Read-only file system\" ({chmod.returncode}, "
                           f"{chmod.stderr.strip()[:200]!r})")
                target = subprocess.run(["findmnt", "-n", "-o", "TARGET", "-T", folder], capture_output=True,
                                        text=True, check=True).stdout.strip()
                check.equal(target, mounted, f"{case}: findmnt -T on the data folder names the read-only mount")
                subprocess.run(["mount", "-o", "remount,rw", target], check=True)
                if starts(profile, f"{case}, remounted for writing"):
                    check.equal(key_of(profile.data), before, f"{case}: its workspace key stays, the same workspace")
            finally:
                subprocess.run(["umount", mounted])
                profile.cleanup()
    finally:
        seed.cleanup()


{"unwritable": unwritable, "no_room": no_room, "read_only_mount": read_only_mount}[part]()
check.finish()
