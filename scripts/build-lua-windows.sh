#!/usr/bin/env bash
# Cross-builds a 32-bit Windows Lua 5.1 from Debian's lua5.1 source package:
#   scripts/build-lua-windows.sh DIR
# gives DIR/bin/lua51.dll, DIR/bin/lua.exe, DIR/lib/liblua51.dll.a and
# DIR/include/*.h. The source and the results stay in DIR; a second run with
# the results present does nothing.
set -euo pipefail
dir=$(mkdir -p "$1" && cd "$1" && pwd)
cc=${OKU_MINGW_CC:-i686-w64-mingw32-gcc}

outputs=("$dir/bin/lua51.dll" "$dir/bin/lua.exe" "$dir/lib/liblua51.dll.a" "$dir/include/lua.h")
present=1
for f in "${outputs[@]}"; do [ -f "$f" ] || present=0; done
if [ "$present" -eq 1 ]; then
  exit 0
fi

src=$(ls -d "$dir"/source/lua5.1-*/src 2>/dev/null | head -n1 || true)
if [ -z "$src" ]; then
  echo "== lua for windows: fetching Debian's lua5.1 source package"
  rm -rf "$dir/source"
  mkdir -p "$dir/source"
  (cd "$dir/source" && apt-get source -qq lua5.1 >"$dir/source.log" 2>&1) || {
    cat "$dir/source.log" >&2
    echo "build-lua-windows: apt-get source lua5.1 failed (is there a deb-src entry?)" >&2
    exit 1
  }
  src=$(ls -d "$dir"/source/lua5.1-*/src | head -n1)
fi

echo "== lua for windows: building from $(basename "$(dirname "$src")")"
obj="$dir/obj"
rm -rf "$obj"
mkdir -p "$obj" "$dir/bin" "$dir/lib" "$dir/include"
core=(lapi lcode ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate lstring
      ltable ltm lundump lvm lzio lauxlib lbaselib ldblib liolib lmathlib loslib ltablib lstrlib
      loadlib linit)
cflags=(-O2 -DLUA_BUILD_AS_DLL)
printf '%s\n' "${core[@]}" | xargs -P "$(nproc)" -I{} \
  "$cc" "${cflags[@]}" -c "$src/{}.c" -o "$obj/{}.o"
objects=()
for name in "${core[@]}"; do objects+=("$obj/$name.o"); done
# Only the compiler's own runtime is static: lua51.dll then needs nothing but
# the system DLLs.
"$cc" -shared -static-libgcc -s -o "$dir/bin/lua51.dll" "${objects[@]}" \
  -Wl,--out-implib,"$dir/lib/liblua51.dll.a"
"$cc" "${cflags[@]}" -static-libgcc -s -o "$dir/bin/lua.exe" "$src/lua.c" "$dir/lib/liblua51.dll.a"
cp "$src/lua.h" "$src/luaconf.h" "$src/lualib.h" "$src/lauxlib.h" "$dir/include/"
