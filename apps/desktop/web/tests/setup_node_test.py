#!/usr/bin/env python3
"""scripts/setup stops, before it installs or builds anything, when the node first on PATH is one
the web interface's pinned packages do not run on, and says which Node.js it needs.

Usage: setup_node_test.py <scripts/setup>
"""
import os
import subprocess
import sys
import tempfile

# Each row: what the node on PATH answers to --version.
REFUSED = [
    'v16.20.2',  # older than every supported line
    'v17.9.1',
    'v19.9.0',   # an odd line between supported ones, outside the packages' declared engines
    'v21.7.3',
    'not-a-version',
]
NEEDS = "needs Node.js 18, 20, or 22 or later"


def main():
    setup = sys.argv[1]
    failures = []
    for version in REFUSED:
        with tempfile.TemporaryDirectory() as bin_dir:
            node = os.path.join(bin_dir, 'node')
            with open(node, 'w', encoding='utf-8') as f:
                f.write(f'#!/bin/sh\necho {version}\n')
            os.chmod(node, 0o755)
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get('PATH', '/usr/bin:/bin'))
            done = subprocess.run([setup, 'asan'], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        said = done.stdout + done.stderr
        if done.returncode == 0 or NEEDS not in done.stderr or version not in done.stderr:
            failures.append(f'{version}: exit {done.returncode}, said:\n{said}')
        elif done.stdout:
            # Nothing else may have begun: no package installed, unpacked or configured.
            failures.append(f'{version}: went on before refusing:\n{said}')
        else:
            print(f'ok   {version}: {done.stderr.strip()}')
    for failure in failures:
        print(f'FAIL {failure}')
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
