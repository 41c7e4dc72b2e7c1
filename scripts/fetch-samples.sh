#!/usr/bin/env bash
# Fetches BMP files that nobody here made, for tests/script/test_real_files.lua:
# the BMP test images in the source package of Debian's python3-pil (a
# general image library), which include a suite of good, questionable and
# bad files by kind of header, depth and compression.
#   scripts/fetch-samples.sh DIR
# gives DIR/g, DIR/q, DIR/b (the suite) and DIR/more (the library's other BMP
# test images). Needs a deb-src entry (scripts/setup-windows.sh adds one). A
# second run with the files present does nothing.
set -euo pipefail
dir=$(mkdir -p "$1" && cd "$1" && pwd)

if [ -f "$dir/complete" ]; then
  exit 0
fi

echo "== samples: fetching the BMP test images of Debian's pillow source package"
work="$dir/download"
rm -rf "$work" "$dir/g" "$dir/q" "$dir/b" "$dir/more"
mkdir -p "$work"
(cd "$work" && apt-get source --download-only -qq pillow >"$work/log" 2>&1) || {
  cat "$work/log" >&2
  echo "fetch-samples: apt-get source pillow failed (is there a deb-src entry?)" >&2
  exit 1
}
tarball=$(ls "$work"/pillow_*.orig.tar.* | head -n1)
tar -xf "$tarball" -C "$work" --wildcards '*/Tests/images/*.bmp'
images=$(ls -d "$work"/*/Tests/images | head -n1)
for set in g q b; do
  mkdir -p "$dir/$set"
  cp "$images/bmp/$set"/*.bmp "$dir/$set/"
done
mkdir -p "$dir/more"
cp "$images"/*.bmp "$dir/more/"
rm -rf "$work"
touch "$dir/complete"
echo "== samples: $(find "$dir" -name '*.bmp' | wc -l) files in $dir"
