#!/usr/bin/env python3
"""qzhost serve against brokers and senders that do not play along.

 - no broker when the gateway starts, one 3 s later: data arrives, and the
   log says at each pause that the gateway is still trying;
 - SIGHUP: the gateway lives on and reloads its unchanged file;
 - command text and JSON keys with line breaks and escape sequences forge no
   log line; a burst of refused commands writes a bounded number of lines;
 - a command to an unknown device is answered; lines whose port cannot be
   opened are said on standard error once;
 - two gateways under one client id: the log says so and the reconnections
   stay few;
 - a broker (written here) that grants the session and never acknowledges a
   message: what the gateway hands over stays bounded across reconnections,
   the rest is dropped and counted, and the gateway keeps running.

Usage: hostile_broker_test.py QZHOST MOSQUITTO
"""
import json
import re
import signal
import socket
import subprocess
import sys
import threading
import time

from rig import *  # noqa: F401,F403 (the shared broker, simulator and subscriber helpers)

STAMP = "2026-12-17T04:45:00.000Z qzhost serve: oven1 offline: injected"


def late_broker_run():
    print("== no broker at the start, one 3 s later; SIGHUP; log injection; operator messages")
    port = free_port()
    plant = write_plant(
        "late", f'host = "127.0.0.1"\nport = {port}\n',
        line("inner", "sim = true",
             {"name": "oven1", "kind": "qz34m", "loops": 1, "interval_ms": 100,
              "commands": "read-write"})
        + line("dir", 'port = "/tmp"', {"name": "d1", "kind": "qz34m", "address": 1})
        + line("gone", 'port = "/nonexistent/ttyQZ9"', {"name": "g1", "kind": "qz34m",
                                                         "address": 1}))
    gateway = start([QZHOST, "serve", "--config", plant], "late")
    time.sleep(3)
    broker = Broker("late", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    sub = Subscriber("late", port)
    wait_for("data from the gateway that started first", lambda: data_records(sub, "oven1"), 40)
    log = text("late")
    assert "trying again in 1 s" in log and "trying again in 2 s" in log, log

    # Said where the operator looks, once however often the port is tried.
    time.sleep(2)
    log = text("late")
    assert log.count("line dir cannot be opened") == 1, log
    assert log.count("line gone cannot be opened") == 1, log

    gateway.send_signal(signal.SIGHUP)
    wait_for("SIGHUP said in the log", lambda: "configuration reloaded: 3 lines unchanged, "
             "0 stopped, 0 started" in text("late"), 5)
    before = len(data_records(sub, "oven1"))
    wait_for("data after SIGHUP", lambda: len(data_records(sub, "oven1")) > before + 5, 10)
    assert gateway.poll() is None, "SIGHUP ended the gateway"

    # Line breaks, NUL escapes and terminal escapes in a command and in a key.
    forged = "READ(103,A,B,C,D)\n" + STAMP + "\x1b[2J\u202e"
    publish(port, f"{PREFIX}/oven1/cmd", json.dumps({"id": "i1", "command": forged}))
    publish(port, f"{PREFIX}/oven1/cmd",
            json.dumps({"id": "i2", "command": "READ(103,A,B,C,D)", "x\n" + STAMP: 1}))
    publish(port, f"{PREFIX}/nosuch/cmd", json.dumps({"id": "u1", "command": "READ(1,A)"}))
    publish(port, f"{PREFIX}/nosuch/cmd", json.dumps({"id": "u2", "command": "READ(1,A)"}))
    unknown = wait_for("an answer for an unknown device", lambda: next(
        (json.loads(p) for p in sub.payloads(f"{PREFIX}/nosuch/cmd/result")
         if json.loads(p).get("id") == "u2"), None), 10)
    assert "no device" in unknown["error"], unknown
    wait_for("the injected key refused", lambda: any(
        json.loads(p).get("id") == "i2" for p in sub.payloads(f"{PREFIX}/oven1/cmd/result")), 10)
    # A burst of refused messages: a bounded number of log lines.
    subprocess.run([PUB, "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t",
                    f"{PREFIX}/oven1/cmd", "-l"], input="no json\n" * 60, text=True, check=True,
                   timeout=20)
    wait_for("the burst answered", lambda: sum(
        json.loads(p).get("error", "").startswith("not valid JSON at byte ")
        for p in sub.payloads(f"{PREFIX}/oven1/cmd/result")) >= 60, 20)
    wait_for("the held-back refusals counted",
             lambda: "more refused command lines not written" in text("late"), 20)
    assert stop(gateway) == 0, text("late")
    raw = open(os.path.join(WORK, "late.err"), "rb").read()
    assert b"\x1b" not in raw and b"\0" not in raw and "\u202e".encode() not in raw, raw[-2000:]
    lines = raw.decode("utf-8").splitlines()
    assert not any(l.startswith(STAMP[:24]) for l in lines), "a forged log line"
    assert all(l[:4].isdigit() and " qzhost serve: " in l for l in lines), lines
    assert sum("command refused" in l for l in lines) <= 20, len(lines)
    assert sum("unknown device 'nosuch'" in l for l in lines) == 1, lines
    stop(sub.process)
    broker.stop()


def twin_run():
    print("== two gateways under one client id")
    port = free_port()
    broker = Broker("twin", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    names = ("twin-a", "twin-b")
    gateways = []
    for name in names:
        plant = write_plant(name, f'host = "127.0.0.1"\nport = {port}\nclient_id = "twin"\n',
                            line("inner", "sim = true",
                                 {"name": name, "kind": "qz34m", "loops": 1,
                                  "interval_ms": 200}))
        gateways.append(start([QZHOST, "serve", "--config", plant], name))
    time.sleep(12)
    logs = [text(n) for n in names]
    connections = sum(log.count("connected to the broker") for log in logs)
    # Without backing off the two take turns as fast as the broker lets them
    # (four dozen in 12 s).
    assert connections <= 16, (connections, logs)
    assert any("another client is probably using the same client_id 'twin'" in log
               for log in logs), logs
    for g in gateways:
        assert g.poll() is None
        assert stop(g) == 0
    broker.stop()


class MuteBroker:
    """Takes the connection, grants the session, never acknowledges a
    message, and closes each connection after `hold` seconds. Records the
    packet id and topic of every QoS 1 PUBLISH it reads."""

    def __init__(self, hold):
        self.hold = hold
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.server.settimeout(0.2)
        self.port = self.server.getsockname()[1]
        self.connections = 0
        self.published = []  # (session number, packet id, topic, payload)
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            with conn:
                self.session(conn)

    def session(self, conn):
        conn.settimeout(0.1)
        end = time.monotonic() + self.hold
        data, granted = b"", False
        while self.running and time.monotonic() < end:
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            data += chunk
            while True:
                packet, data = self.split(data)
                if packet is None:
                    break
                kind, body = packet
                if kind == 1 and not granted:  # CONNECT
                    conn.sendall(b"\x20\x02\x00\x00")
                    granted = True
                    with self.lock:
                        self.connections += 1
                elif kind >> 4 == 3 and (kind >> 1) & 3 == 1:  # PUBLISH, QoS 1
                    size = int.from_bytes(body[0:2], "big")
                    topic = body[2:2 + size].decode("utf-8", "replace")
                    mid = int.from_bytes(body[2 + size:4 + size], "big")
                    with self.lock:
                        self.published.append((self.connections, mid, topic, body[4 + size:]))

    @staticmethod
    def split(data):
        """((first byte >> 4 for CONNECT else first byte, body), rest) or (None, data)."""
        if len(data) < 2:
            return None, data
        length, shift, i = 0, 0, 1
        while True:
            if i >= len(data):
                return None, data
            b = data[i]
            length |= (b & 0x7F) << shift
            shift += 7
            i += 1
            if b & 0x80 == 0:
                break
        if len(data) < i + length:
            return None, data
        first = data[0]
        kind = 1 if first >> 4 == 1 else first
        return (kind, data[i:i + length]), data[i + length:]

    def close(self):
        self.running = False
        self.thread.join(5)
        self.server.close()


def mute_broker_run():
    print("== a broker that never acknowledges: bounded, dropped and counted, still running")
    mute = MuteBroker(hold=3.5)
    try:
        plant = write_plant("mute", f'host = "127.0.0.1"\nport = {mute.port}\nkeepalive_s = 5\n'
                                    "queue_limit = 100\nstore = \"memory\"\n",
                            line("inner", "sim = true",
                                 {"name": "fast", "kind": "qz34m", "loops": 1,
                                  "interval_ms": 10}))
        gateway = start([QZHOST, "serve", "--config", plant], "mute")
        wait_for("four sessions", lambda: mute.connections >= 4, 60)
        time.sleep(1)
        assert gateway.poll() is None, text("mute")
        with mute.lock:
            published = list(mute.published)
        data = {mid for _, mid, topic, _ in published if topic.endswith("/fast/data")}
        # The library keeps what it was given across reconnections and sends
        # it again: no more is handed over while it holds a window's worth.
        assert 0 < len(data) <= 256, (len(data), mute.connections)
        # States and statistics have room of their own: the drops are still
        # reported through the sessions that follow.
        stats = [(n, json.loads(p)) for n, _, t, p in published if t.endswith("/gateway/stats")]
        late = [s for n, s in stats if n >= 3]
        assert late and max(s["dropped"] for s in late) > 0, stats[-3:]
        assert all(s["unacknowledged"] <= 256 and s.get("published", 0) <= 256
                   for _, s in stats), stats
        assert stop(gateway) == 0, text("mute")
        log = text("mute")
        assert f"data messages not acknowledged by the broker ({len(data)} of them sent)" in log, \
            log[-2000:]
        dropped = re.search(r"\), (\d+) dropped since the start", log)
        assert dropped and int(dropped.group(1)) > 0, log[-2000:]
    finally:
        mute.close()


RUNS = {"late": late_broker_run, "twin": twin_run, "mute": mute_broker_run}
try:
    # Further arguments name the runs to make (late, twin, mute); all by default.
    for name in sys.argv[3:] or RUNS:
        RUNS[name]()
    print("ok")
finally:
    finish()
