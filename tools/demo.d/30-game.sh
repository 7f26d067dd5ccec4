# The demo game, project "game", in two versions, 1.0.0 and 1.0.1 (two files changed, one added), each
# a small package built with ixpbuild and served by one web seed (webstub --serve) at
# <seed>/game/<version>/game/: the package's top folder is named after the project, and so is the
# game folder $DEMO/game, which starts with the 1.0.0 package file. The package master
# (50-package-master.sh) offers 1.0.0 until `tools/run.sh publish 1.0.1`.
GAME_DIR=$DEMO/game
# The game's program (Play on the page): says that it ran, into the file it is given, and ends.
demo_game_program() {
  printf '#!/bin/sh\n# The Skarnhold demo game %s: says that it ran, then ends.\n' "$1"
  printf 'line="Skarnhold demo game %s ran"\n' "$1"
  printf 'if [ -n "$1" ]; then echo "$line" >>"$1"; else echo "$line"; fi\n'
}
VERSIONS=$DEMO/versions
mkdir -p "$GAME_DIR" "$DEMO/www"
demo_game_files() { # VERSION FOLDER: the files of that version (the torrent's top folder is "game")
  mkdir -p "$2/data"
  printf 'Skarnhold demo game %s\n' "$1" >"$2/readme.txt"
  demo_game_program "$1" >"$2/play.sh"
  head -c 1048576 /dev/urandom >"$2/data/world.bin"
  head -c 262144 /dev/urandom >"$2/data/sounds.bin"
}
demo_game_files 1.0.0 "$DEMO/www/game/1.0.0/game"
# 1.0.1: the same world, new sounds, readme and program, one new file.
mkdir -p "$DEMO/www/game/1.0.1"
cp -R "$DEMO/www/game/1.0.0/game" "$DEMO/www/game/1.0.1/"
printf 'Skarnhold demo game 1.0.1\n' >"$DEMO/www/game/1.0.1/game/readme.txt"
demo_game_program 1.0.1 >"$DEMO/www/game/1.0.1/game/play.sh"
head -c 262144 /dev/urandom >"$DEMO/www/game/1.0.1/game/data/sounds.bin"
head -c 131072 /dev/urandom >"$DEMO/www/game/1.0.1/game/data/music.bin"

# SK_DEMO_RATE: the seed's rate in bytes per second (default 1000000; 0 serves at full speed). A slow seed
# shows the progress line, and leaves time for Cancel or a kill midway.
RATE=${SK_DEMO_RATE:-1000000}
if ! [[ $RATE =~ ^[0-9]+$ ]]; then
  echo "run.sh: SK_DEMO_RATE must be a number of bytes per second, not \"$RATE\"" >&2
  exit 2
fi
"$BIN/webstub" --serve "$DEMO/www" --rate "$RATE" >"$DEMO/seed.log" 2>&1 &
SEED_PID=$!
echo "$SEED_PID" >"$DEMO/seed.pid"
demo_on_exit "kill $SEED_PID; rm -f '$DEMO/seed.pid'"
SEED_PORT=$(webstub_port "$DEMO/seed.log" "the demo game's web seed" "$SEED_PID")
SEED_URL="http://127.0.0.1:$SEED_PORT"
for v in 1.0.0 1.0.1; do
  mkdir -p "$VERSIONS/$v"
  "$BIN/ixpbuild" "$DEMO/www/game/$v/game" "$VERSIONS/$v/game.ixp" --project game --version "$v" \
    --piece-size 65536 --web-seed "$SEED_URL/game/$v/" >/dev/null
  printf '%s' "$v" >"$VERSIONS/$v/version.txt"
done
cp "$VERSIONS/1.0.0/game.ixp" "$GAME_DIR/game.ixp"
echo "run.sh: demo game 1.0.0 in $GAME_DIR, web seed $SEED_URL at $([ "$RATE" = 0 ] && echo "full speed" || echo "$RATE B/s")"
