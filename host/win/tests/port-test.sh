#!/usr/bin/env bash
# qzhost.exe on a Wine COM port against the instrument simulator of the
# native qzhost on a pseudo-terminal: the Windows line (serial and modem),
# with the linked driver and with the registered component, must give the
# values the native line gives against the same simulator; the trace shows
# the simulator's own request and reply bytes and the statistics count them,
# with either; a scan finds exactly the instruments the simulator serves,
# by read requests only; a port whose far end goes away mid-run is said in
# words and opened again when it returns; a missing port, an unregistered
# component and a registered one whose file was moved are named in their
# messages.
# Usage: port-test.sh REPO QZHOST_EXE NATIVE_QZHOST WORKDIR QZ46_DLL
# Exits 77 (skipped) when the native qzhost is not built.
set -euo pipefail
repo=$1 exe=$2 native=$3 work=$4 qz46_dll=$5
wine_run=$repo/scripts/wine-run
# The prefix scripts/wine-run uses for this Windows (QZ_WINE_ARCH).
prefix=$("$wine_run" --prefix)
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

# The trace: every request and reply the simulator took and gave, in order,
# with the linked driver and with the component; the statistics count them.
# Frames as the simulator's trace prints them: "FRAME 8383520B0000550B".
sim_frames() { sed -n "s/^$1 //p" "$work/sim.err"; }
traced() { tr -d '\r' <"$work/$1.err" | sed -n "s/^.* @[0-9]* $2 \([0-9A-F ]*[0-9A-F]\).*/\1/p" | tr -d ' '; }
trace_case() {  # name, then run options
  local name=$1
  shift
  start_sim --device qz34m --loops 2 --trace
  timeout 120 "$wine_run" "$exe" run --port "$win_port" --loops 2 --cycles 6 --interval 0 "$@" \
    >"$work/$name.out" 2>"$work/$name.err" || fail "$name: qzhost.exe: $(cat "$work/$name.err")"
  stop_sim
  local want_tx want_rx
  want_tx=$(sim_frames FRAME)
  want_rx=$(sim_frames REPLY)
  [ "$(printf '%s\n' "$want_tx" | grep -c .)" -ge 6 ] || fail "$name: the simulator took no frames"
  [ "$(traced "$name" TX)" = "$want_tx" ] ||
    fail "$name: TX lines differ from the simulator's frames: $(traced "$name" TX | head -3)"
  [ "$(traced "$name" RX)" = "$want_rx" ] ||
    fail "$name: RX lines differ from the simulator's replies: $(traced "$name" RX | head -3)"
  echo "$name: $(printf '%s\n' "$want_tx" | grep -c .) exchanges traced as the simulator saw them"
}
trace_case trace --trace --format csv
# The summary of the statistics, on standard error beside CSV records: six
# cycles of two loops, one exchange per loop.
tr -d '\r' <"$work/trace.err" | grep -Eq '^Zenvar_QZ34M\S*\s+12\s+12\s+0\s+0\s+0\s+0\s+0\s+0\s' ||
  fail "trace: no summary of 12 exchanges: $(tail -2 "$work/trace.err")"
trace_case trace-com --com --trace --format jsonl
# The component's exchanges, seen by its parent device: JSON Lines records
# carry the statistics, the last one all twelve exchanges.
tr -d '\r' <"$work/trace-com.out" | tail -n 1 | grep -q '"stats":{[^}]*"exchanges":12,' ||
  fail "trace-com: the last record does not count 12 exchanges: $(tail -c 300 "$work/trace-com.out")"
grep -q "QZ34M.DevObj" "$work/trace-com.err" || fail "trace-com: the component is not named"
start_sim --device qz34m --loops 2
timeout 120 "$wine_run" "$exe" run --com --port "$win_port" --loops 2 --cycles 3 --interval 0 \
  --trace-format jsonl --format csv >"$work/trace-jsonl.out" 2>"$work/trace-jsonl.err" ||
  fail "trace-jsonl: qzhost.exe: $(cat "$work/trace-jsonl.err")"
stop_sim
[ "$(tr -d '\r' <"$work/trace-jsonl.err" | grep -c '^{"address":.*"kind":"exchange","outcome":"ok"')" -eq 6 ] ||
  fail "trace-jsonl: expected 6 exchange objects: $(head -3 "$work/trace-jsonl.err")"

# The scan: addresses 3 and 5 of 1 to 8 answer, at both speeds, on the
# serial line and through the modem; nothing but read requests goes out
# (command byte 0x52, never the write 0x43).
only_reads() {
  if grep -E '^FRAME .{4}([^5].|5[^2])' "$work/sim.err"; then fail "$1: not a read request"; fi
  [ "$(grep -c '^FRAME ' "$work/sim.err")" -gt 0 ] || fail "$1: the simulator took no frame"
}
start_sim --device qz34m --address 3,5 --loops 1 --trace
set +e
timeout 120 "$wine_run" "$exe" scan --port "$win_port" --addresses 1-8 --baud 9600,19200 \
  --format jsonl >"$work/scan.out" 2>"$work/scan.err"
rc=$?
set -e
stop_sim
summary=$(tr -d '\r' <"$work/scan.out" | tail -n 1)
[ "$rc" -eq 0 ] && grep -q '"addresses":\[3,5,3,5\],"event":"summary","found":4' <<<"$summary" ||
  fail "scan: exit $rc, '$summary' $(cat "$work/scan.err")"
[ "$(tr -d '\r' <"$work/scan.out" | grep -c '"event":"found"')" -eq 4 ] ||
  fail "scan: expected 4 found records"
only_reads scan
# QZ46 through the modem, as text.
start_sim --device qz46 --modem --address 3,5 --trace
set +e
timeout 120 "$wine_run" "$exe" scan --device qz46 --modem "$win_port" --phone 0571-1234 \
  --addresses 1-8 >"$work/scan-text.out" 2>"$work/scan-text.err"
rc=$?
set -e
stop_sim
found=$(tr -d '\r' <"$work/scan-text.out" | sed -n 's/^found address \([0-9]*\) at 9600 8N1: .*(通讯地址) \([0-9]*\)$/\1=\2/p' | tr '\n' ' ')
[ "$rc" -eq 0 ] && [ "$found" = "3=3 5=5 " ] && grep -q '^2 found' "$work/scan-text.out" ||
  fail "scan-text: exit $rc, found '$found': $(cat "$work/scan-text.out" "$work/scan-text.err")"
only_reads scan-text
echo "scan: 3 and 5 found, by read requests only"

# The help: scan is here, only sim and serve are Linux's.
help=$(timeout 60 "$wine_run" "$exe" --help 2>&1 | tr -d '\r')
grep -q '^  scan ' <<<"$help" && grep -q 'sim and serve.*Linux' <<<"$help" ||
  fail "help: $help"
# Its line is one sentence; the detail is under scan --help.
grep -qx '  scan  *find the instruments on a line' <<<"$help" || fail "scan's line in help: $help"
scan_help=$(timeout 60 "$wine_run" "$exe" scan --help 2>&1 | tr -d '\r')
grep -q 'code 11' <<<"$scan_help" && grep -q '130 when interrupted' <<<"$scan_help" ||
  fail "scan --help: $scan_help"
# Chinese channel names arrive as UTF-8.
timeout 60 "$wine_run" "$exe" channels --device qz34m --loops 1 | tr -d '\r' | grep -q '通讯状态' ||
  fail "channels: the Chinese names are not UTF-8"

# Records are titled with the device's own name (GetDevName), as on Linux;
# through COM, followed by the component that runs.
native_title=$("$native" run --device qz34m --loops 1 --cycles 1 | sed -n 1p)
win_title=$(timeout 60 "$wine_run" "$exe" run --device qz34m --loops 1 --cycles 1 | tr -d '\r' |
  sed -n 1p)
[ -n "$native_title" ] && [ "$win_title" = "$native_title" ] ||
  fail "title: '$win_title', not '$native_title' as on Linux"
com_title=$(timeout 60 "$wine_run" "$exe" run --com --device qz34m --loops 1 --cycles 1 |
  tr -d '\r' | sed -n 1p)
grep -q "^${native_title%% *} via QZ34M.DevObj (" <<<"$com_title" ||
  fail "title with --com: '$com_title'"

# And on a console: Wine's, on the pseudo-terminal script(1) makes.
if command -v script >/dev/null; then
  out=$(LANG=C.UTF-8 timeout 60 script -qec "$wine_run $exe channels --device qz46" /dev/null |
    tr -d '\r')
  grep -q ' 30  numeric  通讯地址' <<<"$out" || fail "console: the Chinese names do not read right: $out"
fi

# The far end of the port gone mid-run (an adapter pulled out), then back
# under the same name: the fault is said in words, the port is opened again,
# and the run ends well.
start_sim --address 1 --loops 1
timeout 120 "$wine_run" "$exe" run --port $win_port --loops 1 --cycles 80 --interval 100 \
  --format csv >"$work/fault.out" 2>"$work/fault.err" &
run_pid=$!
for _ in $(seq 300); do
  [ "$(wc -l <"$work/fault.out")" -ge 4 ] && break
  sleep 0.1
done
stop_sim
sleep 3
start_sim --address 1 --loops 1
set +e
wait "$run_pid"
rc=$?
set -e
err=$(tr -d '\r' <"$work/fault.err")
[ "$rc" -eq 0 ] && grep -q "^qzhost: $win_port fault: " <<<"$err" &&
  grep -q "^qzhost: $win_port is open again" <<<"$err" &&
  grep -q "^$win_port: failed once, opened again once" <<<"$err" ||
  fail "port fault: exit $rc, '$err'"

# qzhost doctor: the components registered for this bitness with their DLL
# and version, the COM ports, and one address asked on the port.
set +e
out=$(timeout 60 "$wine_run" "$exe" doctor --port $win_port --address 1 2>&1 | tr -d '\r')
rc=${PIPESTATUS[0]}
set -e
[ "$rc" -eq 0 ] && grep -q "^  QZ46.DevObj .*qz46_phone.dll, version 1\.0\.0\.0$" <<<"$out" &&
  grep -q "^  COM1 (" <<<"$out" &&
  grep -q "^  address 1 answered in [0-9.]* ms: PV " <<<"$out" &&
  [ "$(tail -n 1 <<<"$out")" = "all well" ] || fail "doctor: exit $rc, '$out'"
set +e
out=$(timeout 60 "$wine_run" "$exe" doctor --port $win_port --address 9 2>&1 | tr -d '\r')
rc=${PIPESTATUS[0]}
set -e
[ "$rc" -eq 1 ] && grep -q "^  no answer from address 9 within" <<<"$out" ||
  fail "doctor, an address without an instrument: exit $rc, '$out'"
stop_sim

# What only the Linux build has says so, and a misspelt option is answered
# with the one meant.
set +e
timeout 60 "$wine_run" "$exe" sim --pty >"$work/sim-windows.out" 2>&1
rc=$?
set -e
out=$(tr -d '\r' <"$work/sim-windows.out")
[ "$rc" -eq 2 ] && grep -q "^qzhost: sim is in the Linux build of qzhost only" <<<"$out" ||
  fail "sim on Windows: exit $rc, '$out'"
out=$(timeout 60 "$wine_run" "$exe" run --adress 3 2>&1 | tr -d '\r' || true)
grep -q "^--adress is not an option of run; did you mean --address?" <<<"$out" ||
  fail "a misspelt option: '$out'"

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
# What it offers when nothing is installed: the package of the program's own
# bitness by its file name (with its version), or regsvr32 with the DLL
# where the package puts it; no script it does not install, no "again".
package=win64
[ "${QZ_WINE_ARCH:-win64}" = win32 ] && package=win32
version=$(timeout 60 "$wine_run" "$exe" --version 2>/dev/null | tr -d '\r' | sed -n '1s/^qzhost //p')
grep -q "Install the [0-9]*-bit package (qzdrivers-$version-$package.msi) to register" <<<"$out" &&
  grep -q 'regsvr32 "[^"]*\.dll"' <<<"$out" && ! grep -q "register.cmd" <<<"$out" &&
  ! grep -q "again" <<<"$out" && [ -n "$version" ] ||
  fail "unregistered component: not what the package offers: '$out'"

# Registered for 32-bit programs only, on 64-bit Windows: the message and
# doctor name that registration (the i686 build's DLL, where it was built).
qz46_dll32=$repo/build/win32/qz46_phone/$(basename "$qz46_dll")
if [ "${QZ_WINE_ARCH:-win64}" = win64 ] && [ -f "$qz46_dll32" ]; then
  regsvr32_32='C:\windows\syswow64\regsvr32.exe'
  timeout 60 "$wine_run" regsvr32 /u /s "Z:${qz46_dll//\//\\}"
  timeout 60 "$wine_run" "$regsvr32_32" /s "Z:${qz46_dll32//\//\\}"
  set +e
  out=$(timeout 60 "$wine_run" "$exe" run --com --device qz46 --cycles 1 2>&1 | tr -d '\r')
  doctor=$(timeout 60 "$wine_run" "$exe" doctor 2>&1 | tr -d '\r')
  set -e
  timeout 60 "$wine_run" "$regsvr32_32" /u /s "Z:${qz46_dll32//\//\\}"
  reregister
  grep -q "QZ46.DevObj is not registered for 64-bit programs (only for 32-bit ones, as .*win32.qz46_phone.qz46_phone.dll: the 32-bit qzhost.exe beside it drives that one)" <<<"$out" ||
    fail "registered for 32-bit programs only: '$out'"
  awk '/^components for 32-bit programs:/ { on = 1; next } /^$/ { on = 0 } on' <<<"$doctor" |
    grep -q "^  QZ46.DevObj .*win32.qz46_phone.qz46_phone.dll, version 1\.0\.0\.0$" ||
    fail "doctor, registered for 32-bit programs only: '$doctor'"
else
  echo "registered for 32-bit programs only: not checked here (64-bit Wine and the i686 build needed)"
fi

# A registered DLL whose file was moved away: the message names the file
# that is missing, not a refused access.
moved=$work/moved
rm -rf "$moved" && mkdir -p "$moved"
cp "$qz46_dll" "$moved/"
bash "$repo/tests/win/register.sh" "$wine_run" "$moved/$(basename "$qz46_dll")" >/dev/null 2>&1
rm -f "$moved/$(basename "$qz46_dll")"
set +e
out=$(timeout 60 "$wine_run" "$exe" run --com --device qz46 --cycles 1 2>&1 | tr -d '\r')
rc=$?
doctor=$(timeout 60 "$wine_run" "$exe" doctor 2>&1 | tr -d '\r')

set -e
reregister
grep -q "QZ46.DevObj is registered as .*moved.$(basename "$qz46_dll"), but that file is not there" \
  <<<"$out" && ! grep -qi "access denied" <<<"$out" ||
  fail "a registered DLL that was moved: exit $rc, '$out'"
grep -q "^  QZ46.DevObj .*moved.$(basename "$qz46_dll"): that file is not there" <<<"$doctor" &&
  [ "$(tail -n 1 <<<"$doctor")" = "1 problem found: see above" ] ||
  fail "doctor, a registered DLL that was moved: '$doctor'"

[ "$failures" -eq 0 ] && echo "ALL-OK"
