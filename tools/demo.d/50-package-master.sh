# Demo step: a package master on 127.0.0.1 (webstub over HTTPS with a test CA) answering the game's version,
# its package file and the CDN configuration; the page reads its address from "demo.json".
MASTER_DIR=$DEMO/master
mkdir -p "$MASTER_DIR"
cat > "$MASTER_DIR/routes.json" <<'ROUTES'
[
  {"method": "GET", "path": "/ixitem/get_version.php", "body": "1.0.1"},
  {"method": "GET", "path": "/launcher/cdn_conf.php", "contentType": "application/json",
   "body": "{\"status\":\"OK\",\"ip\":\"127.0.0.1\",\"country\":\"nl\",\"seeds\":[{\"url\":\"{base}/seed/\",\"tier\":1}],\"speed_min\":100000,\"speed_good\":1000000}"}
]
ROUTES
"$BIN/webstub" "$MASTER_DIR/routes.json" --pki "$MASTER_DIR/pki" > "$MASTER_DIR/out.txt" 2>&1 &
MASTER_PID=$!
demo_on_exit "kill $MASTER_PID"
MASTER_PORT=
for _ in $(seq 100); do
  MASTER_PORT=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$MASTER_DIR/out.txt")
  [ -n "$MASTER_PORT" ] && break
  sleep 0.05
done
if [ -z "$MASTER_PORT" ]; then
  echo "run.sh: the demo package master did not start: $(cat "$MASTER_DIR/out.txt")" >&2
  exit 1
fi
# The launcher trusts the test CA for the master's host.
cp "$MASTER_DIR/pki/testca.crt" "$RESOURCES/ca-bundle.crt"
printf '{"ixpmaster": "https://localhost:%s", "project": "demo"}\n' "$MASTER_PORT" > "$PACKAGE/demo.json"
echo "run.sh: package master at https://localhost:$MASTER_PORT"
