#!/usr/bin/env bash
# The tests that mount the FUSE folder, run where FUSE cannot be used (a machine or a container
# without it): each run of each program is to exit 0 with every test it ran skipped and the
# reason said, whatever moment the FUSE folder's program ends at.
#
#   without_fuse_test.sh RUNS PROGRAM FILTER [PROGRAM FILTER]...
#
# FILTER is the GoogleTest filter that picks the program's tests which need FUSE. Where /dev/fuse
# is there, it is hidden by a bind of /dev/null over it in a mount namespace of this script's own,
# which goes with the script; exit 77 (a skip to CTest) where no such namespace can be made.
set -uo pipefail

if [ "${LEDGROVE_FUSE_HIDDEN:-}" = 1 ]; then
  if ! mount --bind /dev/null /dev/fuse; then
    echo "FAIL: /dev/fuse could not be hidden in the mount namespace made for it"
    exit 1
  fi
elif [ -e /dev/fuse ]; then
  # As root a mount namespace is enough; otherwise a user namespace maps us to root in it, where
  # the kernel lets a user make one.
  ways=()
  if [ "$EUID" -eq 0 ]; then ways+=("unshare --mount"); fi
  ways+=("unshare --user --map-root-user --mount")
  if command -v unshare >/dev/null; then
    for way in "${ways[@]}"; do
      if $way mount --bind /dev/null /dev/fuse 2>/dev/null; then
        LEDGROVE_FUSE_HIDDEN=1 exec $way "$0" "$@"
      fi
    done
  fi
  echo "skip: /dev/fuse cannot be hidden here: no mount namespace can be made (no unshare, or neither" \
       "root nor allowed an unprivileged user namespace)"
  exit 77
fi

runs=$1
shift
output=$(mktemp)
trap 'rm -f "$output"' EXIT
failed=0
while [ $# -ge 2 ]; do
  program=$1 filter=$2
  shift 2
  name=$(basename "$program")
  for ((run = 1; run <= runs; run++)); do
    "$program" --gtest_filter="$filter" >"$output" 2>&1
    status=$?
    ran=$(grep -c '^\[ RUN      \]' "$output")
    skipped=$(grep -c '^\[  SKIPPED \] [^ ]* (' "$output")
    said=$(grep -c '^no FUSE folder here: ' "$output")
    if [ "$status" -ne 0 ] || [ "$ran" -eq 0 ] || [ "$skipped" -ne "$ran" ] || [ "$said" -ne "$ran" ]; then
      echo "FAIL: $name --gtest_filter='$filter', run $run of $runs: exit $status, $ran tests run," \
           "$skipped skipped, $said with the reason; its output:"
      sed 's/^/| /' "$output"
      failed=1
      break
    fi
  done
  if [ "$run" -gt "$runs" ]; then
    echo "$name --gtest_filter='$filter': $runs of $runs runs exit 0, each with its $ran tests skipped:" \
         "$(grep -m1 '^no FUSE folder here: ' "$output")"
  fi
done
exit "$failed"
