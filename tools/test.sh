#!/usr/bin/env bash
# Installs what is missing, builds the default preset and runs the whole
# suite. Tests run in a fresh network namespace with only loopback up, so no
# test can send traffic off the machine. TARGETS builds only those targets;
# arguments go to ctest (e.g. -L to run the tests of one label). JOBS builds
# and tests that many at once; TEST_JOBS, when set, tests that many instead.
set -euo pipefail
cd "$(dirname "$0")/.."

PRESET="${PRESET:-default}"
JOBS="${JOBS:-$(nproc)}"
TEST_JOBS="${TEST_JOBS:-$JOBS}"
TARGETS="${TARGETS:-}"

bash tools/install-deps.sh
cmake --preset "$PRESET" >/dev/null
if [ -n "$TARGETS" ]; then
  # shellcheck disable=SC2086 # a list of target names
  cmake --build --preset "$PRESET" -j "$JOBS" --target $TARGETS
else
  cmake --build --preset "$PRESET" -j "$JOBS"
fi

BUILD_DIR=build # the presets' binaryDir
if [ "$PRESET" != "default" ]; then BUILD_DIR="build-$PRESET"; fi

run_ctest() {
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$TEST_JOBS" "$@"
}

if [ "${SK_NO_NETNS:-0}" != "1" ] && unshare -n true 2>/dev/null; then
  echo "test.sh: running the suite in a loopback-only network namespace"
  export -f run_ctest
  export BUILD_DIR TEST_JOBS
  unshare -n bash -c 'ip link set lo up && run_ctest "$@"' _ "$@"
else
  echo "test.sh: cannot create a network namespace, running the suite directly"
  run_ctest "$@"
fi
