#!/usr/bin/env python3
"""The install target, as a user and a packager run it: `cmake --install` into a fresh prefix
(alone, and under DESTDIR), twice over, puts the program's PATH link in place, pointing at the
installed program, and install_manifest.txt lists every file and link it wrote (by its path
under the prefix: CMake leaves DESTDIR out), so that removing what it lists leaves nothing but
folders.

Usage: install_test.py <cmake> <build folder>"""
import os
import shutil
import subprocess
import sys
import tempfile

cmake, build = sys.argv[1], sys.argv[2]
manifest = os.path.join(build, "install_manifest.txt")
failures = []


def written(root):
    """Every file and link under root (a link is listed whether or not it resolves)."""
    found = set()
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isdir(path):
                found.add(path)
    return found


def install(prefix, destdir):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    r = subprocess.run([cmake, "--install", build, "--prefix", prefix], env=env, capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError(f"cmake --install failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    with open(manifest) as f:
        return [(destdir or "") + line for line in f.read().splitlines() if line]


scratch = tempfile.mkdtemp(prefix="ledgrove-install-")
try:
    # (case, prefix given to --install, DESTDIR, where the files land)
    cases = [
        ("a user's prefix", os.path.join(scratch, "home", ".local"), None, os.path.join(scratch, "home", ".local")),
        ("a package's staging folder", "/usr", os.path.join(scratch, "stage"), os.path.join(scratch, "stage", "usr")),
    ]
    for case, prefix, destdir, root in cases:
        for attempt in ("first install", "install over it"):
            what = f"{case}, {attempt}"
            try:
                listed = install(prefix, destdir)
            except AssertionError as e:
                failures.append(f"{what}: {e}")
                continue
            link = os.path.join(root, "bin", "ledgrove_desktop")
            program = os.path.join(root, "libexec", "ledgrove", "ledgrove_desktop")
            if not os.path.islink(link):
                failures.append(f"{what}: {link} is not a link")
            elif os.path.realpath(link) != os.path.realpath(program) or not os.access(link, os.X_OK):
                failures.append(f"{what}: {link} leads to {os.path.realpath(link)}, not to the installed program")
            outside = [p for p in listed if not p.startswith(root + os.sep)]
            if outside:
                failures.append(f"{what}: the manifest lists paths outside {root}: {outside}")
            unlisted = sorted(written(root) - set(listed))
            if unlisted:
                failures.append(f"{what}: the manifest misses {unlisted}")
        # The uninstall the README gives: remove what the manifest lists.
        for path in listed:
            if os.path.islink(path) or os.path.isfile(path):
                os.remove(path)
        left = sorted(written(root))
        if left:
            failures.append(f"{case}: removing what the manifest lists leaves {left}")
finally:
    shutil.rmtree(scratch, ignore_errors=True)

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
