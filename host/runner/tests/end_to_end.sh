#!/usr/bin/env bash
# The bench host and the instrument simulator as two processes over a
# pseudo-terminal: a full rotation of each driver (serial, then modem), faults
# that turn the status channel to 1 and back, and a telephone number that
# tries to smuggle a modem command; the exchange trace (silence, checksum
# faults, dropped requests) held against the statistics. Output is parsed
# with Python's csv and json modules. Usage: end_to_end.sh QZHOST PYTHON
set -euo pipefail
qzhost=$1 python=$2
# $work, start_sim and stop_sim.
. "$(dirname "$0")/../../../tests/sim_rig.sh"

echo "== options refused alike by every subcommand: exit code 2, a message naming the option, nothing polled"
# An instrument at 103 as well: address 999 reached it as 103 when taken.
start_sim --device qz34m --address 1,103 --loops 1
read_cmd="READ(103,A,B,C,D)"
# Each case: what the message must hold, then the arguments (evaluated, so
# that "" stays an empty argument and $pty the simulator's line).
while IFS='|' read -r expect args; do
  eval "set -- $args"
  if timeout 10 "$qzhost" "$@" > "$work/refused.out" 2> "$work/refused.err"; then
    code=0
  else
    code=$?
  fi
  [ "$code" = 2 ] || { echo "$args: exit code $code, not 2"; cat "$work/refused.err"; exit 1; }
  grep -q -e "$expect" "$work/refused.err" ||
    { echo "$args: no message holding '$expect'"; cat "$work/refused.err"; exit 1; }
  [ ! -s "$work/refused.out" ] || { echo "$args: something ran"; cat "$work/refused.out"; exit 1; }
done <<'CASES'
--address: must be a bus address from 0 to 255, not 999|run --port "$pty" --address 999 --loops 1 --cycles 1
--address: must be a bus address from 0 to 255, not -1|run --port "$pty" --address -1 --cycles 1
--address: must be a whole number|cmd --port "$pty" --address 1x "$read_cmd"
--address: must be a bus address from 0 to 255, not 256|cmd --port "$pty" --device qz46 --address 256 "$read_cmd"
--address: 252 with --loops 6: the loops would answer at 252 to 257|run --port "$pty" --address 252 --cycles 1
--baud: not a line speed: "1234"|run --port "$pty" --baud 1234 --cycles 1
--baud: not a line speed: "1234"|cmd --port "$pty" --baud 1234 "$read_cmd"
--baud: one line speed, not a list|run --port "$pty" --baud 9600,19200 --cycles 1
--loops: must be 1 to 6, not 7|run --port "$pty" --loops 7 --cycles 1
--loops: must be 1 to 6, not 0|cmd --port "$pty" --loops 0 "$read_cmd"
--loops: must be 1 to 6, not 7|channels --loops 7
--loops: must be 1 to 6, not 0|sim --loops 0
--cycles: must be 0 or more, not -1|run --port "$pty" --cycles -1
--interval: must be 0 or more, not -5|run --port "$pty" --interval -5 --cycles 1
--port: names no line|run --port "" --cycles 1
--modem: names no line|cmd --device qz46 --modem "" "$read_cmd"
--bogus|run --port "$pty" --cycles 1 --bogus
commands is required|cmd --port "$pty"
--device: foo not in|run --device foo --port "$pty" --cycles 1
--data-bits|scan --port "$pty" --data-bits 9
CASES
stop_sim
if grep -q "^RX \|^FRAME " "$work/sim.err"; then
  echo "a refused command line reached the line:"; cat "$work/sim.err"; exit 1
fi

echo "== QZ34M over a serial line: one rotation, values as the simulator holds them"
start_sim --device qz34m --seed 7
"$qzhost" run --device qz34m --port "$pty" --cycles 14 --interval 0 --format jsonl > "$work/qz34m.jsonl"
stop_sim
"$python" - "$work/qz34m.jsonl" <<'PY'
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert len(records) == 14, len(records)
assert [r["code"] for r in records] == [11, 12, 13, 14, 15, 23, 20, 21, 22, 24, 25, 1, 2, 5], [r["code"] for r in records]
assert all(r["status"] == 0 for r in records), [r["status"] for r in records]
last = records[-1]["channels"]
# The simulator's loops: input spec 30, one decimal place, alarm output 1, Cn 6, loop L at address L.
for loop in range(1, 7):
    assert last[f"Sn-34({loop})"] == 30, last
    assert last[f"Sn-1({loop})"] == 1, last
    assert last[f"ALP({loop})"] == 1, last
    assert 0 < last[f"回路{loop}PV值"] < 200, last
assert last["Cn"] == 6 and last["Addr"] == 6, last
print("ok")
PY

echo "== QZ46 over a modem: dial, one rotation, hang up"
start_sim --device qz46 --modem --seed 7
"$qzhost" run --device qz46 --modem "$pty" --phone "0571-8765 4321" --input-range 5 --setpoint 1 \
  --cycles 26 --interval 0 --format csv > "$work/qz46.csv"
stop_sim
"$python" - "$work/qz46.csv" <<'PY'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1], encoding="utf-8", newline="")))
assert len(rows) == 26, len(rows)
assert [int(r["code"]) for r in rows] == list(range(10, 26)) + list(range(0, 10)), [r["code"] for r in rows]
assert all(r["status"] == "0" for r in rows), [r["status"] for r in rows]
last = rows[-1]
assert float(last["Sn   输入规格"]) == 30, last
assert float(last["diP  小数点位置"]) == 1, last
assert float(last["SV值"]) == 100, last
print("ok")
PY
grep -q "ATD" "$work/sim.err" || { echo "the simulator saw no dialling"; cat "$work/sim.err"; exit 1; }

echo "== faults: the status channel turns to 1 and back, the run carries on"
start_sim --device qz34m --seed 3 --drop-rate 0.2
"$qzhost" run --device qz34m --port "$pty" --loops 2 --cycles 40 --interval 0 --format jsonl > "$work/faults.jsonl"
stop_sim
"$python" - "$work/faults.jsonl" <<'PY'
import json, sys
status = [json.loads(line)["status"] for line in open(sys.argv[1], encoding="utf-8")]
assert len(status) == 40, len(status)
assert 1 in status and 0 in status, status
back = [i for i in range(1, len(status)) if status[i - 1] == 1 and status[i] == 0]
assert back, status
print("ok")
PY

echo "== two QZ34M on one line: each answers its own addresses, nobody answers the rest"
start_sim --device qz34m --address 1,7 --loops 2 --seed 7
"$qzhost" run --device qz34m --port "$pty" --address 7 --loops 2 --cycles 14 --interval 0 --format jsonl > "$work/second.jsonl"
# A run that nobody answered ends with exit code 1 and says what to check.
set +e
"$qzhost" run --device qz34m --port "$pty" --address 4 --loops 1 --cycles 2 --interval 0 --format jsonl \
  --trace > "$work/nobody.jsonl" 2> "$work/nobody.trace"
nobody_rc=$?
set -e
stop_sim
[ "$nobody_rc" -eq 1 ] && grep -q "^qzhost: no good exchange with address 4 on $pty: the instrument never answered" "$work/nobody.trace" || {
  echo "a run nobody answered: exit $nobody_rc"; cat "$work/nobody.trace"; exit 1; }
"$python" - "$work/second.jsonl" "$work/nobody.jsonl" "$work/sim.err" "$work/nobody.trace" <<'PY'
import json, sys
second = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert len(second) == 14 and all(r["status"] == 0 for r in second), [r["status"] for r in second]
last = second[-1]["channels"]
# The second instrument: its own address parameter, values of its own (set value 110.0).
assert last["Addr"] == 8, last
assert 0 < last["回路1PV值"] < 200 and 0 < last["回路2PV值"] < 200, last
nobody = [json.loads(line)["status"] for line in open(sys.argv[2], encoding="utf-8")]
assert nobody == [1, 1], nobody
trace = open(sys.argv[3], encoding="utf-8").read().split("\n")
answered = {line.split()[1] for line in trace if line.startswith("ANSWER ")}
assert answered == {"7", "8"}, answered
assert "NOBODY 4" in trace, [line for line in trace if line.startswith("NOBODY")]
# The bench's trace of the address nobody has: each request, and silence as host result 0.
import re
lines = open(sys.argv[4], encoding="utf-8").read().split("\n")
tx = [l for l in lines if " @4 TX " in l]
rx = [l for l in lines if " @4 RX " in l]
assert tx and len(rx) == len(tx), lines
assert tx[0].endswith(" @4 TX 84 84 52 0B 00 00 56 0B"), tx
assert all(re.search(r" RX \(nothing\)  host-result 0  (try \d+  )?\d+\.\d{3} ms$", l) for l in rx), rx
assert not any("\x1b" in l for l in lines), "colour in a piped trace"
print("ok")
PY
for bad in "1,,7" "1,x" "1,256"; do
  if timeout 5 "$qzhost" sim --address "$bad" > /dev/null 2> "$work/bad.err"; then
    echo "--address $bad was taken"; exit 1
  else
    code=$?
  fi
  [ "$code" = 2 ] || { echo "--address $bad: exit code $code, not 2"; exit 1; }
  grep -q -- "--address" "$work/bad.err" || { echo "--address $bad: no message"; cat "$work/bad.err"; exit 1; }
done
if timeout 5 "$qzhost" sim --address 1,3 --loops 6 > /dev/null 2> "$work/bad.err"; then
  echo "overlapping instruments were taken"; exit 1
fi
grep -q "instrument 1 at 1 (1 to 6) and instrument 2 at 3 (3 to 8)" "$work/bad.err" \
  || { echo "overlap not named"; cat "$work/bad.err"; exit 1; }

echo "== trace: the first request of a run and its reply (in-process simulated instrument)"
"$qzhost" run --device qz34m --loops 1 --cycles 1 --trace > "$work/first.out" 2> "$work/first.trace"
cat "$work/first.trace"
"$python" - "$work/first.trace" <<'PY'
import re, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert re.match(r"\d\d:\d\d:\d\d\.\d{3} Zenvar_QZ34M仪表 run start DevNumber=1 loops=1", lines[0]), lines
assert re.match(r"\d\d:\d\d:\d\d\.\d{3} Zenvar_QZ34M仪表 @1 TX 81 81 52 0B 00 00 53 0B$", lines[1]), lines
assert re.match(r"\d\d:\d\d:\d\d\.\d{3} Zenvar_QZ34M仪表 @1 RX( [0-9A-F]{2}){10}  ok  \d+\.\d{3} ms$", lines[2]), lines
assert len(lines) == 3, lines
print("ok")
PY

echo "== trace and statistics agree: half the requests dropped"
start_sim --device qz34m --seed 5 --drop-rate 0.5
"$qzhost" run --device qz34m --port "$pty" --loops 2 --cycles 10 --interval 0 --format jsonl \
  --trace --trace-format jsonl > "$work/drop.jsonl" 2> "$work/drop.err"
stop_sim
"$python" - "$work/drop.jsonl" "$work/drop.err" <<'PY'
import collections, json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert len(records) == 10, len(records)
events, summary = [], []
for line in open(sys.argv[2], encoding="utf-8").read().splitlines():
    (events if line.startswith("{") else summary).append(line)
events = [json.loads(line) for line in events]
exchanges = [e for e in events if e["kind"] == "exchange"]
assert [e["kind"] for e in events if e["kind"] != "exchange"] == ["run"], events
failures = collections.Counter(e["outcome"] for e in exchanges if e["outcome"] != "ok")
assert failures["host-result"] > 0 and len(failures) == 1, failures
assert all(e["host_result"] == 0 and e["rx"] == "" for e in exchanges if e["outcome"] != "ok")
tail = 0
for e in reversed(exchanges):
    if e["outcome"] == "ok":
        break
    tail += 1
stats = records[-1]["stats"]
assert stats["exchanges"] == len(exchanges), (stats, len(exchanges))
assert stats["successes"] == len(exchanges) - sum(failures.values()), stats
assert stats["failures"] == {o: failures[o] for o in ("no-parent", "host-result", "bad-reply", "short-buffer")}, stats
assert stats["retries"] == sum(1 for e in exchanges if e["try"] > 1), stats
assert stats["consecutive_failures"] == tail, (stats, tail)
# The summary on standard error: a header and the device's row with the same counts.
assert summary[0].split()[:9] == ["device", "exchanges", "successes", "no-parent", "host-result",
                                  "bad-reply", "short-buffer", "retries", "consecutive"], summary
row = summary[1].split()
assert row[0] == "Zenvar_QZ34M仪表", row
counts = [int(v) for v in row[1:9]]
assert counts == [stats["exchanges"], stats["successes"], failures["no-parent"], failures["host-result"],
                  failures["bad-reply"], failures["short-buffer"], stats["retries"], tail], (counts, stats)
assert float(row[12]) * 1000 >= max(e["duration_us"] for e in exchanges) - 1, row
print("ok", dict(failures), "of", len(exchanges))
PY

echo "== trace: a reply with a wrong checksum is a bad reply"
start_sim --device qz34m --bad-checksum-rate 1
# No good exchange: exit code 1, and the bad replies named.
set +e
"$qzhost" run --device qz34m --port "$pty" --loops 1 --cycles 2 --interval 0 --format csv \
  --trace-format jsonl > "$work/bad.csv" 2> "$work/bad.err"
bad_rc=$?
set -e
stop_sim
[ "$bad_rc" -eq 1 ] && grep -q "^qzhost: no good exchange with address 1 on $pty: replies came, but none was whole" "$work/bad.err" || {
  echo "a run of bad replies: exit $bad_rc"; cat "$work/bad.err"; exit 1; }
"$python" - "$work/bad.csv" "$work/bad.err" <<'PY'
import csv, json, sys
rows = list(csv.DictReader(open(sys.argv[1], encoding="utf-8", newline="")))
assert [r["status"] for r in rows] == ["1", "1"], rows
lines = open(sys.argv[2], encoding="utf-8").read().splitlines()
exchanges = [json.loads(l) for l in lines if l.startswith("{") and '"exchange"' in l]
assert exchanges and all(e["outcome"] == "bad-reply" and e["host_result"] == 10 for e in exchanges), exchanges
assert all(len(e["rx"].split()) == 10 for e in exchanges), exchanges
row = lines[-1].split()
assert int(row[1]) == len(exchanges) and int(row[5]) == len(exchanges), (row, len(exchanges))
print("ok")
PY

echo "== a telephone number carrying a modem command is refused before the line"
start_sim --device qz46 --modem
for phone in "123;ATH" $'123\r\nATZ'; do
  out=$("$qzhost" cmd --device qz46 --modem "$pty" --phone "$phone" 'READ(11,A,B,C,D)' \
    2> "$work/phone.err" || true)
  echo "$out"
  grep -q -- "-> -1" <<<"$out" || { echo "the command did not fail"; exit 1; }
  # Why, on standard error, without --trace.
  grep -q "^qzhost: READ(11,A,B,C,D) -> -1: the telephone number .* is refused, nothing was dialled" \
    "$work/phone.err" || { echo "the refusal was not said"; cat "$work/phone.err"; exit 1; }
done
stop_sim
if grep -q "ATD\|ATH\|ATZ" "$work/sim.err"; then
  echo "something of the number reached the line:"; cat "$work/sim.err"; exit 1
fi
echo "== cmd says why a command failed, on standard error, without --trace"
start_sim --device qz34m --loops 1
# Each case: the command, then what standard error must say after "COMMAND -> RESULT: ".
while IFS='|' read -r command result why; do
  set +e
  "$qzhost" cmd --device qz34m --port "$pty" --loops 1 --set TEXT=abc "$command" \
    > "$work/why.out" 2> "$work/why.err"
  code=$?
  set -e
  [ "$code" = 1 ] || { echo "$command: exit code $code, not 1"; cat "$work/why.err"; exit 1; }
  grep -qxF -- "$command -> $result" "$work/why.out" ||
    { echo "$command: not printed with its result"; cat "$work/why.out"; exit 1; }
  grep -qF -- "qzhost: $command -> $result: $why" "$work/why.err" ||
    { echo "$command: expected '$why'"; cat "$work/why.err"; exit 1; }
done <<'CASES'
READ(103,A,B)|2|not a command: READ(code,target,target,target,target) or WRITE(code,value)
FETCH(103,A,B,C,D)|2|not a command
WRITE(100,abc)|-1|resolve operand 2: unknown data object
WRITE(100,TEXT)|-1|resolve operand 2: type mismatch
READ(999,A,B,C,D)|1|no parameter to read
WRITE(100,100000)|-1|refused before any exchange
READ(203,A,B,C,D)|-1|address 2: host-result 0, no reply; address 2: host-result 0, no reply, try 2
CASES
stop_sim

echo "== a WRITE with its operand defined by --set, the commands after the option"
start_sim --device qz34m --seed 7
out=$("$qzhost" cmd --device qz34m --port "$pty" --set SETP=150 'READ(103,PV1,SV1,MV1,SN1)' \
  'WRITE(100,SETP)' 'READ(100,A,B,C,D)')
stop_sim
echo "$out"
[ "$(grep -c -- "-> 0" <<<"$out")" = 3 ] || { echo "not every command ran"; exit 1; }
grep -q "WRITE(100,SETP) -> 0" <<<"$out" || { echo "the WRITE did not run"; exit 1; }
# A write request to address 1 (81 81 43 ..) carrying 150 (96 00).
grep -q "^FRAME 818143..9600" "$work/sim.err" ||
  { echo "the WRITE of 150 did not reach the line:"; grep FRAME "$work/sim.err"; exit 1; }

echo "== help: every subcommand listed with one short sentence"
"$python" - "$qzhost" <<'PY'
import subprocess, sys
text = subprocess.run([sys.argv[1], "--help"], capture_output=True, text=True, check=True).stdout
listed = [l.split(None, 1) for l in text.split("Subcommands:\n", 1)[1].splitlines() if l.strip()]
assert sorted(n for n, _ in listed) == ["channels", "cmd", "doctor", "run", "scan", "serve", "sim"], \
    listed
for name, line in listed:
    assert len(line) <= 80 and ". " not in line and not line.endswith("."), (name, line)
print("ok", [n for n, _ in listed])
PY

echo "== --device in any case: QZ46 is qz46"
[ "$("$qzhost" channels --device QZ46)" = "$("$qzhost" channels --device qz46)" ] &&
  "$qzhost" channels --device QZ46 | grep -q "通讯地址" ||
  { echo "channels --device QZ46 is not the QZ46's map"; "$qzhost" channels --device QZ46; exit 1; }

echo "all end-to-end checks passed"
