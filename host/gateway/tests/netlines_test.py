#!/usr/bin/env python3
"""Lines over TCP against a real serial device server: ser2net (Debian's)
started here on 127.0.0.1 on free ports, fronting the pseudo-terminal of a
qzhost sim, once as a raw TCP port and once with RFC 2217:

 - qzhost run over tcp:// and over rfc2217:// gives the values the simulator
   sent (checked against its own trace);
 - over rfc2217:// the baud rate, parity and stop bits the simulator's
   pseudo-terminal is set to are the ones qzhost asked for, and follow a
   second run that asks for others;
 - a refused connection and a name that does not resolve are reported with
   host and port; an IPv6 literal in brackets reaches ser2net on ::1;
 - qzhost serve over rfc2217://: ser2net stopped, the device goes offline with
   the connection's loss as cause; ser2net started again, it comes back online.

Usage: netlines_test.py QZHOST MOSQUITTO SER2NET (exit 77 when SER2NET is
missing).
"""
import json
import os
import signal
import socket
import subprocess
import sys

from rig import *  # noqa: F401,F403 (the shared broker, simulator and subscriber helpers)

SER2NET = sys.argv[3] if len(sys.argv) > 3 else "/usr/sbin/ser2net"
if not os.access(SER2NET, os.X_OK):
    print(f"SKIP: ser2net not found at {SER2NET} (Debian package ser2net)")
    sys.exit(77)


def listening(host, port):
    try:
        socket.create_connection((host, port), timeout=0.2).close()
        return True
    except OSError:
        return False


SERVERS = []  # the ser2net processes running


class Ser2net:
    """ser2net in the foreground with its own configuration and pid file:
    a raw port and an RFC 2217 port in front of one serial device."""

    def __init__(self, name, device, host="127.0.0.1"):
        self.name, self.host, self.runs, self.device = name, host, 0, device
        self.raw, self.telnet = free_port(), free_port()
        self.conf = os.path.join(WORK, name + ".yaml")
        with open(self.conf, "w", encoding="utf-8") as f:
            for label, port, accepter in (("raw", self.raw, "tcp"),
                                          ("telnet", self.telnet, "telnet(rfc2217),tcp")):
                f.write(f"connection: &{label}\n"
                        f"  accepter: {accepter},{host},{port}\n"
                        f"  connector: serialdev,{device},9600n81,local\n"
                        f"  options:\n    kickolduser: true\n")

    def start(self):
        self.runs += 1
        self.process = start([SER2NET, "-n", "-u", "-c", self.conf, "-P",
                              os.path.join(WORK, self.name + ".pid")], f"{self.name}{self.runs}")
        wait_for(f"ser2net {self.name}", lambda: listening(self.host, self.raw) and
                 listening(self.host, self.telnet), 10)
        SERVERS.append(self)

    def stop(self):
        stop(self.process)
        SERVERS.remove(self)

    def holds_device(self):
        fds = f"/proc/{self.process.pid}/fd"
        try:
            names = os.listdir(fds)
        except OSError:
            return False
        for n in names:
            try:
                if os.readlink(os.path.join(fds, n)) == self.device:
                    return True
            except OSError:
                pass
        return False

    def idle(self):
        """Waits until the previous session (or the probe of start()) has let
        go of the device and stayed away for 0.2 s: a connection that arrives
        while ser2net is still opening or closing it for another is reset at
        once, or gets no data through."""
        quiet = []

        def settled():
            quiet.append(not self.holds_device())
            return len(quiet) >= 4 and all(quiet[-4:])
        wait_for(f"ser2net {self.name} to close {self.device}", settled, 10)


def run(*args):
    return subprocess.run([QZHOST, "run", *args], capture_output=True, text=True, timeout=30)


def pv_of_loop1(sim):
    """Raw PVs the simulator sent for address 1, in order."""
    return [pv for address, pv in sim.replies() if address == 1]


def values_over(sim, url, *extra):
    for server in SERVERS:
        server.idle()
    r = run("--port", url, "--address", "1", "--loops", "1", "--cycles", "3", "--interval", "50",
            "--format", "jsonl", *extra)
    assert r.returncode == 0, (url, r.returncode, r.stderr)
    records = [json.loads(l) for l in r.stdout.splitlines() if l.startswith("{")]
    assert len(records) == 3, r.stdout
    pv = next(k for k in records[-1]["channels"] if "PV" in k and "1" in k)
    sent = pv_of_loop1(sim)
    assert sent, sim.trace()
    # Setpoint 1: one decimal place. The last record holds the last PV sent.
    assert abs(records[-1]["channels"][pv] - sent[-1] / 10) < 1e-9, (records[-1], sent[-1])
    return r


def run_over_tcp():
    print("== qzhost run over tcp:// and rfc2217:// gives the simulator's values")
    sim = Sim("run", "--device", "qz34m", "--address", "1", "--loops", "1")
    server = Ser2net("run", sim.pty)
    server.start()
    r = values_over(sim, f"tcp://127.0.0.1:{server.raw}")
    assert "device server's settings" in r.stderr, r.stderr
    values_over(sim, f"rfc2217://127.0.0.1:{server.telnet}")

    print("== over rfc2217:// the simulator's line runs at the settings asked for")
    before = len(sim.trace())
    values_over(sim, f"rfc2217://127.0.0.1:{server.telnet}", "--baud", "19200", "--parity", "O",
                "--stop-bits", "2")
    assert "LINE 19200 O 8 2" in sim.trace()[before:], sim.trace()[before:]
    before = len(sim.trace())
    values_over(sim, f"rfc2217://127.0.0.1:{server.telnet}", "--baud", "4800", "--parity", "N")
    assert "LINE 4800 N 8 1" in sim.trace()[before:], sim.trace()[before:]
    # A raw port leaves the settings as the server has them.
    before = len(sim.trace())
    values_over(sim, f"tcp://127.0.0.1:{server.raw}", "--baud", "38400")
    assert not any(l.startswith("LINE 38400") for l in sim.trace()[before:])

    print("== refusals and names that do not resolve are reported with host and port")
    closed = free_port()
    r = run("--port", f"rfc2217://127.0.0.1:{closed}", "--cycles", "1")
    assert r.returncode != 0 and f"cannot connect to 127.0.0.1:{closed}" in r.stderr, r.stderr
    r = run("--port", "tcp://no-such-host.invalid:4001", "--cycles", "1")
    assert r.returncode != 0 and "cannot resolve the host 'no-such-host.invalid' (port 4001)" \
        in r.stderr, r.stderr
    r = run("--port", "tcp://::1:4001", "--cycles", "1")
    assert r.returncode != 0 and "brackets" in r.stderr, r.stderr
    server.stop()

    print("== an IPv6 literal in brackets")
    if listening_v6_possible():
        v6 = Ser2net("run6", sim.pty, "::1")
        v6.start()
        values_over(sim, f"rfc2217://[::1]:{v6.telnet}")
        v6.stop()
    else:
        print("   no IPv6 loopback here: skipped")


def listening_v6_possible():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def serve_through_restart():
    print("== qzhost serve over rfc2217://: ser2net stopped and started again")
    port = free_port()
    broker = Broker("net", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    sim = Sim("serve", "--device", "qz34m", "--address", "1", "--loops", "2")
    server = Ser2net("serve", sim.pty)
    server.start()
    url = f"rfc2217://127.0.0.1:{server.telnet}"
    plant = write_plant("net", f'host = "127.0.0.1"\nport = {port}\n',
                        line("bus", f'port = "{url}"\nbaud = 19200\nparity = "O"\n'
                                    'reply_timeout_ms = 200',
                             {"name": "oven", "kind": "qz34m", "address": 1, "loops": 2,
                              "interval_ms": 200}))
    check = subprocess.run([QZHOST, "serve", "--config", plant, "--check"], capture_output=True,
                           text=True, timeout=20)
    assert check.returncode == 0 and url in check.stdout, (check.stdout, check.stderr)
    assert "reply timeout 200 ms" in check.stdout, check.stdout
    unknown = write_plant("unknown", f'host = "127.0.0.1"\nport = {port}\n',
                          line("far", 'port = "rfc2217://no-such-host.invalid:4001"',
                               {"name": "kiln", "kind": "qz34m", "address": 1}))
    check = subprocess.run([QZHOST, "serve", "--config", unknown, "--check"],
                           capture_output=True, text=True, timeout=20)
    assert check.returncode == 2 and "line 'far': rfc2217://no-such-host.invalid:4001: cannot " \
        "resolve the host 'no-such-host.invalid' (port 4001)" in check.stderr, check.stderr
    sub = Subscriber("net", port)
    gateway = start([QZHOST, "serve", "--config", plant], "net")
    wait_for("oven online", lambda: {"state": "online"} in sub.states("oven"))
    assert "LINE 19200 O 8 1" in sim.trace()

    server.stop()
    offline = wait_for("oven offline", lambda: next(
        (s for s in sub.states("oven") if s.get("state") == "offline"), None), 30)
    assert "127.0.0.1" in json.dumps(offline) or "connection" in json.dumps(offline), offline
    online_before = sub.states("oven").count({"state": "online"})

    server.start()
    wait_for("oven online again",
             lambda: sub.states("oven").count({"state": "online"}) > online_before, 60)
    log = text("net")
    assert f"{url}" in log, log
    assert stop(gateway) == 0, text("net")
    broker.stop()


try:
    run_over_tcp()
    serve_through_restart()
    print("all network line tests passed")
finally:
    finish()
