#!/bin/sh
# host_usage.sh HOST: usage errors exit 2 naming the option or file, --help exits 0, the ARGS and FILE rules.
host=$1
fail=0
dir=$(mktemp -d) || exit 2
trap 'rm -rf "$dir"' EXIT
printf 'print("ok\\n")\n' > "$dir/ok.nut"
mkdir "$dir/sub"
check() { # STATUS TEXT ARGS...: exit status and a text the output must hold
  want=$1 text=$2
  shift 2
  out=$("$host" "$@" 2>&1)
  got=$?
  if [ "$got" != "$want" ] || ! printf '%s' "$out" | grep -qF -- "$text"; then
    echo "lorrow-host $*: status $got (want $want), output:"
    echo "$out"
    fail=1
  fi
}
check 0 "usage: lorrow-host" --help
check 2 "missing FILE"
check 2 "unknown option --nope" --nope "$dir/ok.nut"
check 2 "option --timeout needs a value" --timeout
check 2 "option --http-allow needs a value" --http-allow
check 2 "bad number for option --clock-step" --clock-step x "$dir/ok.nut"
check 2 "FILE must be the last argument" "$dir/ok.nut" extra
check 1 "cannot read script file '$dir/none.nut'" "$dir/none.nut"
check 2 "is not inside --root" --root "$dir/sub" "$dir/ok.nut"
check 2 "--root '$dir/nope' is not a folder" --root "$dir/nope" "$dir/ok.nut"
check 2 "bad button for option --msgbox-answer (1 to 3)" --msgbox-answer 9 "$dir/ok.nut"
check 2 "bad button for option --msgbox-answer (1 to 3)" --msgbox-answer 0 "$dir/ok.nut"
check 1 "cannot read CA bundle $dir/noca.pem: No such file or directory" --http-ca "$dir/noca.pem" "$dir/ok.nut"
check 1 "cannot read CA bundle $dir/sub: it is a folder" --http-ca "$dir/sub" "$dir/ok.nut"
mkfifo "$dir/fifo"
check 1 "cannot read CA bundle $dir/fifo: it is no regular file" --http-ca "$dir/fifo" "$dir/ok.nut"
check 1 "cannot read script file '$dir/fifo'" "$dir/fifo"
check 2 "--bundle '$dir/ok.nut' is not a folder" --bundle "$dir/ok.nut" "$dir/ok.nut"
check 0 "ok" --root "$dir" -- -a b "$dir/ok.nut"
check 0 "ok" --pump --timeout 0 --clock-step 5 --msgbox-answer 2 "$dir/ok.nut"
exit $fail
