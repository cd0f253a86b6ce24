#!/usr/bin/env python3
"""The install target, as a user and a packager run it: `cmake --install` into a fresh prefix
(alone, and under DESTDIR), twice over, puts the program's PATH link in place, pointing at the
installed program, and install_manifest.txt lists every file and link it wrote (by its path
under the prefix: CMake leaves DESTDIR out). The install keeps a copy of it beside the installed
programs, itself listed, so that once another prefix has been installed since (and the build
folder's manifest is that prefix's) removing what the copy lists leaves nothing of its prefix but
folders, and nothing of the other prefix goes.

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
    return listed_in(manifest, destdir)


def listed_in(path, destdir):
    """The paths a manifest lists, as they lie under DESTDIR; none when there is no such file."""
    if not os.path.isfile(path):
        return []
    with open(path) as f:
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
            copy = os.path.join(root, "libexec", "ledgrove", "install_manifest.txt")
            if listed_in(copy, destdir) != listed:
                failures.append(f"{what}: the manifest kept beside the programs ({copy}) differs from the install's")

    # Each prefix uninstalled as the README says, from its own copy, the other one installed later.
    for case, prefix, destdir, root in cases:
        others = {p for _, _, _, other in cases if other != root for p in written(other)}
        copy = os.path.join(root, "libexec", "ledgrove", "install_manifest.txt")
        if destdir is None:
            r = subprocess.run(["sh", "-c", "xargs -d '\\n' rm -f -- < \"$1\"", "sh", copy], capture_output=True, text=True)
            if r.returncode != 0:
                failures.append(f"{case}: the uninstall command failed ({r.returncode}): {r.stderr}")
        else:
            # A package's files are removed where they are staged: the list names them as installed.
            for path in listed_in(copy, destdir):
                if os.path.islink(path) or os.path.isfile(path):
                    os.remove(path)
        left = sorted(written(root))
        if left:
            failures.append(f"{case}: removing what its manifest lists leaves {left}")
        gone = sorted(p for p in others if not (os.path.islink(p) or os.path.exists(p)))
        if gone:
            failures.append(f"{case}: its uninstall removed files of another prefix: {gone}")
finally:
    shutil.rmtree(scratch, ignore_errors=True)

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
