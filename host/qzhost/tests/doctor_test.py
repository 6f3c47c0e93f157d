#!/usr/bin/env python3
"""qzhost doctor on a simulated line: one address asked at the settings
given, answered in plain words, with the exit code saying whether all is
well; and the machine's own part (drivers linked in, serial ports) from
folders made for the test.

 - an address that answers: its reply time and values, exit code 0;
 - an address with no instrument: no answer, what to check and the scan
   that finds it, exit code 1;
 - two instruments on one address, or replies made for another address:
   the replies refused, with what to check;
 - a port that does not exist: the line not opened, exit code 1;
 - usage errors (a bad address, a port and a modem together): exit code 2.

Usage: doctor_test.py QZHOST
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

QZHOST = sys.argv[1]
WORK = tempfile.mkdtemp(prefix="qz-doctor-")
started = []
failures = []


def sim(*args):
    process = subprocess.Popen([QZHOST, "sim", "--pty", "--loops", "1", *args],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    started.append(process)
    line = process.stdout.readline()
    assert line.startswith("PTY "), line
    return process, line[4:].strip()


def doctor(*args):
    done = subprocess.run([QZHOST, "doctor", *args], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def check(ok, what, *shown):
    if not ok:
        failures.append(what)
        print("FAIL:", what, *shown, sep="\n  ")


try:
    # (simulator options, address asked, exit code, what the answer says)
    cases = [
        (["--address", "1"], "1", 0,
         r"address 1 answered in [0-9.]+ ms: PV -?\d+, SV -?\d+, MV -?\d+ .*; Sn-34 \d+, Addr 1$"),
        (["--address", "1"], "7", 1,
         r"no answer from address 7 within \d+ ms\. Check the instrument's address .* "
         r"qzhost scan --port \S+ --baud 9600,19200 --parity N,E finds"),
        # Two instruments answering together: their replies refused, the
        # same address on another instrument among what to check.
        (["--address", "1", "--collide", "1"], "1", 1,
         r"replies came, but none was whole and for address 1 \(\d+ refused\)\. .*another "
         r"instrument at the same address"),
        (["--address", "1", "--misaddressed", "1", "2"], "1", 1,
         r"replies came, but none was whole and for address 1 \(\d+ refused\)"),
    ]
    for options, asked, want_rc, want in cases:
        process, pty = sim(*options)
        rc, out, err = doctor("--port", pty, "--address", asked)
        process.terminate()
        process.wait(timeout=10)
        answer = out.split(f"asking address {asked} of a QZ34M on {pty} at 9600 8N1")
        check(len(answer) == 2, f"{options} asked {asked}: no question shown", out, err)
        lines = answer[-1].splitlines()
        said = lines[1].strip() if len(lines) > 1 else ""
        check(re.search(want, said) is not None, f"{options} asked {asked}: the answer", said)
        check(rc == want_rc, f"{options} asked {asked}: exit code {rc}, not {want_rc}", out)
        check(out.rstrip().endswith("all well" if want_rc == 0 else "1 problem found: see above"),
              f"{options} asked {asked}: the last line", out)

    rc, out, _ = doctor("--port", os.path.join(WORK, "no-such-port"))
    check(rc == 1 and "the line could not be opened: " in out and "no-such-port" in out,
          "a missing port", rc, out)

    for args in (["--address", "256", "--port", "x"], ["--port", "a", "--modem", "b"],
                 ["--modem", "b"]):
        rc, out, err = doctor(*args)
        check(rc == 2 and err.strip() != "", f"usage error {args}: exit code {rc}", err)

    # Without a line: the machine's part only, no question asked.
    rc, out, _ = doctor()
    check("asking" not in out and "drivers (linked into qzhost" in out and
          "serial ports:" in out and "QZ34M.DevObj" in out, "the machine's part", out)
finally:
    for process in started:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=10)
    shutil.rmtree(WORK, ignore_errors=True)

print("ALL-OK" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
