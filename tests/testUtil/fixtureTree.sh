# Sourced by a check's fixture script: $tmp, a folder for the trees it makes, gone when the script exits;
# fail=0 for the script to set on a wrong answer; mk FILE TEXT writes TEXT and a newline to FILE, making
# its folders.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

mk() { mkdir -p "$(dirname "$1")" && printf '%s\n' "$2" > "$1"; }
