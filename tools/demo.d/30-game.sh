# The demo game "demogame": a small package built with ixpbuild, served by a web seed (webstub --serve), and
# the game folder $DEMO/game holding the package file. The page checks, installs and removes the game;
# demogame.nut tells its script where the folder and the seed are (the package master is 50-package-master.sh).
GAME_SRC=$DEMO/gamesrc/game # the torrent's top folder is named like the install folder
GAME_DIR=$DEMO/game
mkdir -p "$GAME_SRC/data" "$GAME_DIR" "$DEMO/www/demogame/1.0"
printf 'Skarnhold demo game\n' >"$GAME_SRC/readme.txt"
head -c 3000000 /dev/urandom >"$GAME_SRC/data/world.bin"
head -c 700000 /dev/urandom >"$GAME_SRC/data/sounds.bin"
cp -R "$GAME_SRC" "$DEMO/www/demogame/1.0/"

"$BIN/webstub" --serve "$DEMO/www" --rate 1000000 >"$DEMO/seed.log" 2>&1 &
demo_on_exit "kill $!"
SEED_PORT=
for _ in $(seq 100); do
  SEED_PORT=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$DEMO/seed.log")
  [ -n "$SEED_PORT" ] && break
  sleep 0.05
done
if [ -z "$SEED_PORT" ]; then
  echo "run.sh: the demo game's web seed did not start: $(cat "$DEMO/seed.log")" >&2
  exit 1
fi
SEED_URL="http://127.0.0.1:$SEED_PORT/"
"$BIN/ixpbuild" "$GAME_SRC" "$GAME_DIR/demogame.ixp" --project demogame --version 1.0 --web-seed "$SEED_URL" >/dev/null
cat >"$PACKAGE/demogame.nut" <<NUT
::demoGameFolder <- "$GAME_DIR"
::demoSeedUrl <- "$SEED_URL"
NUT
echo "run.sh: demo game in $GAME_DIR, web seed $SEED_URL"
