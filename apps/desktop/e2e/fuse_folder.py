"""A folder on a real kernel FUSE mount for the flows, whose writes, removals, renames and creations
the flow holds and lets go (the program ledgrove_fuse_folder, found through LEDGROVE_FUSE_FOLDER).

A write held there holds its file's inode lock in the kernel, as a stalled network share does, so a
removal of that file from anywhere waits for it; a held operation whose caller is killed is answered
at once, so a killed program is let go. Categories: "write" (write, fsync, truncate, fallocate),
"remove" (unlink, rmdir), "rename", "create" (create, mknod, mkdir, symlink, link), "read", "flush"
(every close's flush, a dying process's own included), "all" (every operation: a share gone quiet).
Options, for the kind most FUSE shares are (libfuse's high-level defaults): "own-inodes" (each name
its own inode number, a hard link's new name another) and "hide-removed" (a removed file still open
is renamed to a hidden ".fuse_hidden" name until its last close); HIGH_LEVEL is both. "no-rename-flags"
(NO_RENAME_FLAGS) answers a rename with flags (RENAME_NOREPLACE) EINVAL, as sshfs and most network
shares do, so a move that must not replace is a hard link and the old name's removal. A name part
ending in "$" holds only the paths that end with it; a folder's fsync ("fsyncdir", in "write") is told
under the folder's path ("/" for the mount's root). Events: "held",
"interrupted" (the caller was interrupted and answered EINTR), "done" (a held one let go finished),
"slowed" (a slowed fsync, or the sending of cached writes, begins).

    why = fuse_folder.unavailable()      # None, or why FUSE cannot be used here
    with fuse_folder.FuseFolder(backing, mountpoint) as folder:
        folder.hold("write")
        path = folder.wait_for("held", "write", ".tmp")
        folder.release("write")
"""
import os
import subprocess
import sys
import threading
import time

import e2e

# Longer than anything a flow holds an operation for: reached only by a stuck flow.
GUARD_S = 120


# The kind of sshfs, rclone and s3fs: libfuse's high-level file system with its own defaults.
HIGH_LEVEL = ("own-inodes", "hide-removed")
# A share whose protocol has no rename that refuses to replace (sshfs's SFTP, most network shares).
NO_RENAME_FLAGS = ("no-rename-flags",)


class Unavailable(Exception):
    """FUSE cannot be used on this machine; the text says why."""


def program():
    return os.environ.get("LEDGROVE_FUSE_FOLDER", "")


_probed = None


def unavailable():
    """None when a FUSE folder can be mounted here, otherwise the reason (asked once: a real mount
    of an empty folder)."""
    global _probed
    if _probed is None:
        import tempfile
        with tempfile.TemporaryDirectory(prefix="ledgrove-fuse-probe-") as base:
            backing, mountpoint = os.path.join(base, "backing"), os.path.join(base, "mount")
            os.mkdir(backing)
            os.mkdir(mountpoint)
            try:
                with FuseFolder(backing, mountpoint):
                    _probed = ""
            except Unavailable as why:
                _probed = str(why)
    return _probed or None


class FuseFolder:
    def __init__(self, backing, mountpoint, options=()):
        self.backing = backing
        self.mountpoint = mountpoint
        if not program() or not os.path.exists(program()):
            raise Unavailable("LEDGROVE_FUSE_FOLDER names no program")
        self._lines = []
        self._ended = False
        self._changed = threading.Condition()
        self._process = subprocess.Popen([program(), backing, mountpoint, *options], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                         bufsize=1, close_fds=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        first = self._next(lambda line: True)
        if first != "ready":
            self.close()
            if first and first.startswith("unavailable "):
                raise Unavailable(first[len("unavailable "):])
            raise Unavailable("ledgrove_fuse_folder did not mount (%r)" % first)

    def _read(self):
        for line in self._process.stdout:
            with self._changed:
                self._lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def _next(self, matches, guard_s=GUARD_S):
        """Takes the first line that `matches` (the others stay); None at the output's end or the guard."""
        deadline = time.monotonic() + guard_s
        with self._changed:
            while True:
                for at, line in enumerate(self._lines):
                    if matches(line):
                        del self._lines[at]
                        return line
                left = deadline - time.monotonic()
                if self._ended or left <= 0:
                    return None
                self._changed.wait(left)

    def _command(self, text):
        self._process.stdin.write(text + "\n")
        self._process.stdin.flush()
        if self._next(lambda line: line == "ok " + text) is None:
            raise AssertionError("the FUSE folder did not answer %r" % text)

    def hold(self, category, name_part=""):
        """Holds the operations of `category`; with `name_part`, only those on a path holding it."""
        self._command("hold " + category + (" " + name_part if name_part else ""))

    def release(self, category):
        self._command("release " + category)

    def slow_writes(self, milliseconds):
        self._command("slow write %d" % milliseconds)

    def slow_all(self, milliseconds):
        """Every operation, lookups and reads included, answered `milliseconds` late."""
        self._command("slow all %d" % milliseconds)

    def slow_next_fsync(self, milliseconds):
        """The next fsync takes `milliseconds` (event "slowed write fsync <path>" as it begins)."""
        self._command("slow fsync %d" % milliseconds)

    def cache_writes(self, bytes_per_second):
        """Writes answered at once and sent at the file's next flush or fsync at that rate (event
        "slowed write <op> <path>" as the sending begins); 0 ends it."""
        self._command("cache writes %d" % bytes_per_second)

    def wait_for(self, kind, category, name_part="", guard_s=GUARD_S):
        """The path of the next event of `kind` and `category` whose path contains `name_part`."""
        head = "%s %s " % (kind, category)

        def matches(line):
            if not line.startswith(head):
                return False
            parts = line[len(head):].split(" ")
            return len(parts) >= 2 and name_part in parts[1]

        line = self._next(matches, guard_s)
        if line is None:
            raise AssertionError("the FUSE folder told no %r event for %r within %d s" % (head, name_part, guard_s))
        return line[len(head):].split(" ")[1]

    def end_program(self):
        """Ends the folder's program at once, as a share's own process killed (an sshfs ended): the
        kernel then answers every call held there with an error. The mount, which answers nothing
        from then on, is taken away lazily."""
        self._process.kill()
        self._process.wait()
        subprocess.run(["umount", "-l", self.mountpoint], stderr=subprocess.DEVNULL, check=False)

    def close(self):
        """Lets everything go, unmounts and waits for the program."""
        if self._process.poll() is None:
            try:
                self._process.stdin.write("quit\n")
                self._process.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass
        try:
            self._process.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        try:
            self._process.wait(timeout=GUARD_S)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
            # A mount whose program was killed answers nothing: taken away lazily.
            subprocess.run(["umount", "-l", self.mountpoint], stderr=subprocess.DEVNULL, check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def held_in_write_of(share, wanted):
    """With the folder's writes held: waits until the write held is one into the file whose name
    `wanted` matches, and answers its path. A write into another file held first (the lock file's
    text, written before the temporary is made) goes on, and the folder holds the creation that
    follows it meanwhile, so that the next write is held again before anything is written."""
    path = share.wait_for("held", "write")
    while wanted.match(os.path.basename(path)) is None:
        print(f"note: a write into {path} goes on", flush=True)
        share.hold("create")
        share.release("write")
        share.wait_for("held", "create")
        share.hold("write")
        share.release("create")
        path = share.wait_for("held", "write")
    return path


def left_once_released(folder, pattern, timeout=120):
    """What of the names matching `pattern` is left in `folder` once the process that removes them
    after the program has done so (followed until none is left, or the bound)."""
    deadline = time.monotonic() + timeout
    while True:
        left = sorted(n for n in os.listdir(folder) if pattern.search(n))
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


def skip_unless_mountable(flow):
    """Ends `flow` as skipped, saying why, where no FUSE folder can be mounted."""
    why = unavailable()
    if why is not None:
        print(f"SKIP {flow.name}: no FUSE folder can be mounted here: {why}", flush=True)
        flow.close()
        sys.exit(e2e.SKIPPED)
