#!/usr/bin/env bash
# Download rate limits over web seeds and peers together, and silent mode applied live.
# By hand, not in CI (about four minutes): bench/downloader/ratelimit.sh [BUILD_DIR]
#   BENCH_TMP=DIR   where the 1 GiB package and the downloads go (default /tmp)
#   KEEP=1          keep the work folder (logs and data) afterwards
#   RUNS="web peer" the runs to make, of web, peer and both (default all three)
# A package (256 KiB pieces) on the local web seed (webstub --serve) and a local seeder (ixd seed).
# ixd download --limit-down L runs from the web seed alone, the peer alone and both; in each run
# silent mode (limit S) goes on at 36 s and off at 46 s by signal, as the launcher switches it while
# the game runs. The rate per second is what the sources sent over the wire: the bytes the kernel
# counts as sent and acknowledged on the sources' sockets (ss), read ten times a second and put on a
# one-second grid from the download's start. The sources' own counters come about once a second,
# each at its own moment, so a second read from them holds bytes of its neighbours; they and the
# downloader's own payload counter are shown beside it.
# It ends with status 1 when a bound does not hold.
set -euo pipefail

BUILD=${1:-build}
for name in ${RUNS:-web peer both}; do
  case $name in web | peer | both) ;; *) echo "ratelimit.sh: unknown run $name in RUNS (web, peer or both)"; exit 2 ;; esac
done
command -v ss > /dev/null || { echo "ratelimit.sh: ss (iproute2) is needed to read what the sources' sockets sent"; exit 1; }
BIN=$(cd "$BUILD/bin" && pwd)
MIB=1048576
L=$((20 * MIB))
S=$((5 * MIB))
FILES=17        # 64 MiB each: 1088 MiB, more than 36 s at L, 10 s at S and 11 s at L again
PIECE=262144
RUN_S=57
SILENT_ON=36
SILENT_OFF=46
mkdir -p "${BENCH_TMP:-/tmp}"
WORK=$(mktemp -d "${BENCH_TMP:-/tmp}/sk_ratelimit.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  { wait; } 2> /dev/null || true # bash's own note on process substitutions already gone
  [ -n "${KEEP:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT

# Each line prefixed with the time it arrived.
stamp() { while IFS= read -r l; do echo "$EPOCHREALTIME $l"; done; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "work folder $WORK; load $(load) on $(nproc) cores"
mkdir -p "$WORK/src/game"
for i in $(seq 1 $FILES); do
  head -c $((64 * MIB)) /dev/urandom > "$WORK/src/game/data$i.bin"
done
"$BIN/ixpbuild" "$WORK/src/game" "$WORK/game.ixp" --project game --version 1 --piece-size $PIECE > /dev/null
cp "$WORK/game.ixp" "$WORK/src/game/game.ixp"
mkdir -p "$WORK/www/game/1"
cp -al "$WORK/src/game" "$WORK/www/game/1/game"

"$BIN/webstub" --serve "$WORK/www" > >(stamp > "$WORK/webstub.out") 2>&1 &
PIDS+=($!)
"$BIN/ixd" --local --no-utp --registry "$WORK/reg-seed" --ports 41000-41009 seed game "$WORK/src/game" \
  > >(stamp > "$WORK/seed.out") 2> "$WORK/seed.err" &
PIDS+=($!)
for _ in $(seq 1 1200); do
  grep -q ' PORT ' "$WORK/webstub.out" 2>/dev/null && grep -q ' status 6 ' "$WORK/seed.out" 2>/dev/null && break
  sleep 0.1
done
WEB_PORT=$(awk '$2 == "PORT" {print $3; exit}' "$WORK/webstub.out")
PEER_PORT=$(awk '$2 == "listen" {print $3; exit}' "$WORK/seed.out")
[ -n "$WEB_PORT" ] && [ -n "$PEER_PORT" ] || { echo "sources did not start"; exit 1; }
grep -q ' status 6 ' "$WORK/seed.out" || { echo "seeder did not reach seeding"; exit 1; }
echo "web seed http://127.0.0.1:$WEB_PORT/, seeder 127.0.0.1:$PEER_PORT"

# Bytes the sources have sent and had acknowledged, all their connections together, ten times a
# second: "TIME TOTAL" lines. A connection that closes keeps what it had sent in the total.
cat > "$WORK/wire.py" <<'WIRE'
import subprocess, sys, time
ports = {sys.argv[1], sys.argv[2]}
last, total = {}, 0
while True:
    out = subprocess.run(["ss", "-tinH", "state", "established"], capture_output=True, text=True).stdout
    key = None
    for line in out.splitlines():
        if not line.startswith((" ", "\t")):
            w = line.split()
            key = (w[2], w[3]) if len(w) >= 4 and w[2].rsplit(":", 1)[-1] in ports else None
        elif key:
            for f in line.split():
                if f.startswith("bytes_acked:"):
                    v = int(f.split(":")[1])
                    total += max(0, v - last.get(key, 0))
                    last[key] = v
            key = None
    print(f"{time.time():.3f} {total}", flush=True)
    time.sleep(0.1)
WIRE
python3 "$WORK/wire.py" "$WEB_PORT" "$PEER_PORT" > "$WORK/wire.out" &
PIDS+=($!)

# run NAME [ixd options...]: one download of RUN_S seconds from a fresh folder, silent mode on at
# SILENT_ON s and off at SILENT_OFF s; NAME.times holds its start and its two switch times.
run() {
  local name=$1; shift
  rm -rf "$WORK/inst"
  mkdir -p "$WORK/inst/game"
  cp "$WORK/game.ixp" "$WORK/inst/game/game.ixp"
  local start=$EPOCHREALTIME on off
  "$BIN/ixd" --local --no-utp --registry "$WORK/reg-$name" --ports 42000-42009 --limit-down $L --silent-limit $S \
    "$@" download game "$WORK/inst/game" > >(stamp > "$WORK/$name.out") 2> "$WORK/$name.err" &
  local pid=$!
  PIDS+=($pid)
  sleep $SILENT_ON
  on=$EPOCHREALTIME
  kill -USR1 "$pid"
  sleep $((SILENT_OFF - SILENT_ON))
  off=$EPOCHREALTIME
  kill -USR2 "$pid"
  sleep $((RUN_S - SILENT_OFF))
  kill "$pid" 2>/dev/null || true
  wait "$pid" || true
  echo "$start $on $off" > "$WORK/$name.times"
  echo "$name done; load $(load)"
}

RUNS=${RUNS:-web peer both}
for name in $RUNS; do
  case $name in
    web) run web --seed-url "http://127.0.0.1:$WEB_PORT/" ;;
    peer) run peer --peer "127.0.0.1:$PEER_PORT" ;;
    both) run both --seed-url "http://127.0.0.1:$WEB_PORT/" --peer "127.0.0.1:$PEER_PORT" ;;
    *) echo "unknown run $name (web, peer or both)"; exit 2 ;;
  esac
done
sleep 1.5 # the sources' last lines of the last run

python3 - "$WORK" $L $S $RUN_S $SILENT_ON $SILENT_OFF $RUNS <<'PY'
import sys
work = sys.argv[1]
L, S, RUN_S, ON, OFF = (int(a) for a in sys.argv[2:7])
runs = sys.argv[7:]
MIB = 1048576

def series(path, pick):
    """(time, cumulative bytes) from a stamped log; pick(words) -> bytes or None."""
    pts = []
    for line in open(path):
        w = line.split()
        v = pick(w[1:]) if len(w) > 1 else None
        if v is not None:
            pts.append((float(w[0]), float(v)))
    # A log line comes only when the count moved: before a gap the count stood still.
    out = []
    for t, v in pts:
        if out and t - out[-1][0] > 1.5:
            out.append((t - 1.0, out[-1][1]))
        out.append((t, v))
    return out

def at(pts, t):
    """Cumulative bytes at time t, linear between samples."""
    if not pts or t <= pts[0][0]:
        return pts[0][1] if pts else 0.0
    for (t0, v0), (t1, v1) in zip(pts, pts[1:]):
        if t <= t1:
            return v0 + (v1 - v0) * (t - t0) / (t1 - t0) if t1 > t0 else v1
    return pts[-1][1]

web = series(f"{work}/webstub.out", lambda w: w[1] if w[0] == "total" else None)
seed = series(f"{work}/seed.out", lambda w: w[8] if w[0] == "net" and len(w) > 8 else None)
wire = [(float(t), float(v)) for t, v in (l.split() for l in open(f"{work}/wire.out") if len(l.split()) == 2)]
if not wire or wire[-1][1] == 0:
    print("no bytes read from the sources' sockets: ss -ti printed no bytes_acked for them")
    sys.exit(1)

def rates(name):
    start, on, off = (float(x) for x in open(f"{work}/{name}.times").read().split())
    got = series(f"{work}/{name}.out", lambda w: w[7] if w[0] == "net" and len(w) > 7 else None)
    rows = []
    for k in range(1, RUN_S + 1):
        a, b = start + k - 1, start + k
        counted = sum(at(p, b) - at(p, a) for p in (web, seed))
        rows.append((k, at(wire, b) - at(wire, a), at(got, b) - at(got, a), counted))
    return rows, on - start, off - start

def mb(x):
    return x / MIB

# Sample k covers second (k-1, k] of the run. The sources log about once a second at their own
# moments, so a sample next to a switch (or the end) holds bytes from both sides of it: the bounds
# are judged on the samples clear of that. Steady: (5, ON-1]; silent: from 2 s after the switch on
# to the last sample before the switch off; back at L: from 2 s after the switch off to the end.
steady_k = range(6, ON)
hold_k = range(ON + 3, OFF)
after_k = range(OFF + 3, RUN_S)
print(f"limit L = {mb(L):.0f} MiB/s, silent limit S = {mb(S):.0f} MiB/s (silent mode {ON}-{OFF} s of {RUN_S} s)")
print(f"{'':7} {'L: 10 s windows':>18} {'30 s mean':>10} {'(rcvd)':>7} {'10s':>4} {'30s':>4} | "
      f"{'S within':>8} {'S: max':>9} {'mean':>6} | {'L within':>8} {'L: max':>9}")
print(f"{'source':7} {f'{steady_k[0] - 1}-{steady_k[-1]} s (MiB/s)':>18} {'':10} {'':7} {'':4} {'':4} | "
      f"{'':8} {f'{hold_k[0] - 1}-{hold_k[-1]} s':>9} {'':6} | {'':8} {f'{after_k[0] - 1}-{after_k[-1]} s':>9}")
plots = []
failed = []
for name in runs:
    rows, on, off = rates(name)
    sent = {k: r for k, r, _, _ in rows}
    rcvd = {k: g for k, _, g, _ in rows}
    steady = [sent[k] for k in steady_k]
    wins = [sum(steady[i:i + 10]) / 10 for i in range(len(steady) - 9)]
    mean = sum(steady) / len(steady)
    mean_rcvd = sum(rcvd[k] for k in steady_k) / len(steady)
    ok10 = all(abs(w - L) <= 0.10 * L for w in wins)
    ok30 = abs(mean - L) <= 0.05 * L
    reach = next((k - ON for k in range(ON + 1, OFF) if sent[k] <= 1.1 * S), None)
    back = next((k - OFF for k in range(OFF + 1, RUN_S) if sent[k] >= 0.9 * L), None)
    hold = [sent[k] for k in hold_k]
    after = [sent[k] for k in after_k]
    burst_s, burst_l = max(hold), max(after)
    def within(v):
        return "never" if v is None else f"{v} s"
    print(f"{name:7} {mb(min(wins)):7.2f} .. {mb(max(wins)):5.2f}   {mb(mean):8.2f} {mb(mean_rcvd):7.2f} "
          f"{'yes' if ok10 else 'NO':>4} {'yes' if ok30 else 'NO':>4} | {within(reach):>8} "
          f"{mb(burst_s):6.2f} {'ok' if burst_s <= 1.2 * S else 'NO':>2} {mb(sum(hold) / len(hold)):6.2f} | "
          f"{within(back):>8} {mb(burst_l):6.2f} {'ok' if burst_l <= 1.2 * L else 'NO':>2}")
    plots.append((name, rows, on, off))
    silent_mean = sum(hold) / len(hold)
    if not (ok10 and ok30):
        failed.append(f"{name}: the steady limit")
    if burst_s > 1.2 * S or burst_l > 1.2 * L:
        failed.append(f"{name}: a second above 1.2 x the limit after a switch")
    if name == "peer" and abs(silent_mean - S) > 0.10 * S:
        failed.append(f"peer: silent mean {mb(silent_mean):.2f} MiB/s not within 10 % of S")

print("\nbounds: 10 s windows within 10 % of L, 30 s mean within 5 %; from 2 s after each switch no sample")
print("above 1.2 x the limit; the peer's silent mean within 10 % of S. The script fails when a bound does not")
print("hold. Shown, not judged: S within and L within, the seconds after each switch to the first sample at")
print("or below 1.1 x S (at or above 0.9 x L).")
print("(rcvd): the same mean from the downloader's own payload counter.")
for name, rows, on, off in plots:
    print(f"\n{name}: MiB per second sent over the wire (#), received (the downloader's payload counter) and")
    print(f"sent as the sources count it; L and S marked |; silent mode {on:.1f}-{off:.1f} s")
    for k, r, g, c0 in rows:
        col = int(r / L * 40)
        bar = list("#" * min(col, 60) + " " * max(0, 61 - col))
        for mark in (S, L):
            c = int(mark / L * 40)
            if bar[c] == " ":
                bar[c] = "|"
        print(f"  {k:3d}s {mb(r):6.2f} {mb(g):6.2f} {mb(c0):6.2f} " + "".join(bar).rstrip())
print("\nbounds " + ("held" if not failed else "failed: " + "; ".join(failed)))
sys.exit(1 if failed else 0)
PY
