#!/usr/bin/env bash
# A package of many small files from the local web seed, on 127.0.0.1, warm page cache.
# By hand, not in CI (a minute or two): bench/downloader/smallfiles.sh [BUILD_DIR]
#   FILES (default 3000) files of 1 byte to MAX_KIB (64) KiB, from a fixed seed (SEED, 1), in 17
#   folders; ixpbuild's defaults, so most pieces are one file and its pad file; ROUNDS (2), the
#   best kept; TMPDIR where the package and the downloads go; KEEP=1 keeps the work folder.
# ixd (its own pread/pwrite storage and the engine's memory-mapped one) against curl fetching the
# same files one after another over one connection: the plain HTTP figure for one request a file.
# aria2c is not run: it asks the web seed for the pad files, which a folder of the package's files
# does not hold. MiB/s count from the start of the process to its "done download" (ixd) or exit
# (curl); CPU-s are the process's user + system seconds. Every download is compared with the source.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/downloader/benchLib.sh
. "$HERE/benchLib.sh"
benchInNetns "$0" "$@"

FILES=${FILES:-3000}
MAX_KIB=${MAX_KIB:-64}
SEED=${SEED:-1}
ROUNDS=${ROUNDS:-2}
for v in FILES MAX_KIB SEED ROUNDS; do benchNumber "$v" "${!v}"; done
benchSetUp smallfiles.sh "${1:-build}" "curl python3 /usr/bin/time" "ixd ixpbuild webstub" sk_smallbench

benchSmallFiles "$WORK/www/game/1/game" "$FILES" "$MAX_KIB" "$SEED" 17
SRC="$WORK/www/game/1/game"
BYTES=$(find "$SRC" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
"$BIN/ixpbuild" "$SRC" "$WORK/game.ixp" --project game --version 1 > /dev/null
echo "work folder $WORK; $FILES files, $BYTES bytes; $(nproc) cores, load average $(cut -d" " -f1-3 /proc/loadavg)"

"$BIN/webstub" --serve "$WORK/www" > "$WORK/webstub.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q '^PORT ' "$WORK/webstub.out" 2> /dev/null && break; sleep 0.1; done
PORT=$(awk '/^PORT /{print $2; exit}' "$WORK/webstub.out")
[ -n "$PORT" ] || { echo "smallfiles.sh: the web seed did not start"; exit 1; }
(cd "$SRC" && find . -type f | sed "s|^\./\(.*\)|url = http://127.0.0.1:$PORT/game/1/game/\1\noutput = $WORK/curl/\1|") > "$WORK/curl.cfg"

rate() { awk -v b="$BYTES" -v s="$1" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
declare -A BEST_S BEST_C
keep() {
  if [ -z "${BEST_S[$1]:-}" ] || awk -v a="$SECS" -v b="${BEST_S[$1]}" 'BEGIN { exit !(a < b) }'; then
    BEST_S[$1]=$SECS; BEST_C[$1]=$CPU
  fi
  echo "  $1: $(rate "$SECS") MiB/s, $CPU CPU-s (load $(cut -d' ' -f1 /proc/loadavg))"
}
# ixdRun NAME [ixd options...]
ixdRun() {
  local name=$1; shift
  rm -rf "$WORK/inst" "$WORK/reg"
  mkdir -p "$WORK/inst/game"
  cp "$WORK/game.ixp" "$WORK/inst/game/game.ixp"
  local start=$EPOCHREALTIME
  /usr/bin/time -o "$WORK/$name.time" -f "%e %U %S" "$BIN/ixd" --local --registry "$WORK/reg" --seed-url "http://127.0.0.1:$PORT/" \
    "$@" download game "$WORK/inst/game" 2> "$WORK/$name.err" | while read -r line; do
      [ "$line" = "done download" ] && echo "$EPOCHREALTIME" > "$WORK/$name.done"
    done || true
  [ -s "$WORK/$name.done" ] || { echo "smallfiles.sh: ixd $name gave no done download:"; tail -5 "$WORK/$name.err"; exit 1; }
  SECS=$(awk -v a="$start" -v b="$(cat "$WORK/$name.done")" 'BEGIN { print b - a }')
  rm -f "$WORK/$name.done"
  CPU=$(awk '{ print $2 + $3 }' "$WORK/$name.time")
  diff -r -q -x game.ixp -x '.*' "$SRC" "$WORK/inst/game" > /dev/null || { echo "smallfiles.sh: ixd $name did not give the package's files"; exit 1; }
}
curlRun() {
  rm -rf "$WORK/curl"
  /usr/bin/time -o "$WORK/curl.time" -f "%e %U %S" curl -s --create-dirs -K "$WORK/curl.cfg"
  SECS=$(awk '{ print $1 }' "$WORK/curl.time")
  CPU=$(awk '{ print $2 + $3 }' "$WORK/curl.time")
  diff -r -q "$SRC" "$WORK/curl" > /dev/null || { echo "smallfiles.sh: curl did not give the package's files"; exit 1; }
}
ours() {
  ixdRun posix; keep posix
  ixdRun mmap --mapped-storage; keep mmap
}
for round in $(seq 1 "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then ours; curlRun; keep curl; else curlRun; keep curl; ours; fi
done
echo "== best of $ROUNDS rounds (load average $(cut -d' ' -f1-3 /proc/loadavg))"
for n in posix mmap curl; do
  printf '%-44s %8s MiB/s %8s CPU-s\n' "$n" "$(rate "${BEST_S[$n]}")" "${BEST_C[$n]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "speed, ixd pread/pwrite / curl: $(ratio "${BEST_S[curl]}" "${BEST_S[posix]}")   memory-mapped / curl: $(ratio "${BEST_S[curl]}" "${BEST_S[mmap]}")"
