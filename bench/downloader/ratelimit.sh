#!/usr/bin/env bash
# Download rate limits over web seeds and peers together, and silent mode applied live.
# By hand, not in CI (about three minutes): bench/downloader/ratelimit.sh [BUILD_DIR]
# A package on the local web seed (webstub --serve) and a local seeder (ixd seed); ixd download
# with --limit-down L runs from the web seed alone, the peer alone and both; a fourth run
# switches silent mode (limit S) on at 15 s and off at 25 s. The received rate per second comes
# from the downloader's once-a-second "net" lines (the change of the payload bytes received).
set -euo pipefail

BUILD=${1:-build}
BIN=$(cd "$BUILD/bin" && pwd)
MIB=1048576
L=$((20 * MIB))
S=$((5 * MIB))
FILES=12           # 64 MiB each: 768 MiB, enough for 35 s at L
RUN_S=40
WORK=$(mktemp -d /tmp/sk_ratelimit.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "work folder $WORK"
mkdir -p "$WORK/src/game"
for i in $(seq 1 $FILES); do
  head -c $((64 * MIB)) /dev/urandom > "$WORK/src/game/data$i.bin"
done
"$BIN/ixpbuild" "$WORK/src/game" "$WORK/game.ixp" --project game --version 1 --piece-size $MIB > /dev/null
cp "$WORK/game.ixp" "$WORK/src/game/game.ixp"
mkdir -p "$WORK/www/game/1"
cp -al "$WORK/src/game" "$WORK/www/game/1/game"

"$BIN/webstub" --serve "$WORK/www" > "$WORK/webstub.out" 2>&1 &
PIDS+=($!)
"$BIN/ixd" --local --no-utp --registry "$WORK/reg-seed" --ports 41000-41009 seed game "$WORK/src/game" \
  > "$WORK/seed.out" 2> "$WORK/seed.err" &
PIDS+=($!)
for _ in $(seq 1 300); do
  grep -q '^PORT ' "$WORK/webstub.out" 2>/dev/null && grep -q '^status 6 ' "$WORK/seed.out" 2>/dev/null && break
  sleep 0.1
done
WEB_PORT=$(awk '/^PORT /{print $2; exit}' "$WORK/webstub.out")
PEER_PORT=$(awk '/^listen /{print $2; exit}' "$WORK/seed.out")
[ -n "$WEB_PORT" ] && [ -n "$PEER_PORT" ] || { echo "sources did not start"; exit 1; }
echo "web seed http://127.0.0.1:$WEB_PORT/, seeder 127.0.0.1:$PEER_PORT"

# run NAME [ixd options...]: one download of RUN_S seconds from a fresh folder; writes NAME.rate
run() {
  local name=$1; shift
  rm -rf "$WORK/inst"
  mkdir -p "$WORK/inst/game"
  cp "$WORK/game.ixp" "$WORK/inst/game/game.ixp"
  local start=$EPOCHREALTIME
  "$BIN/ixd" --local --no-utp --registry "$WORK/reg-$name" --ports 42000-42009 --limit-down $L --silent-limit $S \
    "$@" download game "$WORK/inst/game" 2> "$WORK/$name.err" |
    while read -r kind _ _ _ _ _ _ got _; do
      [ "$kind" = net ] && echo "$EPOCHREALTIME $got"
    done > "$WORK/$name.net" &
  local pipe=$! pid
  sleep 0.5
  pid=$(pgrep -n -f -- "--registry $WORK/reg-$name" || true)
  if [ "$name" = silent ]; then
    sleep 14.5; kill -USR1 "$pid" 2>/dev/null || true
    sleep 10; kill -USR2 "$pid" 2>/dev/null || true
    sleep $((RUN_S - 25))
  else
    sleep $((RUN_S - 1))
    sleep 0.5
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pipe" || true
  awk -v t0="$start" 'NR > 1 { dt = $1 - pt; if (dt > 0) printf "%.2f %.0f\n", $1 - t0, ($2 - pl) / dt } { pt = $1; pl = $2 }' \
    "$WORK/$name.net" > "$WORK/$name.rate"
}

run web --seed-url "http://127.0.0.1:$WEB_PORT/"
run peer --peer "127.0.0.1:$PEER_PORT"
run both --seed-url "http://127.0.0.1:$WEB_PORT/" --peer "127.0.0.1:$PEER_PORT"
run silent --seed-url "http://127.0.0.1:$WEB_PORT/" --peer "127.0.0.1:$PEER_PORT"

python3 - "$WORK" $L $S <<'PY'
import sys
work, L, S = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
MIB = 1048576
def load(name):
    rows = []
    for line in open(f"{work}/{name}.rate"):
        t, r = line.split()
        rows.append((float(t), float(r)))
    return rows
def plot(rows, top):
    for t, r in rows:
        bar = int(r / top * 50)
        print(f"  {t:5.1f}s {r / MIB:6.2f} MiB/s |" + "#" * min(bar, 60))
print(f"limit L = {L / MIB:.0f} MiB/s, silent limit S = {S / MIB:.0f} MiB/s")
print(f"{'source':8} {'10 s windows (MiB/s)':34} {'30 s mean':>10} {'10s ok':>7} {'30s ok':>7}")
for name in ("web", "peer", "both"):
    rows = [r for t, r in load(name) if t >= 5]
    wins = [sum(rows[i:i + 10]) / 10 for i in range(0, len(rows) - 9)]
    mean = sum(rows[:30]) / len(rows[:30]) if rows else 0
    ok10 = bool(wins) and all(abs(w - L) <= 0.10 * L for w in wins)
    ok30 = len(rows) >= 30 and abs(mean - L) <= 0.05 * L
    lo, hi = (min(wins), max(wins)) if wins else (0, 0)
    print(f"{name:8} {lo / MIB:6.2f} .. {hi / MIB:6.2f} ({len(wins)} windows){'':10} {mean / MIB:8.2f}   {'yes' if ok10 else 'NO':>5} {'yes' if ok30 else 'NO':>7}")
rows = load("silent")
on = [(t, r) for t, r in rows if 15 <= t < 25]
after_on = [r for t, r in on if t >= 17]
burst = max((r for t, r in on), default=0)
reach_on = next((t - 15 for t, r in on if r <= 1.1 * S), None)
off = [(t, r) for t, r in rows if t >= 25]
reach_off = next((t - 25 for t, r in off if r >= 0.9 * L), None)
print()
print(f"silent mode on at 15 s: reached S within {reach_on if reach_on is not None else 'never'} s; "
      f"1 s samples 17-25 s {min(after_on, default=0) / MIB:.2f} .. {max(after_on, default=0) / MIB:.2f} MiB/s; "
      f"largest sample while on {burst / MIB:.2f} MiB/s ({burst / S:.2f} x S)")
print(f"silent mode off at 25 s: back to L within {reach_off if reach_off is not None else 'never'} s")
for name in ("web", "peer", "both", "silent"):
    print(f"\n{name}:")
    plot(load(name), L)
PY
