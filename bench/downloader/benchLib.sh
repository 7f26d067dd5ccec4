# Shared set-up of the downloader benchmarks, sourced after "set -euo pipefail":
#   benchSetUp NAME BUILD_DIR "tools..." "programs..." WORK_PREFIX
# checks the tools (on PATH) and the programs (in BUILD_DIR/bin, set as BIN), makes the work
# folder WORK, and on exit stops the processes of PIDS and removes WORK unless KEEP is set.
# Each script first re-runs itself in a loopback-only network namespace where one may be made
# (benchInNetns "$0" "$@"): the engine then announces from one address, and nothing leaves the machine.
benchInNetns() {
  if [ -z "${SK_BENCH_NETNS:-}" ] && unshare -n true 2> /dev/null; then
    exec unshare -n env SK_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$@"
  fi
}

benchSetUp() {
  local name=$1 build=$2 tools=$3 programs=$4 prefix=$5 t
  for t in $tools; do
    command -v "$t" > /dev/null || { echo "$name: $t is missing (tools/install-deps.sh)"; exit 1; }
  done
  [ -d "$build/bin" ] || { echo "$name: $build/bin is not a build's program folder (cmake --build --preset default, or name the build folder)"; exit 1; }
  BIN=$(cd "$build/bin" && pwd)
  for t in $programs; do
    [ -x "$BIN/$t" ] || { echo "$name: $BIN/$t is missing (cmake --build $build)"; exit 1; }
  done
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/$prefix.XXXXXX")
  PIDS=()
  trap benchCleanUp EXIT
}

# benchNumber NAME VALUE: exits with a sentence unless VALUE is a whole number above 0
benchNumber() {
  [[ "$2" =~ ^[1-9][0-9]*$ ]] || { echo "$1 must be a whole number above 0, not \"$2\""; exit 2; }
}

# benchSmallFiles ROOT COUNT MAX_KIB SEED FOLDERS: COUNT files of 1 byte to MAX_KIB KiB of random
# bytes from a fixed SEED, spread over FOLDERS folders below ROOT (ROOT/dN/fNNNNN.bin)
benchSmallFiles() {
  python3 - "$@" << 'EOF'
import os, random, sys
root, n, most, seed, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) * 1024, int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(seed)
for i in range(n):
    d = os.path.join(root, 'd%d' % (i % folders))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'f%05d.bin' % i), 'wb') as f:
        f.write(rng.randbytes(rng.randint(1, most)))
EOF
}

benchCleanUp() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
