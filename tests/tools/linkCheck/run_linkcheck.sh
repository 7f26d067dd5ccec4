#!/bin/sh
# The link check passes a tree whose links all resolve and names every broken link of another, one line each.
set -u
check=$1
here=$(dirname "$0")
fail=0

out=$(python3 "$check" "$here/fixture" README.md docs 2>&1)
status=$?
if [ $status -ne 0 ]; then
  echo "good tree: exit $status, expected 0:"; echo "$out"; fail=1
fi

out=$(python3 "$check" "$here/broken" README.md docs 2>&1)
status=$?
expected='README.md:2: link "docs/gone.md" names no file (docs/gone.md)
README.md:2: link "docs/page.md#nothing" names no heading of docs/page.md
README.md:3: link "docs/page.md#options-2" names no heading of docs/page.md
README.md:3: link "#missing" names no heading of README.md
README.md:4: link "../../outside.md" leaves the source tree
README.md:4: link "/etc/passwd" is absolute; links are relative to the file
README.md:4: link "docs/notes.txt#top" names a heading of a file that is no Markdown file
README.md:5: link "docs/also-gone.md" names no file (docs/also-gone.md)'
if [ $status -ne 1 ] || [ "$out" != "$expected" ]; then
  echo "broken tree: exit $status, expected 1; output:"; echo "$out"; fail=1
fi

python3 "$check" "$here/fixture" >/dev/null 2>&1
status=$?
if [ $status -ne 2 ]; then echo "no paths: exit $status, expected 2"; fail=1; fi
python3 "$check" "$here/fixture" no-such.md >/dev/null 2>&1
status=$?
if [ $status -ne 2 ]; then echo "missing path: exit $status, expected 2"; fail=1; fi
exit $fail
