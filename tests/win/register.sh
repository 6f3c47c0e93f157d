#!/usr/bin/env bash
# Registers component DLLs in the Wine prefix. Usage: register.sh WINE_RUN DLL...
set -euo pipefail
wine_run=$1
shift
status=0
for dll in "$@"; do
  windows_path="Z:${dll//\//\\}"
  if "$wine_run" regsvr32 /s "$windows_path"; then
    echo "registered $windows_path"
  else
    echo "FAILED: regsvr32 /s $windows_path (exit $?)" >&2
    status=1
  fi
done
exit $status
