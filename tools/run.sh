#!/usr/bin/env bash
# Builds and runs the most complete program the project has.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if [ -x build/bin/lorrow ]; then exec build/bin/lorrow prog/tools/lorrow/demo.nut "$@"; fi
if [ -x build/bin/logdemo ]; then
  # logs go under build/ unless a folder is given
  if [ $# -eq 0 ]; then set -- build/logdemo-logs; fi
  exec build/bin/logdemo "$@"
fi
echo "run.sh: no program built yet"
