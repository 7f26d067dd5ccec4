#!/usr/bin/env bash
# The format check fails on a changed line that is badly laid out, naming the file, and passes a formatted
# change even when an untouched line of the same file is badly laid out, and any change to a kept file;
# a missing base is a usage error.
set -u
# The base a CI run sets is a commit of the project, not of the throwaway repository.
unset FORMAT_BASE
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

mkdir -p "$work/tools" "$work/prog"
cp "$src/tools/check-format.sh" "$work/tools/"
cp "$src/.clang-format" "$work/"
cd "$work" || exit 1
git init -q .
git config user.email check@localhost
git config user.name check
# An old badly laid out line that no change touches.
printf 'int old( ) {return 0;}\n\nint kept(int a)\n{\n  int b = a + 1;\n  return b * 1;\n}\n' > prog/a.cpp
git add . && git commit -qm base

printf 'int old( ) {return 0;}\n\nint kept(int a)\n{\n  int b = a + 1;\n  return b * 2;\n}\n' > prog/a.cpp
git commit -qam formatted
out=$(bash tools/check-format.sh 2>&1)
status=$?
if [ $status -ne 0 ]; then
  echo "formatted change: exit $status, expected 0:"; echo "$out"; fail=1
fi

printf 'int old( ) {return 0;}\n\nint kept(int a)\n{\n  int b = a + 1;\n  return b * 2;\n}\nint   added( ) {return 3;}\n' > prog/a.cpp
git commit -qam unformatted
out=$(bash tools/check-format.sh 2>&1)
status=$?
if [ $status -ne 1 ] || ! grep -q '^+++ b/prog/a.cpp' <<< "$out" || ! grep -q '^-int   added( ) {return 3;}' <<< "$out" ||
  grep -q '^-int old' <<< "$out"; then
  echo "unformatted change: exit $status, expected 1 and a diff of the added line only:"; echo "$out"; fail=1
fi

# The same change, checked against a base two commits back, and uncommitted changes count too.
out=$(bash tools/check-format.sh HEAD~2 2>&1)
status=$?
if [ $status -ne 1 ]; then echo "base HEAD~2: exit $status, expected 1"; fail=1; fi
git reset -q --hard HEAD~1
printf 'int   dirty;\n' >> prog/a.cpp
out=$(bash tools/check-format.sh HEAD 2>&1)
status=$?
if [ $status -ne 1 ]; then echo "uncommitted change: exit $status, expected 1:"; echo "$out"; fail=1; fi
git checkout -q prog/a.cpp

# A file of tools/format-keep.txt is not checked.
printf '# reason\nprog/table.cpp\n' > tools/format-keep.txt
printf 'int   table[] = {1,\n  2};\n' > prog/table.cpp
git add . && git commit -qm kept
out=$(bash tools/check-format.sh 2>&1)
status=$?
if [ $status -ne 0 ]; then echo "kept file: exit $status, expected 0:"; echo "$out"; fail=1; fi

bash tools/check-format.sh no-such-commit > /dev/null 2>&1
status=$?
if [ $status -ne 2 ]; then echo "missing base: exit $status, expected 2"; fail=1; fi
bash tools/check-format.sh --bogus > /dev/null 2>&1
status=$?
if [ $status -ne 2 ]; then echo "unknown option: exit $status, expected 2"; fail=1; fi
exit $fail
