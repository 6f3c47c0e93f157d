#!/usr/bin/env python3
"""qzhost serve as a plant must be able to trust it, against a real broker.

A mosquitto broker on 127.0.0.1 on a free port, instrument simulators (qzhost
sim) on pseudo-terminals, mosquitto_sub as the plant's subscriber:

 - one of three instruments on a line falls silent: the other two keep
   their record rate, the silent one is probed at its backoff only and is
   online again within one probe once it answers; its values turn stale,
   then bad, and good again; every record's seq follows the one before;
 - the broker stopped, the gateway killed while its store holds records,
   started again, the broker back: every seq arrives, the kept ones marked
   historical;
 - a store file that is no database is moved aside, not emptied;
 - a store on a full filesystem (a small tmpfs): said so, the memory queue
   takes over, records keep coming;
 - SIGHUP: a line left unchanged loses no cycle, a changed one starts anew
   with its seq going on, a removed device is published offline, a file with
   faults is refused with its place and the plant runs on;

Usage: trust_test.py QZHOST MOSQUITTO
"""
import json
import os
import subprocess
import signal
import sys
import time

from rig import *  # noqa: F401,F403 (the shared broker, simulator and subscriber helpers)


def frames_at(sim, address):
    """Request frames the simulator took for `address`."""
    return [f for f in sim.frames() if int(f[0:2], 16) - 0x80 == address]


def toggled(sim, times):
    return lambda: sum(1 for l in sim.trace() if l == "TOGGLESILENT") >= times


def rate(sub, devices, seconds):
    """Records per device that arrive within `seconds`."""
    before = {d: len(sub.payloads(f"{PREFIX}/{d}/data")) for d in devices}
    time.sleep(seconds)
    return {d: len(sub.payloads(f"{PREFIX}/{d}/data")) - before[d] for d in devices}


def isolation():
    print("== one of three instruments falls silent, then answers again")
    port = free_port()
    broker = Broker("isolation", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    # Instrument 7 starts silent and is made to answer at once, so that the
    # same simulator serves the three alive, then with 7 silent.
    bus = Sim("isolation", "--device", "qz34m", "--address", "1,7,13", "--delay", "5",
              "--silent", "7")
    bus.process.send_signal(signal.SIGUSR2)
    wait_for("instrument 7 answering", toggled(bus, 1), 10)
    devices = [{"name": f"oven{a}", "kind": "qz34m", "address": a, "interval_ms": 10,
                "offline_probe_s": 2, "offline_probe_max_s": 4} for a in (1, 7, 13)]
    plant = write_plant("isolation", f'host = "127.0.0.1"\nport = {port}\n',
                        line("bus", f'port = "{bus.pty}"', *devices))
    sub = Subscriber("isolation", port)
    time.sleep(0.5)
    gateway = start([QZHOST, "serve", "--config", plant], "isolation")
    for d in ("oven1", "oven7", "oven13"):
        wait_for(f"{d} online", lambda d=d: {"state": "online"} in sub.states(d))
    live = ("oven1", "oven13")
    alive = rate(sub, live, 5)

    bus.process.send_signal(signal.SIGUSR2)
    wait_for("instrument 7 silent", toggled(bus, 2), 10)
    wait_for("oven7 offline", lambda: sub.states("oven7")[-1]["state"] == "offline", 15)
    probes_before = len(frames_at(bus, 7))
    silent = rate(sub, live, 6)
    probes = len(frames_at(bus, 7)) - probes_before
    print(f"   records in 5 s with all alive {alive}, in 6 s with oven7 silent {silent}, "
          f"{probes} probes of oven7 meanwhile")
    for d in live:
        # Per second: at least as many as with all three alive, give or take
        # what a loaded machine takes away.
        assert silent[d] / 6 >= 0.75 * alive[d] / 5, (d, alive, silent)
    # Pauses of 2 s, then 4 s: at most three probes in 6 s, each one frame.
    assert 1 <= probes <= 3, probes

    bus.process.send_signal(signal.SIGUSR2)
    wait_for("instrument 7 answering again", toggled(bus, 3), 10)
    answering = time.monotonic()
    wait_for("oven7 online again", lambda: sub.states("oven7")[-1]["state"] == "online", 10)
    # Within one probe: the longest pause and the probe's own exchanges.
    assert time.monotonic() - answering < 4 + 2, time.monotonic() - answering
    # Values held over by the failed cycles come good again as the rotation
    # reads them.
    wait_for("a record of oven7 with every value good", lambda: any(
        r["status"] == 0 and "stale" not in r and "bad" not in r
        for r in data_records(sub, "oven7")[-20:]), 15)
    assert stop(gateway) == 0, text("isolation")
    log = text("isolation")
    assert "oven7 probed from now on after 2 s, then up to every 4 s" in log, log
    stop(sub.process)
    stop(bus.process, signal.SIGINT)
    broker.stop()

    # Quality: the failed cycles of oven7 hold its values over (stale, with
    # the time each was read); the one that puts it offline marks them bad.
    records = data_records(sub, "oven7")
    failed = [i for i, r in enumerate(records) if r["status"] != 0]
    assert len(failed) >= 3 and failed[:3] == list(range(failed[0], failed[0] + 3)), failed
    first, third = records[failed[0]], records[failed[2]]
    assert first["stale"] and "bad" not in first, first
    before = records[failed[0] - 1]
    assert "stale" not in before and "bad" not in before, before
    for channel, read in first["stale"].items():
        assert read <= first["time"] and channel in first["channels"], (channel, read)
    assert set(third["bad"]) == set(third["channels"]) - {"通讯状态"}, third
    # seq: one more per record, none missing, none twice, on every device.
    for d in ("oven1", "oven7", "oven13"):
        seqs = [r["seq"] for r in data_records(sub, d)]
        assert seqs == list(range(seqs[0], seqs[0] + len(seqs))), (d, seqs[:5])
    print(f"   oven7: {len(failed)} failed records, the first with {len(first['stale'])} stale")


def sim_plant(name, port, store, interval=50):
    return write_plant(name, f'host = "127.0.0.1"\nport = {port}\nstore = "{store}"\n'
                       'store_commit_ms = 50\n',
                       line("l", "sim = true", {"name": "oven", "kind": "qz34m", "address": 1,
                                                "interval_ms": interval}))


def seqs_complete(records):
    seqs = sorted({r["seq"] for r in records})
    return seqs == list(range(seqs[0], seqs[0] + len(seqs))), seqs


def killed():
    print("== the gateway killed while its store holds records, the broker away")
    port = free_port()
    broker = Broker("killed", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    plant = sim_plant("killed", port, f"{WORK}/killed.store")
    sub = Subscriber("killed", port)
    time.sleep(0.5)
    first = start([QZHOST, "serve", "--config", plant], "killed1")
    wait_for("records", lambda: len(data_records(sub, "oven")) > 20)
    broker.stop()
    time.sleep(2)
    first.kill()
    first.wait()
    second = start([QZHOST, "serve", "--config", plant], "killed2")
    wait_for("the store's backlog noted",
             lambda: "messages kept from an earlier run" in text("killed2"), 10)
    time.sleep(1.5)
    broker.start(port)
    wait_for("the backlog and live records",
             lambda: any(r.get("historical") for r in data_records(sub, "oven")) and
             len([r for r in data_records(sub, "oven") if not r.get("historical")]) > 60, 40)
    assert stop(second) == 0, text("killed2")
    time.sleep(1)
    stop(sub.process)
    broker.stop()
    records = data_records(sub, "oven")
    complete, seqs = seqs_complete(records)
    assert complete, [s for s in range(seqs[0], seqs[-1]) if s not in set(seqs)][:10]
    historical = [r for r in records if r.get("historical")]
    # The backlog arrives oldest first.
    assert [r["seq"] for r in historical] == sorted(r["seq"] for r in historical)
    print(f"   {len(seqs)} seqs from {seqs[0]} without a gap, {len(historical)} historical, "
          f"{len(records) - len(seqs)} duplicates")


def corrupt():
    print("== a store file that is no database")
    port = free_port()
    broker = Broker("corrupt", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    path = f"{WORK}/corrupt.store"
    junk = b"these are not the pages of a database\n" * 300
    with open(path, "wb") as f:
        f.write(junk)
    sub = Subscriber("corrupt", port)
    time.sleep(0.5)
    gateway = start([QZHOST, "serve", "--config", sim_plant("corrupt", port, path)], "corrupt")
    wait_for("records", lambda: len(data_records(sub, "oven")) > 5)
    assert stop(gateway) == 0, text("corrupt")
    log = text("corrupt")
    assert f"store {path} is damaged (file is not a database): moved aside to {path}.corrupt-" \
        in log, log
    aside = [f for f in os.listdir(WORK) if f.startswith("corrupt.store.corrupt-")]
    assert len(aside) == 1, os.listdir(WORK)
    with open(os.path.join(WORK, aside[0]), "rb") as f:
        assert f.read() == junk
    stop(sub.process)
    broker.stop()


def full_disk():
    print("== a store on a filesystem that fills up")
    folder = small_disk("small")
    if folder is None:
        return
    try:
        port = free_port()
        broker = Broker("full", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
        path = f"{folder}/full.store"
        gateway = start([QZHOST, "serve", "--config", sim_plant("full", port, path, 20)], "full")
        wait_for("the store in use", lambda: os.path.exists(path + "-wal"), 10)
        # The rest of the filesystem taken, while the broker is away.
        fill_disk(folder)
        wait_for("the full disk said", lambda: "held in memory from now on" in text("full"), 20)
        assert gateway.poll() is None, text("full")
        broker.start(port)
        sub = Subscriber("full", port)
        count = len(data_records(sub, "oven"))
        wait_for("records through the memory queue",
                 lambda: len(data_records(sub, "oven")) > count + 20, 20)
        assert stop(gateway) == 0, text("full")
        log = text("full")
        assert f"store {path}: the disk is full (database or disk is full); data messages are " \
            "held in memory from now on" in log, log
        stop(sub.process)
        broker.stop()
    finally:
        release_disk(folder)


def reload():
    print("== SIGHUP: the file reloaded")
    port = free_port()
    broker = Broker("reload", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    broker_text = f'host = "127.0.0.1"\nport = {port}\n'
    kept = line("kept", "sim = true", {"name": "steady", "kind": "qz34m", "interval_ms": 50})
    changed = {"name": "moved", "kind": "qz34m", "interval_ms": 50}
    removed = {"name": "gone", "kind": "qz34m", "address": 7, "interval_ms": 50}
    plant = write_plant("reload", broker_text, kept + line("other", "sim = true", changed, removed))
    sub = Subscriber("reload", port)
    time.sleep(0.5)
    gateway = start([QZHOST, "serve", "--config", plant], "reload")
    wait_for("records", lambda: len(data_records(sub, "moved")) > 20)
    changed["interval_ms"] = 40
    write_plant("reload", broker_text, kept + line("other", "sim = true", changed))
    gateway.send_signal(signal.SIGHUP)
    wait_for("the reload", lambda: "configuration reloaded: 1 lines unchanged, 1 stopped, "
             "1 started" in text("reload"), 10)
    count = len(data_records(sub, "moved"))
    wait_for("the changed line's records", lambda: len(data_records(sub, "moved")) > count + 20)
    # A file with a fault: refused with its place, everything runs on.
    with open(plant, "a", encoding="utf-8") as f:
        f.write("\n[[line]]\nname = 7\n")
    gateway.send_signal(signal.SIGHUP)
    wait_for("the refusal", lambda: "reload refused: the plant runs on" in text("reload"), 10)
    count = len(data_records(sub, "steady"))
    wait_for("records after the refusal", lambda: len(data_records(sub, "steady")) > count + 10)
    assert stop(gateway) == 0, text("reload")
    time.sleep(0.5)
    stop(sub.process)
    broker.stop()
    log = text("reload")
    assert f"reload refused: {plant}:" in log and "'name' must be a string" in log, log
    steady = data_records(sub, "steady")
    cycles = [r["cycle"] for r in steady]
    assert cycles == list(range(cycles[0], cycles[0] + len(cycles))), "the unchanged line restarted"
    # No cycle lost: no pause beyond a few intervals between two records.
    stamps = [time_ms(r["time"]) for r in steady]
    longest = max(b - a for a, b in zip(stamps, stamps[1:]))
    assert longest < 500, longest
    moved = data_records(sub, "moved")
    assert any(b["cycle"] < a["cycle"] for a, b in zip(moved, moved[1:])), "moved never restarted"
    complete, seqs = seqs_complete(moved)
    assert complete, seqs
    assert sub.states("gone")[-1] == {"state": "offline",
                                      "cause": "removed from the configuration"}, sub.states("gone")
    # A device that goes on under its line started anew is not published
    # offline meanwhile (only at the stop).
    assert all(s["state"] == "online" for s in sub.states("moved")[:-1]), sub.states("moved")
    print(f"   steady: {len(steady)} records, longest pause {longest} ms; moved: seq unbroken")


def time_ms(stamp):
    from datetime import datetime
    return int(datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp() * 1000)


try:
    reload()
    isolation()
    killed()
    corrupt()
    full_disk()
    print("ok")
finally:
    finish()
