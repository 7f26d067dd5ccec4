#!/bin/sh
# Runs the command on a virtual display of its own. Xvfb picks a free display number and tells it
# through a pipe, so runs at the same time never take one display (xvfb-run -a can).
set -u
fifo=$(mktemp -u "${TMPDIR:-/tmp}/sk_xvfb.XXXXXX")
mkfifo "$fifo" || exit 1
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
xvfb=$!
read -r display <"$fifo"
rm -f "$fifo"
if [ -z "$display" ]; then
  echo "withXvfb.sh: Xvfb did not start" >&2
  kill "$xvfb" 2>/dev/null
  exit 1
fi
DISPLAY=":$display" "$@"
status=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit $status
