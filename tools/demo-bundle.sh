# Sourced by tools/run.sh and bench/launcher/run.sh: builds the demo bundle in $DEMO from build/ and
# prog/launcher/demo/, running the steps of tools/demo.d/ in name order (tools/run.sh says what they see).
# Needs ROOT, BIN and DEMO; DEMO_QUIET=1 hides the steps' output, DEMO_SIZE resizes the page (below). Sets BUNDLE, RESOURCES, PACKAGE,
# DEMO_ARGS, EXIT_COMMANDS, demo_on_exit and webstub_port for the steps.
BUNDLE=$DEMO/Skarnhold.app
RESOURCES=$BUNDLE/Contents/Resources
PACKAGE=$DEMO/package
DEMO_ARGS=()
EXIT_COMMANDS=()
demo_on_exit() { EXIT_COMMANDS+=("$1"); }
# Waits for a webstub started with its output in LOG to print its port; prints the port, or fails naming
# WHAT with the output. Making its certificates (--pki) takes seconds on a busy machine, so the wait is
# long; it ends early when the webstub PID has ended.
webstub_port() {
  local port=
  for _ in $(seq 1200); do
    port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$1" 2>/dev/null)
    [ -n "$port" ] && break
    if [ -n "${3:-}" ] && ! kill -0 "$3" 2>/dev/null; then
      port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$1" 2>/dev/null)
      break
    fi
    sleep 0.05
  done
  if [ -z "$port" ]; then
    echo "run.sh: $2 did not start: $(cat "$1" 2>/dev/null)" >&2
    return 1
  fi
  echo "$port"
}

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "${BUILD:-$ROOT/build}/CMakeCache.txt"; }
ENGINE_LIB=$(cache_value SK_SCITER_LIBRARY)
KEY=${SK_DEMO_PRIVATE_KEY:-$(cache_value SK_LAUNCHER_TEST_PRIVKEY)}
if [ -z "$KEY" ] || [ ! -f "$KEY" ]; then
  echo "run.sh: the build checks packages against an outside key; set SK_DEMO_PRIVATE_KEY to its private key" >&2
  exit 1
fi

# The bundle: launcher, engine library, CA bundle, and Resources/game, the launcher's working folder in a
# bundle (empty: the demo game has its own folder, $DEMO/game).
rm -rf "$DEMO"
mkdir -p "$BUNDLE/Contents/MacOS" "$BUNDLE/Contents/Frameworks" "$RESOURCES/game" "$DEMO/logs" "$PACKAGE"
cp "$BIN/launcher" "$BUNDLE/Contents/MacOS/Skarnhold"
cp "$BIN/$ENGINE_LIB" "$BUNDLE/Contents/Frameworks/"
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then cp /etc/ssl/certs/ca-certificates.crt "$RESOURCES/ca-bundle.crt"; fi
cp -R "$ROOT/prog/launcher/demo/." "$PACKAGE/"

for hook in "$ROOT"/tools/demo.d/*.sh; do
  [ -e "$hook" ] || continue
  if [ "${DEMO_QUIET:-}" = 1 ]; then
    # shellcheck source=/dev/null
    source "$hook" >/dev/null
  else
    echo "run.sh: demo step ${hook#"$ROOT"/}"
    # shellcheck source=/dev/null
    source "$hook"
  fi
done

# DEMO_SIZE=WIDTHxHEIGHT gives the page and the window another size than the skin's 800x600.
if [ -n "${DEMO_SIZE:-}" ]; then
  sed -i "s/width:800px;height:600px/width:${DEMO_SIZE%x*}px;height:${DEMO_SIZE#*x}px/" "$PACKAGE/main.html"
  sed -i "s/^size:ip2=.*/size:ip2=${DEMO_SIZE%x*},${DEMO_SIZE#*x}/" "$PACKAGE/settings.blk"
fi
"$BIN/zipsign" pack "$PACKAGE" "$RESOURCES/launcherr.dat" "$KEY" >/dev/null
