#!/usr/bin/env bash
# Fetches BMP files that nobody here made, for tests/script/test_real_files.lua:
# the BMP test images in the source package of Debian's python3-pil (a
# general image library), which include a suite of good, questionable and
# bad files by kind of header, depth and compression.
#   scripts/fetch-samples.sh DIR
# gives DIR/g, DIR/q, DIR/b (the suite) and DIR/more (the library's other BMP
# test images). Needs a deb-src entry (scripts/setup-windows.sh adds one);
# once fetched, the files stay (remove DIR to fetch them again).
# Every run checks each file against tests/references/samples.sha256, names
# those that changed, went missing or are not listed there, and writes the
# names of those that match to DIR/pinned.txt: the tests hold only those to
# their references. Neither a failed fetch nor a changed file fails the run:
# the tests skip what is not as pinned (DIR/unavailable.txt says why a fetch
# failed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
list="$root/tests/references/samples.sha256"
dir=$(mkdir -p "$1" && cd "$1" && pwd)

# Fetches into DIR; gives 1 with the reason in $reason when it cannot.
fetch() {
  local work="$dir/download" tarball images set
  rm -rf "$work" "$dir/g" "$dir/q" "$dir/b" "$dir/more"
  mkdir -p "$work"
  if ! (cd "$work" && apt-get source --download-only -qq pillow >"$work/log" 2>&1); then
    cat "$work/log" >&2
    reason="apt-get source pillow failed (is there a deb-src entry, and the network?)"
    return 1
  fi
  tarball=$(ls "$work"/pillow_*.orig.tar.* 2>/dev/null | head -n1)
  if [ -z "$tarball" ] || ! tar -xf "$tarball" -C "$work" --wildcards '*/Tests/images/*.bmp'; then
    reason="the pillow source package holds no BMP test images"
    return 1
  fi
  images=$(ls -d "$work"/*/Tests/images | head -n1)
  for set in g q b; do
    mkdir -p "$dir/$set"
    cp "$images/bmp/$set"/*.bmp "$dir/$set/"
  done
  mkdir -p "$dir/more"
  cp "$images"/*.bmp "$dir/more/"
  rm -rf "$work"
}

if [ ! -f "$dir/complete" ]; then
  echo "== samples: fetching the BMP test images of Debian's pillow source package"
  rm -f "$dir/pinned.txt" "$dir/unavailable.txt"
  reason=""
  if ! fetch; then
    rm -rf "$dir/download" "$dir/g" "$dir/q" "$dir/b" "$dir/more"
    echo "$reason" >"$dir/unavailable.txt"
    echo "== samples: none: $reason; the tests that read them skip"
    exit 0
  fi
  touch "$dir/complete"
fi

# The check: what the folder holds against the list, name by name.
declare -A want have
while read -r sum name; do want[$name]=$sum; done <"$list"
while read -r sum name; do
  have[$name]=$sum
done < <(cd "$dir" && find g q b more -name '*.bmp' 2>/dev/null | LC_ALL=C sort | xargs -r sha256sum)

matched=0
: >"$dir/pinned.txt.new"
while read -r sum name; do
  if [ -z "${have[$name]+set}" ]; then
    echo "== samples: missing: $name"
  elif [ "${have[$name]}" != "$sum" ]; then
    echo "== samples: changed since pinned: $name"
  else
    echo "$name" >>"$dir/pinned.txt.new"
    matched=$((matched + 1))
  fi
done <"$list"
for name in $(printf '%s\n' "${!have[@]}" | LC_ALL=C sort); do
  if [ -z "${want[$name]+set}" ]; then echo "== samples: not in the list (not tested): $name"; fi
done
mv "$dir/pinned.txt.new" "$dir/pinned.txt"
echo "== samples: $matched of ${#want[@]} files as pinned in $dir"
