#!/usr/bin/env bash
# Checks a Windows binary's linkage with objdump:
#   check-binary.sh OBJDUMP FILE [EXPORT...]
# FILE must be 32-bit, import only Windows system DLLs and lua51.dll, and
# export exactly the names given (none for a program).
set -euo pipefail
objdump=$1
file=$2
shift 2
expected=$(printf '%s\n' "$@" | sed '/^$/d' | sort)

dump=$("$objdump" -p "$file")
fail=0
format=$(printf '%s\n' "$dump" | sed -n 's/.*file format \(.*\)$/\1/p' | head -n1)
if [ "$format" != "pei-i386" ]; then
  echo "$file: file format '$format', expected pei-i386" >&2
  fail=1
fi

# Imports: the system DLLs every mingw-w64 program may use, and Lua.
allowed='^(kernel32|msvcrt|user32|advapi32|ntdll|lua51)\.dll$'
imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')
while IFS= read -r dll; do
  [ -z "$dll" ] && continue
  if ! printf '%s\n' "$dll" | tr '[:upper:]' '[:lower:]' | grep -Eq "$allowed"; then
    echo "$file: imports $dll" >&2
    fail=1
  fi
done <<<"$imports"

# Exports: the names of the [Ordinal/Name Pointer] table.
exports=$(printf '%s\n' "$dump" |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
if [ "$exports" != "$expected" ]; then
  echo "$file: exports [$(echo $exports)], expected [$(echo $expected)]" >&2
  fail=1
fi

if [ "$fail" -ne 0 ]; then exit 1; fi
echo "$file: pei-i386; imports $(echo $imports); exports [$(echo $exports)]"
