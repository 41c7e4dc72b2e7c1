#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages. Safe to
# run again: it installs only what is missing. acl and attr give the tests
# of files shared between users setfacl and setfattr, libtiff-tools gives
# them an encoder of fax codes of its own; the last four packages are the
# benchmark's peer libraries (scripts/bench.sh and the smoke run in CI).
set -euo pipefail

packages=(cmake ninja-build g++ clang make pkg-config liblua5.1-0-dev lua5.1 luajit libgtest-dev
          imagemagick python3 python3-pil valgrind libclang-rt-dev acl attr libtiff-tools luarocks bindfs
          libfreeimage-dev libsdl2-dev libstb-dev libopencv-imgcodecs-dev "$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "== setup: all packages present"
  exit 0
fi

echo "== setup: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: run as root to install packages (apt-get)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "== setup: done"
