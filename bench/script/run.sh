#!/usr/bin/env bash
# Runs every benchmark pair (NAME.nut through lorrow, NAME.lua through lua5.4, and luajit -joff when
# installed) several times. Each repetition runs ours and then Lua back to back, so both see the same machine
# load; the ratio ours/Lua is taken per repetition, and the table shows the median times, the median ratio
# with its spread (lowest-highest) and the geometric mean of the median ratios. -c CPU pins every run to one
# CPU with taskset. With -i it runs each pair once under callgrind at reduced sizes and compares instruction
# counts instead, which stay stable on a busy machine.
# usage: bench/script/run.sh [-i] [-n RUNS] [-c CPU] [-b LORROW_BINARY] [NAME...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=5
instr=0
pin=()
lorrow="$root/build/bin/lorrow"
while getopts "in:c:b:" opt; do
  case $opt in
    i) instr=1 ;;
    n) runs=$OPTARG ;;
    c) pin=(taskset -c "$OPTARG") ;;
    b) lorrow=$OPTARG ;;
    *) echo "usage: $0 [-i] [-n RUNS] [-c CPU] [-b LORROW_BINARY] [NAME...]" >&2; exit 2 ;;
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

# wall time in microseconds of one run of the command; its output goes to the file named first
timed() {
  local out=$1 t0 t1
  shift
  t0=$(date +%s%N)
  "${pin[@]}" "$@" >"$out" 2>&1 || { echo "FAILED: $* -> $(cat "$out")" >&2; echo nan; return; }
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000 ))
}

# median of the numbers on standard input (nan when any is nan)
median_of() {
  sort -g | awk '{a[NR]=$1; if ($1 == "nan") bad=1} END {if (bad || !NR) {print "nan"; exit} m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; print m}'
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

echo "load: $(uptime | sed 's/.*load average: //')"
printf '%-10s %10s %10s %8s %13s' benchmark lorrow lua5.4 ratio spread
[ -n "$luajit" ] && printf ' %12s' "luajit-joff"
printf '\n'
ratios=()
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for n in "${names[@]}"; do
  ours_t=() lua_t=() rep_r=() jit_t=()
  for ((r = 0; r < runs; r++)); do
    a=$(timed "$scratch/ours" "$lorrow" "$here/$n.nut")
    b=$(timed "$scratch/lua" lua5.4 "$here/$n.lua")
    if [ "$r" = 0 ]; then
      cp "$scratch/ours" "$scratch/ours0"
      cp "$scratch/lua" "$scratch/lua0"
    else
      cmp -s "$scratch/ours" "$scratch/ours0" || echo "output changed: $n.nut" >&2
      cmp -s "$scratch/lua" "$scratch/lua0" || echo "output changed: $n.lua" >&2
    fi
    ours_t+=("$a") lua_t+=("$b")
    rep_r+=("$(awk -v a="$a" -v b="$b" 'BEGIN { if (a == "nan" || b == "nan" || b == 0) print "nan"; else printf "%.4f", a / b }')")
    [ -n "$luajit" ] && jit_t+=("$(timed "$scratch/jit" "$luajit" -joff "$here/$n.lua")")
  done
  [ "$n" = nbody ] || cmp -s "$scratch/ours0" "$scratch/lua0" || echo "outputs differ for $n" >&2
  ours=$(printf '%s\n' "${ours_t[@]}" | median_of | awk '{ if ($1 == "nan") print "nan"; else printf "%.3f", $1 / 1e6 }')
  lua=$(printf '%s\n' "${lua_t[@]}" | median_of | awk '{ if ($1 == "nan") print "nan"; else printf "%.3f", $1 / 1e6 }')
  ratio=$(printf '%s\n' "${rep_r[@]}" | median_of | awk '{ if ($1 == "nan") print "nan"; else printf "%.2f", $1 }')
  spread=$(printf '%s\n' "${rep_r[@]}" | sort -g | awk '{a[NR]=$1} END {printf "%.2f-%.2f", a[1], a[NR]}')
  printf '%-10s %10s %10s %8s %13s' "$n" "$ours" "$lua" "$ratio" "$spread"
  if [ -n "$luajit" ]; then
    printf ' %12s' "$(printf '%s\n' "${jit_t[@]}" | median_of | awk '{ if ($1 == "nan") print "nan"; else printf "%.3f", $1 / 1e6 }')"
  fi
  printf '\n'
  [ "$ratio" != "nan" ] && ratios+=("$ratio")
done
printf '%s\n' "${ratios[@]}" | awk '{s += log($1); c++} END {if (c) printf "geometric mean ratio ours/Lua: %.2f (%d benchmarks)\n", exp(s / c), c}'
