#!/bin/sh
# Checks a built kestrano.dll the way the host and an administrator's
# machine see it: the export table names exactly the three entry points,
# undecorated, and the import table names only DLLs that every Windows has
# (the C and C++ runtimes and the thread library must be linked in).
# Usage: check_pe_tables.sh OBJDUMP kestrano.dll
set -eu
objdump=$1
dll=$2
dump=$("$objdump" -p "$dll")

exports=$(printf '%s\n' "$dump" | awk '
  /^\[Ordinal\/Name Pointer\] Table/ { inTable = 1; next }
  inTable && /^[ \t]*\[ *[0-9]+\]/ { print $NF; next }
  inTable { inTable = 0 }' | sort)
expected=$(printf 'GetFilterVersion\nHttpFilterProc\nTerminateFilter\n')
if [ "$exports" != "$expected" ]; then
  echo "FAIL $dll: exports are not exactly the three entry points:"
  printf '%s\n' "$exports"
  exit 1
fi

imports=$(printf '%s\n' "$dump" | awk '/^[ \t]*DLL Name:/ { print tolower($3) }' | sort -u)
if [ -z "$imports" ]; then
  echo "FAIL $dll: no import table found"
  exit 1
fi
bad=""
for name in $imports; do
  case "$name" in
    kernel32.dll | advapi32.dll | user32.dll | msvcrt.dll | ntdll.dll | ws2_32.dll | shell32.dll | ole32.dll) ;;
    *) bad="$bad $name" ;;
  esac
done
if [ -n "$bad" ]; then
  echo "FAIL $dll: imports DLLs that are not part of Windows:$bad"
  exit 1
fi
echo "ok $dll: exports $(echo $exports); imports $(echo $imports)"
