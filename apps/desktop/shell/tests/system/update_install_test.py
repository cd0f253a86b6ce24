#!/usr/bin/env python3
"""The real program installs a release that is already downloaded and verified ("release-ready"
in its data folder): at start-up when the release has waited more than three days, otherwise
when "Sair" is clicked in the tray. The installer is a script that records its arguments; the
program hands over to it and ends with exit code 0.

Usage: update_install_test.py <ledgrove_desktop> <artifact folder>"""
import hashlib
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

harness.reexec_headless()
program = sys.argv[1]
check = harness.Checks()
MENU = "/org/ayatana/NotificationItem/ledgrove_tray/Menu"


def stage_ready_release(profile, downloaded_at):
    """Puts a verified 0.3.0 into the profile's "release-ready"; answers the installer's record path."""
    record = os.path.join(profile.root, "installer-record.txt")
    installer = f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {record}\n".encode()
    data = os.path.join(profile.data, "dev.varneth.ledgrove")
    ready = os.path.join(data, "release-ready")
    os.makedirs(ready, mode=0o700)
    manifest = harness.signed_manifest("0.3.0", installer, profile.root)
    with open(os.path.join(ready, "installer.bin"), "wb") as f:
        f.write(installer)
    with open(os.path.join(ready, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f)
    with open(os.path.join(ready, "ready.json"), "w", encoding="utf-8") as f:
        json.dump({"version": "0.3.0", "sha256": hashlib.sha256(installer).hexdigest(),
                   "downloadedAt": int(downloaded_at)}, f)
    return record


def read_record(path, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            if text.endswith("\n"):
                return text
        time.sleep(0.1)
    return None


def tray_quit_item(pid):
    """(bus name, item id) of the tray's "Sair" once the tray exists: the setup step builds it last."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        name = harness.bus_name_of(pid)
        if name is not None:
            out = harness.gdbus("--dest", name, "--object-path", MENU, "--method",
                                "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []").stdout
            ids = [int(i) for i, props in re.findall(r"<\((\d+), \{([^{}]*)\}, @av \[\]\)>", out)
                   if "'label': <'Sair'>" in props]
            if ids:
                return name, ids[0]
        time.sleep(0.2)
    return None


def ended(process, timeout):
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None
    return process.returncode


# --- three days and a second old: installed at start-up ----------------------------------------
profile = harness.Profile()
try:
    record = stage_ready_release(profile, time.time() - 259200 - 3600)
    first = subprocess.Popen([program], env=profile.env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    check.equal(read_record(record, 60), "/S\n/R\n", "a release ready for more than three days installs at start-up")
    check.equal(ended(first, 30), 0, "the program ends with 0 after handing over to the installer")
finally:
    profile.cleanup()

# --- an hour old: kept at start-up, installed by "Sair" --------------------------------------
profile = harness.Profile()
try:
    record = stage_ready_release(profile, time.time() - 3600)
    first = subprocess.Popen([program], env=profile.env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    quit_item = tray_quit_item(first.pid)
    check.true(quit_item is not None, "the tray is built")
    check.equal(read_record(record, 2), None, "a release ready for an hour is not installed at start-up")
    if quit_item:
        harness.gdbus("--dest", quit_item[0], "--object-path", MENU, "--method", "com.canonical.dbusmenu.Event",
                      "--", str(quit_item[1]), "clicked", "<0>", "0")
    check.equal(read_record(record, 60), "/S\n/R\n", "\"Sair\" installs the ready release")
    check.equal(ended(first, 30), 0, "the program ends with 0")
finally:
    profile.cleanup()
check.finish()
