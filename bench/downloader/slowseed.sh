#!/usr/bin/env bash
# Slow web seeds beside a fast one, on 127.0.0.1: nginx with limit_rate (SLOW_RATE, 32k) beside a plain
# nginx, all given to ixd as --seed-url, against the fast nginx alone, in the same run.
# By hand, not in CI (a few minutes): bench/downloader/slowseed.sh [BUILD_DIR]
#   TREES ("big small"): big is one file of BIG_MIB (32) MiB; small is FILES (600) files of 1 byte to
#     MAX_KIB (96) KiB from a fixed seed (SEED, 1), in 13 folders, ixpbuild's defaults;
#   SLOWS ("1 2 4") slow seeds beside the fast one; BALANCERS ("none launcher"): no balancer speeds
#     (ixd's default) or the launcher's (its CDN configuration's speed_min 100000 and speed_good 1000000,
#     BALANCER_SPEEDS); STORAGES ("posix mmap"); ROUNDS (1) of each download, the fast seed alone first
#     in odd rounds and last in even ones, the best kept; RUN_S (300) the longest a download may take;
#     TMPDIR where the trees and the downloads go; KEEP=1 keeps the work folder.
# Seconds count from the start of ixd to its "done download"; every download is compared with the
# source. The ratio is the time beside slow seeds over the time of the fast seed alone (the goal: at most
# 1.3). The bytes each nginx sent come from its access log. The set-up of a download takes four web
# seeds from the registry: with four slow seeds and the fast one, one is left out, and a run whose fast
# seed was left out says so, and so does one that was not done within RUN_S (counted as RUN_S). The
# machine's load average is printed with each row.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/downloader/benchLib.sh
. "$HERE/benchLib.sh"
benchInNetns "$0" "$@"

TREES=${TREES:-big small}
SLOWS=${SLOWS:-1 2 4}
BALANCERS=${BALANCERS:-none launcher}
STORAGES=${STORAGES:-posix mmap}
BALANCER_SPEEDS=${BALANCER_SPEEDS:-100000:1000000}
SLOW_RATE=${SLOW_RATE:-32k}
BIG_MIB=${BIG_MIB:-32}
FILES=${FILES:-600}
MAX_KIB=${MAX_KIB:-96}
SEED=${SEED:-1}
ROUNDS=${ROUNDS:-1}
RUN_S=${RUN_S:-300}
for v in BIG_MIB FILES MAX_KIB SEED ROUNDS RUN_S; do benchNumber "$v" "${!v}"; done
for s in $SLOWS; do
  case $s in 1 | 2 | 3 | 4) ;; *) echo "slowseed.sh: SLOWS holds $s; 1 to 4 slow seeds"; exit 2 ;; esac
done
for b in $BALANCERS; do
  case $b in none | launcher) ;; *) echo "slowseed.sh: unknown balancer setting $b in BALANCERS (none or launcher)"; exit 2 ;; esac
done
for s in $STORAGES; do
  case $s in posix | mmap) ;; *) echo "slowseed.sh: unknown storage $s in STORAGES (posix or mmap)"; exit 2 ;; esac
done
NGINX=$(command -v nginx || true)
[ -n "$NGINX" ] || [ ! -x /usr/sbin/nginx ] || NGINX=/usr/sbin/nginx
[ -n "$NGINX" ] || { echo "slowseed.sh: nginx is missing (tools/install-deps.sh)"; exit 1; }
benchSetUp slowseed.sh "${1:-build}" "python3 sha1sum timeout" "ixd ixpbuild" sk_slowbench
chmod 755 "$WORK" # nginx's workers read the trees as an unprivileged user
echo "work folder $WORK; slow seeds at $SLOW_RATE per request; $(nproc) cores, load average $(cut -d" " -f1-3 /proc/loadavg)"

# ---------------------------------------------------------------- trees
# tree NAME: WORK/NAME/www/game/1/game holds the files, WORK/NAME/game.ixp the package, WORK/NAME/sums
tree() {
  local name=$1 top="$WORK/$1" src="$WORK/$1/www/game/1/game"
  mkdir -p "$src"
  if [ "$name" = big ]; then
    head -c $((BIG_MIB * 1048576)) /dev/urandom > "$src/big.bin"
  else
    benchSmallFiles "$src" "$FILES" "$MAX_KIB" "$SEED" 13
  fi
  "$BIN/ixpbuild" "$src" "$top/game.ixp" --project game --version 1 > /dev/null
  (cd "$src" && find . -type f -print0 | sort -z | xargs -0 sha1sum > "$top/sums")
  BYTES[$name]=$(find "$src" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  COUNT[$name]=$(find "$src" -type f | wc -l)
  chmod -R a+rX "$top"
}
declare -A BYTES COUNT
for t in $TREES; do
  case $t in big | small) tree "$t" ;; *) echo "slowseed.sh: unknown tree $t in TREES (big or small)"; exit 2 ;; esac
done

# ---------------------------------------------------------------- seeds
# One nginx: the fast seed on FAST_PORT, slow seed k on FAST_PORT + k, each serving WORK; one access
# log per seed holding the body bytes of each reply.
FAST_PORT=43100
mkdir -p "$WORK/nginx/temp"
for t in body proxy fastcgi uwsgi scgi; do mkdir -p "$WORK/nginx/temp/$t"; done
chmod -R 777 "$WORK/nginx"
{
  echo "worker_processes 2; pid $WORK/nginx/nginx.pid; error_log stderr;"
  echo "events { worker_connections 512; }"
  echo "http {"
  echo "  log_format sent \$body_bytes_sent;"
  for t in body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $WORK/nginx/temp/$t;" | sed 's/^  body_/  client_body_/'; done
  echo "  default_type application/octet-stream;"
  for k in 0 1 2 3 4; do
    echo "  server { listen 127.0.0.1:$((FAST_PORT + k)); root $WORK; access_log $WORK/nginx/seed$k.log sent;"
    [ "$k" = 0 ] || echo "    limit_rate $SLOW_RATE;"
    echo "  }"
  done
  echo "}"
} > "$WORK/nginx/nginx.conf"
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e stderr -g "daemon off;" > "$WORK/nginx/out" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do
  (exec 3<> "/dev/tcp/127.0.0.1/$((FAST_PORT + 4))") 2> /dev/null && break
  sleep 0.1
done
(exec 3<> "/dev/tcp/127.0.0.1/$((FAST_PORT + 4))") 2> /dev/null || { echo "slowseed.sh: nginx did not start:"; tail -5 "$WORK/nginx/out"; exit 1; }
# seedUrl TREE K: the base URL of seed K (0 the fast one) for TREE; the project and version follow it
seedUrl() { echo "http://127.0.0.1:$((FAST_PORT + $2))/$1/www/"; }
# sent K: the body bytes seed K sent so far
sent() { awk '{ s += $1 } END { printf "%.0f\n", s }' "$WORK/nginx/seed$1.log" 2> /dev/null || echo 0; }

# ---------------------------------------------------------------- downloads
# run TREE SLOW BALANCER STORAGE: an ixd download of TREE from the fast seed and SLOW slow ones (0: the
# fast seed alone) into a fresh folder; sets SECS (start to "done download") and FAST_SHARE (the part of the bytes the seeds
# sent that came from the fast one), TAKEN (whether the set-up took the fast seed)
run() {
  local tree=$1 slow=$2 balancer=$3 storage=$4 name="$1-$2-$3-$4"
  local inst="$WORK/inst/game" args=(--local --ports 42000-42009 --no-source-after 60)
  rm -rf "$WORK/inst" "$WORK/reg"
  mkdir -p "$inst"
  cp "$WORK/$tree/game.ixp" "$inst/game.ixp"
  [ "$storage" = mmap ] && args+=(--mapped-storage)
  [ "$balancer" = launcher ] && args+=(--balancer-speeds "$BALANCER_SPEEDS")
  local k before=()
  for k in $(seq 0 "$slow"); do
    args+=(--seed-url "$(seedUrl "$tree" "$k")")
    before[k]=$(sent "$k")
  done
  local start=$EPOCHREALTIME
  rm -f "$WORK/$name.done"
  timeout "$RUN_S" "$BIN/ixd" "${args[@]}" --registry "$WORK/reg" download game "$inst" 2> "$WORK/$name.err" |
    while read -r line; do
      [ "$line" = "done download" ] && echo "$EPOCHREALTIME" > "$WORK/$name.done"
      echo "$line"
    done > "$WORK/$name.out" || true
  if [ -s "$WORK/$name.done" ]; then
    SECS=$(awk -v a="$start" -v b="$(cat "$WORK/$name.done")" 'BEGIN { print b - a }')
    (cd "$inst" && sha1sum --quiet -c "$WORK/$tree/sums") || { echo "slowseed.sh: ixd $name did not give the tree's files"; exit 1; }
  else
    # ended by the time-out: counted as RUN_S, and said so
    SECS=$RUN_S
    echo "  ixd $name was not done within $RUN_S s ($(awk '$1 == "net" { p = $2 } END { print p }' "$WORK/$name.out")% then)"
  fi
  sleep 1.5 # nginx logs a reply once its connection lets go of it
  local fast=$(($(sent 0) - before[0])) all=0
  for k in $(seq 0 "$slow"); do all=$((all + $(sent "$k") - before[k])); done
  FAST_SHARE=$(awk -v f="$fast" -v a="$all" 'BEGIN { printf "%.2f", a ? f / a : 0 }')
  TAKEN=1
  grep -q "HTTP seed $(seedUrl "$tree" 0)game/1 added" "$WORK/$name.err" || TAKEN=0
}

declare -A BEST
# keep KEY: the fastest SECS of KEY's rounds, with its fast share
keep() {
  if [ -z "${BEST[$1]:-}" ] || awk -v a="$SECS" -v b="${BEST[$1]%% *}" 'BEGIN { exit !(a < b) }'; then
    BEST[$1]="$SECS $FAST_SHARE $TAKEN"
  fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

ROWS=()
for tree in $TREES; do
  echo "== tree $tree: ${COUNT[$tree]} files, $(awk -v b="${BYTES[$tree]}" 'BEGIN { printf "%.1f", b / 1048576 }') MiB"
  for storage in $STORAGES; do
    for balancer in $BALANCERS; do
      for round in $(seq 1 "$ROUNDS"); do
        order="0 $SLOWS"
        [ $((round % 2)) -eq 1 ] || order="$SLOWS 0"
        for slow in $order; do
          run "$tree" "$slow" "$balancer" "$storage"
          keep "$tree $slow $balancer $storage"
          printf '  %-6s %-5s balancer %-8s %d slow: %7.2f s, fast seed sent %s of the bytes (load %s)\n' "$tree" "$storage" \
            "$balancer" "$slow" "$SECS" "$FAST_SHARE" "$(cut -d' ' -f1 /proc/loadavg)"
        done
      done
      alone=${BEST["$tree 0 $balancer $storage"]%% *}
      for slow in $SLOWS; do
        read -r secs share taken <<< "${BEST["$tree $slow $balancer $storage"]}"
        note=""
        [ "$taken" = 1 ] || note="  (the set-up left the fast seed out)"
        [ "$secs" != "$RUN_S" ] || note="$note  (not done within $RUN_S s)"
        ROWS+=("$(printf '%-6s %-5s balancer %-8s %d slow + fast: %7.2f s, fast alone %6.2f s, ratio %5s, fast share %s%s' \
          "$tree" "$storage" "$balancer" "$slow" "$secs" "$alone" "$(ratio "$secs" "$alone")" "$share" "$note")")
      done
    done
  done
done
echo "== summary (load average $(cut -d' ' -f1-3 /proc/loadavg); best of $ROUNDS rounds; goal: ratio at most 1.3)"
printf '%s\n' "${ROWS[@]}"
