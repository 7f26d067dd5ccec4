#!/usr/bin/env bash
# Makes the README's picture of the demo window: the demo as tools/run.sh sets it up (in a temporary folder),
# the launcher with its window on a virtual display (Xvfb), the demo game brought to a STATE through the page,
# the window saved as a PNG once it is drawn (enough colours, two captures alike). Needs a build
# (tools/run.sh or tools/test.sh makes one).
#
#   tools/screenshot.sh [OUT.png [WIDTHxHEIGHT [STATE]]]   default docs/demo-window.png at 800x600, installed
#
# STATE: installed (1.0.0 installed), update (1.0.1 offered, its size shown before the click), damaged (a
# check that found one file missing and two damaged), gone (the game folder deleted by hand, at the page's
# next look), unfinished (an update to 1.0.1 killed midway, the launcher started again).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$(realpath -m "${1:-docs/demo-window.png}")
SIZE=${2:-800x600}
STATE=${3:-installed}
if [ $# -gt 3 ] || ! [[ $SIZE =~ ^[1-9][0-9]*x[1-9][0-9]*$ ]] ||
  ! [[ $STATE =~ ^(installed|update|damaged|gone|unfinished)$ ]]; then
  echo "usage: tools/screenshot.sh [OUT.png [WIDTHxHEIGHT [installed|update|damaged|gone|unfinished]]]" >&2
  exit 2
fi
for tool in xvfb-run xdotool xwd xwdtopnm pnmtopng ppmhist; do
  command -v "$tool" >/dev/null || { echo "screenshot.sh: $tool is missing (tools/install-deps.sh installs it)" >&2; exit 1; }
done
# The default preset's build, else the demo's (tools/run.sh makes that one).
BUILD=${SK_BUILD_DIR:-$ROOT/build}
if [ -z "${SK_BUILD_DIR:-}" ] && [ ! -x "$BUILD/bin/launcher" ]; then BUILD=$ROOT/build-demo; fi
if [ ! -x "$BUILD/bin/launcher" ]; then
  echo "screenshot.sh: no launcher in $BUILD/bin: build first (tools/run.sh)" >&2
  exit 1
fi
# On the virtual display from here on; WebKit's process sandbox stays on where the machine can run it.
if [ -z "${SK_SCREENSHOT_DISPLAY:-}" ]; then
  bwrap --ro-bind / / true 2>/dev/null || export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  exec xvfb-run -a -s "-screen 0 1920x1200x24" env SK_SCREENSHOT_DISPLAY=1 bash "$0" "$OUT" "$SIZE" "$STATE"
fi

BIN=$BUILD/bin
DEMO=$(mktemp -d "${TMPDIR:-/tmp}/skarnhold-demo.XXXXXX")
DEMO_QUIET=1
DEMO_SIZE=$SIZE

# The seed slow enough for an update to be killed midway (the demo's 1.0.1 fetches about 400 KiB).
if [ "$STATE" = unfinished ]; then export SK_DEMO_RATE=100000; fi
# shellcheck source=tools/demo-bundle.sh
source tools/demo-bundle.sh

LAUNCHER=
finish() {
  local cmd
  exec 3>&- 2>/dev/null || true
  if [ -n "$LAUNCHER" ] && kill -0 "$LAUNCHER" 2>/dev/null; then kill -TERM "$LAUNCHER" 2>/dev/null || true; fi
  for cmd in "${EXIT_COMMANDS[@]}"; do eval "$cmd" || true; done
  rm -rf "$DEMO"
}
trap finish EXIT

FIFO=$DEMO/control.fifo
mkfifo "$FIFO"
exec 3<>"$FIFO"
RUN=0
# Starts the launcher on the demo (again: with a log folder of its own).
start_launcher() {
  RUN=$((RUN + 1))
  "$BUNDLE/Contents/MacOS/Skarnhold" --ixd-local "$DEMO/ixd" -log_dir "$DEMO/logs$RUN" --control "$FIFO" "${DEMO_ARGS[@]}" \
    >"$DEMO/launcher$RUN.out" 2>&1 &
  LAUNCHER=$!
}
# Waits for TEXT in the running launcher's log.
wait_log() {
  local log
  for _ in $(seq 600); do
    log=$(ls "$DEMO/logs$RUN"/* 2>/dev/null | head -1 || true)
    if [ -n "$log" ] && grep -qF "$1" "$log"; then return 0; fi
    kill -0 "$LAUNCHER" 2>/dev/null || break
    sleep 0.1
  done
  echo "screenshot.sh: the launcher did not show \"$1\"; its log:" >&2
  cat "${log:-/dev/null}" >&2
  return 1
}
# Makes the package master offer VERSION, as tools/run.sh publish does.
publish() {
  local reloads
  cp "$DEMO/versions/$1/version.txt" "$DEMO/versions/$1/ixp-reply.txt" "$DEMO/master/current/"
  reloads=$(grep -c '^RELOADED$' "$DEMO/master/out.txt" || true)
  kill -HUP "$(cat "$DEMO/master/pid")"
  for _ in $(seq 100); do
    if [ "$(grep -c '^RELOADED$' "$DEMO/master/out.txt" || true)" -gt "$reloads" ]; then return 0; fi
    sleep 0.05
  done
  echo "screenshot.sh: the package master did not take version $1" >&2
  return 1
}

start_launcher
wait_log "Page: Not installed [Install]"
wait_log "Page: news shown"
printf 'click #primary\n' >&3
wait_log "Page: Installed, version"
case $STATE in
  update)
    publish 1.0.1
    printf 'click #gameCheck\n' >&3
    wait_log "Page: the update to 1.0.1 fetches"
    ;;
  damaged)
    rm "$DEMO/game/readme.txt"
    printf 'changed\n' >>"$DEMO/game/play.sh"
    printf 'changed' | dd of="$DEMO/game/data/world.bin" bs=1 seek=70000 conv=notrunc status=none
    printf 'click #gameCheck\n' >&3
    wait_log "Page: 1 game file is missing (readme.txt) and 2 are damaged"
    ;;
  gone)
    rm -rf "$DEMO/game"
    wait_log "Page: The game's files are gone from its folder"
    ;;
  unfinished)
    publish 1.0.1
    printf 'click #gameCheck\n' >&3
    wait_log "Page: Update available: 1.0.1 [Update]"
    printf 'click #primary\n' >&3
    wait_log "Downloading state 4"
    sleep 1.5
    kill -KILL "$LAUNCHER"
    wait "$LAUNCHER" 2>/dev/null || true
    start_launcher
    wait_log "Page: The update to 1.0.1 is unfinished [Continue]"
    wait_log "Page: the master offers 1.0.1"
    ;;
esac
WINDOW=
for _ in $(seq 100); do
  WINDOW=$(xdotool search --onlyvisible --pid "$LAUNCHER" 2>/dev/null | head -1 || true)
  [ -n "$WINDOW" ] && break
  sleep 0.1
done
if [ -z "$WINDOW" ]; then
  echo "screenshot.sh: the launcher shows no window" >&2
  exit 1
fi
# The view draws the page a moment after it changes, and an exposed window shows its plain background until
# then: the picture is taken once it holds enough colours and two captures 0.3 s apart are alike.
SHOT=$DEMO/shot.pnm
colours=0
previous=
drawn=
for _ in $(seq 100); do
  xwd -id "$WINDOW" -silent 2>/dev/null | xwdtopnm 2>/dev/null >"$SHOT" || true
  colours=$(ppmhist -noheader "$SHOT" 2>/dev/null | wc -l || true)
  sum=$(md5sum <"$SHOT" | cut -d' ' -f1)
  if [ "$colours" -ge 16 ] && [ "$sum" = "$previous" ]; then
    drawn=1
    break
  fi
  previous=$sum
  sleep 0.3
done
if [ -z "$drawn" ]; then
  echo "screenshot.sh: the launcher's window was not drawn within 30 s ($colours colours in the last capture); nothing written" >&2
  exit 1
fi
mkdir -p "$(dirname "$OUT")"
pnmtopng -compression 9 <"$SHOT" >"$OUT"
printf 'quit\n' >&3
wait "$LAUNCHER" || true
LAUNCHER=
echo "screenshot.sh: $OUT ($SIZE, $STATE, $colours colours, $(stat -c %s "$OUT") bytes)"
