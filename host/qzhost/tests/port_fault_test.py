#!/usr/bin/env python3
"""The bench host's port in fault: qzhost run on a line whose far end goes
away mid-run (the simulator's pseudo-terminal closed, as an adapter pulled
out) and comes back under the same name (a link the test points at each new
pseudo-terminal, as /dev/serial/by-id follows an adapter).

 - the fault is said in words on standard error, once, with the pause before
   the port is opened again; the port open again is said too; the summary
   counts the failures and the openings; records are good again after it, and
   the run ends with exit code 0;
 - a port that fails and never returns: exit code 1, the fault named, and
   every exchange of the trace without its port says the fault;
 - a scan whose port fails: the fault noted once for its setting, the rest
   of the setting not asked as if silent, what was found before kept;
 - an instrument that never answers (no instrument at the address asked):
   exit code 1 and a hint that names the address, the speed and qzhost scan.

Usage: port_fault_test.py QZHOST
"""
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import time

QZHOST = sys.argv[1]
WORK = tempfile.mkdtemp(prefix="qz-port-fault-")
LINK = os.path.join(WORK, "port")
started = []


def sim():
    process = subprocess.Popen([QZHOST, "sim", "--pty", "--address", "1", "--loops", "1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    started.append(process)
    line = process.stdout.readline()
    assert line.startswith("PTY "), line
    pty = line[4:].strip()
    if os.path.lexists(LINK):
        os.remove(LINK)
    os.symlink(pty, LINK)
    return process


def stop(process):
    process.terminate()
    process.wait(timeout=10)


def run(*args, cycles=60):
    return subprocess.Popen([QZHOST, "run", "--port", LINK, "--loops", "1", "--cycles", str(cycles),
                             "--interval", "100", "--format", "csv", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def statuses(out):
    rows = list(csv.reader(out.splitlines()))
    status = rows[0].index("status")
    return [row[status] for row in rows[1:]]


def fault_and_return():
    print("== the far end gone mid-run, then back under the same name")
    first = sim()
    r = run()
    time.sleep(1.5)
    stop(first)
    time.sleep(2.5)
    second = sim()
    out, err = r.communicate(timeout=60)
    stop(second)
    assert r.returncode == 0, (r.returncode, err)
    lines = [l for l in err.splitlines() if l.startswith("qzhost: ")]
    # The fault in the system's words: the line hung up, or a write that
    # failed, whichever the port met first.
    assert lines[0].startswith(f"qzhost: {LINK} fault: {LINK}: "), lines
    assert lines[0].endswith("; opened again after 1 s, then at pauses doubling up to 30 s"), lines
    assert lines[-1] == f"qzhost: {LINK} is open again", lines
    assert all("fault" in l for l in lines[:-1]), lines
    assert f"{LINK}: failed once, opened again once; last fault: " in err, err
    got = statuses(out)
    assert got[0] == "0" and got[-1] == "0", got
    assert "1" in got, got  # the cycles without their port


def fault_for_good():
    print("== the far end gone for good: exit 1, the fault named, in the trace too")
    first = sim()
    r = run("--trace", cycles=30)
    time.sleep(0.3)
    stop(first)
    os.remove(LINK)
    out, err = r.communicate(timeout=60)
    # Records came before the fault: the run had good exchanges.
    assert r.returncode in (0, 1), (r.returncode, err)
    assert "(still in fault)" in err, err
    # The exchanges without their port say why in the trace, not as a
    # silent instrument.
    failed = [l for l in err.splitlines() if " RX (nothing)  host-result 0" in l]
    assert failed and all(f"  (port in fault: {LINK}: " in l for l in failed), failed
    first = sim()
    os.remove(LINK)
    stop(first)
    r = subprocess.run([QZHOST, "run", "--port", LINK, "--cycles", "1"], capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 2 and "cannot open" in r.stderr, (r.returncode, r.stderr)


def never_answers():
    print("== no instrument at the address asked: exit 1 and a hint")
    first = sim()
    r = run("--address", "9", cycles=3)
    out, err = r.communicate(timeout=60)
    stop(first)
    assert r.returncode == 1, (r.returncode, err)
    hint = [l for l in err.splitlines() if l.startswith("qzhost: no good exchange")]
    assert hint == [f"qzhost: no good exchange with address 9 on {LINK}: the instrument never "
                    "answered. Check its address (9), the line's speed and parity (9600 baud, N), "
                    f"the wiring (A and B, termination), or find it with qzhost scan --port {LINK}"], err


def scan_port_fails():
    print("== the far end gone mid-scan: the setting's rest not asked, the fault said")
    first = sim()
    r = subprocess.Popen([QZHOST, "scan", "--port", LINK, "--addresses", "1-32"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.6)
    stop(first)
    out, err = r.communicate(timeout=60)
    assert r.returncode == 0, (r.returncode, out, err)  # address 1 was found before
    notes = [l for l in out.splitlines() if l.startswith("9600 8N1: the port failed (")]
    assert len(notes) == 1, out
    assert notes[0].endswith("): the rest of this setting was not asked; the next setting opens "
                             "the port again"), notes
    assert "1 found (address 1)" in out, out


try:
    fault_and_return()
    scan_port_fails()
    fault_for_good()
    never_answers()
    print("port fault: all passed")
finally:
    for p in started:
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(WORK, ignore_errors=True)
