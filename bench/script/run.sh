#!/usr/bin/env bash
# Runs every benchmark pair (NAME.nut through lorrow, NAME.lua through lua5.4, and luajit -joff when
# installed) several times and prints the median times, the ratio ours/Lua and its geometric mean.
# usage: bench/script/run.sh [-n RUNS] [-b LORROW_BINARY] [NAME...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=5
lorrow="$root/build/bin/lorrow"
while getopts "n:b:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    b) lorrow=$OPTARG ;;
    *) echo "usage: $0 [-n RUNS] [-b LORROW_BINARY] [NAME...]" >&2; exit 1 ;;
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
