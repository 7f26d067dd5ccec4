#!/usr/bin/env bash
# Runs the tarsel.math Point3 loop and the same loop on script tables under lorrow-host several
# times and prints the median nanoseconds per iteration of each and their ratio (bound / tables).
# usage: bench/script/run_math.sh [-n RUNS] [-b LORROW_HOST_BINARY]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=5
host="$root/build/bin/lorrow-host"
while getopts "n:b:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    b) host=$OPTARG ;;
    *) echo "usage: $0 [-n RUNS] [-b LORROW_HOST_BINARY]" >&2; exit 2 ;;
  esac
done
if [ ! -x "$host" ]; then
  (cd "$root" && cmake --preset default >/dev/null && cmake --build --preset default --target lorrowhost)
fi
iterations=10000000

# median wall time in microseconds of RUNS runs; every run must print the same checksum
median_us() {
  local times=() t0 t1 out first=""
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s%N)
    out=$("$host" "$@" 2>&1) || { echo "FAILED: $* -> $out" >&2; exit 1; }
    t1=$(date +%s%N)
    if [ -z "$first" ]; then first=$out; elif [ "$out" != "$first" ]; then echo "checksum changed: $*" >&2; fi
    times+=($(( (t1 - t0) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'
}

cd "$here"
bound=$(median_us math_point3.nut)
table=$(median_us math_point3_table.nut)
awk -v b="$bound" -v t="$table" -v n="$iterations" 'BEGIN {
  printf "%-22s %12s\n", "loop", "ns/iteration"
  printf "%-22s %12.1f\n", "tarsel.math Point3", b * 1000 / n
  printf "%-22s %12.1f\n", "script tables", t * 1000 / n
  printf "ratio bound/tables %.2f\n", b / t
}'
