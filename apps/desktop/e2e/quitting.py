"""What the quitting flows share: the tray's status line and the run's worker process, both read
from outside as the desktop and the system see them."""
import os
import re
import signal
import threading
import time

import e2e
import harness

# The tray's quit stops every live run and repeats while the stops succeed; one stop waits at
# most 6 s for a run's worker to be reaped; after a failed stop the closing mark is withdrawn
# within 5 s. The rest is the time a sanitized program on a loaded machine takes to close its
# window, page processes and bus name.
STOP_WAIT_S = 6
WITHDRAW_S = 5
TEARDOWN_S = 5
CLOSING = "Status: encerramento em andamento"


def tray_labels(flow):
    """The tray menu's labels as the desktop's panel reads them over D-Bus."""
    name = harness.bus_name_of(flow.program_pid())
    if name is None:
        return []
    out = harness.gdbus("--dest", name, "--object-path", e2e.TRAY_MENU, "--method",
                        "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []").stdout
    return re.findall(r"'label': <'([^']*)'>", out)


def tray_status(flow):
    return next((label for label in tray_labels(flow) if label.startswith("Status: ")), None)


def worker_children(program, worker):
    """The processes of the `worker` program whose parent is `program`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            if parent == program and os.path.realpath(f"/proc/{entry}/exe") == worker:
                found.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return found


def hold_worker_when_started(flow, timeout=180):
    """Watches for the worker the program starts next and holds it still (SIGSTOP) the moment it
    is there, before it can answer anything. Answers a function that waits for it and answers its
    process id."""
    program = flow.program_pid()
    worker = os.path.realpath(os.environ["LEDGROVE_WORKER"])
    held = []

    def watch():
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for pid in worker_children(program, worker):
                os.kill(pid, signal.SIGSTOP)
                held.append(pid)
                return
            time.sleep(0.005)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()

    def result():
        watcher.join(timeout)
        if not held:
            raise AssertionError("the program started no worker for its run")
        return held[0]
    return result


def wait_run_state(flow, run_id, states, timeout=90):
    """Polls the run's state as the page reads it until it is one of `states`; answers it."""
    deadline = time.monotonic() + timeout
    while True:
        answer = flow.invoke("get_run_status", {"runId": run_id})
        if answer.get("ok") in states:
            return answer["ok"]
        if time.monotonic() > deadline:
            raise AssertionError(f"the run never reached {states}: {answer}")
        time.sleep(0.2)
