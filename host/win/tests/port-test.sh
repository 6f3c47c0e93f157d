#!/usr/bin/env bash
# qzhost.exe on a Wine COM port against the instrument simulator of the
# native qzhost on a pseudo-terminal: the Windows line (serial and modem),
# with the linked driver and with the registered component, must give the
# values the native line gives against the same simulator; a missing port
# and an unregistered component are named in their messages.
# Usage: port-test.sh REPO QZHOST_EXE NATIVE_QZHOST WORKDIR QZ46_DLL
# Exits 77 (skipped) when the native qzhost is not built.
set -euo pipefail
repo=$1 exe=$2 native=$3 work=$4 qz46_dll=$5
wine_run=$repo/scripts/wine-run
prefix=${QZ_WINEPREFIX:-$repo/build/wineprefix}
if [ ! -x "$native" ]; then
  echo "the native qzhost is not built ($native): cmake --build build/dev --target qzhost"
  exit 77
fi
mkdir -p "$work"
link=$work/com1
sim_pid=
failures=0

stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
}
reregister() {
  bash "$repo/tests/win/register.sh" "$wine_run" "$qz46_dll" >/dev/null 2>&1 || true
}
trap 'stop_sim' EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A fresh simulator on a new pseudo-terminal; COM1 (through $link) leads to it.
start_sim() {
  stop_sim
  "$native" sim --pty --seed 3 "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  local pty=
  for _ in $(seq 100); do
    pty=$(sed -n 's/^PTY //p' "$work/sim.out")
    [ -n "$pty" ] && break
    sleep 0.1
  done
  [ -n "$pty" ] || { echo "the simulator did not start"; cat "$work/sim.err"; exit 1; }
  ln -sfn "$pty" "$link"
  sim_pty=$pty
}

# CSV records without their time stamps, line ends as on Linux.
records() { tr -d '\r' | cut -d, -f2-; }

# Wine maps COM1 to the Unix path of the value COM1 under its Ports key when
# the server starts: set it, then restart the server.
# COM12 leads to the same line: ports from COM10 up open only as \\.\COMn.
for port in COM1 COM12; do
  timeout 60 "$wine_run" reg add 'HKLM\Software\Wine\Ports' /v $port /d "$link" /f >/dev/null
done
WINEPREFIX=$prefix timeout 30 /usr/lib/wine/wineserver -k || true
WINEPREFIX=$prefix timeout 30 /usr/lib/wine/wineserver -w || true

win_port=COM1
run_case() {  # name, simulator options, line option (port/modem), then run options
  local name=$1 sim_options=$2 line=$3
  shift 3
  # shellcheck disable=SC2086
  start_sim $sim_options
  local native_args=()
  for a in "$@"; do [ "$a" = --com ] || native_args+=("$a"); done
  # Records only: the native run's summary of statistics goes to standard error.
  timeout 60 "$native" run --"$line" "$sim_pty" "${native_args[@]}" --format csv \
    >"$work/$name.native" 2>"$work/$name.native.err" ||
    fail "$name: native run: $(cat "$work/$name.native" "$work/$name.native.err")"
  # shellcheck disable=SC2086
  start_sim $sim_options
  timeout 120 "$wine_run" "$exe" run --"$line" "$win_port" "$@" --format csv >"$work/$name.win" \
    2>"$work/$name.err" || fail "$name: qzhost.exe: $(cat "$work/$name.err")"
  stop_sim
  if ! diff <(records <"$work/$name.native") <(records <"$work/$name.win") >"$work/$name.diff"; then
    fail "$name: values differ from the native line"
    head -20 "$work/$name.diff"
  fi
  local rows ok
  rows=$(records <"$work/$name.win" | tail -n +2 | wc -l)
  ok=$(records <"$work/$name.win" | tail -n +2 | awk -F, '$3 == 0 && $4 == 0' | wc -l)
  [ "$rows" -eq "$cycles" ] && [ "$ok" -eq "$cycles" ] ||
    fail "$name: $rows cycles, $ok with the instrument answering (expected $cycles)"
  echo "$name: $rows cycles, as on the native line"
}

cycles=14
run_case serial "--device qz34m" port --device qz34m --cycles $cycles --interval 0
run_case serial-com "--device qz34m" port --com --device qz34m --cycles $cycles --interval 0
grep -q "QZ34M.DevObj" "$work/serial-com.err" || fail "serial-com: the component is not named"
win_port=COM12
run_case serial-com12 "--device qz34m --loops 2" port --device qz34m --loops 2 --cycles $cycles \
  --interval 0
win_port='\\.\COM12'
run_case serial-device-path "--device qz34m --loops 2" port --device qz34m --loops 2 \
  --cycles $cycles --interval 0
win_port=COM1
run_case modem "--device qz46 --modem" modem --device qz46 --phone 0571-1234 --cycles $cycles \
  --interval 0
run_case modem-com "--device qz46 --modem" modem --com --device qz46 --phone 0571-1234 \
  --cycles $cycles --interval 0

# A port that does not exist.
set +e
out=$(timeout 60 "$wine_run" "$exe" run --port COM9 --cycles 1 2>&1)
rc=$?
set -e
[ "$rc" -eq 2 ] && grep -q "COM9: cannot open (no such port)" <<<"$out" ||
  fail "missing port: exit $rc, '$out'"

# A component that is not registered: QZ46 unregistered for a moment.
trap 'stop_sim; reregister' EXIT
timeout 60 "$wine_run" regsvr32 /u /s "Z:${qz46_dll//\//\\}"
set +e
out=$(timeout 60 "$wine_run" "$exe" run --com --device qz46 --cycles 1 2>&1)
rc=$?
set -e
reregister
[ "$rc" -eq 2 ] && grep -q "QZ46.DevObj is not registered" <<<"$out" &&
  grep -q "regsvr32" <<<"$out" || fail "unregistered component: exit $rc, '$out'"

[ "$failures" -eq 0 ] && echo "ALL-OK"
