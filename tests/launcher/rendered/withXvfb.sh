#!/bin/sh
# Runs the command on a virtual display of its own, with a display number no other server on the machine
# has. Xvfb's own choice (-displayfd) takes no lock and sees only the sockets of its network namespace:
# two runs in two namespaces (tests run in one each) can take one number, and the one that ends first
# removes the other's socket file, so clients that reach that display through the file cannot open it.
# A number given to Xvfb is locked in /tmp, which every namespace shares.
set -u
n=$(( $$ % 500 * 8 + 200 ))
tries=0
display=
while [ -z "$display" ] && [ $tries -lt 40 ]; do
  tries=$((tries + 1))
  n=$((n + 1))
  if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then
    continue
  fi
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  # up once it answers; a number taken meanwhile ends this Xvfb at once
  waited=0
  while kill -0 "$xvfb" 2>/dev/null && [ $waited -lt 200 ]; do
    if DISPLAY=":$n" xdotool getdisplaygeometry >/dev/null 2>&1; then
      display=$n
      break
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  if [ -z "$display" ]; then
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
  fi
done
if [ -z "$display" ]; then
  echo "withXvfb.sh: Xvfb did not start" >&2
  exit 1
fi
DISPLAY=":$display" "$@"
status=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit $status
