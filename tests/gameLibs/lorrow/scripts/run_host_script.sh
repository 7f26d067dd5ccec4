#!/bin/sh
# run_host_script.sh HOST SCRIPT STATUS: runs SCRIPT (in the current folder) through lorrow-host.
# A first line "// lorrow-host: OPTIONS" adds options. Scripts run with TZ=UTC unless a line
# "// lorrow-host-tz: ZONE" among the first three names another zone, and a line "// lorrow-host-exit: N" there
# the exit status wanted in place of STATUS. The combined stdout and stderr must equal
# NAME.out when it exists; NAME.expect lists lines that must each be part of an output line, in
# order; NAME.absent lists texts that must appear nowhere. LORROW_HOST_EXTRA_OPTS are further options.
host=$1 script=$2 want=$3
name=${script%.nut}
out=$(mktemp) || exit 2
LORROW_TMP=$(mktemp -d) || exit 2
export LORROW_TMP
trap 'rm -f "$out"; rm -rf "$LORROW_TMP"' EXIT
opts=
first=$(head -n 1 "$script")
case "$first" in
  "// lorrow-host:"*) opts=${first#// lorrow-host:} ;;
esac
TZ=UTC
zone=$(head -n 3 "$script" | sed -n 's|^// lorrow-host-tz: *||p')
[ -n "$zone" ] && TZ=$zone
export TZ
status=$(head -n 3 "$script" | sed -n 's|^// lorrow-host-exit: *\([0-9][0-9]*\).*|\1|p')
[ -n "$status" ] && want=$status
# shellcheck disable=SC2086 # the options are words
"$host" $opts $LORROW_HOST_EXTRA_OPTS "$script" >"$out" 2>&1
got=$?
fail=0
if [ "$got" != "$want" ]; then
  echo "exit status $got, expected $want"
  fail=1
fi
if [ -f "$name.out" ] && ! diff -u "$name.out" "$out"; then
  echo "output differs from $name.out"
  fail=1
fi
if [ -f "$name.expect" ]; then
  if ! awk 'BEGIN { i = 0; n = 0 }
            NR == FNR { want[n++] = $0; next }
            i < n && index($0, want[i]) { i++ }
            END { if (i < n) { print "missing expected line: " want[i]; exit 1 } }' "$name.expect" "$out"; then
    fail=1
  fi
fi
if [ -f "$name.absent" ]; then
  while IFS= read -r text; do
    [ -z "$text" ] && continue
    if grep -qF -- "$text" "$out"; then
      echo "unexpected text in the output: $text"
      fail=1
    fi
  done <"$name.absent"
fi
if [ "$fail" != 0 ]; then
  echo "--- output of $script:"
  cat "$out"
fi
exit $fail
