#!/bin/sh
# blktool_usage.sh BLKTOOL: --help exits 0, usage errors exit 2 naming the command, a bad file exits 1
# naming it, and each command writes what it says.
tool=$1
fail=0
dir=$(mktemp -d) || exit 2
trap 'rm -rf "$dir"' EXIT
printf 'a:i=1\nb{ c:t="x" }\n' > "$dir/ok.blk"
printf 'a:i=\n' > "$dir/bad.blk"
check() { # STATUS TEXT ARGS...: exit status and a text the output must hold
  want=$1 text=$2
  shift 2
  out=$("$tool" "$@" 2>&1)
  got=$?
  if [ "$got" != "$want" ] || { [ -n "$text" ] && ! printf "%s" "$out" | grep -qF -- "$text"; }; then
    echo "blktool $*: status $got (want $want), output:"
    echo "$out"
    fail=1
  fi
}
check 0 "usage: blktool print FILE" --help
check 0 "Exit status" print "$dir/ok.blk" -h
check 2 "blktool: missing command"
check 2 "blktool: unknown command frob" frob "$dir/ok.blk"
check 2 "blktool: print takes FILE" print
check 2 "blktool: bin takes FILE OUT" bin "$dir/ok.blk"
check 1 "$dir/none.blk" print "$dir/none.blk"
check 1 "$dir/bad.blk" print "$dir/bad.blk"
check 0 'c:t="x"' print "$dir/ok.blk"
check 0 "" bin "$dir/ok.blk" "$dir/ok.bin"
check 0 'c:t="x"' print "$dir/ok.bin"
check 0 "" packed "$dir/ok.blk" "$dir/ok.packed"
check 0 'c:t="x"' compact "$dir/ok.packed"
check 1 "cannot write '$dir/no/such.bin'" bin "$dir/ok.blk" "$dir/no/such.bin"
exit $fail
