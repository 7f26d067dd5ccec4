#!/bin/sh
# runner_modes.sh RUNNER: stdin scripts, arguments, compiling to a closure stream and running it, usage errors.
runner=$1
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

out=$(printf '%s\n' 'print("sum " + (vargv.len() + __argv.len()) + " " + vargv[1])' | "$runner" - a b) || fail "stdin run"
[ "$out" = "sum 4 b" ] || fail "stdin output: $out"

printf 'return 1 +' | "$runner" - >"$tmp/err" 2>&1 && fail "stdin compile error must exit 1"
grep -q 'stdin line = (1)' "$tmp/err" || fail "compile error text: $(cat "$tmp/err")"

printf 'print("compiled " + vargv[0] + "\\n")\n' >"$tmp/src.nut"
"$runner" -c "$tmp/src.nut" "$tmp/out.cnut" || fail "compile to stream"
[ "$(head -c 2 "$tmp/out.cnut" | od -An -tx1 | tr -d ' ')" = "fafa" ] || fail "stream tag"
out=$("$runner" "$tmp/out.cnut" x) || fail "run compiled"
[ "$out" = "compiled x" ] || fail "compiled output: $out"

printf 'local = 1' >"$tmp/bad.nut"
"$runner" -c "$tmp/bad.nut" "$tmp/bad.cnut" 2>/dev/null && fail "-c of a bad script must exit 1"
"$runner" "$tmp/none.nut" 2>"$tmp/err" && fail "missing file must exit 1"
grep -q 'cannot open the file' "$tmp/err" || fail "missing file text: $(cat "$tmp/err")"
"$runner" 2>/dev/null && fail "no arguments must exit 1"
"$runner" -c only 2>/dev/null && fail "-c needs two files"
exit 0
