#!/usr/bin/env bash
# Builds the launcher and runs it on the demo package: prog/launcher/demo/ is packed and signed into
# build-demo/demo/Skarnhold.app, the launcher starts there headless and its log is shown as it grows.
# Lines typed on standard input go to the launcher's control FIFO ("click #primary", "dump", "answer 1",
# "quit"); the end of input quits. Arguments are passed to the launcher.
#
#   tools/run.sh publish VERSION   (from another shell while the demo runs) makes the demo's package
#                                  master offer that version of the demo game (1.0.0 or 1.0.1).
#
# SK_BUILD_DIR names another build folder (default build-demo/, the preset "demo": the launcher and the
# tools the demo runs, nothing else), SK_DEMO_DIR another demo folder (default build-demo/demo), and
# SK_RUN_NO_BUILD=1 runs what is built without installing or building first (SK_BUILD_DIR=build with it runs
# the default preset's build), SK_DEMO_RATE the demo web seed at that many bytes per second (default 1000000,
# 0 at full speed).
#
# Extending the demo: drop a script into tools/demo.d/ (run in name order, sourced by bash). It sees
#   DEMO       build-demo/demo, the demo's folder (scratch space for the hook too)
#   BUNDLE     build-demo/demo/Skarnhold.app
#   RESOURCES  $BUNDLE/Contents/Resources ($RESOURCES/game is the launcher's working folder; the demo
#              game's folder is $DEMO/game, made by 30-game.sh)
#   PACKAGE    the folder packed into launcherr.dat (a copy of prog/launcher/demo/ at this point)
#   BIN        build-demo/bin
# and may add files to PACKAGE or RESOURCES, append launcher arguments to the array DEMO_ARGS, and
# register clean-up commands with demo_on_exit "COMMAND" (run when the demo ends); webstub_port LOG WHAT [PID]
# waits for a webstub started with its output in LOG and prints its port.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

BUILD=${SK_BUILD_DIR:-$ROOT/build-demo}
DEMO=${SK_DEMO_DIR:-$BUILD/demo}

if [ "${1:-}" = publish ]; then
  if [ $# -ne 2 ]; then
    echo "usage: tools/run.sh publish VERSION" >&2
    exit 2
  fi
  if [ ! -d "$DEMO/versions/$2" ]; then
    echo "run.sh: no demo game version $2 in $DEMO/versions (there: $(ls "$DEMO/versions" 2>/dev/null | tr '\n' ' '))" >&2
    exit 1
  fi
  PID=$(cat "$DEMO/master/pid" 2>/dev/null || true)
  if [ -z "$PID" ] || ! kill -0 "$PID" 2>/dev/null; then
    echo "run.sh: the demo is not running (no package master at $DEMO/master/pid)" >&2
    exit 1
  fi
  cp "$DEMO/versions/$2/version.txt" "$DEMO/versions/$2/ixp-reply.txt" "$DEMO/master/current/"
  reloads=$(grep -c '^RELOADED$' "$DEMO/master/out.txt" || true)
  kill -HUP "$PID"
  for _ in $(seq 100); do
    if [ "$(grep -c '^RELOADED$' "$DEMO/master/out.txt" || true)" -gt "$reloads" ]; then
      echo "run.sh: the package master offers the demo game $2"
      exit 0
    fi
    sleep 0.05
  done
  echo "run.sh: the package master did not take version $2: $(tail -n 3 "$DEMO/master/out.txt")" >&2
  exit 1
fi
if [ "${SK_RUN_NO_BUILD:-}" != 1 ]; then
  bash tools/install-deps.sh
  # Only what the demo runs, optimised lightly and without debug information, so that the first run on a
  # small machine is quick: the preset "demo" in build-demo/ (tests and debugging use build/).
  cmake --preset demo >/dev/null
  cmake --build --preset demo -j "$(nproc)" --target demo
fi

BIN=$BUILD/bin
# shellcheck source=tools/demo-bundle.sh
source tools/demo-bundle.sh

FIFO=$DEMO/control.fifo
mkfifo "$FIFO"
"$BUNDLE/Contents/MacOS/Skarnhold" --headless --ixd-local "$DEMO/ixd" -log_dir "$DEMO/logs" --control "$FIFO" \
  "${DEMO_ARGS[@]}" "$@" &
LAUNCHER=$!
# Holds the FIFO open so that the launcher never sees its end between two commands.
exec 3<>"$FIFO"

TAIL=
FORWARD=
finish() {
  local cmd
  if [ -n "$FORWARD" ]; then kill "$FORWARD" 2>/dev/null || true; fi
  exec 3>&- || true
  if kill -0 "$LAUNCHER" 2>/dev/null; then kill -TERM "$LAUNCHER" 2>/dev/null || true; fi
  # the log's last lines still reach the terminal
  if [ -n "$TAIL" ]; then sleep 0.3; kill "$TAIL" 2>/dev/null || true; fi
  for cmd in "${EXIT_COMMANDS[@]}"; do eval "$cmd" || true; done
  # The demo's servers are gone when it ends: each gets 3 s to stop, then it is killed.
  local pid
  for pid in $(jobs -p); do
    for _ in $(seq 60); do
      if [ ! -e "/proc/$pid" ] || [ "$(sed 's/^.*) \(.\).*$/\1/' "/proc/$pid/stat" 2>/dev/null)" = Z ]; then break; fi
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap finish EXIT
trap 'exit 130' INT TERM

LOG=
for _ in $(seq 100); do
  LOG=$(ls "$DEMO"/logs/* 2>/dev/null | head -1 || true)
  if [ -n "$LOG" ] || ! kill -0 "$LAUNCHER" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -n "$LOG" ]; then
  tail -n +1 -F "$LOG" 2>/dev/null &
  TAIL=$!
fi
# Commands wait until the message loop runs, so that the page is there.
for _ in $(seq 200); do
  if [ -z "$LOG" ] || grep -q "Message loop started" "$LOG" 2>/dev/null || ! kill -0 "$LAUNCHER" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -t 0 ]; then echo "run.sh: type control commands (click #primary, dump, answer 1, quit); end of input quits" >&2; fi
# Standard input goes to the FIFO from a process of its own (given the input explicitly: a background job
# would read /dev/null); its end asks the launcher to quit. The demo ends when the launcher does, at once.
exec 4<&0
(
  while IFS= read -r line; do printf '%s\n' "$line" >&3; done
  printf 'quit\n' >&3
) <&4 &
FORWARD=$!
exec 4<&-
status=0
wait "$LAUNCHER" || status=$?
exit "$status"
