#!/usr/bin/env bash
# Formats every project C++ file (the C, C++ and header files git tracks under prog/, tests/, fuzz/, bench/
# and cmake/, but those of tools/format-keep.txt) in place with .clang-format. Meant to be run once, in a commit of its own; afterwards CI checks
# the changed lines only (tools/check-format.sh).
set -euo pipefail

usage() {
  echo "usage: tools/format-tree.sh [--dry-run] [--list]"
  echo "  Formats every tracked .cpp, .c, .h and .inl file under prog/, tests/, fuzz/, bench/ and cmake/"
  echo "  but those of tools/format-keep.txt with clang-format 14 and .clang-format, in place."
  echo "  --dry-run  change nothing; print how many files and places would change"
  echo "  --list     print the files that would be formatted, one a line"
  echo "Exit 0: done; 1: clang-format failed or is missing; 2: bad option."
}

mode=format
for arg in "$@"; do
  case "$arg" in
    --dry-run) mode=dry ;;
    --list) mode=list ;;
    -h | --help) usage; exit 0 ;;
    *) echo "format-tree.sh: unknown option '$arg'" >&2; usage >&2; exit 2 ;;
  esac
done

cd "$(dirname "$0")/.."
# Another major version lays out the same options differently: the result would not be what CI checks.
CLANG_FORMAT=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$CLANG_FORMAT" > /dev/null; then
  echo "format-tree.sh: $CLANG_FORMAT not found (tools/install-deps.sh installs it)" >&2
  exit 1
fi

# The files of tools/format-keep.txt stay as they are.
keep=()
while IFS= read -r line; do
  case "$line" in '' | '#'*) ;; *) keep+=(":(exclude)$line") ;; esac
done < tools/format-keep.txt
files() { git ls-files -z -- 'prog/*.cpp' 'prog/*.c' 'prog/*.h' 'prog/*.inl' 'tests/*.cpp' 'tests/*.c' 'tests/*.h' \
  'tests/*.inl' 'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.h' 'cmake/*.cpp' 'cmake/*.h' "${keep[@]}"; }

case "$mode" in
  list) files | tr '\0' '\n' ;;
  dry)
    # One warning per place clang-format would change.
    files | xargs -0 -n 50 "$CLANG_FORMAT" --style=file --dry-run 2>&1 |
      awk -F: '/: warning: code should be clang-formatted/ { n++; f[$1] = 1 }
               END { c = 0; for (k in f) c++; printf "%d files, %d places would change\n", c, n }'
    ;;
  format)
    total=$(files | tr -cd '\0' | wc -c)
    files | xargs -0 -n 50 "$CLANG_FORMAT" --style=file -i
    echo "format-tree.sh: formatted $total files; git diff --stat shows what changed"
    ;;
esac
