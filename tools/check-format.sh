#!/usr/bin/env bash
# Checks that the C++ lines changed since a base commit are laid out as .clang-format says: only the
# changed lines count, so a file that is not formatted as a whole fails only where it was touched.
set -euo pipefail

usage() {
  echo "usage: tools/check-format.sh [BASE]"
  echo "  Runs clang-format 14 over the lines of tracked .cpp, .c, .h and .inl files under prog/, tests/,"
  echo "  fuzz/, bench/ and cmake/ (but those of tools/format-keep.txt) that differ between the merge base"
  echo "  of BASE and HEAD and the working tree, and prints the changes it would make. BASE defaults to"
  echo "  \$FORMAT_BASE, else HEAD~1 (the commit before the last one). Before landing: tools/check-format.sh main"
  echo "Exit 0: the changed lines are formatted; 1: they are not (the diff shows how they should read),"
  echo "or clang-format is missing; 2: bad arguments or no such base commit."
}

case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  -*) echo "check-format.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
esac
if [ $# -gt 1 ]; then
  usage >&2
  exit 2
fi

cd "$(dirname "$0")/.."
base_arg=${1:-${FORMAT_BASE:-HEAD~1}}
if ! base=$(git merge-base "$base_arg" HEAD 2> /dev/null); then
  echo "check-format.sh: no commit '$base_arg' to compare with (a shallow clone needs more history, or set FORMAT_BASE)" >&2
  exit 2
fi

# Another major version lays out the same options differently.
CLANG_FORMAT=${CLANG_FORMAT:-clang-format-14}
GIT_CLANG_FORMAT=${GIT_CLANG_FORMAT:-git-clang-format-14}
for tool in "$CLANG_FORMAT" "$GIT_CLANG_FORMAT"; do
  if ! command -v "$tool" > /dev/null; then
    echo "check-format.sh: $tool not found (tools/install-deps.sh installs it)" >&2
    exit 1
  fi
done

# The files of tools/format-keep.txt stay as they are.
keep=()
if [ -f tools/format-keep.txt ]; then
  while IFS= read -r line; do
    case "$line" in '' | '#'*) ;; *) keep+=(":(exclude)$line") ;; esac
  done < tools/format-keep.txt
fi
out=$("$GIT_CLANG_FORMAT" --binary "$(command -v "$CLANG_FORMAT")" --style file --extensions cpp,c,h,inl --diff "$base" \
  -- prog tests fuzz bench cmake "${keep[@]}")
# The tool exits 0 either way; a diff is the finding.
if [[ "$out" == diff* ]]; then
  echo "$out"
  echo "check-format.sh: lines changed since $(git rev-parse --short "$base") are not formatted as .clang-format says;"
  echo "  git clang-format-14 $(git rev-parse --short "$base") applies the diff above to the working tree"
  exit 1
fi
echo "check-format.sh: the C++ lines changed since $(git rev-parse --short "$base") are formatted"
