"""What the quitting flows share: the tray's status line, read from outside as the desktop sees
it, and the gate that holds a run at its worker's start."""
import errno
import os
import re
import time

import e2e
import harness

# The tray's quit stops every live run and repeats while the stops succeed; one stop waits at
# most 6 s for a run's worker to be reaped; after a failed stop the closing mark is withdrawn
# within 5 s. The rest is the time a sanitized program on a loaded machine takes from the quit's
# decision to the end of its main loop (its window, page processes and memory go after it).
STOP_WAIT_S = 6
WITHDRAW_S = 5
TEARDOWN_S = 5
CLOSING = "Status: encerramento em andamento"


def tray_labels_of(name):
    """The labels of the tray menu that the bus name `name` serves, as the desktop's panel reads
    them over D-Bus; none once the program has left the bus."""
    if name is None:
        return []
    out = harness.gdbus("--dest", name, "--object-path", e2e.TRAY_MENU, "--method",
                        "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []").stdout
    return re.findall(r"'label': <'([^']*)'>", out)


def tray_status_of(name):
    return next((label for label in tray_labels_of(name) if label.startswith("Status: ")), None)


def tray_status(flow):
    return tray_status_of(harness.bus_name_of(flow.program_pid()))


class WorkerGate:
    """Holds the program's next run at its worker's start, through the gate test builds have
    (shell/worker_gate.hpp): a FIFO at the flow's gate path, which the run's launch opens and waits
    on until the flow has opened it and closed it again. Held there the run is live and "running",
    and its worker's session, whose clock would end a worker held still, has not begun: the run
    stays live for as long as the flow's checks take, however loaded the machine."""

    def __init__(self, flow):
        self.path = flow.worker_gate
        os.mkfifo(self.path, 0o600)
        self.writer = None

    def wait_reached(self, timeout=180):
        """Returns once the run has come to its worker's start and waits there: the FIFO takes a
        writer only while the launch has it open. The gate then goes, so that later runs start their
        workers at once."""
        deadline = time.monotonic() + timeout
        while self.writer is None:
            try:
                self.writer = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
                if time.monotonic() > deadline:
                    raise AssertionError("the program's run never came to its worker's start")
                time.sleep(0.05)
        os.unlink(self.path)

    def release(self):
        """Lets the held run's worker start; a launch on its way to the gate goes through too."""
        if self.writer is not None:
            os.close(self.writer)
            self.writer = None
        elif os.path.exists(self.path):
            # Opened for both ends, the FIFO wakes a launch already waiting on it; one that comes
            # later finds no gate.
            both = os.open(self.path, os.O_RDWR | os.O_NONBLOCK)
            os.unlink(self.path)
            os.close(both)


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


def runtime_files(flow):
    """What the instance keeps in the runtime folder: its activation socket and its tray icon's
    folder."""
    return sorted(n for n in os.listdir(flow.profile.runtime) if n.startswith(e2e.IDENTIFIER + "."))


def program_processes(flow):
    """The processes running the program's own binary with this flow's home: the program, its
    removal service (which ends once the program is gone and its removers are done) and the
    removers, or without the service the child its termination handler leaves to remove the
    backup's names once more after it."""
    real = os.path.realpath(flow.program)
    home = f"HOME={flow.profile.home}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != real or not e2e.alive(int(entry)):
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if home in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found
