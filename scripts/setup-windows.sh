#!/usr/bin/env bash
# Installs what the Windows build and its tests under Wine need: the mingw-w64
# cross compilers, Wine with its 32-bit half, and dpkg-dev with a deb-src entry
# so that Lua 5.1 can be built from Debian's own source package. Safe to run
# again: the architecture, the source entry and the packages are added only
# when missing. Any failure stops the caller; nothing here is optional.
set -euo pipefail

packages=(dpkg-dev gcc-mingw-w64-i686 g++-mingw-w64-i686 wine wine32:i386)

as_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup-windows: run as root to install packages (apt-get)" >&2
    exit 1
  fi
}

need_update=0

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root
  echo "== setup-windows: adding the i386 architecture"
  dpkg --add-architecture i386
  need_update=1
fi

# A deb-src entry for every deb entry of the machine's Debian sources, in the
# same format, written once into a file of our own.
src_list_deb822=/etc/apt/sources.list.d/oku-debian-src.sources
src_list_legacy=/etc/apt/sources.list.d/oku-debian-src.list
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  as_root
  echo "== setup-windows: adding deb-src entries"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' \
      /etc/apt/sources.list.d/debian.sources >"$src_list_deb822"
  fi
  if [ -f /etc/apt/sources.list ] && grep -qE '^deb[[:space:]]' /etc/apt/sources.list; then
    sed -n -e 's/^deb\([[:space:]]\)/deb-src\1/p' /etc/apt/sources.list >"$src_list_legacy"
  fi
  if [ ! -s "$src_list_deb822" ] && [ ! -s "$src_list_legacy" ]; then
    echo "setup-windows: found no Debian source list to mirror" >&2
    exit 1
  fi
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ] && [ "$need_update" -eq 0 ]; then
  echo "== setup-windows: all packages present"
  exit 0
fi

as_root
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=600 -qq)
apt-get "${apt_opts[@]}" update
if [ ${#missing[@]} -gt 0 ]; then
  echo "== setup-windows: installing ${missing[*]}"
  apt-get "${apt_opts[@]}" install -y --no-install-recommends --no-upgrade "${missing[@]}" >/dev/null
fi
for tool in i686-w64-mingw32-g++ i686-w64-mingw32-gcc wine wineserver wineboot dpkg-source; do
  command -v "$tool" >/dev/null || { echo "setup-windows: $tool missing after install" >&2; exit 1; }
done
echo "== setup-windows: done"
