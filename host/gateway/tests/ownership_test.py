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
 - a hang-up in the first moments of a start neither ends nor stops it;

Usage: ownership_test.py QZHOST MOSQUITTO
"""
import json
import os
import signal
import shutil
import socket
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


try:
    stale_command()
    early_hangup()
    seq_across_runs()
    one_gateway_per_plant()
    print("ok")
finally:
    finish()
