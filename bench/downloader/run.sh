#!/usr/bin/env bash
# Downloader benchmarks against their peers, all on 127.0.0.1, warm page cache.
# By hand, not in CI (a few minutes): bench/downloader/run.sh [BUILD_DIR]
#   SIZE_MIB (default 1024) package size, FILES (8) files, PIECE_KIB (1024) piece size,
#   ROUNDS (2) runs of each download, in alternating order (ours first in odd rounds, aria2c first
#   in even ones; the page cache and freed memory favour whoever runs second), the best kept;
#   TMPDIR where the package and the downloads go (needs about 5 x SIZE_MIB free), KEEP=1 keeps
#   the work folder with every tool's output; CHECK_ONLY=1 stops after the hash check.
# 1. Hash check of a complete installation: our files check (ixd download without resume data,
#    its "Files checked for" line), sha1sum, aria2c -V and the engine's force_recheck
#    (bench_lt_recheck, memory-mapped and pread/pwrite storage). Seconds per GiB, ratios. Then ours
#    and the engine's recheck again, both pinned to one CPU (CHECK_CPU, default the last one
#    allowed), with one stream of SHA-1 alone on that CPU (openssl speed), what a check that
#    hashes one piece at a time cannot beat (ours hashes several at once, one per vector lane).
# 2. Download from the local web seed (webstub --serve): ixd (its own pread/pwrite storage, the
#    default, and the engine's memory-mapped one) and aria2c on the same torrent (its url-list
#    names the same folder); curl of the files as the plain HTTP figure.
# 3. Download from a local seeder (ixd seed): ixd with the seeder as forced peer (TCP, both back
#    ends), aria2c through opentracker on 127.0.0.1 (TCP, from 127.0.0.2, to a second seeder that
#    announces there). Each download must have taken the package's bytes from its seeder (the
#    seeder's upload counter), not from a copy.
# Every ixd (the seeder and each download) has a registry of its own in the work folder, so none
# finds another's files to copy, and nothing is left in the home folder.
# MiB/s counts from the start of the process to its "done download" (ixd) or its exit (aria2c,
# curl); CPU-s per GiB are the process's user + system seconds. Every download is compared
# with the source. The machine's load average is printed with each phase: on a shared machine
# the figures move with it.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/downloader/benchLib.sh
. "$HERE/benchLib.sh"
benchInNetns "$0" "$@"

SIZE_MIB=${SIZE_MIB:-1024}
FILES=${FILES:-8}
PIECE_KIB=${PIECE_KIB:-1024}
ROUNDS=${ROUNDS:-2}
benchSetUp run.sh "${1:-build}" "aria2c opentracker sha1sum curl openssl taskset /usr/bin/time" \
  "ixd ixpbuild webstub bench_lt_recheck" sk_dlbench
chmod 755 "$WORK" # the tracker reads its whitelist as an unprivileged user
echo "work folder $WORK; package $SIZE_MIB MiB in $FILES files, $PIECE_KIB KiB pieces; $(nproc) cores, load average $(cut -d" " -f1-3 /proc/loadavg)"

# ---------------------------------------------------------------- package
mkdir -p "$WORK/src/game"
PER=$((SIZE_MIB / FILES))
for i in $(seq 1 "$FILES"); do
  head -c $((PER * 1048576)) /dev/urandom > "$WORK/src/game/data$i.bin"
done
BYTES=$(cat "$WORK"/src/game/data*.bin | wc -c)
GIB=$(awk -v b="$BYTES" 'BEGIN { print b / 1073741824 }')
"$BIN/ixpbuild" "$WORK/src/game" "$WORK/game.ixp" --project game --version 1 --piece-size $((PIECE_KIB * 1024)) > /dev/null
cp "$WORK/game.ixp" "$WORK/src/game/game.ixp"
(cd "$WORK/src/game" && sha1sum data*.bin > "$WORK/sums")
cat "$WORK"/src/game/data*.bin > /dev/null

# A copy of the torrent for aria2c with its info dictionary (so its info-hash) kept byte for
# byte: tweak OUT [announce URL] [web seed URL]
tweak() { python3 "$HERE/torrent.py" tweak "$WORK/game.ixp" "$@"; }

ARIA=(aria2c --seed-time=0 --enable-dht=false --enable-dht6=false --bt-enable-lpd=false
  --enable-peer-exchange=false --console-log-level=warn --summary-interval=0 --download-result=hide
  --auto-save-interval=0 --bt-save-metadata=false)
IXD=("$BIN/ixd" --local)
# the registry of one ixd run, fresh each time
reg() { rm -rf "$WORK/reg-$1"; echo "$WORK/reg-$1"; }

# fresh NAME: an empty installation folder holding only the package file
fresh() {
  rm -rf "$WORK/inst"
  mkdir -p "$WORK/inst/game"
  cp "$WORK/game.ixp" "$WORK/inst/game/game.ixp"
}
same() {
  (cd "$1" && sha1sum --quiet -c "$WORK/sums") || { echo "run.sh: $2 did not give the package's files"; exit 1; }
}
rate() { awk -v b="$BYTES" -v s="$1" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
perGib() { awk -v g="$GIB" -v s="$1" 'BEGIN { printf "%.2f", s / g }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
RESULTS=()
row() { RESULTS+=("$(printf '%-44s %10s MiB/s %8s CPU-s/GiB' "$1" "$2" "$3")"); echo "${RESULTS[-1]}"; }
# keep NAME: the best (fastest) SECS and its CPU of NAME's rounds in BEST_S[NAME], BEST_C[NAME]
declare -A BEST_S BEST_C
keep() {
  if [ -z "${BEST_S[$1]:-}" ] || awk -v a="$SECS" -v b="${BEST_S[$1]}" 'BEGIN { exit !(a < b) }'; then
    BEST_S[$1]=$SECS; BEST_C[$1]=$CPU
  fi
  echo "  $1: $(rate "$SECS") MiB/s, $(perGib "$CPU") CPU-s/GiB (load $(cut -d' ' -f1 /proc/loadavg))"
}
# the payload bytes a seeder sent so far (the last net line of its output FILE)
uploaded() { awk '$1 == "net" { v = $9 } END { printf "%.0f\n", v }' "$1"; }
# fromPeer NAME BEFORE FILE: the seeder of output FILE sent at least the package to NAME
fromPeer() {
  sleep 1.5 # its next net line
  local sent=$(($(uploaded "$3") - $2))
  [ "$sent" -ge "$BYTES" ] || { echo "run.sh: $1 took $sent of $BYTES bytes from the seeder: not a peer download"; exit 1; }
}

# ixdRun NAME [ixd options...]: ixd download into a fresh folder; sets SECS (start to "done
# download") and CPU (user + system seconds of the process)
ixdRun() {
  local name=$1; shift
  fresh
  local start=$EPOCHREALTIME
  /usr/bin/time -o "$WORK/$name.time" -f "%e %U %S" "${IXD[@]}" --registry "$(reg "$name")" "$@" download game "$WORK/inst/game" \
    2> "$WORK/$name.err" | while read -r line; do
      [ "$line" = "done download" ] && echo "$EPOCHREALTIME" > "$WORK/$name.done"
      echo "$line"
    done > "$WORK/$name.out" || true
  [ -s "$WORK/$name.done" ] || { echo "run.sh: ixd $name gave no done download:"; tail -5 "$WORK/$name.err"; exit 1; }
  SECS=$(awk -v a="$start" -v b="$(cat "$WORK/$name.done")" 'BEGIN { print b - a }')
  CPU=$(awk '{ print $2 + $3 }' "$WORK/$name.time")
  same "$WORK/inst/game" "ixd $name"
}
# timed NAME command...: SECS and CPU of the whole process
timed() {
  local name=$1; shift
  /usr/bin/time -o "$WORK/$name.time" -f "%e %U %S" "$@" > "$WORK/$name.out" 2>&1 ||
    { echo "run.sh: $name failed:"; tail -5 "$WORK/$name.out"; exit 1; }
  SECS=$(awk '{ print $1 }' "$WORK/$name.time")
  CPU=$(awk '{ print $2 + $3 }' "$WORK/$name.time")
}

# ---------------------------------------------------------------- 1. hash check
echo "== hash check of $SIZE_MIB MiB (seconds per GiB)"
# checkOurs [command prefix...]: ixd's files check of a complete installation; sets SECS (its
# "Files checked for" seconds) and HASHERS (its "Hashing pieces on" count)
checkOurs() {
  rm -rf "$WORK/inst" && mkdir -p "$WORK/inst" && cp -al "$WORK/src/game" "$WORK/inst/game"
  "$@" "${IXD[@]}" --registry "$(reg check)" --ports 42000-42009 download game "$WORK/inst/game" > "$WORK/check.out" 2> "$WORK/check.err" || true
  SECS=$(sed -n 's/.*Files checked for \([0-9.]*\) seconds.*/\1/p' "$WORK/check.err" | head -1)
  HASHERS=$(sed -n 's/.*Hashing pieces on \([0-9]*\) thread.*/\1/p' "$WORK/check.err" | head -1)
  [ -n "$SECS" ] || { echo "run.sh: no files check in ixd's log"; exit 1; }
  grep -q '^done download' "$WORK/check.out" || { echo "run.sh: the checked installation was not complete"; exit 1; }
}
checkOurs
OURS=$SECS
OURS_THREADS=$HASHERS
timed sha1sum sha1sum "$WORK"/src/game/data*.bin
SHA=$SECS
tweak "$WORK/check.torrent"
timed aria2check "${ARIA[@]}" -V -d "$WORK/src" "$WORK/check.torrent"
ARIAV=$SECS
LTMM=$("$BIN/bench_lt_recheck" "$WORK/game.ixp" "$WORK/src" --mapped | awk '{ print $2 }')
LTPX=$("$BIN/bench_lt_recheck" "$WORK/game.ixp" "$WORK/src" --posix | awk '{ print $2 }')
# One core: ours and the engine's recheck pinned to the same CPU (CHECK_CPU, by default the last
# one this script may use), in alternating order, the best of ROUNDS kept; beside it one stream
# of SHA-1 alone on that CPU.
CPU1=${CHECK_CPU:-$(awk '/^Cpus_allowed_list/ { n = split($2, a, /[-,]/); print a[n] }' /proc/self/status)}
PIN=(taskset -c "$CPU1")
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
OURS1= LTMM1= LTPX1=
oneCoreOurs() { checkOurs "${PIN[@]}"; OURS1=$(best "$OURS1" "$SECS"); OURS1_THREADS=$HASHERS; }
oneCoreLt() {
  LTMM1=$(best "$LTMM1" "$("${PIN[@]}" "$BIN/bench_lt_recheck" "$WORK/game.ixp" "$WORK/src" --mapped | awk '{ print $2 }')")
  LTPX1=$(best "$LTPX1" "$("${PIN[@]}" "$BIN/bench_lt_recheck" "$WORK/game.ixp" "$WORK/src" --posix | awk '{ print $2 }')")
}
for round in $(seq 1 "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then oneCoreOurs; oneCoreLt; else oneCoreLt; oneCoreOurs; fi
done
SHA1_KB=$("${PIN[@]}" openssl speed -seconds 2 -bytes 1048576 sha1 2> /dev/null | awk '$1 == "sha1" { sub(/k$/, "", $2); print $2 }')
SHA1=$(awk -v k="$SHA1_KB" -v b="$BYTES" 'BEGIN { printf "%.3f", b / (k * 1000) }')
CHECK=()
for pair in "ours (checkFiles, $OURS_THREADS hash threads):$OURS" "sha1sum:$SHA" \
  "aria2c -V:$ARIAV" "libtorrent force_recheck, mmap:$LTMM" "libtorrent force_recheck, posix:$LTPX" \
  "ours on one core (CPU $CPU1, $OURS1_THREADS hash thread):$OURS1" "libtorrent force_recheck, mmap, one core:$LTMM1" \
  "libtorrent force_recheck, posix, one core:$LTPX1" "one stream of SHA-1 on that core (openssl):$SHA1"; do
  CHECK+=("$(printf '%-44s %6s s/GiB' "${pair%%:*}" "$(perGib "${pair##*:}")")")
  echo "${CHECK[-1]}"
done
echo "ratio ours / libtorrent: mmap (its default) $(ratio "$OURS" "$LTMM"), posix $(ratio "$OURS" "$LTPX")   (target <= 0.5)"
LTBEST1=$(best "$LTMM1" "$LTPX1")
ONECORE="ratio ours / libtorrent on one core: mmap $(ratio "$OURS1" "$LTMM1"), posix $(ratio "$OURS1" "$LTPX1")   (target <= 0.5; one stream of SHA-1 alone / libtorrent's best is $(ratio "$SHA1" "$LTBEST1"))"
echo "$ONECORE"
echo "ratio ours / sha1sum: $(ratio "$OURS" "$SHA")   ours / aria2c -V: $(ratio "$OURS" "$ARIAV")"
[ -z "${CHECK_ONLY:-}" ] || exit 0

# ---------------------------------------------------------------- 2. web seed
echo "== download from the local web seed"
cat "$WORK"/src/game/data*.bin > /dev/null # the source back in the page cache after the check phase
mkdir -p "$WORK/www/game/1"
cp -al "$WORK/src/game" "$WORK/www/game/1/game"
"$BIN/webstub" --serve "$WORK/www" > "$WORK/webstub.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q '^PORT ' "$WORK/webstub.out" 2> /dev/null && break; sleep 0.1; done
WEB_PORT=$(awk '/^PORT /{print $2; exit}' "$WORK/webstub.out")
[ -n "$WEB_PORT" ] || { echo "run.sh: the web seed did not start"; exit 1; }
SEED="http://127.0.0.1:$WEB_PORT/"

tweak "$WORK/web.torrent" "" "${SEED}game/1/"
ariaWeb() {
  rm -rf "$WORK/aria" && mkdir -p "$WORK/aria"
  timed aria-web "${ARIA[@]}" -d "$WORK/aria" "$WORK/web.torrent"
  same "$WORK/aria/game" "aria2c from the web seed"
  rm -rf "$WORK/aria"
  keep aria-web
}
oursWeb() {
  ixdRun web-posix --ports 42000-42009 --seed-url "$SEED"; keep web-posix
  ixdRun web-mmap --ports 42000-42009 --seed-url "$SEED" --mapped-storage; keep web-mmap
}
for round in $(seq 1 "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then oursWeb; ariaWeb; else ariaWeb; oursWeb; fi
done
row "ixd, web seed, own pread/pwrite" "$(rate "${BEST_S[web-posix]}")" "$(perGib "${BEST_C[web-posix]}")"
row "ixd, web seed, memory-mapped" "$(rate "${BEST_S[web-mmap]}")" "$(perGib "${BEST_C[web-mmap]}")"
row "aria2c, web seed" "$(rate "${BEST_S[aria-web]}")" "$(perGib "${BEST_C[aria-web]}")"
WEBP=${BEST_S[web-posix]}; WEBPC=${BEST_C[web-posix]}; WEBM=${BEST_S[web-mmap]}; WEBMC=${BEST_C[web-mmap]}
WEBA=${BEST_S[aria-web]}; WEBAC=${BEST_C[aria-web]}
rm -rf "$WORK/aria" && mkdir -p "$WORK/aria"
URLS=()
for i in $(seq 1 "$FILES"); do URLS+=(-o "$WORK/aria/data$i.bin" "${SEED}game/1/game/data$i.bin"); done
timed curl curl -s "${URLS[@]}"
row "curl, the same files one after another" "$(rate "$SECS")" "$(perGib "$CPU")"
rm -rf "$WORK/aria"


# ---------------------------------------------------------------- 3. seeder
echo "== download from a local seeder"
cat "$WORK"/src/game/data*.bin > /dev/null
TRACKER_PORT=$((43000 + RANDOM % 1000))
# Debian's tracker serves only the info-hashes of its whitelist (read from its -d folder).
python3 "$HERE/torrent.py" infohash "$WORK/game.ixp" > "$WORK/whitelist"
chmod 644 "$WORK/whitelist"
opentracker -i 127.0.0.1 -p "$TRACKER_PORT" -P "$TRACKER_PORT" -d "$WORK" -w whitelist > "$WORK/tracker.out" 2>&1 &
PIDS+=($!)
TRACKER="http://127.0.0.1:$TRACKER_PORT/announce"
"${IXD[@]}" --registry "$(reg seeder)" --ports 41000-41009 --tracker "$TRACKER" seed game "$WORK/src/game" > "$WORK/seed.out" 2> "$WORK/seed.err" &
PIDS+=($!)
for _ in $(seq 1 600); do grep -q '^status 6 ' "$WORK/seed.out" 2> /dev/null && break; sleep 0.1; done
PEER_PORT=$(awk '/^listen /{print $2; exit}' "$WORK/seed.out")
grep -q '^status 6 ' "$WORK/seed.out" && [ -n "$PEER_PORT" ] || { echo "run.sh: the seeder did not start"; exit 1; }
sleep 1 # its first announce
# The tracker's seeder got its own 127.0.0.1 entry from the tracker, banned it as a connection to
# itself, and (one connection per address) refuses every other peer of that address: ixd, which
# connects from 127.0.0.1, takes a seeder of its own that announces nowhere.
"${IXD[@]}" --registry "$(reg seeder-ixd)" --ports 41010-41019 seed game "$WORK/src/game" > "$WORK/seed-ixd.out" 2> "$WORK/seed-ixd.err" &
PIDS+=($!)
for _ in $(seq 1 600); do grep -q '^status 6 ' "$WORK/seed-ixd.out" 2> /dev/null && break; sleep 0.1; done
IXD_PEER_PORT=$(awk '/^listen /{print $2; exit}' "$WORK/seed-ixd.out")
grep -q '^status 6 ' "$WORK/seed-ixd.out" && [ -n "$IXD_PEER_PORT" ] || { echo "run.sh: the seeder for ixd did not start"; exit 1; }
echo "seeders 127.0.0.1:$PEER_PORT (tracker $TRACKER, for aria2c) and 127.0.0.1:$IXD_PEER_PORT (forced peer of ixd)"

tweak "$WORK/peer.torrent" "$TRACKER" ""
# ixdPeer NAME [options]: an ixd download that must come from the seeder
ixdPeer() {
  local name=$1; shift
  local before; before=$(uploaded "$WORK/seed-ixd.out")
  ixdRun "$name" --ports 42000-42009 "$@"
  fromPeer "ixd $name" "$before" "$WORK/seed-ixd.out"
  keep "$name"
}
ariaPeer() {
  rm -rf "$WORK/aria" && mkdir -p "$WORK/aria"
  local before; before=$(uploaded "$WORK/seed.out")
  # aria2c from another loopback address (see above)
  timed aria-peer timeout 120 "${ARIA[@]}" --interface=127.0.0.2 --listen-port=44000-44009 -d "$WORK/aria" "$WORK/peer.torrent"
  same "$WORK/aria/game" "aria2c from the seeder"
  rm -rf "$WORK/aria"
  fromPeer "aria2c" "$before" "$WORK/seed.out"
  keep aria-peer
}
oursPeer() {
  ixdPeer peer-posix --peer "127.0.0.1:$IXD_PEER_PORT"
  ixdPeer peer-mmap --peer "127.0.0.1:$IXD_PEER_PORT" --mapped-storage
}
for round in $(seq 1 "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then oursPeer; ariaPeer; else ariaPeer; oursPeer; fi
done
row "ixd, forced peer, own pread/pwrite" "$(rate "${BEST_S[peer-posix]}")" "$(perGib "${BEST_C[peer-posix]}")"
row "ixd, forced peer, memory-mapped" "$(rate "${BEST_S[peer-mmap]}")" "$(perGib "${BEST_C[peer-mmap]}")"
row "aria2c, through the tracker (TCP)" "$(rate "${BEST_S[aria-peer]}")" "$(perGib "${BEST_C[aria-peer]}")"
PP=${BEST_S[peer-posix]}; PPC=${BEST_C[peer-posix]}; PM=${BEST_S[peer-mmap]}; PMC=${BEST_C[peer-mmap]}
PA=${BEST_S[aria-peer]}; PAC=${BEST_C[aria-peer]}

echo "== summary (load average $(cut -d' ' -f1-3 /proc/loadavg); best of $ROUNDS rounds)"
printf '%s\n' "${CHECK[@]}" "${RESULTS[@]}"
echo "ratios (ours / other; speed > 1 and CPU < 1 favour ours)"
printf '%-44s %8s %8s\n' "" speed CPU
ratioRow() { printf '%-44s %8s %8s\n' "$1" "$(ratio "$3" "$2")" "$(ratio "$4" "$5")"; }
ratioRow "web seed, pread/pwrite / aria2c" "$WEBP" "$WEBA" "$WEBPC" "$WEBAC"
ratioRow "web seed, memory-mapped / aria2c" "$WEBM" "$WEBA" "$WEBMC" "$WEBAC"
ratioRow "web seed, pread/pwrite / memory-mapped" "$WEBP" "$WEBM" "$WEBPC" "$WEBMC"
ratioRow "forced peer, pread/pwrite / aria2c" "$PP" "$PA" "$PPC" "$PAC"
ratioRow "forced peer, memory-mapped / aria2c" "$PM" "$PA" "$PMC" "$PAC"
ratioRow "forced peer, pread/pwrite / memory-mapped" "$PP" "$PM" "$PPC" "$PMC"
printf '%-44s %8s\n' "check time, ours / libtorrent mmap" "$(ratio "$OURS" "$LTMM")"
printf '%-44s %8s\n' "check time, ours / libtorrent posix" "$(ratio "$OURS" "$LTPX")"
printf '%-44s %8s\n' "check time, ours / aria2c -V" "$(ratio "$OURS" "$ARIAV")"
echo "$ONECORE"
