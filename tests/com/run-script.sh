#!/usr/bin/env bash
# Runs a test script under Wine's cscript and passes only when it ran to the
# end: exit code 0 and the final line ALL-OK. A VBScript file is converted to
# GBK first (cscript reads the ANSI code page, here 936).
# Usage: run-script.sh REPO SCRIPT WORKDIR
set -euo pipefail
repo=$1 script=$2 work=$3
mkdir -p "$work"
run=$work/$(basename "$script")
case "$script" in
  *.vbs) iconv -f UTF-8 -t GBK "$script" > "$run" ;;
  *) cp "$script" "$run" ;;
esac
set +e
out=$(LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 "$repo/scripts/wine-run" cscript.exe //nologo "Z:$run" 2>&1)
rc=$?
set -e
printf '%s\n' "$out"
last=$(printf '%s\n' "$out" | tr -d '\r' | grep -v '^$' | tail -n 1)
[ "$rc" -eq 0 ] && [ "$last" = "ALL-OK" ]
