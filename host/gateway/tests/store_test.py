#!/usr/bin/env python3
"""The durable store's bounds and its file, against a real broker (mosquitto
on 127.0.0.1 on a free port, mosquitto_sub as the plant's subscriber):

 - store_limit_mb = 1 with the broker away: the file and its write-ahead
   log stay within the limit, and `dropped` counts exactly the seq numbers
   that never arrive;
 - the store file deleted while in use: said, a new one opened at the path;
   the gateway killed after that, started again: every seq arrives;
 - a store on a full disk: what the broker acknowledged meanwhile is not
   published again at the next start;
 - with Sparkplug B among the formats, the broker away twice, the gateway
   restarted during the second time: every record that did not go out live
   comes to a Sparkplug subscriber as historical DDATA (read by the
   decoder of the wire format in sparkplug_test.py, which shares nothing
   with the gateway), once, in the order taken, with its own time, cycle,
   values and qualities; the JSON records as before.

Usage: store_test.py QZHOST MOSQUITTO
"""
import json
import os
import subprocess
import time
from datetime import datetime, timezone

from rig import *  # noqa: F401,F403 (the shared broker, simulator and subscriber helpers)
from sparkplug_test import BAD, GOOD, STALE, by_name, decode_payload, dev_topic, quality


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


class PersistentSparkSub:
    """mosquitto_sub on spBv1.0/# with a session the broker keeps (and QoS 0
    messages queued for it while it is away), so that it misses nothing
    across a broker restart; the payloads decoded."""

    def __init__(self, name, port):
        self.name = name
        self.process = start([SUB, "-h", "127.0.0.1", "-p", str(port), "-c", "-i", "test-" + name,
                              "-q", "1", "-t", "spBv1.0/#", "-F", "%t %x"], "sub-" + name)

    def messages(self):
        out = []
        for l in whole_lines("sub-" + self.name, "out"):
            topic, _, hexed = l.partition(" ")
            out.append((topic, decode_payload(bytes.fromhex(hexed))))
        return out


def ms(iso):
    t = datetime.strptime(iso, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    return round(t.timestamp() * 1000)


def sparkplug_of(spb, device):
    """What a Sparkplug host learnt of `device`'s records: {time: cycle} of
    the live DDATA (by alias, as the births name them) and of the births,
    and the historical DDATA in the order they came, each {name: metric}."""
    aliases, live, births, historical = {}, {}, {}, []
    for topic, p in spb.messages():
        if topic == dev_topic("DBIRTH", device):
            aliases.update({m["alias"]: m["name"] for m in p["metrics"]})
            births[p["timestamp"]] = by_name(p)["Record/Cycle"]["value"]
        elif topic == dev_topic("DDATA", device):
            past = [m for m in p["metrics"] if m.get("historical")]
            if past:
                assert len(past) == len(p["metrics"]), ("partly historical", p)
                historical.append({m["name"]: m for m in past})
                continue
            named = {aliases[m["alias"]]: m for m in p["metrics"]}
            if "Record/Cycle" in named:
                live[p["timestamp"]] = named["Record/Cycle"]["value"]
    return live, births, historical


def sparkplug_history():
    print("== Sparkplug B: what the broker missed comes back as historical DDATA")
    port = free_port()
    broker = Broker("history", f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                    "queue_qos0_messages true\nmax_queued_messages 100000\n")
    broker.start(port)
    spb = PersistentSparkSub("history-spb", port)
    sub = Subscriber("history", port)
    time.sleep(0.5)
    config = write_plant("history", f'host = "127.0.0.1"\nport = {port}\n'
                         f'store = "{WORK}/history.store"\nstore_commit_ms = 50\n'
                         'formats = ["json", "sparkplug"]\n',
                         '\n[sparkplug]\ngroup_id = "plant"\nedge_node_id = "gw1"\n' +
                         line("l", "sim = true", {"name": "oven", "kind": "qz34m", "address": 1,
                                                  "interval_ms": 50}))
    gateway = start([QZHOST, "serve", "--config", config], "history1")
    wait_for("live DDATA", lambda: len(sparkplug_of(spb, "oven")[0]) > 10)
    stops, backs = [], []  # when the broker was stopped and started again, ms since 1970

    def live_after(t):
        return lambda: any(k > t for k in sparkplug_of(spb, "oven")[0])

    # Every record the JSON topics carried is known to the Sparkplug
    # subscriber (bounded: the history goes at up to a thousand a second).
    def all_there():
        json_times = {ms(r["time"]) for r in data_records(sub, "oven")}
        live, births, historical = sparkplug_of(spb, "oven")
        told = set(live) | set(births) | {h["Record/Cycle"]["timestamp"] for h in historical}
        return not [t for t in json_times if t not in told and
                    not any(s - 300 <= t <= s + 300 for s in stops)]

    # Once: the broker away for two seconds.
    stops.append(time.time() * 1000)
    broker.stop()
    time.sleep(2)
    backs.append(time.time() * 1000)
    broker.start(port)
    wait_for("live DDATA after the outage", live_after(backs[-1]), 30)
    # The history sent before the broker goes again: what goes out as the
    # connection drops is lost (QoS 0), history or not.
    wait_for("every record told to Sparkplug B", all_there, 20)
    time.sleep(1)
    # Twice: the broker away, the gateway stopped and started again meanwhile.
    stops.append(time.time() * 1000)
    broker.stop()
    time.sleep(1.5)
    assert stop(gateway) == 0, text("history1")
    gateway = start([QZHOST, "serve", "--config", config], "history2")
    wait_for("the kept records noted",
             lambda: "kept from an earlier run for Sparkplug B" in text("history2"), 10)
    time.sleep(1.5)
    backs.append(time.time() * 1000)
    broker.start(port)
    wait_for("live DDATA after the restart", live_after(backs[-1]), 30)
    wait_for("every record told to Sparkplug B again", all_there, 20)
    assert stop(gateway) == 0, text("history2")
    time.sleep(0.5)
    stop(spb.process)
    stop(sub.process)
    broker.stop()

    records = data_records(sub, "oven")
    by_time = {}
    for r in records:
        by_time.setdefault(ms(r["time"]), r)  # QoS 1 may deliver one twice
    live, births, historical = sparkplug_of(spb, "oven")
    times = [h["Record/Cycle"]["timestamp"] for h in historical]
    # Once each, in the order taken, never also live.
    assert len(times) == len(set(times)), "a historical record sent twice"
    assert times == sorted(times), "historical records out of order"
    assert not set(times) & set(live), sorted(set(times) & set(live))[:5]
    # Exactly the records that did not go out live, and all of them; a
    # record sent live in the instant the broker stopped may be lost (QoS 0,
    # as Sparkplug B has it for data), so the test allows that there alone.
    json_order = sorted(by_time)
    assert times == [t for t in json_order if t in set(times)], "not the records' own order"
    missing = [t for t in json_order if t not in live and t not in births and t not in set(times)]
    assert all(any(s - 300 <= t <= s + 300 for s in stops) for t in missing), missing[:5]
    # Those taken while the broker was away, from both runs across the
    # restart, all of them: no gap.
    for s, b in zip(stops, backs):
        away = [t for t in json_order if s + 300 < t < b]
        assert len(away) > 10, ("records taken while the broker was away", away)
        assert all(t in set(times) for t in away), [t for t in away if t not in set(times)][:5]
    # Each as the record had it: cycle, status, every channel's value and quality.
    for h in historical:
        t = h["Record/Cycle"]["timestamp"]
        r = by_time[t]
        assert h["Record/Cycle"]["value"] == r["cycle"], (h["Record/Cycle"], r)
        assert h["Record/Status"]["value"] == r["status"], (h["Record/Status"], r)
        assert set(h) == set(r["channels"]) | {"Record/Cycle", "Record/Status", "Record/Quality"}, \
            (sorted(h), sorted(r["channels"]))
        for name, value in r["channels"].items():
            m = h[name]
            assert m["timestamp"] == t and "datatype" in m, (name, m)
            got = m.get("value")
            if value is None or isinstance(value, str):
                assert got is None, (name, value, m)
            elif m["datatype"] == "Boolean":
                assert got == bool(value), (name, value, m)
            else:
                assert abs(got - float(value)) < 1e-9, (name, value, m)
            want = STALE if name in r.get("stale", {}) else BAD if name in r.get("bad", []) \
                else GOOD
            assert quality(m) == want, (name, r.get("stale"), r.get("bad"), m)
    # The JSON records as before: every seq, those kept over the restart
    # marked historical, oldest first.
    seqs = sorted({r["seq"] for r in records})
    assert seqs == list(range(seqs[0], seqs[0] + len(seqs))), "a JSON seq missing"
    kept = [r["seq"] for r in records if r.get("historical")]
    assert kept and kept == sorted(kept), kept[:10]
    cycles = [h["Record/Cycle"]["value"] for h in historical]
    print(f"   {len(historical)} historical DDATA (cycles {cycles[0]}..{cycles[-1]}), "
          f"{len(live)} live, {len(missing)} sent as the broker stopped and lost; "
          f"{len(seqs)} JSON seqs, {len(kept)} kept over the restart")


try:
    sparkplug_history()
    full_disk_replay()
    bounded()
    deleted()
    print("ok")
finally:
    finish()
