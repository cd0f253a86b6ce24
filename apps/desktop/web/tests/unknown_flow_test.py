#!/usr/bin/env python3
"""A browser-flow name that walks nothing is answered with one line, and the run fails: a name no
flow has gets the names there are, a name another shard walks gets that shard's place, and no
count of flows that never ran comes before either.

Usage: unknown_flow_test.py <node> <run.mjs> <built page folder> <screenshot folder>
"""
import os
import re
import subprocess
import sys

# Each row: the flow's name, the shard asked for (none: every flow) and the one line expected.
CASES = [
    ('backups', None, re.compile(r'no flow is named backups; the flows are: (.+)')),
    ('signin', '1/3', re.compile(r'the flow signin is not in shard 1/3')),
]
# A few of the names the list must hold.
LISTED = {'signin', 'backup', 'backup-answers', 'tour'}


def main():
    node, runner, dist, shots = sys.argv[1:5]
    failures = []
    for name, shard, line in CASES:
        args = [node, runner, dist, shots] + ([shard] if shard else [])
        done = subprocess.run(args, env=dict(os.environ, LEDGROVE_BROWSER_FLOW=name), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=100)
        said = done.stdout.splitlines()
        match = line.fullmatch(said[0]) if len(said) == 1 else None
        if done.returncode == 0:
            failures.append(f'{name}: exit 0')
        if match is None:
            failures.append(f'{name}: expected one line like /{line.pattern}/, said:\n{done.stdout}{done.stderr}')
        elif match.groups() and not LISTED <= set(match.group(1).split(', ')):
            failures.append(f'{name}: the list lacks {sorted(LISTED - set(match.group(1).split(", ")))}')
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
