#!/usr/bin/env python3
"""Starts the program in the WebDriver's place and writes how it ended to a file, for a flow that
checks the program's exit code: the driver, not the flow, is the program's parent, so the flow
cannot wait for it itself.

Usage: exit_status.py <record> <program> <argument>...

The record holds one line once the program has ended: its exit code, or "signal N". The program
gets the signals the driver sends, and dies with this process should the driver kill it."""
import ctypes
import os
import signal
import subprocess
import sys

PR_SET_PDEATHSIG = 1


def main(record, program, *args):
    libc = ctypes.CDLL(None, use_errno=True)
    # A signal that comes while the program is being started is handed on once it runs.
    child, pending = None, []

    def hand_on(received, _):
        if child is None:
            pending.append(received)
        else:
            child.send_signal(received)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, hand_on)
    child = subprocess.Popen([program, *args], preexec_fn=lambda: libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL))
    for received in pending:
        child.send_signal(received)
    code = child.wait()
    with open(record + ".partial", "w") as f:
        f.write(f"signal {-code}\n" if code < 0 else f"{code}\n")
    os.replace(record + ".partial", record)
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
