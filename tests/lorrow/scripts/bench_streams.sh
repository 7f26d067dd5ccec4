#!/bin/sh
# bench_streams.sh RUNNER BENCH_DIR STREAM_DIR: the closure stream compiled from each benchmark script must
# equal the stored one byte for byte (interpreter work must not change what the compiler writes).
runner=$(realpath "$1") bench=$2 streams=$3
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
status=0
count=0
for ref in "$streams"/*.cnut; do
  name=$(basename "$ref" .cnut)
  count=$((count + 1))
  # Compiled from inside the folder: the stream records the source name as given.
  (cd "$bench" && "$runner" -c "$name.nut" "$tmp/$name.cnut") || { echo "FAIL: cannot compile $name.nut"; status=1; continue; }
  cmp "$ref" "$tmp/$name.cnut" || { echo "FAIL: stream of $name.nut differs from $ref"; status=1; }
done
[ $count -gt 0 ] || { echo "FAIL: no stored streams in $streams"; exit 1; }
exit $status
