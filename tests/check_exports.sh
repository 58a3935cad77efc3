#!/bin/sh
# The filter library's dynamic symbol table holds exactly the three entry
# points among the symbols it defines (the rest are the C runtime's).
set -eu
lib="$1"
defined=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort)
expected=$(printf 'GetFilterVersion\nHttpFilterProc\nTerminateFilter\n')
if [ "$defined" != "$expected" ]; then
  echo "unexpected exports of $lib:"; echo "$defined"
  exit 1
fi
echo "exports ok: $(echo $defined)"
