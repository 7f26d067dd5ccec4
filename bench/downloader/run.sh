#!/usr/bin/env bash
# Downloader benchmarks against their peers, all on 127.0.0.1, warm page cache.
# By hand, not in CI (a few minutes): bench/downloader/run.sh [BUILD_DIR]
#   SIZE_MIB (default 1024) package size, FILES (8) files, PIECE_KIB (1024) piece size,
#   TMPDIR where the package and the downloads go (needs about 5 x SIZE_MIB free), KEEP=1 keeps
#   the work folder with every tool's output.
# 1. Hash check of a complete installation: our files check (ixd download without resume data,
#    its "Files checked for" line), sha1sum, aria2c -V and the engine's force_recheck
#    (bench_lt_recheck, memory-mapped and pread/pwrite storage). Seconds per GiB, ratios.
# 2. Download from the local web seed (webstub --serve): ixd (its own pread/pwrite storage, the
#    default, and the engine's memory-mapped one) and
#    aria2c on the same torrent (its url-list names the same folder); curl of the files as the
#    plain HTTP figure.
# 3. Download from a local seeder (ixd seed, announced to opentracker on 127.0.0.1): ixd with
#    the seeder as forced peer (TCP, both back ends), ixd finding it through the tracker with
#    default settings (uTP) and with --no-utp (TCP), aria2c through the tracker (TCP).
# MiB/s counts from the start of the process to its "done download" (ixd) or its exit (aria2c,
# curl); CPU-s per GiB are the process's user + system seconds. Every download is compared
# with the source.
set -euo pipefail
# Loopback only, when a network namespace may be made: the engine then announces from one
# address, and nothing leaves the machine.
if [ -z "${SK_BENCH_NETNS:-}" ] && unshare -n true 2> /dev/null; then
  exec unshare -n env SK_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

BUILD=${1:-build}
BIN=$(cd "$BUILD/bin" && pwd)
SIZE_MIB=${SIZE_MIB:-1024}
FILES=${FILES:-8}
PIECE_KIB=${PIECE_KIB:-1024}
for tool in aria2c opentracker sha1sum curl /usr/bin/time; do
  command -v "$tool" > /dev/null || { echo "run.sh: $tool is missing (tools/install-deps.sh)"; exit 1; }
done
for b in ixd ixpbuild webstub bench_lt_recheck; do
  [ -x "$BIN/$b" ] || { echo "run.sh: $BIN/$b is missing (cmake --build $BUILD)"; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/sk_dlbench.XXXXXX")
chmod 755 "$WORK" # the tracker reads its whitelist as an unprivileged user
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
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
HERE=$(cd "$(dirname "$0")" && pwd)
tweak() { python3 "$HERE/torrent.py" tweak "$WORK/game.ixp" "$@"; }

ARIA=(aria2c --seed-time=0 --enable-dht=false --enable-dht6=false --bt-enable-lpd=false
  --enable-peer-exchange=false --console-log-level=warn --summary-interval=0 --download-result=hide
  --auto-save-interval=0 --bt-save-metadata=false)
IXD=("$BIN/ixd" --local)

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

# ixdRun NAME [ixd options...]: ixd download into a fresh folder; sets SECS (start to "done
# download") and CPU (user + system seconds of the process)
ixdRun() {
  local name=$1; shift
  fresh
  local start=$EPOCHREALTIME
  /usr/bin/time -o "$WORK/$name.time" -f "%e %U %S" "${IXD[@]}" "$@" download game "$WORK/inst/game" \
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
rm -rf "$WORK/inst" && mkdir -p "$WORK/inst" && cp -al "$WORK/src/game" "$WORK/inst/game"
"${IXD[@]}" --ports 42000-42009 download game "$WORK/inst/game" > "$WORK/check.out" 2> "$WORK/check.err" || true
OURS=$(sed -n 's/.*Files checked for \([0-9.]*\) seconds.*/\1/p' "$WORK/check.err" | head -1)
[ -n "$OURS" ] || { echo "run.sh: no files check in ixd's log"; exit 1; }
grep -q '^done download' "$WORK/check.out" || { echo "run.sh: the checked installation was not complete"; exit 1; }
timed sha1sum sha1sum "$WORK"/src/game/data*.bin
SHA=$SECS
tweak "$WORK/check.torrent"
timed aria2check "${ARIA[@]}" -V -d "$WORK/src" "$WORK/check.torrent"
ARIAV=$SECS
LTMM=$("$BIN/bench_lt_recheck" "$WORK/game.ixp" "$WORK/src" --mapped | awk '{ print $2 }')
LTPX=$("$BIN/bench_lt_recheck" "$WORK/game.ixp" "$WORK/src" --posix | awk '{ print $2 }')
CHECK=()
for pair in "ours (checkFiles, $(($(nproc) > 1 ? ($(nproc) - 1 > 8 ? 8 : $(nproc) - 1) : 1)) hash threads):$OURS" "sha1sum:$SHA" \
  "aria2c -V:$ARIAV" "libtorrent force_recheck, mmap:$LTMM" "libtorrent force_recheck, posix:$LTPX"; do
  CHECK+=("$(printf '%-44s %6s s/GiB' "${pair%%:*}" "$(perGib "${pair##*:}")")")
  echo "${CHECK[-1]}"
done
echo "ratio ours / libtorrent: mmap (its default) $(ratio "$OURS" "$LTMM"), posix $(ratio "$OURS" "$LTPX")   (target <= 0.5)"
echo "ratio ours / sha1sum: $(ratio "$OURS" "$SHA")   ours / aria2c -V: $(ratio "$OURS" "$ARIAV")"

# ---------------------------------------------------------------- 2. web seed
echo "== download from the local web seed"
mkdir -p "$WORK/www/game/1"
cp -al "$WORK/src/game" "$WORK/www/game/1/game"
"$BIN/webstub" --serve "$WORK/www" > "$WORK/webstub.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q '^PORT ' "$WORK/webstub.out" 2> /dev/null && break; sleep 0.1; done
WEB_PORT=$(awk '/^PORT /{print $2; exit}' "$WORK/webstub.out")
[ -n "$WEB_PORT" ] || { echo "run.sh: the web seed did not start"; exit 1; }
SEED="http://127.0.0.1:$WEB_PORT/"

ixdRun web-posix --ports 42000-42009 --seed-url "$SEED"
row "ixd, web seed, own pread/pwrite" "$(rate "$SECS")" "$(perGib "$CPU")"; WEBP=$SECS; WEBPC=$CPU
ixdRun web-mmap --ports 42000-42009 --seed-url "$SEED" --mapped-storage
row "ixd, web seed, memory-mapped" "$(rate "$SECS")" "$(perGib "$CPU")"; WEBM=$SECS; WEBMC=$CPU
tweak "$WORK/web.torrent" "" "${SEED}game/1/"
rm -rf "$WORK/aria" && mkdir -p "$WORK/aria"
timed aria-web "${ARIA[@]}" -d "$WORK/aria" "$WORK/web.torrent"
same "$WORK/aria/game" "aria2c from the web seed"
row "aria2c, web seed" "$(rate "$SECS")" "$(perGib "$CPU")"; WEBA=$SECS; WEBAC=$CPU
rm -rf "$WORK/aria" && mkdir -p "$WORK/aria"
URLS=()
for i in $(seq 1 "$FILES"); do URLS+=(-o "$WORK/aria/data$i.bin" "${SEED}game/1/game/data$i.bin"); done
timed curl curl -s "${URLS[@]}"
row "curl, the same files one after another" "$(rate "$SECS")" "$(perGib "$CPU")"
rm -rf "$WORK/aria"
BEST_WEB=$(awk -v a="$WEBP" -v b="$WEBM" 'BEGIN { print a < b ? a : b }')
echo "ratio ixd / aria2c speed: pread/pwrite $(ratio "$WEBA" "$WEBP"), mmap $(ratio "$WEBA" "$WEBM")   (target >= 1, and >= 600 MiB/s)"
echo "ratio ixd / aria2c CPU: pread/pwrite $(ratio "$WEBPC" "$WEBAC"), mmap $(ratio "$WEBMC" "$WEBAC")"

# ---------------------------------------------------------------- 3. seeder
echo "== download from a local seeder"
TRACKER_PORT=$((43000 + RANDOM % 1000))
# Debian's tracker serves only the info-hashes of its whitelist (read from its -d folder).
python3 "$HERE/torrent.py" infohash "$WORK/game.ixp" > "$WORK/whitelist"
chmod 644 "$WORK/whitelist"
opentracker -i 127.0.0.1 -p "$TRACKER_PORT" -P "$TRACKER_PORT" -d "$WORK" -w whitelist > "$WORK/tracker.out" 2>&1 &
PIDS+=($!)
TRACKER="http://127.0.0.1:$TRACKER_PORT/announce"
"${IXD[@]}" --ports 41000-41009 --tracker "$TRACKER" seed game "$WORK/src/game" > "$WORK/seed.out" 2> "$WORK/seed.err" &
PIDS+=($!)
for _ in $(seq 1 600); do grep -q '^status 6 ' "$WORK/seed.out" 2> /dev/null && break; sleep 0.1; done
PEER_PORT=$(awk '/^listen /{print $2; exit}' "$WORK/seed.out")
grep -q '^status 6 ' "$WORK/seed.out" && [ -n "$PEER_PORT" ] || { echo "run.sh: the seeder did not start"; exit 1; }
sleep 1 # its first announce
echo "seeder 127.0.0.1:$PEER_PORT, tracker $TRACKER"

ixdRun peer-posix --ports 42000-42009 --peer "127.0.0.1:$PEER_PORT"
row "ixd, forced peer (TCP), own pread/pwrite" "$(rate "$SECS")" "$(perGib "$CPU")"; PP=$SECS; PPC=$CPU
ixdRun peer-mmap --ports 42000-42009 --peer "127.0.0.1:$PEER_PORT" --mapped-storage
row "ixd, forced peer (TCP), memory-mapped" "$(rate "$SECS")" "$(perGib "$CPU")"; PM=$SECS; PMC=$CPU
ixdRun tracker-tcp --ports 42000-42009 --tracker "$TRACKER" --no-utp
row "ixd, through the tracker, --no-utp (TCP)" "$(rate "$SECS")" "$(perGib "$CPU")"
BEFORE=$(grep -c 'incoming connection from .*(uTP)' "$WORK/seed.err" || true)
ixdRun tracker-utp --ports 42000-42009 --tracker "$TRACKER"
AFTER=$(grep -c 'incoming connection from .*(uTP)' "$WORK/seed.err" || true)
KIND=TCP; [ "$AFTER" -gt "$BEFORE" ] && KIND=uTP
row "ixd, through the tracker, defaults ($KIND)" "$(rate "$SECS")" "$(perGib "$CPU")"
tweak "$WORK/peer.torrent" "$TRACKER" ""
rm -rf "$WORK/aria" && mkdir -p "$WORK/aria"
# aria2c from another loopback address: the seeder got its own 127.0.0.1 entry from the tracker,
# banned it as a connection to itself, and (one connection per address) refuses every other
# peer of that address.
timed aria-peer timeout 120 "${ARIA[@]}" --interface=127.0.0.2 --listen-port=44000-44009 -d "$WORK/aria" "$WORK/peer.torrent"
same "$WORK/aria/game" "aria2c from the seeder"
row "aria2c, through the tracker (TCP)" "$(rate "$SECS")" "$(perGib "$CPU")"; PA=$SECS; PAC=$CPU
rm -rf "$WORK/aria"
echo "ratio ixd / aria2c speed: pread/pwrite $(ratio "$PA" "$PP"), mmap $(ratio "$PA" "$PM")   (target >= 1)"
echo "ratio ixd / aria2c CPU: pread/pwrite $(ratio "$PPC" "$PAC"), mmap $(ratio "$PMC" "$PAC")"

echo "== summary (load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%s\n' "${CHECK[@]}" "${RESULTS[@]}"
