#!/usr/bin/env bash
# What a Windows save leaves under Wine when others write, read or kill:
#   save-under-wine.sh race|kill|keeps WIN_LUA_EXE WIN_MODULE WORK
# race:  two Windows writers save two images to one name in a loop while
#        this shell copies it; every copy is one image or the other.
# kill:  a save killed at points across it, by a relative, an absolute Unix
#        and a Z:\ name, over a file it renames over and one it copies into:
#        the name holds the old image, the new one, or a part-written file
#        with the complete new image beside it in .name.<pid>.<n>.tmp; the
#        next save leaves no such file.
# keeps: a hidden file of mode 600 or 644, replaced by a Z:\ name, keeps
#        its mode and stays hidden.
set -euo pipefail
what=$1 win_lua=$(readlink -f "$2") win_module=$(readlink -f "$3") work=$4
here=$(cd "$(dirname "$0")" && pwd)
# Files Wine creates get 0666 less the umask; the group's bits do not show
# through Wine, so the modes checked below are those of this umask.
umask 022

# Wine sees the Unix root as drive Z:.
win() { printf 'Z:%s' "${1//\//\\}"; }
writer=$(win "$here/save_writer.lua")
module=$(win "$win_module")

le32() {
  local v=$1
  printf "\\x$(printf %02x $((v & 255)))\\x$(printf %02x $(((v >> 8) & 255)))"
  printf "\\x$(printf %02x $(((v >> 16) & 255)))\\x$(printf %02x $(((v >> 24) & 255)))"
}
# A 24-bit BMP of random pixels; the width is a multiple of 4 (no padding).
make_bmp() {
  local width=$1 height=$2 size=$(($1 * $2 * 3))
  {
    printf 'BM'; le32 $((size + 54)); le32 0; le32 54; le32 40; le32 "$width"; le32 "$height"
    printf '\x01\x00\x18\x00'; le32 0; le32 "$size"; le32 2835; le32 2835; le32 0; le32 0
    head -c "$size" /dev/urandom
  } >"$3"
}
# save DIR SOURCE DESTINATION COUNT [MARKER]: the writer, run in DIR; its
# last line is the number of saves that returned true.
save() {
  local dir=$1
  shift
  (cd "$dir" && wine "$win_lua" "$writer" "$module" "$@" </dev/null 2>/dev/null | tr -d '\r' | tail -n 1)
}
# The stages beside a destination: .name.<pid>.<n>.tmp
stages() { find "$1" -maxdepth 1 -name ".$2.*.tmp" | sort; }
fail() { echo "save-under-wine $what: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cd "$work"

case "$what" in
  race)
    make_bmp 300 300 a.src
    make_bmp 300 300 b.src
    [ "$(save "$work" a.src a.ref 1)" = 1 ] || fail "reference save"
    [ "$(save "$work" b.src b.ref 1)" = 1 ] || fail "reference save"
    cp a.ref dest.bmp
    saves=200
    save "$work" a.src dest.bmp "$saves" >a.out &
    first=$!
    save "$work" b.src "$(win "$work/dest.bmp")" "$saves" >b.out &
    second=$!
    reads=0 torn=0 missing=0
    while kill -0 "$first" 2>/dev/null || kill -0 "$second" 2>/dev/null || [ "$reads" -lt 300 ]; do
      reads=$((reads + 1))
      if ! cat dest.bmp >copy.bmp 2>/dev/null; then
        missing=$((missing + 1))
      elif ! cmp -s copy.bmp a.ref && ! cmp -s copy.bmp b.ref; then
        torn=$((torn + 1))
      fi
    done
    wait "$first" "$second"
    echo "race: $reads reads, $torn torn, $missing without a file;" \
      "saves true: $(cat a.out) and $(cat b.out) of $saves each"
    [ "$torn" -eq 0 ] || fail "$torn of $reads copies were neither image"
    [ "$missing" -eq 0 ] || fail "$missing of $reads reads found no file under the name"
    [ "$(cat a.out)" = "$saves" ] && [ "$(cat b.out)" = "$saves" ] || fail "a save returned false"
    cmp -s dest.bmp a.ref || cmp -s dest.bmp b.ref || fail "the last file is neither image"
    [ -z "$(stages "$work" dest.bmp)" ] || fail "stages left: $(stages "$work" dest.bmp)"
    ;;

  kill)
    # Large enough for the kills to fall in the write, the flush, the
    # rename and the copy; small enough for two cores. OKU_KILL_SIDE=8000
    # sweeps an image of 192 MB.
    side=${OKU_KILL_SIDE:-2000}
    make_bmp "$side" "$side" old.src
    make_bmp "$side" "$side" new.src
    [ "$(save "$work" old.src old.ref 1)" = 1 ] || fail "reference save"
    [ "$(save "$work" new.src new.ref 1)" = 1 ] || fail "reference save"
    mkdir -p dir
    points=20
    total=0
    # name kind, mode of the destination (600 is copied into: the stage's
    # DACL would show another mode)
    for row in relative:644 unix:644 drive:644 drive:600 relative:600; do
      kind=${row%%:*} mode=${row##*:}
      case "$kind" in
        relative) name=dest.bmp ;;
        unix) name=$work/dir/dest.bmp ;;
        drive) name=$(win "$work/dir/dest.bmp") ;;
      esac
      cp old.ref dir/dest.bmp
      chmod "$mode" dir/dest.bmp
      # How long one save takes from the marker to its end, to spread the
      # kills over it and a little past it.
      rm -f marker
      save "$work/dir" "$(win "$work/new.src")" "$name" 1 "$(win "$work/marker")" >saved &
      pid=$!
      while [ ! -e marker ] && kill -0 "$pid" 2>/dev/null; do sleep 0.002; done
      start=$(date +%s%N)
      wait "$pid"
      took=$((($(date +%s%N) - start) / 1000))
      [ "$(cat saved)" = 1 ] || fail "$row: save"
      cp old.ref dir/dest.bmp
      old=0 new=0 partial=0
      for ((i = 1; i <= points; i++)); do
        rm -f marker
        delay=$((took * i * 6 / (points * 5)))  # microseconds, up to 1.2 times the save
        (cd dir && exec wine "$win_lua" "$writer" "$module" "$(win "$work/new.src")" "$name" 1 \
          "$(win "$work/marker")" </dev/null >/dev/null 2>&1) &
        pid=$!
        while [ ! -e marker ] && kill -0 "$pid" 2>/dev/null; do sleep 0.002; done
        sleep "$(printf '%d.%06d' "$((delay / 1000000))" "$((delay % 1000000))")"
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        if cmp -s dir/dest.bmp old.ref; then
          old=$((old + 1))
        elif cmp -s dir/dest.bmp new.ref; then
          new=$((new + 1))
        else
          beside=no
          for stage in $(stages dir dest.bmp); do
            if cmp -s "$stage" new.ref; then beside=yes; fi
          done
          [ "$beside" = yes ] || fail "$row, kill $i: a part-written file and no complete stage"
          partial=$((partial + 1))
        fi
        # The next save puts the old image back and removes what is left.
        [ "$(save "$work/dir" "$(win "$work/old.src")" "$name" 1)" = 1 ] || fail "$row: the next save"
        cmp -s dir/dest.bmp old.ref || fail "$row, kill $i: the next save's image"
        [ -z "$(stages dir dest.bmp)" ] || fail "$row, kill $i: left $(stages dir dest.bmp)"
        [ "$(stat -c %a dir/dest.bmp)" = "$mode" ] || fail "$row, kill $i: mode $(stat -c %a dir/dest.bmp)"
      done
      total=$((total + points))
      echo "kill $kind name, mode $mode, save of $((took / 1000)) ms: old $old, new $new, part-written with the stage $partial"
    done
    echo "kill: $total kills, every outcome whole or with its stage"
    ;;

  keeps)
    make_bmp 8 8 new.src
    [ "$(save "$work" new.src new.ref 1)" = 1 ] || fail "reference save"
    for mode in 600 644; do
      dest=$work/hidden$mode.bmp
      make_bmp 8 8 "$dest"
      chmod "$mode" "$dest"
      wine cmd /c attrib +h "$(win "$dest")" </dev/null >/dev/null 2>&1
      [ "$(save "$work" new.src "$(win "$dest")" 1)" = 1 ] || fail "save over the mode $mode file"
      got=$(stat -c %a "$dest")
      flags=$(wine cmd /c attrib "$(win "$dest")" </dev/null 2>/dev/null | sed 's/Z:.*//')
      echo "keeps: mode $mode file: mode $got after, attributes '${flags//[[:space:]]/}'"
      [ "$got" = "$mode" ] || fail "mode $mode became $got"
      [[ "$flags" == *H* ]] || fail "the mode $mode file is no longer hidden"
      cmp -s "$dest" new.ref || fail "the mode $mode file does not hold the new image"
    done
    ;;
  *)
    echo "usage: save-under-wine.sh race|kill|keeps WIN_LUA_EXE WIN_MODULE WORK" >&2
    exit 2
    ;;
esac
