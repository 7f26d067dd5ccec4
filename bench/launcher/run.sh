#!/usr/bin/env bash
# The launcher's start-up time and idle CPU, side by side with the downloader tool on the same installed game.
#   start to page shown: process start to "Message loop started" headless, and to the page engine's first
#     "Page load finished" with the window (on a virtual display, when xvfb-run is installed); for ixd, start
#     to "listen PORT";
#   idle CPU: the CPU time of the process and its children over IDLE seconds, from SETTLE seconds after the
#     page is shown (ixd: after it listens; the page is drawn and filled in after its line), for the
#     launcher on the demo page and for `ixd --local seed` on the demo game, which is installed first; the
#     ratio launcher / ixd.
# Target: the launcher idles below 1 % of one core.
#
# Usage: bench/launcher/run.sh [--runs N] [--idle SECONDS] [--settle SECONDS]   (defaults 5, 60 and 10;
#   build the tree first)
# The demo is set up as tools/run.sh sets it up (its bundle steps and tools/demo.d/), in build/bench-launcher.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
RUNS=5
IDLE=60
SETTLE=10
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) RUNS=${2:?--runs needs a number}; shift 2 ;;
    --idle) IDLE=${2:?--idle needs seconds}; shift 2 ;;
    --settle) SETTLE=${2:?--settle needs seconds}; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$RUNS$IDLE$SETTLE" in *[!0-9]*) echo "run.sh: --runs, --idle and --settle take whole numbers" >&2; exit 2 ;; esac

BIN=$ROOT/build/bin
for tool in launcher ixd webstub ixpbuild zipsign crashreporter; do
  [ -x "$BIN/$tool" ] || { echo "run.sh: $BIN/$tool is missing: build first (cmake --build build)" >&2; exit 1; }
done
MEASURE=$ROOT/bench/launcher/measure.py

# ---- the demo, as tools/run.sh builds it
DEMO=$ROOT/build/bench-launcher
DEMO_QUIET=1
finish() {
  local cmd
  for cmd in "${EXIT_COMMANDS[@]}"; do eval "$cmd" || true; done
}
trap finish EXIT
trap 'exit 130' INT TERM
# shellcheck source=tools/demo-bundle.sh
source tools/demo-bundle.sh

# ---- the installed game: the demo's game package, installed by ixd from the demo's web seed into the
# launcher's registry
IXP=$(ls "$DEMO"/game/*.ixp 2>/dev/null | head -1 || true)
[ -n "$IXP" ] || { echo "run.sh: the demo steps made no game package in $DEMO/game" >&2; exit 1; }
GAME=$(dirname "$IXP")
PROJECT=$(basename "$IXP" .ixp)
echo "installing the demo game $PROJECT into $GAME ..."
timeout 300 "$BIN/ixd" --local --registry "$DEMO/ixd" download "$PROJECT" "$GAME" >"$DEMO/install.out" 2>&1 ||
  { echo "run.sh: installing the game failed (see $DEMO/install.out):"; grep -v '^progress\|^net' "$DEMO/install.out" | tail -5; exit 1; } >&2
GAME_BYTES=$(du -sb "$GAME" | cut -f1)

LAUNCHER=("$BUNDLE/Contents/MacOS/Skarnhold" --ixd-local "$DEMO/ixd" "${DEMO_ARGS[@]}")
XVFB=$(command -v xvfb-run || true)
if [ -n "$XVFB" ] && ! bwrap --ro-bind / / true 2>/dev/null; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi

# One launcher run under measure.py: MODE, LOG LINE, then "window" or "headless".
run_launcher() {
  local mode=$1 line=$2 face=$3 n=$4 logs fifo
  logs=$DEMO/logs/$face-$mode-$n
  fifo=$DEMO/control-$face-$mode-$n.fifo
  mkdir -p "$logs"
  mkfifo "$fifo"
  local args=("${LAUNCHER[@]}" -log_dir "$logs" --control "$fifo")
  # Start-up times are the log's own stamps.
  local timing=(--log-time --settle "$SETTLE")
  if [ "$face" = headless ]; then
    python3 "$MEASURE" "$mode" --seconds "$IDLE" --log-dir "$logs" --line "$line" --fifo "$fifo" "${timing[@]}" -- \
      "${args[@]}" --headless
  else
    "$XVFB" -a -s '-screen 0 1280x1024x24' python3 "$MEASURE" "$mode" --seconds "$IDLE" --log-dir "$logs" --line "$line" \
      --fifo "$fifo" "${timing[@]}" -- "${args[@]}"
  fi
}
run_ixd() {
  local mode=$1
  python3 "$MEASURE" "$mode" --seconds "$IDLE" --settle "$SETTLE" --log-dir - --out "$DEMO/ixd-$mode.out" --line "listen " -- \
    stdbuf -oL -eL "$BIN/ixd" --local --registry "$DEMO/ixd" seed "$PROJECT" "$GAME"
}
median() { sort -n | awk '{v[NR]=$1} END {if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR+1)/2]; else printf "%.3f\n", (v[NR/2]+v[NR/2+1])/2}'; }
field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) print $(i+1)}'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
echo "start to page shown, median of $RUNS runs ..."
START_HEADLESS=$(for i in $(seq "$RUNS"); do run_launcher startup "Message loop started" headless "$i" | field seconds; done | median)
START_WINDOW=n/a
if [ -n "$XVFB" ]; then
  START_WINDOW=$(for i in $(seq "$RUNS"); do run_launcher startup "Page load finished" window "$i" | field seconds; done | median)
fi
START_IXD=$(for i in $(seq "$RUNS"); do run_ixd startup | field seconds; done | median)

echo "idle CPU over $IDLE s from $SETTLE s after the page is shown ..."
IDLE_HEADLESS=$(run_launcher idle "Message loop started" headless 1)
IDLE_WINDOW=
if [ -n "$XVFB" ]; then IDLE_WINDOW=$(run_launcher idle "Page load finished" window 1); fi
IDLE_IXD=$(run_ixd idle)

percent() { awk -v c="$(echo "$1" | field cpu)" -v w="$(echo "$1" | field wall)" 'BEGIN {if (w > 0) printf "%.2f", 100 * c / w; else print "n/a"}'; }
P_HEADLESS=$(percent "$IDLE_HEADLESS")
P_WINDOW=n/a
[ -n "$IDLE_WINDOW" ] && P_WINDOW=$(percent "$IDLE_WINDOW")
P_IXD=$(percent "$IDLE_IXD")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "n/a" || b == "n/a" || b + 0 == 0) print "n/a"; else printf "%.2f", a / b}'; }

echo
echo "game: $PROJECT, $GAME_BYTES bytes installed; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %14s %22s\n' "" "start to shown" "idle CPU (% of a core)"
printf '%-34s %12s s %22s\n' "launcher, headless" "$START_HEADLESS" "$P_HEADLESS"
printf '%-34s %12s s %22s\n' "launcher, window (virtual display)" "$START_WINDOW" "$P_WINDOW"
printf '%-34s %12s s %22s\n' "ixd --local seed" "$START_IXD" "$P_IXD"
printf 'ratio launcher / ixd: start %s (window %s), idle %s (window %s)\n' \
  "$(ratio "$START_HEADLESS" "$START_IXD")" "$(ratio "$START_WINDOW" "$START_IXD")" \
  "$(ratio "$P_HEADLESS" "$P_IXD")" "$(ratio "$P_WINDOW" "$P_IXD")"
worst=$P_HEADLESS
[ "$P_WINDOW" != n/a ] && worst=$(awk -v a="$P_HEADLESS" -v b="$P_WINDOW" 'BEGIN {print (a > b ? a : b)}')
if awk -v p="$worst" 'BEGIN {exit !(p < 1.0)}'; then
  echo "target (launcher idle below 1 % of a core): met ($worst %)"
else
  echo "target (launcher idle below 1 % of a core): MISSED ($worst %)"
fi
