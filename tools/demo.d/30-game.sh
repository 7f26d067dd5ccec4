# The demo game "demogame": a small package built with ixpbuild, served by a web seed (webstub --serve), a
# package master stand-in (webstub --pki) and the game folder $DEMO/game holding the package file. The page
# checks, installs and removes the game; demogame.nut tells its script where the folder and the seed are.
GAME_SRC=$DEMO/gamesrc/game # the torrent's top folder is named like the install folder
GAME_DIR=$DEMO/game
mkdir -p "$GAME_SRC/data" "$GAME_DIR" "$DEMO/www/demogame/1.0" "$DEMO/pki"
printf 'Skarnhold demo game\n' >"$GAME_SRC/readme.txt"
head -c 3000000 /dev/urandom >"$GAME_SRC/data/world.bin"
head -c 700000 /dev/urandom >"$GAME_SRC/data/sounds.bin"
cp -R "$GAME_SRC" "$DEMO/www/demogame/1.0/"

demo_webstub() { # OUT-FILE ARGS...: starts webstub, waits for its "PORT n" line, prints the port
  local out=$1
  shift
  "$BIN/webstub" "$@" >"$out" 2>&1 &
  demo_on_exit "kill $! 2>/dev/null"
  for _ in $(seq 100); do
    if grep -q '^PORT ' "$out" 2>/dev/null; then
      sed -n 's/^PORT //p' "$out" | head -1
      return 0
    fi
    sleep 0.05
  done
  echo "run.sh: webstub $* did not start (see $out)" >&2
  return 1
}
echo '[]' >"$DEMO/master-routes.json" # the package-master routes are filled by their own demo step
SEED_PORT=$(demo_webstub "$DEMO/seed.log" --serve "$DEMO/www" --rate 1000000)
MASTER_PORT=$(demo_webstub "$DEMO/master.log" "$DEMO/master-routes.json" --pki "$DEMO/pki")
SEED_URL="http://127.0.0.1:$SEED_PORT/"
"$BIN/ixpbuild" "$GAME_SRC" "$GAME_DIR/demogame.ixp" --project demogame --version 1.0 --web-seed "$SEED_URL" >/dev/null
cat >"$PACKAGE/demogame.nut" <<NUT
::demoGameFolder <- "$GAME_DIR"
::demoSeedUrl <- "$SEED_URL"
::demoMasterUrl <- "https://127.0.0.1:$MASTER_PORT"
NUT
echo "run.sh: demo game in $GAME_DIR, web seed $SEED_URL, package master https://127.0.0.1:$MASTER_PORT"
