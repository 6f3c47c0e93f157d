#!/usr/bin/env python3
"""One owner for a plant's state across restarts, reloads and copies, against
a real broker (mosquitto on 127.0.0.1 on a free port, mosquitto_sub as the
plant's subscriber):

 - seq: a run whose store cannot be opened, then a run with the store back:
   no seq given twice, none going back; with records held in memory only,
   a restart continues without a gap; where no state can be kept, said at
   the start;
 - a second gateway of the same plant refuses at the start, naming the lock
   and the process holding it; two plants do not share a client id; a
   window port in use is not shared;
 - a command sent while the gateway was away is not run when it returns;
 - Sparkplug B: bdSeq goes on across restarts; a primary host's STATE
   without a valid timestamp is ignored and said once; a flood of rebirth
   requests gives a birth or two;
 - a hang-up in the first moments of a start neither ends nor stops it;

Usage: ownership_test.py QZHOST MOSQUITTO
"""
import json
import os
import signal
import shutil
import socket
import subprocess
import sqlite3
import time

from rig import *  # noqa: F401,F403 (the shared broker, simulator and subscriber helpers)


def plant(name, port, store, extra="", http='listen = ""\n'):
    return write_plant(name, f'host = "127.0.0.1"\nport = {port}\nstore = "{store}"\n'
                       'store_commit_ms = 50\n' + extra,
                       line("l", "sim = true", {"name": "oven", "kind": "qz34m", "address": 1,
                                                "interval_ms": 50}), http)


def run_for(config, name, sub, records):
    """Serves `config` until `records` more records of oven arrive."""
    count = len(data_records(sub, "oven"))
    gateway = start([QZHOST, "serve", "--config", config], name)
    wait_for(f"{name}'s records", lambda: len(data_records(sub, "oven")) >= count + records, 30)
    assert stop(gateway) == 0, text(name)
    time.sleep(0.3)
    return [r["seq"] for r in data_records(sub, "oven")[count:]]


def seq_across_runs():
    print("== seq across a store that cannot be opened, and across memory-only runs")
    port = free_port()
    broker = Broker("seq", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    sub = Subscriber("seq", port)
    time.sleep(0.5)
    path = f"{WORK}/seq.store"
    config = plant("seq", port, path)
    first = run_for(config, "seq1", sub, 20)
    # Another program holds the store's file: it cannot be used, the memory
    # queue serves.
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("PRAGMA locking_mode=EXCLUSIVE")
    holder.execute("BEGIN EXCLUSIVE")
    second = run_for(config, "seq2", sub, 20)
    assert "held in memory from now on" in text("seq2"), text("seq2")
    holder.execute("ROLLBACK")
    holder.close()
    third = run_for(config, "seq3", sub, 20)
    print(f"   runs from {first[0]}, {second[0]}, {third[0]}")
    for earlier, later in ((first, second), (second, third)):
        assert later[0] > max(earlier), (max(earlier), later[0])
    together = first + second + third
    assert len(together) == len(set(together)), "a seq given twice"

    # Memory only: the next run goes on from the last seq, without a gap.
    memory = plant("seqm", port, "memory")
    one = run_for(memory, "seqm1", sub, 10)
    two = run_for(memory, "seqm2", sub, 10)
    assert two[0] == one[-1] + 1, (one[-1], two[0])

    # No state can be kept: said at the start, loudly.
    nowhere = plant("seqn", port, f"{WORK}/missing/folder/seqn.store")
    run_for(nowhere, "seqn", sub, 3)
    assert "WARNING: no plant state can be kept" in text("seqn"), text("seqn")
    stop(sub.process)
    broker.stop()


def one_gateway_per_plant():
    print("== a second gateway of one plant, two plants, one window port")
    port = free_port()
    broker = Broker("twice", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    sub = Subscriber("twice", port)
    time.sleep(0.5)
    config = plant("twice", port, f"{WORK}/twice.store")
    first = start([QZHOST, "serve", "--config", config], "twice1")
    wait_for("records", lambda: len(data_records(sub, "oven")) > 5)
    second = start([QZHOST, "serve", "--config", config], "twice2")
    second.wait(10)
    assert second.returncode != 0, text("twice2")
    log = text("twice2")
    assert f"{WORK}/twice.store.lock is held by process {first.pid}" in log, log
    assert "connected to the broker" not in log, log
    assert first.poll() is None
    assert stop(first) == 0, text("twice1")

    # Two plants commissioned alike (one prefix, no client id) in two
    # folders: two client ids, each kept across restarts.
    ids = []
    for name in ("site-a", "site-b"):
        folder = os.path.join(WORK, name)
        os.makedirs(folder)
        copy = os.path.join(folder, "plant.toml")
        shutil.copy(plant(name, port, "memory"), copy)
        gateway = start([QZHOST, "serve", "--config", copy], name)
        wait_for(f"{name} connected", lambda name=name: "connected to the broker" in text(name))
        assert stop(gateway) == 0, text(name)
        checked = start([QZHOST, "serve", "--check", "--config", copy], name + "-check")
        checked.wait(10)
        head = text(name + "-check", "out").splitlines()[0]
        ids.append(head.split(" client ")[1].split()[0])
    print("   client ids", ids)
    assert ids[0] != ids[1] and all(i.startswith("qzhost-qz-test-") for i in ids), ids

    # The window's port: a second listener is refused, not shared.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        http_port = s.getsockname()[1]
    window = f'listen = "127.0.0.1:{http_port}"\n'
    a = start([QZHOST, "serve", "--config", plant("win-a", port, "memory", http=window)], "win-a")
    wait_for("the window", lambda: "http listening" in text("win-a"), 10)
    b = start([QZHOST, "serve", "--config", plant("win-b", port, "memory", http=window)], "win-b")
    b.wait(10)
    assert b.returncode != 0 and "cannot listen on" in text("win-b"), text("win-b")
    assert stop(a) == 0
    stop(sub.process)
    broker.stop()


def caught(pid):
    """The signals `pid` has handlers for, as a mask; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            return next(int(l.split()[1], 16) for l in f if l.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return 0


def early_hangup():
    print("== a hang-up in the first moments of a start")
    port = free_port()
    broker = Broker("early", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    config = plant("early", port, "memory")
    gateway = start([QZHOST, "serve", "--config", config], "early")
    # As soon as the program handles anything (an interrupt, set before the
    # command line is read), long before the gateway runs: a hang-up.
    wait_for("the first handler", lambda: caught(gateway.pid) & (1 << (signal.SIGINT - 1)) or
             gateway.poll() is not None, 10)
    gateway.send_signal(signal.SIGHUP)
    time.sleep(1)
    assert gateway.poll() is None, (gateway.returncode, text("early"))
    wait_for("connected", lambda: "connected to the broker" in text("early"))
    assert stop(gateway) == 0, text("early")
    broker.stop()


def stale_command():
    print("== a command sent while the gateway was away")
    port = free_port()
    broker = Broker("stale", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    sub = Subscriber("stale", port, "-t", PREFIX + "/+/cmd/result")
    bus = Sim("stale", "--device", "qz34m", "--address", "1")
    config = write_plant("stale", f'host = "127.0.0.1"\nport = {port}\nstore = "memory"\n',
                         line("l", f'port = "{bus.pty}"',
                              {"name": "oven", "kind": "qz34m", "address": 1,
                               "interval_ms": 100, "commands": "read-write"}))
    time.sleep(0.5)
    first = start([QZHOST, "serve", "--config", config], "stale1")
    wait_for("records", lambda: len(data_records(sub, "oven")) > 3)
    time.sleep(0.5)
    answer = command(port, sub, "oven", '{"id": "live1", "command": "READ(103,A,B,C,D)"}', "live1")
    assert answer.get("result") == 0, answer
    assert stop(first) == 0, text("stale1")
    # Away: the broker keeps the command in the gateway's session.
    publish(port, f"{PREFIX}/oven/cmd", '{"id": "late", "command": "WRITE(100,77)"}')
    writes = len([f for f in bus.frames() if f[4:6] == "43"])
    time.sleep(1)
    second = start([QZHOST, "serve", "--config", config], "stale2")
    # A command of this connection: sent once the gateway has subscribed.
    wait_for("connected again", lambda: "connected to the broker" in text("stale2"), 15)
    time.sleep(0.5)
    answer = command(port, sub, "oven", '{"id": "live2", "command": "READ(103,A,B,C,D)"}', "live2")
    assert answer.get("result") == 0, answer
    time.sleep(1)
    assert stop(second) == 0, text("stale2")
    results = [json.loads(p) for p in sub.payloads(f"{PREFIX}/oven/cmd/result")]
    assert all(r.get("id") != "late" for r in results), results
    assert len([f for f in bus.frames() if f[4:6] == "43"]) == writes, "the write reached the line"
    assert "sent while the gateway was away" in text("stale2"), text("stale2")
    stop(sub.process)
    stop(bus.process, signal.SIGINT)
    broker.stop()


def fields(data):
    """(field number, value) of a protobuf message: varints as ints,
    length-delimited fields as bytes; fixed 32/64-bit fields as bytes."""
    i, out = 0, []
    while i < len(data):
        key, i = varint(data, i)
        number, kind = key >> 3, key & 7
        if kind == 0:
            value, i = varint(data, i)
        elif kind == 2:
            n, i = varint(data, i)
            value, i = data[i:i + n], i + n
        elif kind == 1:
            value, i = data[i:i + 8], i + 8
        elif kind == 5:
            value, i = data[i:i + 4], i + 4
        else:
            raise ValueError(f"wire type {kind}")
        out.append((number, value))
    return out


def varint(data, i):
    value, shift = 0, 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def bd_seq(payload):
    """The bdSeq metric's value of a Sparkplug B NBIRTH or NDEATH (Payload.metrics
    = 2; Metric.name = 1, long_value = 11)."""
    for number, metric in fields(payload):
        if number == 2:
            m = dict(fields(metric))
            if m.get(1) == b"bdSeq":
                return m[11]
    return None


def flood(port, topic, payload, count):
    """`count` QoS 0 PUBLISH packets on one MQTT 3.1.1 connection, written out
    from the protocol's public packet layout."""
    def packet(kind, body):
        n, length = len(body), b""
        while True:
            byte, n = n & 0x7F, n >> 7
            length += bytes([byte | (0x80 if n else 0)])
            if not n:
                return bytes([kind]) + length + body

    def utf(s):
        return len(s).to_bytes(2, "big") + s
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(packet(0x10, utf(b"MQTT") + b"\x04\x02\x00\x3c" + utf(b"flood")))
        assert s.recv(4)[:1] == b"\x20", "no CONNACK"
        one = packet(0x30, utf(topic.encode()) + payload)
        s.sendall(one * count)
        s.sendall(b"\xe0\x00")


def sparkplug_session():
    print("== Sparkplug B: bdSeq across restarts, an untimed STATE, a flood of rebirths")
    port = free_port()
    broker = Broker("spb", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    group, node, host = "plant", "gw1", "scada"
    state = f"spBv1.0/STATE/{host}"
    publish(port, state, json.dumps({"online": True, "timestamp": 1000}), "-r")
    start([SUB, "-h", "127.0.0.1", "-p", str(port), "-t", "spBv1.0/#", "-F", "%t %x"], "spb-sub")

    def messages(kind):
        out = []
        for l in whole_lines("spb-sub", "out"):
            topic, _, payload = l.partition(" ")
            if topic == f"spBv1.0/{group}/{kind}/{node}":
                out.append(bytes.fromhex(payload))
        return out

    config = write_plant("spb", f'host = "127.0.0.1"\nport = {port}\nstore = "memory"\n'
                         'formats = ["sparkplug"]\n',
                         f'\n[sparkplug]\ngroup_id = "{group}"\nedge_node_id = "{node}"\n'
                         f'primary_host_id = "{host}"\n' +
                         line("l", "sim = true", {"name": "oven", "kind": "qz34m",
                                                  "interval_ms": 50}))
    seqs = []
    for run in (1, 2):
        gateway = start([QZHOST, "serve", "--config", config], f"spb{run}")
        wait_for(f"NBIRTH {run}", lambda run=run: len(messages("NBIRTH")) >= run)
        seqs.append(bd_seq(messages("NBIRTH")[run - 1]))
        if run == 1:
            assert stop(gateway) == 0, text("spb1")
    print("   bdSeq of two runs", seqs)
    assert seqs[1] == (seqs[0] + 1) % 256, seqs

    # A STATE without a timestamp (or a negative one) must not override the
    # newer one that said the host is online.
    deaths = len(messages("NDEATH"))
    for bad in ({"online": False}, {"online": False, "timestamp": -5}):
        publish(port, state, json.dumps(bad))
    time.sleep(1)
    assert len(messages("NDEATH")) == deaths, "an untimed STATE put the node to death"
    log = text("spb2")
    assert log.count("without a valid timestamp") == 1, log

    # A thousand rebirth requests in about a second: a birth or two, a few
    # log lines.
    births = len(messages("NBIRTH"))
    rebirth = bytes.fromhex("121a0a144e6f646520436f6e74726f6c2f52656269727468200b7001")
    flood(port, f"spBv1.0/{group}/NCMD/{node}", rebirth, 1000)
    time.sleep(3)
    more = len(messages("NBIRTH")) - births
    lines = text("spb2").count("rebirth requested")
    print(f"   1000 rebirth requests: {more} births, {lines} log lines")
    assert 1 <= more <= 3, more
    assert lines <= 12, lines
    assert stop(gateway) == 0, text("spb2")
    broker.stop()


try:
    sparkplug_session()
    stale_command()
    early_hangup()
    seq_across_runs()
    one_gateway_per_plant()
    print("ok")
finally:
    finish()
