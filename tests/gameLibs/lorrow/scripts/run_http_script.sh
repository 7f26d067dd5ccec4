#!/bin/sh
# run_http_script.sh WEBSTUB HOST SCRIPT STATUS: run_host_script.sh with a webstub serving routes.json of
# the current folder on 127.0.0.1. Its base URL is in WEBSTUB_URL and the file that logs every request it
# got (one JSON line each) in WEBSTUB_LOG; the server is stopped by its pid afterwards. A folder with a file
# "https" gets an HTTPS server with test certificates, and lorrow-host its CA bundle (--http-ca).
stub=$1
shift
tmp=$(mktemp -d) || exit 2
scheme=http
tls=
if [ -f https ]; then
  scheme=https
  tls="--pki $tmp/pki"
  LORROW_HOST_EXTRA_OPTS="--http-ca $tmp/pki/testca.crt"
  export LORROW_HOST_EXTRA_OPTS
fi
# shellcheck disable=SC2086 # the options are words
"$stub" routes.json --log "$tmp/requests.log" $tls >"$tmp/port" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
port=
i=0
while [ $i -lt 200 ]; do
  port=$(sed -n 's/^PORT //p' "$tmp/port")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
  i=$((i + 1))
done
if [ -z "$port" ]; then
  echo "webstub did not start:"
  cat "$tmp/port"
  exit 1
fi
WEBSTUB_URL=$scheme://127.0.0.1:$port
WEBSTUB_LOG=$tmp/requests.log
export WEBSTUB_URL WEBSTUB_LOG
sh "$(dirname "$0")/run_host_script.sh" "$@"
status=$?
exit $status
