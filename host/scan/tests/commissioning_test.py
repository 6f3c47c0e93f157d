#!/usr/bin/env python3
"""Commissioning end to end: qzhost sim on pseudo-terminals, qzhost scan
writing the plant file, qzhost serve --check (--probe) judging it. The file is
read back with Python's own TOML reader, which shares no code with qzhost.

 - multi-drop simulators with 3 and with 5 instruments: --emit-config writes a
   file that serve --check accepts, with exactly those devices, their kind,
   address and loops, and a reply timeout and interval with the comment on how
   they were measured; an existing file is kept without --force;
 - several --port in one scan: a [[line]] for each port where instruments
   answered, device names unique across the file, accepted by serve --check;
   an interrupted scan writes nothing and says so; serve takes the file as the
   word after it, and without one says what to type;
 - two instruments on one address: the scan reports the collision (text and
   JSON Lines), and the file leaves the address out with a comment;
 - serve --check --probe: an answering, a silent and a wrong-address device
   are told apart, exit 1; all answering, exit 0; no broker is contacted.

Usage: commissioning_test.py QZHOST
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import tomllib

QZHOST = sys.argv[1]
WORK = tempfile.mkdtemp(prefix="qz-commissioning-")
started = []


class Sim:
    def __init__(self, *args):
        self.err = open(os.path.join(WORK, f"sim{len(started)}.err"), "w")
        self.process = subprocess.Popen([QZHOST, "sim", "--pty", *args], stdout=subprocess.PIPE,
                                        stderr=self.err, text=True)
        started.append(self.process)
        line = self.process.stdout.readline()
        assert line.startswith("PTY "), line
        self.pty = line[4:].strip()


def qzhost(*args):
    return subprocess.run([QZHOST, *args], capture_output=True, text=True, timeout=60)


def emitted(sim, path, *extra):
    r = qzhost("scan", "--port", sim.pty, "--addresses", "1-32", "--emit-config", path, *extra)
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    return r


def devices_of(path):
    with open(path, "rb") as f:
        plant = tomllib.load(f)
    (line,) = plant["line"]
    return line, [(d["kind"], d["address"], d["loops"]) for d in line["device"]]


def emit_config():
    for count, loops, addresses in ((3, 6, [1, 7, 13]), (5, 2, [2, 5, 9, 20, 30])):
        print(f"== --emit-config against {count} instruments")
        sim = Sim("--address", ",".join(map(str, addresses)), "--loops", str(loops))
        path = os.path.join(WORK, f"plant{count}.toml")
        emitted(sim, path)
        line, devices = devices_of(path)
        assert devices == [("qz34m", a, loops) for a in addresses], devices
        assert line["port"] == sim.pty and line["baud"] == 9600 and line["parity"] == "N"
        assert 50 <= line["reply_timeout_ms"] <= 1000, line
        assert line["interval_ms"] >= 500, line
        text = open(path, encoding="utf-8").read()
        assert "# Measured during the scan:" in text and "p95" in text, text
        check = qzhost("serve", "--config", path, "--check")
        assert check.returncode == 0, check.stderr
        listed = [l.split()[1].rstrip(":") for l in check.stdout.splitlines()
                  if l.startswith("  device ")]
        assert listed == [f"qz34m-{a}" for a in addresses], check.stdout
        assert f"reply timeout {line['reply_timeout_ms']} ms" in check.stdout, check.stdout

        print("   an existing file is kept without --force")
        with open(path, "a", encoding="utf-8") as f:
            f.write("# mine\n")
        r = qzhost("scan", "--port", sim.pty, "--addresses", "1-3", "--emit-config", path)
        assert r.returncode == 2 and "--force" in r.stderr, r.stderr
        assert open(path, encoding="utf-8").read().endswith("# mine\n")
        emitted(sim, path, "--force")
        assert not open(path, encoding="utf-8").read().endswith("# mine\n")
        sim.process.kill()


def several_lines():
    print("== several --port in one scan: a [[line]] each, device names unique in the file")
    first = Sim("--address", "1,7", "--loops", "1")
    second = Sim("--address", "1", "--loops", "2", "--seed", "5")
    empty = Sim("--address", "40")
    path = os.path.join(WORK, "lines.toml")
    r = qzhost("scan", "--port", first.pty, "--port", empty.pty, "--port", second.pty,
               "--addresses", "1-8", "--emit-config", path)
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    assert f"== {first.pty}" in r.stdout and f"== {second.pty}" in r.stdout, r.stdout
    with open(path, "rb") as f:
        plant = tomllib.load(f)
    got = [(l["name"], l["port"], [(d["name"], d["address"], d["loops"]) for d in l["device"]])
           for l in plant["line"]]
    assert got == [("line1", first.pty, [("qz34m-1", 1, 1), ("qz34m-7", 7, 1)]),
                   ("line2", second.pty, [("line2-qz34m-1", 1, 2)])], got
    check = qzhost("serve", path, "--check")  # the file as the word after serve
    assert check.returncode == 0, check.stderr
    assert "line line2: serial" in check.stdout, check.stdout
    r = qzhost("scan", "--port", first.pty, "--port", first.pty, "--emit-config",
               os.path.join(WORK, "twice.toml"))
    assert r.returncode == 2 and f"--port {first.pty} is given twice" in r.stderr, r.stderr

    print("   serve without the file says what to type")
    r = qzhost("serve")
    assert r.returncode == 2 and "qzhost serve --config plant.toml" in r.stderr, r.stderr

    print("   interrupted: no plant file written, nothing changed")
    interrupted = os.path.join(WORK, "interrupted.toml")
    scan = subprocess.Popen([QZHOST, "scan", "--port", first.pty, "--addresses", "1-255",
                             "--emit-config", interrupted], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    time.sleep(1)
    scan.send_signal(2)
    out, err = scan.communicate(timeout=30)
    assert scan.returncode == 130, (scan.returncode, out, err)
    assert (f"qzhost scan: interrupted: no plant file written, {interrupted} not created or "
            "changed") in err, err
    assert not os.path.exists(interrupted) and not os.path.exists(interrupted + ".part")
    for sim in (first, second, empty):
        sim.process.kill()


def collision():
    print("== two instruments on one address")
    sim = Sim("--address", "1,13", "--loops", "6", "--collide", "4")
    path = os.path.join(WORK, "collide.toml")
    r = emitted(sim, path)
    assert "address 4: replies garbled in" in r.stdout and "probable address collision" \
        in r.stdout, r.stdout
    # Its neighbours answered cleanly and are found.
    found = [l for l in r.stdout.splitlines() if l.startswith("found address ")]
    assert len(found) == 11 and not any(l.startswith("found address 4 ") for l in found), found
    text = open(path, encoding="utf-8").read()
    assert "# Address 4 at 9600 8N1: replies garbled" in text, text
    _, devices = devices_of(path)
    assert all(not (a <= 4 < a + n) for _, a, n in devices), devices
    assert qzhost("serve", "--config", path, "--check").returncode == 0

    j = qzhost("scan", "--port", sim.pty, "--addresses", "3-5", "--format", "jsonl")
    events = [json.loads(l) for l in j.stdout.splitlines()]
    hits = [e for e in events if e["event"] == "collision"]
    assert [(e["address"], e["setting"]) for e in hits] == [(4, "9600 8N1")], events
    assert hits[0]["garbled"] >= 5 and hits[0]["asked"] == 6, hits

    print("   garbled everywhere (a wrong setting, noise) is no collision")
    noisy = Sim("--address", "1", "--loops", "3", "--bad-checksum-rate", "1")
    r = qzhost("scan", "--port", noisy.pty, "--addresses", "1-3")
    assert "collision" not in r.stdout, r.stdout
    sim.process.kill()
    noisy.process.kill()


def probe():
    print("== serve --check --probe")
    sim = Sim("--address", "1,13", "--loops", "6", "--misaddressed", "13", "20")
    # A broker port where nothing may connect: the probe publishes nothing.
    broker = socket.socket()
    broker.bind(("127.0.0.1", 0))
    broker.listen(4)
    broker.setblocking(False)
    port = broker.getsockname()[1]
    path = os.path.join(WORK, "probe.toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(f'[broker]\nhost = "127.0.0.1"\nport = {port}\ntopic_prefix = "plant"\n\n'
                f'[[line]]\nname = "bus"\nport = "{sim.pty}"\nreply_timeout_ms = 120\n')
        for name, address in (("oven1", 1), ("oven2", 7), ("oven3", 13)):
            f.write(f'\n[[line.device]]\nname = "{name}"\nkind = "qz34m"\naddress = {address}\n')
    r = qzhost("serve", "--config", path, "--check", "--probe")
    assert r.returncode == 1, (r.returncode, r.stdout, r.stderr)
    lines = r.stdout.splitlines()
    answered = next(l for l in lines if l.startswith("oven1 on line bus at address 1: "))
    assert answered.split(": ", 1)[1].startswith("answered in ") and answered.endswith(" ms")
    assert "oven2 on line bus at address 7: silent: no reply within 120 ms" in lines, lines
    assert "oven3 on line bus at address 13: bad reply: claims address 20" in lines, lines
    assert "probe: 1 of 3 devices answered" in lines, lines

    good = os.path.join(WORK, "good.toml")
    with open(good, "w", encoding="utf-8") as f:
        f.write(open(path, encoding="utf-8").read().split("\n[[line.device]]")[0])
        f.write('\n[[line.device]]\nname = "oven1"\nkind = "qz34m"\naddress = 1\n')
    r = qzhost("serve", "--config", good, "--check", "--probe")
    assert r.returncode == 0 and "probe: 1 of 1 devices answered" in r.stdout, r.stdout
    r = qzhost("serve", "--config", good, "--probe")
    assert r.returncode != 0 and "--check" in r.stderr, r.stderr
    try:
        broker.accept()
        raise AssertionError("the probe connected to the broker")
    except BlockingIOError:
        pass
    broker.close()
    sim.process.kill()


try:
    emit_config()
    several_lines()
    collision()
    probe()
    print("all commissioning tests passed")
finally:
    for p in started:
        if p.poll() is None:
            p.kill()
        p.wait()
    if os.environ.get("QZ_KEEP_TEST_DIR"):
        print("kept", WORK)
    else:
        shutil.rmtree(WORK, ignore_errors=True)
