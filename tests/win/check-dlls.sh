#!/usr/bin/env bash
# Static checks of component DLLs with objdump: the machine type, the four
# entry points of an in-process server, and imports from system DLLs only
# (the C and C++ runtimes are linked in, so nothing of the toolchain travels
# with the components).
# Usage: check-dlls.sh <i386|x86-64> DLL...
set -uo pipefail
machine=$1
shift
case $machine in
  i386) objdump=i686-w64-mingw32-objdump; format=pei-i386 ;;
  x86-64) objdump=x86_64-w64-mingw32-objdump; format=pei-x86-64 ;;
  *) echo "unknown machine $machine" >&2; exit 2 ;;
esac

# System DLLs a component may import (upper case).
allowed='^(KERNEL32|ADVAPI32|OLE32|OLEAUT32|USER32|MSVCRT|API-MS-WIN-.*)\.DLL$'
exports=(DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer)

failures=0
passed=0
failed=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[ $# -gt 0 ] || fail "no DLL given"
for dll in "$@"; do
  before=$failures
  if [ ! -f "$dll" ]; then
    fail "$dll does not exist"
    failed=$((failed + 1))
    continue
  fi
  if ! headers=$("$objdump" -p "$dll"); then
    fail "$dll: objdump failed"
    failed=$((failed + 1))
    continue
  fi
  grep -q "file format $format\$" <<<"$headers" || fail "$dll is not $format"

  # Export table: lines "[ n] Name" after "[Ordinal/Name Pointer] Table".
  names=$(awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
               on && /^[ \t]*\[ *[0-9]+\]/ { print $NF; next }
               on && !/^[ \t]*\[/ { on = 0 }' <<<"$headers")
  for e in "${exports[@]}"; do
    grep -qx "$e" <<<"$names" || fail "$dll does not export $e"
  done
  # Decorated stdcall names would not be found by the platform.
  grep -q '@' <<<"$names" && fail "$dll exports decorated names: $(grep '@' <<<"$names" | tr '\n' ' ')"

  imports=$(awk '/DLL Name:/ { print toupper($3) }' <<<"$headers")
  [ -n "$imports" ] || fail "$dll imports nothing"
  while read -r imp; do
    [ -n "$imp" ] || continue
    [[ $imp =~ $allowed ]] || fail "$dll imports $imp"
  done <<<"$imports"
  if [ "$failures" -eq "$before" ]; then
    passed=$((passed + 1))
    echo "$(basename "$dll"): $format, exports ${exports[*]}, imports $(echo $imports)"
  else
    failed=$((failed + 1))
  fi
done
echo "$machine: $passed passed, $failed failed"
[ "$failures" -eq 0 ]
