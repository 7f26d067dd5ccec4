#!/usr/bin/env bash
# Runs every benchmark pair (NAME.nut through lorrow, NAME.lua through lua5.4, and luajit -joff when
# installed) several times and prints the median times, the ratio ours/Lua and its geometric mean.
# With -i it runs each pair once under callgrind at reduced sizes and compares instruction counts instead,
# which stay stable on a busy machine.
# usage: bench/script/run.sh [-i] [-n RUNS] [-b LORROW_BINARY] [NAME...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=5
instr=0
lorrow="$root/build/bin/lorrow"
while getopts "in:b:" opt; do
  case $opt in
    i) instr=1 ;;
    n) runs=$OPTARG ;;
    b) lorrow=$OPTARG ;;
    *) echo "usage: $0 [-i] [-n RUNS] [-b LORROW_BINARY] [NAME...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

if ! command -v lua5.4 >/dev/null; then
  bash "$root/tools/install-deps.sh"
fi
if [ ! -x "$lorrow" ]; then
  (cd "$root" && cmake --preset default >/dev/null && cmake --build --preset default --target lorrow_runner)
fi
luajit=""
if command -v luajit >/dev/null; then luajit=luajit; fi

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  names=(fib loop nbody bintrees tables strings methods closures)
fi

# median wall time in seconds of RUNS runs of the command; the output must match the first run's
median() {
  local times=() t0 t1 out first=""
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s%N)
    out=$("$@" 2>&1) || { echo "FAILED: $* -> $out" >&2; echo "nan"; return; }
    t1=$(date +%s%N)
    if [ -z "$first" ]; then first=$out; elif [ "$out" != "$first" ]; then echo "output changed: $*" >&2; fi
    times+=($(( (t1 - t0) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%.3f\n", m / 1e6}'
}

# Reduced size argument of each script for the callgrind mode (each script's first argument).
small_size() {
  case $1 in
    fib) echo 25 ;; loop) echo 1 ;; nbody) echo 20000 ;; bintrees) echo 12 ;;
    tables) echo 2 ;; strings) echo 4 ;; methods) echo 1 ;; closures) echo 1 ;;
    *) echo "" ;;
  esac
}

# instructions callgrind counts for the command; its output must match the reference run's
instructions() {
  local log
  log=$(mktemp)
  if ! valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" >/dev/null 2>"$log"; then
    echo "FAILED: $*" >&2
    cat "$log" >&2
    rm -f "$log"
    echo nan
    return
  fi
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$log" | tail -1
  rm -f "$log"
}

if [ "$instr" = 1 ]; then
  command -v valgrind >/dev/null || bash "$root/tools/install-deps.sh"
  printf '%-10s %10s %14s %14s %8s\n' benchmark size lorrow lua5.4 ratio
  ratios=()
  for n in "${names[@]}"; do
    size=$(small_size "$n")
    a=$("$lorrow" "$here/$n.nut" $size 2>&1) b=$(lua5.4 "$here/$n.lua" $size 2>&1)
    [ "$n" = nbody ] || [ "$a" = "$b" ] || echo "outputs differ for $n" >&2
    ours=$(instructions "$lorrow" "$here/$n.nut" $size)
    lua=$(instructions lua5.4 "$here/$n.lua" $size)
    ratio=$(awk -v a="$ours" -v b="$lua" 'BEGIN { if (a == "nan" || b == "nan" || b == 0) print "nan"; else printf "%.2f", a / b }')
    printf '%-10s %10s %14s %14s %8s\n' "$n" "$size" "$ours" "$lua" "$ratio"
    [ "$ratio" != "nan" ] && ratios+=("$ratio")
  done
  printf '%s\n' "${ratios[@]}" | awk '{s += log($1); c++} END {if (c) printf "geometric mean instruction ratio ours/Lua: %.2f (%d benchmarks)\n", exp(s / c), c}'
  exit 0
fi

printf '%-10s %10s %10s %8s' benchmark lorrow lua5.4 ratio
[ -n "$luajit" ] && printf ' %12s' "luajit-joff"
printf '\n'
ratios=()
for n in "${names[@]}"; do
  ours=$(median "$lorrow" "$here/$n.nut")
  lua=$(median lua5.4 "$here/$n.lua")
  ratio=$(awk -v a="$ours" -v b="$lua" 'BEGIN { if (a == "nan" || b == "nan" || b == 0) print "nan"; else printf "%.2f", a / b }')
  printf '%-10s %10s %10s %8s' "$n" "$ours" "$lua" "$ratio"
  if [ -n "$luajit" ]; then printf ' %12s' "$(median "$luajit" -joff "$here/$n.lua")"; fi
  printf '\n'
  [ "$ratio" != "nan" ] && ratios+=("$ratio")
done
printf '%s\n' "${ratios[@]}" | awk '{s += log($1); c++} END {if (c) printf "geometric mean ratio ours/Lua: %.2f (%d benchmarks)\n", exp(s / c), c}'
