#!/bin/sh
# runner_modes.sh RUNNER: stdin scripts, arguments, compiling to a closure stream and running it, file and
# usage errors, #! scripts, recursion and memory limits.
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
"$runner" -c "$tmp/none.nut" "$tmp/none.cnut" 2>"$tmp/err" && fail "-c of a missing file must exit 1"
grep -q "lorrow: $tmp/none.nut: cannot open the file" "$tmp/err" || fail "-c missing file text: $(cat "$tmp/err")"

# A compile error of -c is reported once.
"$runner" -c "$tmp/bad.nut" "$tmp/bad.cnut" 2>"$tmp/err"
[ "$(grep -c 'expected' "$tmp/err")" = 1 ] || fail "-c compile error shown other than once: $(cat "$tmp/err")"

# Folders are not empty scripts.
"$runner" "$tmp" 2>"$tmp/err"; st=$?
[ $st = 1 ] || fail "a folder must exit 1, got $st"
grep -q "lorrow: $tmp: is a folder" "$tmp/err" || fail "folder text: $(cat "$tmp/err")"
"$runner" -c "$tmp" "$tmp/dir.cnut" 2>"$tmp/err"; st=$?
[ $st = 1 ] || fail "-c of a folder must exit 1, got $st"
[ ! -e "$tmp/dir.cnut" ] || fail "-c of a folder wrote a stream"
if [ "$(id -u)" != 0 ]; then
  printf 'print("x")' >"$tmp/locked.nut"
  chmod 000 "$tmp/locked.nut"
  "$runner" "$tmp/locked.nut" 2>"$tmp/err" && fail "an unreadable file must exit 1"
  grep -q "lorrow: $tmp/locked.nut: cannot open the file" "$tmp/err" || fail "unreadable text: $(cat "$tmp/err")"
fi

# An executable script: the #! line is skipped and line numbers stay those of the file.
printf '#!/usr/bin/env lorrow\nprint("ran " + vargv[0] + "\\n")\nthrow "late"\n' >"$tmp/exec.nut"
"$runner" "$tmp/exec.nut" z >"$tmp/out" 2>&1 && fail "the #! script must fail at its throw"
grep -q '^ran z$' "$tmp/out" || fail "#! script output: $(cat "$tmp/out")"
grep -q 'exec.nut line \[3\]' "$tmp/out" || fail "#! script line numbers: $(cat "$tmp/out")"
"$runner" -c "$tmp/exec.nut" "$tmp/exec.cnut" || fail "-c of a #! script"

# Unbounded recursion ends with a script error within a small memory cap.
printf 'local function f() { return f() + 1 }\nf()\n' >"$tmp/deep.nut"
"$runner" --mem-limit 300000000 "$tmp/deep.nut" >"$tmp/out" 2>&1; st=$?
[ $st = 1 ] || fail "runaway recursion must exit 1, got $st"
grep -q '^AN ERROR HAS OCCURRED \[stack overflow\]$' "$tmp/out" || fail "recursion text: $(head -c 600 "$tmp/out")"

# The memory cap ends runaway allocation with the allocator's out-of-memory text.
printf 'local a = []\nwhile (true) a.append(array(1000))\n' >"$tmp/grow.nut"
"$runner" --mem-limit 50000000 "$tmp/grow.nut" >"$tmp/out" 2>&1; st=$?
[ $st = 1 ] || fail "capped allocation must exit 1, got $st"
grep -q 'Not enough memory to alloc [0-9]* bytes' "$tmp/out" || fail "cap text: $(head -c 600 "$tmp/out")"

# Usage: --help on stdout with 0; usage errors exit 2 naming the problem.
"$runner" --help >"$tmp/out" || fail "--help must exit 0"
grep -q '^usage: lorrow' "$tmp/out" || fail "--help text: $(cat "$tmp/out")"
for args in "" "-c only" "--mem-limit" "--mem-limit 12x $tmp/src.nut" "--mem-limit 0 $tmp/src.nut" "--nope $tmp/src.nut"; do
  # shellcheck disable=SC2086
  "$runner" $args >/dev/null 2>"$tmp/err"; st=$?
  [ $st = 2 ] || fail "'$args' must exit 2, got $st"
  grep -q '^lorrow: ' "$tmp/err" || fail "'$args' error text: $(cat "$tmp/err")"
done
exit 0
