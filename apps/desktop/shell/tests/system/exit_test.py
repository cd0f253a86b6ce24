#!/usr/bin/env python3
"""The real program, headless, quit again and again from its tray while its own threads are busy:
the activity passes, the updater's loops, the activation endpoint serving a stream of clients.
Each quit must end every thread the program started before main returns, since its statics are
destroyed then: the preloaded threads_at_exit library lists the threads left after the exit, and
the sanitizers (halting on the first report) must find nothing.

Each round starts the program afresh and quits it the given number of milliseconds after its
tray appeared; the rounds are independent, so each may be a test of its own.

Usage: exit_test.py <ledgrove_desktop> <artifact folder> <threads_at_exit library> <milliseconds>..."""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

harness.reexec_headless()
program, artifacts, shim = sys.argv[1], sys.argv[2], sys.argv[3]
QUIT_AFTER_MS = [int(ms) for ms in sys.argv[4:]]
if not QUIT_AFTER_MS:
    sys.exit(__doc__)
check = harness.Checks()


def knock(path, stop):
    """Activation clients one after another until `stop`: some are being served as the exit comes."""
    while not stop.is_set():
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(3)
            s.connect(path)
            s.sendall(b"activate\n")
            s.recv(16)
            s.close()
        except OSError:
            time.sleep(0.01)


os.makedirs(os.path.join(artifacts, "exit"), exist_ok=True)
reports = tempfile.mkdtemp(prefix="ledgrove-threads-")
for wait_ms in QUIT_AFTER_MS:
    what = f"quit {wait_ms} ms after the tray"
    profile = harness.Profile()
    env = profile.env(LD_PRELOAD=shim, LEDGROVE_THREADS_AT_EXIT=reports,
                      # The library comes before the sanitizers' runtime in the list of libraries.
                      ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0")
    log = open(os.path.join(artifacts, "exit", f"after-{wait_ms}ms.log"), "w+b")
    run = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
    stop = threading.Event()
    knocker = None
    try:
        path = profile.socket_path()
        name, item = harness.tray_quit_item(run.pid)
        check.true(item is not None, f"{what}: the tray offers \"Sair\"")
        if item is None:
            continue
        knocker = threading.Thread(target=knock, args=(path, stop))
        knocker.start()
        time.sleep(wait_ms / 1000)
        harness.gdbus("--dest", name, "--object-path", harness.TRAY_MENU, "--method", "com.canonical.dbusmenu.Event",
                      "--", item, "clicked", "<0>", "0")
        try:
            run.wait(timeout=harness.HANG_LIMIT_S)
        except subprocess.TimeoutExpired:
            pass
        check.equal(run.returncode, 0, f"{what}: the program exits with 0")
        left = harness.threads_at_exit(reports, run.pid)
        check.true(left is not None, f"{what}: the exit returned from main once its threads were done")
        check.equal(harness.own_threads(left or []), [], f"{what}: no thread of the program outlives the exit")
        log.seek(0)
        output = log.read().decode(errors="replace")
        check.true("runtime error" not in output and "AddressSanitizer" not in output,
                   f"{what}: the sanitizers found nothing")
    finally:
        stop.set()
        if knocker is not None:
            knocker.join()
        if run.poll() is None:
            run.kill()
            run.wait()
        log.close()
        profile.cleanup()
check.finish()
