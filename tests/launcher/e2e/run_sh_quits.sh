#!/usr/bin/env bash
# tools/run.sh ends, with its web seed and its package master, as soon as the launcher quits: "quit" on an
# input that stays open ends it (the wait allows 30 s for a busy machine; a run.sh that waits for the
# input's end would never end). Arguments: the source folder and the build folder.
set -u
SRC=$1
BUILD=$2
KEY=$(sed -n 's/^SK_LAUNCHER_TEST_PRIVKEY:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
if [ -z "${SK_DEMO_PRIVATE_KEY:-}" ] && { [ -z "$KEY" ] || [ ! -f "$KEY" ]; }; then
  echo "skipped: the build checks packages against an outside key"
  exit 77
fi
TMP=$(mktemp -d)
DEMO=$TMP/demo
fail() {
  echo "FAIL: $*"
  echo "---- run.sh output"
  cat "$TMP/out.txt"
  exit 1
}
mkfifo "$TMP/in"
SK_BUILD_DIR=$BUILD SK_DEMO_DIR=$DEMO SK_RUN_NO_BUILD=1 bash "$SRC/tools/run.sh" <"$TMP/in" >"$TMP/out.txt" 2>&1 &
RUN=$!
exec 3>"$TMP/in" # the input stays open: only "quit" may end the demo
cleanup() {
  exec 3>&-
  kill "$RUN" 2>/dev/null
  wait "$RUN" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT

for _ in $(seq 600); do
  LOG=$(ls "$DEMO"/logs/* 2>/dev/null | head -1)
  [ -n "$LOG" ] && grep -q "Message loop started" "$LOG" && break
  kill -0 "$RUN" 2>/dev/null || fail "run.sh ended before the launcher ran"
  sleep 0.1
done
grep -q "Message loop started" "$LOG" 2>/dev/null || fail "the launcher did not start"
SEED=$(cat "$DEMO/seed.pid")
MASTER=$(cat "$DEMO/master/pid")
kill -0 "$SEED" && kill -0 "$MASTER" || fail "the demo's servers are not running"

printf 'quit\n' >&3
start=$(date +%s%N)
while kill -0 "$RUN" 2>/dev/null; do
  [ $(( ($(date +%s%N) - start) / 1000000 )) -lt 30000 ] || fail "run.sh still runs 30 s after quit"
  sleep 0.05
done
wait "$RUN"
status=$?
[ "$status" = 0 ] || fail "run.sh ended with $status"
for _ in $(seq 20); do
  kill -0 "$SEED" 2>/dev/null || kill -0 "$MASTER" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$SEED" 2>/dev/null && fail "the web seed $SEED outlived the demo"
kill -0 "$MASTER" 2>/dev/null && fail "the package master $MASTER outlived the demo"
grep -q "Exit with code 0" "$TMP/out.txt" || fail "the launcher's log did not reach the terminal to its end"
echo "run.sh ended $(( ($(date +%s%N) - start) / 1000000 )) ms after quit"
exit 0
