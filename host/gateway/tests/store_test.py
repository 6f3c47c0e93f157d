#!/usr/bin/env python3
"""The durable store's bounds and its file, against a real broker (mosquitto
on 127.0.0.1 on a free port, mosquitto_sub as the plant's subscriber):

 - store_limit_mb = 1 with the broker away: the file and its write-ahead
   log stay within the limit, and `dropped` counts exactly the seq numbers
   that never arrive;
 - the store file deleted while in use: said, a new one opened at the path;
   the gateway killed after that, started again: every seq arrives;
 - a store on a full disk: what the broker acknowledged meanwhile is not
   published again at the next start.

Usage: store_test.py QZHOST MOSQUITTO
"""
import json
import os
import subprocess
import time

from rig import *  # noqa: F401,F403 (the shared broker, simulator and subscriber helpers)


def plant(name, port, store, extra=""):
    return write_plant(name, f'host = "127.0.0.1"\nport = {port}\nstore = "{store}"\n'
                       'store_commit_ms = 50\nqueue_limit = 100\n' + extra,
                       line("l", "sim = true", {"name": "oven", "kind": "qz34m", "address": 1,
                                                "interval_ms": 10}))


def on_disk(path):
    return sum(os.path.getsize(path + leaf) for leaf in ("", "-wal")
               if os.path.exists(path + leaf))


def bounded():
    print("== store_limit_mb = 1 with the broker away")
    port = free_port()
    broker = Broker("bounded", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    sub = Subscriber("bounded", port)
    time.sleep(0.5)
    path = f"{WORK}/bounded.store"
    gateway = start([QZHOST, "serve", "--config", plant("bounded", port, path,
                                                         "store_limit_mb = 1\n")], "bounded")
    wait_for("records", lambda: len(data_records(sub, "oven")) > 10)
    broker.stop()
    largest = 0
    end = time.monotonic() + 12
    while time.monotonic() < end:
        largest = max(largest, on_disk(path))
        time.sleep(0.05)
    assert "beyond store_limit_mb" in text("bounded"), text("bounded")
    broker.start(port)
    # The backlog (at most what a megabyte holds) and live records.
    count = len(data_records(sub, "oven"))
    wait_for("records again", lambda: len(data_records(sub, "oven")) > count + 200, 30)
    time.sleep(3)
    assert stop(gateway) == 0, text("bounded")
    time.sleep(0.5)
    stop(sub.process)
    broker.stop()
    seqs = sorted({r["seq"] for r in data_records(sub, "oven")})
    missing = (seqs[-1] - seqs[0] + 1) - len(seqs)
    stats = [json.loads(p) for p in sub.payloads(f"{PREFIX}/gateway/stats")]
    dropped = stats[-1]["dropped"]
    print(f"   on disk at most {largest} bytes; {missing} seq missing, dropped {dropped}")
    assert largest <= 1024 * 1024 * 11 // 10, largest
    assert dropped == missing, (dropped, missing)


def deleted():
    print("== the store file deleted while in use, then the gateway killed")
    port = free_port()
    broker = Broker("deleted", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    sub = Subscriber("deleted", port)
    time.sleep(0.5)
    path = f"{WORK}/deleted.store"
    config = plant("deleted", port, path)
    first = start([QZHOST, "serve", "--config", config], "deleted1")
    wait_for("records", lambda: len(data_records(sub, "oven")) > 10)
    broker.stop()
    time.sleep(1)
    for leaf in ("", "-wal", "-shm"):
        if os.path.exists(path + leaf):
            os.remove(path + leaf)
    wait_for("the deletion said", lambda: "was deleted while in use" in text("deleted1"), 10)
    wait_for("a new store", lambda: os.path.exists(path), 5)
    # Records made durable after the deletion must be in a file that the
    # next start finds.
    time.sleep(1)
    first.kill()
    first.wait()
    broker.start(port)
    second = start([QZHOST, "serve", "--config", config], "deleted2")
    wait_for("the kept records", lambda: "messages kept from an earlier run" in
             text("deleted2"), 10)
    count = len(data_records(sub, "oven"))
    wait_for("records after them", lambda: len(data_records(sub, "oven")) > count + 200, 30)
    assert stop(second) == 0, text("deleted2")
    time.sleep(0.5)
    stop(sub.process)
    broker.stop()
    seqs = sorted({r["seq"] for r in data_records(sub, "oven")})
    gaps = [s for s in range(seqs[0], seqs[-1]) if s not in set(seqs)]
    print(f"   {len(seqs)} seqs from {seqs[0]}, {len(gaps)} missing")
    assert not gaps, gaps[:10]


def full_disk_replay():
    print("== a store on a full disk: what the broker acknowledged is not published again")
    folder = small_disk("small")
    if folder is None:
        return
    try:
        port = free_port()
        broker = Broker("replay", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
        broker.start(port)
        sub = Subscriber("replay", port)
        time.sleep(0.5)
        path = f"{folder}/replay.store"
        config = plant("replay", port, path)
        gateway = start([QZHOST, "serve", "--config", config], "replay1")
        wait_for("records", lambda: len(data_records(sub, "oven")) > 20)
        # The broker away while the disk fills: records wait in the file.
        broker.stop()
        time.sleep(0.5)
        filler = fill_disk(folder)
        wait_for("the full disk said", lambda: "held in memory from now on" in text("replay1"), 20)
        broker.start(port)
        count = len(data_records(sub, "oven"))
        wait_for("records again", lambda: len(data_records(sub, "oven")) > count + 50, 20)
        time.sleep(2)
        assert stop(gateway) == 0, text("replay1")
        os.remove(filler)
        seen = {r["seq"] for r in data_records(sub, "oven")}
        second = start([QZHOST, "serve", "--config", config], "replay2")
        time.sleep(3)
        assert stop(second) == 0, text("replay2")
        time.sleep(0.5)
        stop(sub.process)
        broker.stop()
        again = [r["seq"] for r in data_records(sub, "oven") if r.get("historical")
                 and r["seq"] in seen]
        print(f"   {len(again)} acknowledged records published again")
        assert not again, again[:10]
    finally:
        release_disk(folder)


try:
    full_disk_replay()
    bounded()
    deleted()
    print("ok")
finally:
    finish()
