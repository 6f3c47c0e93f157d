#!/usr/bin/env bash
# `qzhost scan` against `qzhost sim` over a pseudo-terminal: the instruments
# at 3 and 5 found (QZ34M and QZ46), none more on a noisy line, nothing on an
# empty one, usage errors for bad lists, Ctrl-C ending with what was found,
# and never a write request in the simulator's trace.
# Usage: scan_end_to_end.sh QZHOST PYTHON
set -euo pipefail
qzhost=$1 python=$2
# $work, start_sim and stop_sim.
. "$(dirname "$0")/../../../tests/sim_rig.sh"
# Every frame the simulator took is a read (command byte 0x52), none a write (0x43).
only_reads() {
  local frames
  frames=$(grep -c '^FRAME ' "$work/sim.err" || true)
  [ "$frames" -gt 0 ] || { echo "the simulator took no frame"; exit 1; }
  if grep -E '^FRAME .{4}43' "$work/sim.err"; then echo "a write request was sent"; exit 1; fi
  if grep -E '^FRAME .{4}([^5].|5[^2])' "$work/sim.err"; then echo "not a read"; exit 1; fi
}
# Runs the scan; its exit code in $rc.
scan() {
  set +e
  "$qzhost" scan "$@" > "$work/scan.out" 2> "$work/scan.err"
  rc=$?
  set -e
}
# The addresses of the JSON Lines summary, and every found record's fields.
check_jsonl() {
  "$python" - "$work/scan.out" "$@" <<'PY'
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
expected = [int(a) for a in sys.argv[2:]]
found = [r for r in records if r["event"] == "found"]
summary = records[-1]
assert summary["event"] == "summary", summary
assert summary["addresses"] == expected, (summary, expected)
assert [r["address"] for r in found] == expected, found
for r in found:
    assert r["setting"] == "9600 8N1" and r["baud"] == 9600 and r["parity"] == "N", r
    assert r["input_spec"] == 30, r
    # On a noisy line the second read may fail twice: no value then.
    assert r["address_param"] in (r["address"], None), r
    assert 0 < r["reply_ms"] < 1000, r
    assert isinstance(r["pv"], int), r
print("ok", expected)
PY
}

for device in qz34m qz46; do
  echo "== $device at 3 and 5: exactly those found, by reads only"
  start_sim --device "$device" --address 3,5 --loops 1 --seed 4
  scan --port "$pty" --device "$device" --addresses 1-8 --turnaround 250 --format jsonl
  stop_sim
  [ "$rc" -eq 0 ] || { echo "exit code $rc"; cat "$work/scan.err"; exit 1; }
  check_jsonl 3 5
  only_reads
done

echo "== a noisy line: no false find, the instruments still found"
start_sim --device qz34m --address 3,5 --loops 1 --bad-checksum-rate 0.3 --seed 1
scan --port "$pty" --addresses 1-16 --turnaround 250 --format jsonl
stop_sim
grep -q '^BADSUM' "$work/sim.err" || { echo "no reply was spoilt"; exit 1; }
check_jsonl 3 5
only_reads

echo "== a pseudo-terminal has no parity: every setting answered, scan after scan, and said so"
start_sim --device qz34m --address 2 --loops 1 --parity E
for run in 1 2; do
  scan --port "$pty" --addresses 1-3 --parity N,E,O
  cat "$work/scan.out"
  [ "$rc" -eq 0 ] || { echo "scan $run: exit code $rc"; cat "$work/scan.err"; exit 1; }
  for setting in 8N1 8E1 8O1; do
    grep -q "^found address 2 at 9600 $setting:" "$work/scan.out" ||
      { echo "scan $run: nothing found at $setting"; exit 1; }
  done
  grep -q "^9600 8E1: $pty: parity E not applied: a pseudo-terminal" "$work/scan.out" ||
    { echo "scan $run: the unapplied parity was not said"; exit 1; }
  if grep -q "^9600 8N1: " "$work/scan.out"; then echo "scan $run: a note at 8N1"; exit 1; fi
done
stop_sim
grep -q "parity E not applied" "$work/sim.err" || { echo "the simulator did not say it"; exit 1; }

echo "== plain text when piped"
start_sim --device qz46 --address 5 --seed 2
scan --port "$pty" --device qz46 --addresses 4-6 --baud 9600,19200
stop_sim
cat "$work/scan.out"
[ "$rc" -eq 0 ] || { echo "exit code $rc"; exit 1; }
grep -q '^scanning 9600 8N1: reply timeout 99 ms$' "$work/scan.out"
grep -q '^scanning 19200 8N1: reply timeout 90 ms$' "$work/scan.out"
[ "$(grep -c '^found address 5 at ' "$work/scan.out")" -eq 2 ]
grep -q '^1 found (address 5), answering at 2 settings; asked 3 addresses at 2 settings' "$work/scan.out"
if grep -q $'\x1b' "$work/scan.out"; then echo "terminal codes in piped output"; exit 1; fi

echo "== an empty line: nothing found, exit code 1"
start_sim --device qz34m --address 3,5 --loops 1 --silent 3 --silent 5
scan --port "$pty"
stop_sim
cat "$work/scan.out"
[ "$rc" -eq 1 ] || { echo "exit code $rc"; exit 1; }
grep -q '^nothing found (32 addresses at 1 setting, 32 requests, 0 garbled replies)$' "$work/scan.out"
[ "$(grep -c '^FRAME ' "$work/sim.err")" -eq 32 ]
only_reads

echo "== Ctrl-C: the scan stops and prints what it found"
start_sim --device qz34m --address 1 --loops 1
"$qzhost" scan --port "$pty" --addresses 0-255 --format jsonl > "$work/scan.out" 2> "$work/scan.err" &
scan_pid=$!
for _ in $(seq 100); do
  grep -q '"event":"found"' "$work/scan.out" && break
  sleep 0.05
done
kill -INT "$scan_pid"
set +e; wait "$scan_pid"; rc=$?; set -e
stop_sim
[ "$rc" -eq 130 ] || { echo "exit code $rc"; cat "$work/scan.out"; exit 1; }
"$python" - "$work/scan.out" <<'PY'
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
summary = records[-1]
assert summary["event"] == "summary" and summary["interrupted"] is True, summary
assert summary["addresses"] == [1], summary
assert summary["requests"] < 100, summary
print("ok")
PY

echo "== --device in any case: QZ46 is the QZ46 for the simulator and for the scan"
# Two QZ46 at 4 and 5, one address each: six-loop QZ34Ms there would overlap.
start_sim --device QZ46 --address 4,5 --seed 2
scan --port "$pty" --device QZ46 --addresses 4-5
stop_sim
cat "$work/scan.out"
[ "$rc" -eq 0 ] || { echo "exit code $rc"; cat "$work/scan.err"; exit 1; }
for address in 4 5; do
  grep -q "^found address $address at 9600 8N1: .*input spec (Sn) 30, address parameter (通讯地址) $address$" \
    "$work/scan.out" || { echo "address $address not found as a QZ46"; exit 1; }
done

echo "== help: one sentence in the list of subcommands, the detail under scan --help"
"$qzhost" --help > "$work/help.out"
grep -qx '  scan  *find the instruments on a line' "$work/help.out" ||
  { echo "scan's line in --help:"; cat "$work/help.out"; exit 1; }
"$qzhost" scan --help > "$work/scan-help.out"
# Each fact the detail states, in words a reader would look for.
while IFS= read -r fact; do
  tr '\n' ' ' < "$work/scan-help.out" | grep -qF -- "$fact" ||
    { echo "scan --help does not say: $fact"; cat "$work/scan-help.out"; exit 1; }
done <<'FACTS'
by read requests only
sensor input type (code 11, whose reply carries PV too)
address parameter (code 22)
counts as found for a reply whose checksum matches it
a refused reply is asked once more
80 ms on a serial line (300 ms through a modem)
99 ms at 9600 8N1, so 32 silent addresses take about 3 s per setting
Exit code 0 when something was found, 1 when nothing, 2 on a usage error or a line that cannot be opened, 130 when interrupted (Ctrl-C prints what was found so far)
FACTS

echo "== usage errors"
for bad in "--addresses 32-1" "--addresses 1,,3" "--addresses 300" "--addresses x" \
           "--baud 9601" "--parity X"; do
  # shellcheck disable=SC2086
  scan --port /dev/null $bad
  [ "$rc" -eq 2 ] || { echo "$bad: exit code $rc"; exit 1; }
  grep -q '^qzhost scan: ' "$work/scan.err" || { echo "$bad: no message"; cat "$work/scan.err"; exit 1; }
  [ ! -s "$work/scan.out" ] || { echo "$bad: output"; exit 1; }
done
scan --addresses 1-3
[ "$rc" -eq 2 ] && grep -q 'give the line' "$work/scan.err"
scan --modem /dev/null --phone "555;ATH"
[ "$rc" -eq 2 ] && grep -q 'not a telephone number' "$work/scan.err"
scan --port "$work/no-such-port"
[ "$rc" -eq 2 ] && grep -q 'could not be opened' "$work/scan.err"
echo "all ok"
