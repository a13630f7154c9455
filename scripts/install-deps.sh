#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tool need, when missing.
# Quick when everything is there: it only asks dpkg.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  libwxgtk3.2-dev libgtk-3-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth libx11-dev openbox
  zip unzip
)
[ "${1:-}" = "--with-screenshots" ] && packages+=(imagemagick x11-apps)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
