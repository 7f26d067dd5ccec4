#!/usr/bin/env bash
# Makes the README's picture of the demo window: the demo as tools/run.sh sets it up (in a temporary folder),
# the launcher with its window on a virtual display (Xvfb), the demo game installed through the page, the
# window saved as a PNG. Needs a build (tools/run.sh or tools/test.sh makes one).
#
#   tools/screenshot.sh [OUT.png [WIDTHxHEIGHT]]   default docs/demo-window.png at 800x600
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$(realpath -m "${1:-docs/demo-window.png}")
SIZE=${2:-800x600}
if [ $# -gt 2 ] || ! [[ $SIZE =~ ^[1-9][0-9]*x[1-9][0-9]*$ ]]; then
  echo "usage: tools/screenshot.sh [OUT.png [WIDTHxHEIGHT]]" >&2
  exit 2
fi
for tool in xvfb-run xdotool xwd xwdtopnm pnmtopng; do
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
  exec xvfb-run -a -s "-screen 0 1920x1200x24" env SK_SCREENSHOT_DISPLAY=1 bash "$0" "$OUT" "$SIZE"
fi

BIN=$BUILD/bin
DEMO=$(mktemp -d "${TMPDIR:-/tmp}/skarnhold-demo.XXXXXX")
DEMO_QUIET=1
DEMO_SIZE=$SIZE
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
"$BUNDLE/Contents/MacOS/Skarnhold" --ixd-local "$DEMO/ixd" -log_dir "$DEMO/logs" --control "$FIFO" "${DEMO_ARGS[@]}" \
  >"$DEMO/launcher.out" 2>&1 &
LAUNCHER=$!
exec 3<>"$FIFO"
# Waits for TEXT in the launcher's log.
wait_log() {
  local log
  for _ in $(seq 600); do
    log=$(ls "$DEMO"/logs/* 2>/dev/null | head -1 || true)
    if [ -n "$log" ] && grep -qF "$1" "$log"; then return 0; fi
    kill -0 "$LAUNCHER" 2>/dev/null || break
    sleep 0.1
  done
  echo "screenshot.sh: the launcher did not show \"$1\"; its log:" >&2
  cat "${log:-/dev/null}" >&2
  return 1
}
wait_log "Page: Not installed [Install]"
wait_log "Page: news shown"
printf 'click #primary\n' >&3
wait_log "Page: Installed, version"
sleep 1 # the view draws the last changes
WINDOW=$(xdotool search --onlyvisible --pid "$LAUNCHER" 2>/dev/null | head -1 || true)
if [ -z "$WINDOW" ]; then
  echo "screenshot.sh: the launcher shows no window" >&2
  exit 1
fi
mkdir -p "$(dirname "$OUT")"
xwd -id "$WINDOW" -silent | xwdtopnm 2>/dev/null | pnmtopng -compression 9 >"$OUT"
printf 'quit\n' >&3
wait "$LAUNCHER" || true
LAUNCHER=
echo "screenshot.sh: $OUT ($SIZE, $(stat -c %s "$OUT") bytes)"
