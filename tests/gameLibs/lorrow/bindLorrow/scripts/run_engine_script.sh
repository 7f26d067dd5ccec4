#!/bin/sh
# Runs NAME.nut through `lorrow --engine` and compares its output (the engine log on stdout,
# without the log's build-time header and blank lines) with NAME.out; checks the exit status.
# usage: run_engine_script.sh LORROW NAME.nut NAME.out STATUS
lorrow=$1
script=$2
expected=$3
status=$4
out=$("$lorrow" --engine "$script" 2>&1)
rc=$?
got=$(printf '%s\n' "$out" | grep -v '^BUILD TIMESTAMP' | grep -v '^$')
if [ "$rc" -ne "$status" ]; then
  echo "exit status $rc, expected $status"
  printf '%s\n' "$out"
  exit 1
fi
if [ "$got" != "$(cat "$expected")" ]; then
  echo "output differs from $expected:"
  printf '%s\n' "$got" | diff "$expected" - || true
  exit 1
fi
