#!/bin/sh
# The real tree's layer table holds: with any one of these rows deleted, the check of the real tree fails and
# names the library that lost its row.
set -u
check=$1 src=$2 manifest=$3
fail=0
for lib in ixvane_downloader_project ixvane_downloader_engine launcher_base engine2_base; do
  out=$(python3 -B -c 'import os, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import checkDeps
lib = sys.argv[4]
checkDeps.LAYERS = [(n, s, tuple(u for u in units if u != lib)) for n, s, units in checkDeps.LAYERS]
sys.exit(checkDeps.main(sys.argv[1:4]))' "$check" "$src" "$manifest" "$lib" 2>&1)
  status=$?
  if [ $status -ne 1 ] || ! echo "$out" | grep -qx "checkDeps: $lib: a library of prog/ with no row in LAYERS"; then
    echo "row of $lib deleted: exit $status, expected 1 naming it; output:"; echo "$out"; fail=1
  fi
done
exit $fail
