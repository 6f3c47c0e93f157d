#!/usr/bin/env python3
"""qzhost serve as a Sparkplug B edge node against a real broker started here.

The consumer shares nothing with the gateway: the payloads are read by a
decoder of the protobuf wire format written below against the published
Sparkplug B 3.0 field numbers, and the commands are encoded the
same way. Simulators on pseudo-terminals are the instruments.

 - NBIRTH with seq 0 and bdSeq, a DBIRTH per device with every metric, its
   datatype and alias; DDATA by alias, seq counting on and wrapping after
   255, only the metrics that changed (a deadband holds back small changes);
 - DCMD: the Command metric refused under the read policy, written to the
   instrument under read-write, anything else refused and reported; a
   channel's metric written by name (its parameter's WRITE, read back by
   the records); every answer whole, also that of a JSON-topic command;
 - each channel's value with its Quality property and reading time, in
   births too: one after an outage keeps the held-over values' own times;
   NCMD rebirth; bytes that are no payload refused;
 - DDEATH when a simulator goes silent, DBIRTH when it returns;
 - NDEATH from the broker with the NBIRTH's bdSeq when the gateway is
   killed; with a primary host, births only while it says it is online.

Usage: sparkplug_test.py QZHOST MOSQUITTO
"""
import json
import os
import signal
import struct
import subprocess
import time

from rig import *  # noqa: F401,F403 (the shared broker, simulator and subscriber helpers)

GROUP, NODE = "plant", "gw1"
NS = f"spBv1.0/{GROUP}"
TYPES = {1: "Int8", 2: "Int16", 3: "Int32", 4: "Int64", 5: "UInt8", 6: "UInt16", 7: "UInt32",
         8: "UInt64", 9: "Float", 10: "Double", 11: "Boolean", 12: "String", 13: "DateTime",
         14: "Text"}


# -- the protobuf wire format, by Sparkplug B 3.0's field numbers -----------

def read_varint(b, i):
    n = shift = 0
    while True:
        c = b[i]
        i += 1
        n |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            return n, i


def read_fields(b):
    i, out = 0, []
    while i < len(b):
        key, i = read_varint(b, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = read_varint(b, i)
        elif wire == 1:
            value, i = b[i:i + 8], i + 8
        elif wire == 2:
            n, i = read_varint(b, i)
            value, i = b[i:i + n], i + n
        elif wire == 5:
            value, i = b[i:i + 4], i + 4
        else:
            raise ValueError(f"wire type {wire}")
        out.append((number, value))
    return out


def decode_properties(b):
    """A metric's PropertySet (keys 1, values 2): {key: (type, value)}, the
    String and integer values read."""
    keys, values = [], []
    for number, v in read_fields(b):
        if number == 1:
            keys.append(v.decode())
        elif number == 2:
            value = {}
            for n, x in read_fields(v):
                if n == 1:
                    value["type"] = TYPES.get(x, x)
                elif n in (3, 4):
                    value["value"] = x
                elif n == 8:
                    value["value"] = x.decode()
            values.append(value)
    assert len(keys) == len(values), (keys, values)
    return dict(zip(keys, values))


def decode_metric(b):
    m = {}
    for number, v in read_fields(b):
        if number == 1:
            m["name"] = v.decode()
        elif number == 2:
            m["alias"] = v
        elif number == 3:
            m["timestamp"] = v
        elif number == 4:
            m["datatype"] = TYPES.get(v, v)
        elif number == 5:
            m["historical"] = bool(v)
        elif number == 7:
            m["null"] = bool(v)
            m["value"] = None
        elif number in (10, 11):
            m["value"] = v
        elif number == 12:
            m["value"] = struct.unpack("<f", v)[0]
        elif number == 13:
            m["value"] = struct.unpack("<d", v)[0]
        elif number == 14:
            m["value"] = bool(v)
        elif number == 15:
            m["value"] = v.decode()
        elif number == 9:
            m["properties"] = decode_properties(v)
    if m.get("datatype") in ("Int32", "Int16", "Int8") and m.get("value") is not None:
        m["value"] = struct.unpack("<i", struct.pack("<I", m["value"]))[0]
    if m.get("datatype") == "Int64" and m.get("value") is not None:
        m["value"] = struct.unpack("<q", struct.pack("<Q", m["value"]))[0]
    return m


def decode_payload(b):
    p = {"metrics": []}
    for number, v in read_fields(b):
        if number == 1:
            p["timestamp"] = v
        elif number == 2:
            p["metrics"].append(decode_metric(v))
        elif number == 3:
            p["seq"] = v
    return p


def varint(n):
    out = bytearray()
    while True:
        c = n & 0x7F
        n >>= 7
        out.append(c | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number, wire, value):
    key = varint(number << 3 | wire)
    if wire == 0:
        return key + varint(value)
    return key + varint(len(value)) + value


def command_payload(*metrics):
    """metrics: (name, datatype number, value) with a bool, str or float value."""
    body = field(1, 0, int(time.time() * 1000))
    for name, datatype, value in metrics:
        m = field(1, 2, name.encode()) + field(4, 0, datatype)
        if isinstance(value, bool):
            m += field(14, 0, int(value))
        elif isinstance(value, float):
            m += varint(13 << 3 | 1) + struct.pack("<d", value)  # double_value, fixed 64
        else:
            m += field(15, 2, value.encode())
        body += field(2, 2, m)
    return body


# -- the plant's Sparkplug subscriber -----------------------------------------

class SparkSub:
    def __init__(self, name, port):
        self.name = name
        start([SUB, "-h", "127.0.0.1", "-p", str(port), "-i", "test-" + name, "-t", "spBv1.0/#",
               "-F", "%t %x"], "sub-" + name)

    def messages(self):
        out = []
        for line in whole_lines("sub-" + self.name, "out"):
            topic, _, hexed = line.partition(" ")
            kind = topic.split("/")[2]
            if topic.startswith("spBv1.0/STATE/") or kind in ("NCMD", "DCMD"):
                continue  # what the test itself sends
            out.append((topic, kind, decode_payload(bytes.fromhex(hexed))))
        return out

    def of(self, topic):
        return [p for t, _, p in self.messages() if t == topic]


def send(port, topic, payload):
    subprocess.run([PUB, "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-s"], input=payload,
                   check=True, timeout=10)


def by_name(payload):
    return {m["name"]: m for m in payload["metrics"] if "name" in m}


def node_topic(kind):
    return f"{NS}/{kind}/{NODE}"


def dev_topic(kind, device):
    return f"{NS}/{kind}/{NODE}/{device}"


ANSWER = {"Command", "Command/Result", "Command/Error", "Command/Values", "Command/Count"}


def device_answers(sub, device, birth, after):
    """The Command metrics of every DDATA of `device` after message `after`, by
    name; each answer whole, every one of them there."""
    names = {m["alias"]: m["name"] for m in birth["metrics"]}
    out = []
    for topic, _, p in sub.messages()[after:]:
        if topic == dev_topic("DDATA", device):
            got = {names[m["alias"]]: m.get("value") for m in p["metrics"]}
            if "Command/Count" in got:
                assert ANSWER <= set(got), ("a partial answer", got)
                out.append(got)
    return out


GOOD, STALE, BAD = 192, 500, 0


def quality(metric):
    return metric["properties"]["Quality"]["value"]


def main_run():
    print("== births, data and sequence numbers")
    port = free_port()
    broker = Broker("spb", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    bus = Sim("bus", "--device", "qz34m", "--address", "1,7", "--loops", "1", "--seed", "3")
    far = Sim("far", "--device", "qz34m", "--address", "3", "--loops", "1", "--seed", "4")
    lines = (line("bus", f'port = "{bus.pty}"',
                  {"name": "oven1", "kind": "qz34m", "address": 1, "loops": 1, "interval_ms": 50},
                  {"name": "oven7", "kind": "qz34m", "address": 7, "loops": 1, "interval_ms": 50,
                   "commands": "read-write", "deadband": 1000.0})
             + line("far", f'port = "{far.pty}"',
                    {"name": "far", "kind": "qz34m", "address": 3, "loops": 1, "interval_ms": 50}))
    formats = f'host = "127.0.0.1"\nport = {port}\nformats = ["json", "sparkplug"]\n'
    plant = write_plant("spb", formats, f'\n[sparkplug]\ngroup_id = "{GROUP}"\n'
                        f'edge_node_id = "{NODE}"\n' + lines)
    check = subprocess.run([QZHOST, "serve", "--config", plant, "--check"], capture_output=True,
                           text=True, timeout=10)
    assert check.returncode == 0, check.stderr
    for topic in (node_topic("NDEATH") + " (last will", dev_topic("DBIRTH", "oven7"),
                  dev_topic("DCMD", "far"), "(deadband 1000)"):
        assert topic in check.stdout, (topic, check.stdout)

    sub = SparkSub("spb", port)
    json_sub = Subscriber("spb-json", port)
    time.sleep(0.5)
    gateway = start([QZHOST, "serve", "--config", plant], "gateway")
    devices = ("oven1", "oven7", "far")
    births = {d: wait_for(f"DBIRTH of {d}", lambda d=d: sub.of(dev_topic("DBIRTH", d)))[0]
              for d in devices}
    nbirth = sub.of(node_topic("NBIRTH"))[0]
    assert nbirth["seq"] == 0, nbirth
    node = by_name(nbirth)
    assert node["bdSeq"]["datatype"] == "Int64", node
    bd_seq = node["bdSeq"]["value"]
    assert node["Node Control/Rebirth"] == {**node["Node Control/Rebirth"], "datatype": "Boolean",
                                            "value": False}, node
    aliases = [m["alias"] for m in nbirth["metrics"] if "alias" in m]
    for d in devices:
        birth = births[d]
        record = wait_for(f"a JSON record of {d}", lambda d=d: data_records(json_sub, d))[0]
        metrics = by_name(birth)
        # Every channel the JSON record names, with its datatype; then the
        # record's, the statistics', the command's metrics and properties.
        for channel in record["channels"]:
            assert channel in metrics, (d, channel, sorted(metrics))
        assert metrics["通讯状态"]["datatype"] == "Boolean", metrics["通讯状态"]
        assert metrics["回路1PV值"]["datatype"] == "Double", metrics["回路1PV值"]
        # One loop polled: no metric of the loops it does not poll, and the
        # same channels as the JSON record; temperatures carry their unit.
        assert not [n for n in metrics if n.endswith("未使用")], sorted(metrics)
        channel_metrics = [n for n in metrics if "/" not in n and n != "Command"]
        assert sorted(channel_metrics) == sorted(record["channels"]), (d, sorted(channel_metrics))
        # Each channel's value with its quality: good when read, bad when
        # not read yet (the parameters come round in the rotation).
        for name in record["channels"]:
            m = metrics[name]
            want = GOOD if m.get("value") is not None else BAD
            assert m["properties"]["Quality"] == {"type": "Int32", "value": want}, (d, name, m)
            assert m["timestamp"] <= birth["timestamp"], (d, name, m)
        for name in ("回路1PV值", "H.AL(1)", "diH(1)"):
            assert metrics[name]["properties"]["engUnit"] == {"type": "String", "value": "°C"}, \
                (d, name, metrics[name])
        assert set(metrics["Addr"]["properties"]) == {"Quality"}, metrics["Addr"]
        assert "properties" not in metrics["Record/Cycle"], metrics["Record/Cycle"]
        for name, datatype in (("Record/Cycle", "Int64"), ("Record/Status", "Int32"),
                               ("Record/Quality", "String"), ("Statistics/Exchanges", "UInt64"),
                               ("Command", "String"), ("Command/Result", "Int32"),
                               ("Command/Count", "UInt64"), ("Properties/Address", "Int32")):
            assert metrics[name]["datatype"] == datatype, (d, name, metrics[name])
        assert len(metrics) == len(birth["metrics"]), d  # names unique
        for m in birth["metrics"]:
            assert "alias" in m and "datatype" in m and "timestamp" in m, (d, m)
            assert ("value" in m) != m.get("null", False) or m.get("null"), (d, m)
        aliases += [m["alias"] for m in birth["metrics"]]
        assert metrics["Properties/Command Policy"]["value"] == (
            "read-write" if d == "oven7" else "read"), metrics["Properties/Command Policy"]
    assert len(aliases) == len(set(aliases)), "aliases are unique across the node"

    # Enough messages for seq to go round once.
    wait_for("300 messages", lambda: len(sub.messages()) > 300, 40)
    messages = sub.messages()
    first = next(i for i, (t, _, _) in enumerate(messages) if t == node_topic("NBIRTH"))
    seqs = [p["seq"] for _, kind, p in messages[first:] if kind != "NDEATH"]
    assert all(b == (a + 1) % 256 for a, b in zip(seqs, seqs[1:])), seqs
    assert 255 in seqs and seqs.index(255) + 1 < len(seqs), "seq wraps after 255"
    kinds = [kind for _, kind, _ in messages[first:first + 4]]
    assert kinds == ["NBIRTH", "DBIRTH", "DBIRTH", "DBIRTH"], kinds

    # DDATA: metrics by alias alone, each one a change from what the
    # consumer knows; oven7's deadband keeps its channel values back.
    known = {}
    double_aliases = {}
    for d in devices:
        for m in births[d]["metrics"]:
            known[m["alias"]] = m.get("value")
            if m["datatype"] == "Double":
                double_aliases.setdefault(d, set()).add(m["alias"])
    reported = {d: 0 for d in devices}
    for topic, kind, p in messages[first:]:
        if kind != "DDATA":
            continue
        d = topic.rsplit("/", 1)[1]
        assert p["metrics"], p
        for m in p["metrics"]:
            assert "name" not in m and "alias" in m, m
            before = known[m["alias"]]
            assert m.get("value") != before, ("unchanged metric in DDATA", d, m)
            known[m["alias"]] = m.get("value")
            # A first value (after null) is always news; a change of one is
            # held back within the deadband.
            if m["alias"] in double_aliases[d] and before is not None and m.get("value") is not None:
                reported[d] += 1
    assert reported["oven1"] > 0 and reported["far"] > 0, reported
    assert reported["oven7"] == 0, ("deadband", reported)

    print("== DCMD: the Command metric under the device's policy")
    n = len(sub.messages())
    send(port, dev_topic("DCMD", "oven1"), command_payload(("Command", 12, "WRITE(100,150)")))
    refused = wait_for("oven1's refusal", lambda: device_answers(sub, "oven1", births["oven1"], n))
    assert "READ only" in refused[0]["Command/Error"], refused
    assert refused[0].get("Command/Result") is None, refused  # null, as it was: not sent
    send(port, dev_topic("DCMD", "oven7"), command_payload(("Command", 12, "WRITE(100,150)")))
    written = wait_for("oven7's answer", lambda: device_answers(sub, "oven7", births["oven7"], n))
    assert written[0]["Command/Result"] == 0 and written[0].get("Command/Error", "") == "", written
    writes = [f for f in bus.frames() if f[4:6] == "43"]
    assert writes and all(f.startswith("8787") for f in writes), writes  # address 7 only
    n = len(sub.messages())
    send(port, dev_topic("DCMD", "oven7"), command_payload(("Command", 12, "READ(100,A,B,C,D)")))
    read = wait_for("oven7's READ", lambda: device_answers(sub, "oven7", births["oven7"], n))
    assert json.loads(read[0]["Command/Values"])["D"] == 150, read
    print("== DCMD: a channel's metric written by its name")
    n = len(sub.messages())
    send(port, dev_topic("DCMD", "oven1"), command_payload(("H.AL(1)", 10, 130.0)))
    refused = wait_for("oven1's refusal", lambda: device_answers(sub, "oven1", births["oven1"], n))
    assert "READ only" in refused[0]["Command/Error"], refused
    send(port, dev_topic("DCMD", "oven7"), command_payload(("H.AL(1)", 10, 130.0)))
    written = wait_for("oven7's write", lambda: device_answers(sub, "oven7", births["oven7"], n))
    assert written[0]["Command"] == "WRITE(100,130)", written
    assert written[0]["Command/Result"] == 0 and written[0]["Command/Error"] == "", written
    assert json.loads(written[0]["Command/Values"]) == {"H.AL(1)": 130}, written
    # On the wire to address 7: a write of code 1 (130, scaled as the
    # instrument's decimal places say).
    assert "87874301" in [f[:8] for f in bus.frames()], bus.frames()[-5:]
    wait_for("oven7's records read it back", lambda: any(
        r["channels"]["H.AL(1)"] == 130 for r in data_records(json_sub, "oven7")))
    # A command that came by the JSON topic is shown by the same metrics.
    n = len(sub.messages())
    publish(port, f"{PREFIX}/oven7/cmd", '{"id": "j1", "command": "READ(100,A,B,C,D)"}')
    shown = wait_for("the JSON command's answer", lambda: device_answers(
        sub, "oven7", births["oven7"], n))
    assert shown[0]["Command"] == "READ(100,A,B,C,D)" and shown[0]["Command/Result"] == 0, shown
    assert json.loads(shown[0]["Command/Values"])["D"] == 130, shown
    for payload, why in ((b"\xff\xff\xff", "not a Sparkplug B payload"),
                         (command_payload(("Record/Cycle", 4, "1")), "is not writable"),
                         (command_payload(("H.AL(1)", 12, "130")), "takes a number"),
                         (command_payload(("Addr", 10, 2.0)), "'Addr' is not written"),
                         (command_payload(("Command", 11, True)), "takes a String"),
                         (command_payload(("Command", 12, "WRITE(100,1)X")), "refused")):
        n = len(sub.messages())
        send(port, dev_topic("DCMD", "oven7"), payload)
        got = wait_for(why, lambda: device_answers(sub, "oven7", births["oven7"], n))
        assert why in got[0]["Command/Error"], (why, got)

    print("== NCMD: refusals and a rebirth")
    refusals = lambda: [by_name_or_alias(p) for p in sub.of(node_topic("NDATA"))]  # noqa: E731
    send(port, node_topic("NCMD"), b"\x0a\xff")
    send(port, dev_topic("DCMD", "ghost"), command_payload(("Command", 12, "READ(100,A,B,C,D)")))
    wait_for("two refusals in NDATA", lambda: len(refusals()) >= 2)
    texts = refusals()
    assert "NCMD" in texts[0] and "ghost" in texts[1], texts
    n = len(sub.messages())
    send(port, node_topic("NCMD"), command_payload(("Node Control/Rebirth", 11, True)))
    wait_for("the births again", lambda: [k for _, k, _ in sub.messages()[n:]].count("DBIRTH") >= 3)
    reborn = [(k, p) for _, k, p in sub.messages()[n:] if k in ("NBIRTH", "DBIRTH")][:4]
    assert reborn[0][0] == "NBIRTH" and reborn[0][1]["seq"] == 0, reborn[0]
    assert by_name(reborn[0][1])["bdSeq"]["value"] == bd_seq, "a rebirth keeps the bdSeq"
    assert [p["seq"] for _, p in reborn] == [0, 1, 2, 3], reborn

    print("== a silent simulator: DDEATH, and DBIRTH when it answers again")
    n = len(sub.messages())
    os.kill(far.process.pid, signal.SIGSTOP)
    wait_for("DDEATH of far", lambda: any(t == dev_topic("DDEATH", "far")
                                          for t, _, _ in sub.messages()[n:]), 30)
    died = len(sub.messages())
    death_time = [p for t, _, p in sub.messages()[n:] if t == dev_topic("DDEATH", "far")][0]
    os.kill(far.process.pid, signal.SIGCONT)
    reborn = wait_for("DBIRTH of far", lambda: [p for t, _, p in sub.messages()[died:]
                                                if t == dev_topic("DBIRTH", "far")], 30)[0]
    # Born with the values of the cycle that found it answering, each with
    # its own time: the parameters read before the outage are stale and
    # keep the time they were read, never the birth's.
    metrics = by_name(reborn)
    assert quality(metrics["回路1PV值"]) == GOOD, metrics["回路1PV值"]
    assert metrics["回路1PV值"]["timestamp"] > death_time["timestamp"], metrics["回路1PV值"]
    held = [m for m in metrics.values() if "Quality" in m.get("properties", {})
            and quality(m) == STALE]
    assert held, "parameters read before the outage"
    assert all(m["timestamp"] < death_time["timestamp"] for m in held), held
    between = [t for t, k, _ in sub.messages()[n:died] if t.endswith("/far")]
    assert between[-1] == dev_topic("DDEATH", "far"), between

    print("== killed: the broker delivers NDEATH with the NBIRTH's bdSeq")
    gateway.kill()
    gateway.wait()
    death = wait_for("NDEATH", lambda: sub.of(node_topic("NDEATH")), 15)[0]
    assert by_name(death)["bdSeq"]["value"] == bd_seq, (death, bd_seq)
    assert "seq" not in death, death
    return port, plant, sub, lines


def by_name_or_alias(payload):
    """The Last Refusal text of an NDATA (by alias, as NDATA names it)."""
    return " ".join(str(m.get("value")) for m in payload["metrics"])


def primary_host(port, sub, lines):
    print("== a primary host: births only while it says it is online")
    plant = write_plant("spb-host", f'host = "127.0.0.1"\nport = {port}\n'
                        'formats = ["sparkplug"]\nclient_id = "gw-host"\n',
                        f'\n[sparkplug]\ngroup_id = "{GROUP}"\nedge_node_id = "{NODE}"\n'
                        'primary_host_id = "scada"\n' + lines)
    state = "spBv1.0/STATE/scada"
    publish(port, state, json.dumps({"online": False, "timestamp": 1000}), "-r")
    n = len(sub.messages())
    gateway = start([QZHOST, "serve", "--config", plant], "gateway-host")
    time.sleep(2)
    assert not [k for _, k, _ in sub.messages()[n:]], "no births while the host is offline"
    publish(port, state, json.dumps({"online": True, "timestamp": 1001}), "-r")
    birth = wait_for("NBIRTH", lambda: [p for t, _, p in sub.messages()[n:]
                                        if t == node_topic("NBIRTH")])[0]
    bd_seq = by_name(birth)["bdSeq"]["value"]
    n = len(sub.messages())
    publish(port, state, json.dumps({"online": False, "timestamp": 1002}), "-r")
    death = wait_for("NDEATH", lambda: [p for t, _, p in sub.messages()[n:]
                                        if t == node_topic("NDEATH")])[0]
    assert by_name(death)["bdSeq"]["value"] == bd_seq, death
    n = len(sub.messages())
    publish(port, state, json.dumps({"online": True, "timestamp": 999}), "-r")  # stale
    time.sleep(1.5)
    assert not [k for _, k, _ in sub.messages()[n:]], "a stale STATE is ignored"
    publish(port, state, json.dumps({"online": True, "timestamp": 1003}), "-r")
    wait_for("NBIRTH again", lambda: [k for _, k, _ in sub.messages()[n:]].count("DBIRTH") >= 3)

    print("== a clean stop: DDEATH of every device, then NDEATH")
    n = len(sub.messages())
    assert stop(gateway) == 0, text("gateway-host")
    wait_for("NDEATH", lambda: [k for _, k, _ in sub.messages()[n:]].count("NDEATH") == 1, 10)
    kinds = [k for _, k, _ in sub.messages()[n:] if k != "DDATA"]
    assert kinds == ["DDEATH", "DDEATH", "DDEATH", "NDEATH"], kinds
    errors = text("gateway-host")
    assert "primary host is offline" in errors and "publishing the births" in errors, errors


if __name__ == "__main__":
    try:
        port, plant, sub, lines = main_run()
        primary_host(port, sub, lines)
        print("ok")
    finally:
        finish()
