#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: only missing
# packages are installed, and the package lists are refreshed only then.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git lld
  clang libclang-rt-14-dev clang-format
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux python3
  zlib1g-dev libzstd-dev libssl-dev openssl
  libcurl4-openssl-dev curl libc-ares-dev
  libzip-dev libpcre2-dev libjsoncpp-dev
  libtorrent-rasterbar-dev libboost-dev libboost-system-dev
  libcpp-httplib-dev libcivetweb-dev
  lua5.4 valgrind
  aria2 opentracker nginx
  libfast-float-dev
  libgumbo-dev libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth xdotool
  x11-apps netpbm
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
