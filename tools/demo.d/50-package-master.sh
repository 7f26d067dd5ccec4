# Demo step: a package master on 127.0.0.1 (webstub over HTTPS with a test CA) answering the game's
# version, its package file and the CDN configuration, which names the demo game's web seed. What it
# offers lies in $MASTER_DIR/current (a copy of one of $VERSIONS); `tools/run.sh publish VERSION` copies
# another version there and makes the master read it again. The master also serves the page's news. The
# page reads the master's address, the project, the game folder and where the game notes that it ran
# ($DEMO/played.txt) from "demo.json".
MASTER_DIR=$DEMO/master
mkdir -p "$MASTER_DIR/current"
# The package request answers the file's MD5 and where to fetch it (the master itself, by the host name
# its certificate and the launcher's CA registration know).
for v in 1.0.0 1.0.1; do
  printf '%s\nhttps://localhost:{port}/files/game-%s.ixp\n' "$(md5sum < "$VERSIONS/$v/game.ixp" | cut -d' ' -f1)" "$v" \
    > "$VERSIONS/$v/ixp-reply.txt"
done
cp "$VERSIONS/1.0.0/version.txt" "$VERSIONS/1.0.0/ixp-reply.txt" "$MASTER_DIR/current/"
# The page's news, one item a line: "headline|text".
cat > "$MASTER_DIR/news.txt" <<'NEWS'
The demo game is out|Install it with the button below: a small package from the demo's own web seed.
Updates in place|When the master offers a newer version, Update fetches only the files that changed.
Check and repair|Check files compares the game with its package; Repair fetches what is missing or damaged.
NEWS
cat > "$MASTER_DIR/routes.json" <<ROUTES
[
  {"method": "GET", "path": "/ixitem/get_version.php", "bodyFile": "$MASTER_DIR/current/version.txt"},
  {"method": "GET", "path": "/ixitem/get_ixp.php", "bodyFile": "$MASTER_DIR/current/ixp-reply.txt"},
  {"method": "GET", "path": "/files/game-1.0.0.ixp", "contentType": "application/octet-stream",
   "bodyFile": "$VERSIONS/1.0.0/game.ixp"},
  {"method": "GET", "path": "/files/game-1.0.1.ixp", "contentType": "application/octet-stream",
   "bodyFile": "$VERSIONS/1.0.1/game.ixp"},
  {"method": "GET", "path": "/launcher/news.txt", "bodyFile": "$MASTER_DIR/news.txt"},
  {"method": "GET", "path": "/launcher/cdn_conf.php", "contentType": "application/json",
   "body": "{\"status\":\"OK\",\"ip\":\"127.0.0.1\",\"country\":\"nl\",\"seeds\":[{\"url\":\"$SEED_URL\",\"tier\":1}],\"speed_min\":100000,\"speed_good\":1000000}"}
]
ROUTES
"$BIN/webstub" "$MASTER_DIR/routes.json" --pki "$MASTER_DIR/pki" > "$MASTER_DIR/out.txt" 2>&1 &
MASTER_PID=$!
echo "$MASTER_PID" > "$MASTER_DIR/pid"
demo_on_exit "kill $MASTER_PID; rm -f '$MASTER_DIR/pid'"
MASTER_PORT=$(webstub_port "$MASTER_DIR/out.txt" "the demo package master" "$MASTER_PID")
# The launcher trusts the test CA for the master's host.
cp "$MASTER_DIR/pki/testca.crt" "$RESOURCES/ca-bundle.crt"
printf '{"ixpmaster": "https://localhost:%s", "project": "game", "folder": "%s", "playlog": "%s"}\n' \
  "$MASTER_PORT" "$GAME_DIR" "$DEMO/played.txt" > "$PACKAGE/demo.json"
echo "run.sh: package master at https://localhost:$MASTER_PORT offers 1.0.0 (tools/run.sh publish 1.0.1 switches it)"
