#!/bin/sh
# run_script.sh RUNNER SCRIPT EXPECTED STATUS: compares the combined output and the exit status.
runner=$1 script=$2 expected=$3 want=$4
out=$(mktemp) || exit 2
LORROW_TMP=$(mktemp -d) || exit 2
export LORROW_TMP
trap 'rm -f "$out"; rm -rf "$LORROW_TMP"' EXIT
"$runner" "$script" >"$out" 2>&1
got=$?
if [ "$got" != "$want" ]; then
  echo "exit status $got, expected $want"
  cat "$out"
  exit 1
fi
if ! diff -u "$expected" "$out"; then
  echo "output differs from $expected"
  exit 1
fi
exit 0
