#!/usr/bin/env python3
"""The desktop integration files: the .desktop entry and the AppStream metadata pass their
validators, and every hicolor icon is a PNG of its folder's size.

Usage: desktop_files_test.py <resources folder> <icon folder>"""
import os
import shutil
import struct
import subprocess
import sys

resources, icons = sys.argv[1], sys.argv[2]
failures = []

desktop = os.path.join(resources, "dev.varneth.ledgrove.desktop")
metainfo = os.path.join(resources, "dev.varneth.ledgrove.metainfo.xml")
if shutil.which("desktop-file-validate"):
    r = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
    if r.returncode != 0 or r.stdout.strip():
        failures.append("desktop-file-validate: " + r.stdout + r.stderr)
else:
    failures.append("desktop-file-validate is not installed")
if shutil.which("appstreamcli"):
    r = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo], capture_output=True, text=True)
    if r.returncode != 0:
        failures.append("appstreamcli: " + r.stdout + r.stderr)
else:
    failures.append("appstreamcli is not installed")

for size in (16, 32, 48, 64, 128, 256):
    path = os.path.join(icons, f"{size}x{size}", "apps", "dev.varneth.ledgrove.png")
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        failures.append(f"{path} is not a PNG")
        continue
    width, height = struct.unpack(">II", head[16:24])
    if (width, height) != (size, size):
        failures.append(f"{path} is {width}x{height}")

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
