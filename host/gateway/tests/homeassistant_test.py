#!/usr/bin/env python3
"""Home Assistant MQTT discovery from qzhost serve, against a real broker.

 - one retained device-discovery message per device, checked key by key: the
   device's identity, our origin and version, a component per channel in use
   (none for the loops a QZ34M does not poll) whose template reads a channel
   of our JSON record, temperatures in °C with their class, percentages,
   settings as diagnostics, the status channel and alarm flags as problem
   sensors, availability from our retained state topics;
 - sent again when Home Assistant says "online" on its status topic;
 - on a read-write device each parameter the plant may set is a number
   entity; its command template, rendered as Home Assistant renders it and
   sent to its command topic, changes the simulated instrument and the next
   records read the value back; a read device has no number entity and
   refuses the same write;
 - a device taken out of the configuration: its retained message cleared,
   and so is one left by an earlier configuration before this run.

Usage: homeassistant_test.py QZHOST MOSQUITTO
"""
import json
import re
import subprocess

from rig import *  # noqa: F401,F403 (the shared broker, simulator and subscriber helpers)

NODE = "gw-ha"
DISCOVERY = f"homeassistant/device/{NODE}"


class DiscoverySub:
    def __init__(self, name, port):
        self.name = name
        start([SUB, "-h", "127.0.0.1", "-p", str(port), "-i", "test-" + name, "-v",
               "-t", "homeassistant/#"], "sub-" + name)

    def of(self, device):
        topic = f"{DISCOVERY}/{device}/config"
        out = []
        for line in whole_lines("sub-" + self.name, "out"):
            t, _, payload = line.partition(" ")
            if t == topic:
                # mosquitto_sub -v shows an empty payload (a clearing) as "(null)".
                out.append(None if payload in ("", "(null)") else json.loads(payload))
        return out


def retained(port, topic):
    """What the broker retains on `topic` now (empty when nothing)."""
    got = subprocess.run([SUB, "-h", "127.0.0.1", "-p", str(port), "-t", topic,
                          "--retained-only", "-C", "1", "-W", "2"], capture_output=True, text=True, timeout=10)
    return got.stdout.strip()


def plant(port, *devices):
    return write_plant("ha", f'host = "127.0.0.1"\nport = {port}\nclient_id = "{NODE}"\n'
                             'formats = ["json", "homeassistant"]\n',
                       '\n[homeassistant]\ndiscovery_prefix = "homeassistant"\n'
                       + line("inner", "sim = true", *devices))


def writable(model, index):
    """The channels the plant may set: every parameter but the line's own
    settings (QZ34M bAud 62, Addr 63; QZ46 baud 29, address 30), and the
    QZ46's set value (2)."""
    if model == "QZ34M":
        return 7 <= index <= 65 and index not in (62, 63)
    return index == 2 or (9 <= index <= 33 and index not in (29, 30))


def check_message(message, device, model, record, loops, read_write=False):
    ident = f"qz_{NODE}_{device}"
    assert message["device"] == {"identifiers": [ident], "name": device, "model": model,
                                 "serial_number": "address 1"}, message["device"]
    assert message["origin"]["name"] == "qzhost", message["origin"]
    assert re.fullmatch(r"\d+\.\d+\.\d+", message["origin"]["sw_version"]), message["origin"]
    availability = [{"topic": f"{PREFIX}/{device}/state", "value_template": "{{ value_json.state }}",
                     "payload_available": "online", "payload_not_available": "offline"},
                    {"topic": f"{PREFIX}/gateway/state", "value_template": "{{ value_json.state }}",
                     "payload_available": "online", "payload_not_available": "offline"}]
    assert message["availability"] == availability, message["availability"]
    assert message["availability_mode"] == "all" and message["qos"] == 1, message
    assert set(message) == {"device", "origin", "components", "availability",
                            "availability_mode", "qos"}, sorted(message)
    components = message["components"]
    channels = record["channels"]  # by name (a JSON object: its order is not the channels')
    # Only the channels that carry something: a QZ34M polling `loops` loops
    # has none of the others (channel B + L of loop L, blocks of six).
    want = expected_channels(model, loops)
    assert sorted(components) == sorted(f"ch{i}" for i in want), sorted(components)
    assert sorted(c["name"] for c in components.values()) == sorted(channels), components
    assert not [n for n in channels if n.endswith("未使用")], sorted(channels)
    assert components["ch0"]["name"] == "通讯状态", components["ch0"]
    unique = set()
    for key, c in components.items():
        name = c["name"]
        index = int(key[2:])
        assert c["state_topic"] == f"{PREFIX}/{device}/data", c
        unique.add(c["unique_id"])
        # The template reads this very channel of our JSON record.
        read = re.findall(r'value_json\.channels\["((?:[^"\\]|\\.)*)"\]', c["value_template"])
        assert read == [name], (c["value_template"], name)
        if c["platform"] == "binary_sensor":
            assert c["value_template"] == f"{{{{ 'ON' if value_json.channels[\"{name}\"] else " \
                                          "'OFF' }}", c
            assert c["payload_on"] == "ON" and c["payload_off"] == "OFF", c
            # The status channel and the alarm flags: problems when set.
            assert c["device_class"] == "problem", c
            assert (c.get("entity_category") == "diagnostic") == (index == 0), c
            continue
        assert c["value_template"] == f'{{{{ value_json.channels["{name}"] }}}}', c
        assert isinstance(channels[name], (int, float, type(None))), (name, record)
        kind = quantity(model, index)
        if read_write and writable(model, index):
            assert c["platform"] == "number", c
            assert c["command_topic"] == f"{PREFIX}/{device}/cmd", c
            assert c["mode"] == "box" and c["min"] < c["max"], c
            assert c["step"] == (1 if kind == "plain" else 0.1), c
            # What it sends once rendered: a write of this very channel.
            sent = json.loads(render(c["command_template"], 12.5))
            assert sent == {"id": "homeassistant", "set": {name: 12.5}}, (c, sent)
            assert "state_class" not in c, c
            if kind == "temperature":
                assert (c["unit_of_measurement"], c["device_class"]) == ("°C", "temperature"), c
            elif kind == "plain":
                assert c["entity_category"] == "config", c
            continue
        assert c["platform"] == "sensor", c
        if kind == "temperature":
            assert (c["unit_of_measurement"], c["device_class"], c["state_class"]) == \
                ("°C", "temperature", "measurement"), c
        elif kind == "percent":
            assert (c["unit_of_measurement"], c["state_class"]) == ("%", "measurement"), c
            assert "device_class" not in c, c
        else:
            assert c["entity_category"] == "diagnostic", c
            assert not {"unit_of_measurement", "device_class", "state_class"} & set(c), c
    assert len(unique) == len(channels), "unique ids"


# The channel maps, from the instruments' tables: QZ34M channel 0 the
# status, B + L for loop L of the blocks B = 0 (PV), 6 (H.AL), 12 (L.oA),
# 18 (dF), 24 (Sn-34), 30 (Sn-1), 36 (diL), 42 (diH), 48 (ALP), 54 (Sn-2),
# then 61..65 for the instrument; QZ46 channels 0..33.
QZ34M_BLOCKS = {0: "temperature", 6: "temperature", 12: "temperature", 18: "temperature",
                24: "plain", 30: "plain", 36: "temperature", 42: "temperature", 48: "plain",
                54: "plain"}


def expected_channels(model, loops):
    if model == "QZ34M":
        return [0] + sorted(b + l for b in QZ34M_BLOCKS for l in range(1, loops + 1)) + \
            list(range(61, 66))
    return list(range(34))


def quantity(model, index):
    if model == "QZ34M":
        if 1 <= index <= 60:
            return QZ34M_BLOCKS[(index - 1) // 6 * 6]
        return "plain"
    temperature = {1, 2, 9, 10, 11, 12, 13, 21, 22, 24}  # PV, SV; codes 1-5, 13, 14, 16 (+ 8)
    percent = {3, 26, 27}  # MV; codes 18, 19 (+ 8)
    return "temperature" if index in temperature else "percent" if index in percent else "plain"


def render(template, value):
    """The command template as Home Assistant renders it for a number: its
    one expression, {{ value }}, replaced by the value."""
    assert template.count("{{") == 1 and "{%" not in template, template
    return re.sub(r"\{\{\s*value\s*\}\}", repr(float(value)), template)


def main():
    port = free_port()
    broker = Broker("ha", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    # A device an earlier configuration announced, retained by the broker.
    publish(port, f"{DISCOVERY}/old/config", '{"device": {"name": "old"}}', "-r")
    demo34 = {"name": "demo34", "kind": "qz34m", "loops": 2, "interval_ms": 200}
    demo46 = {"name": "demo46", "kind": "qz46", "interval_ms": 200}
    oven = {"name": "oven", "kind": "qz34m", "loops": 1, "interval_ms": 50,
            "commands": "read-write"}
    first = plant(port, demo34, demo46, oven)
    check = subprocess.run([QZHOST, "serve", "--config", first, "--check"], capture_output=True,
                           text=True, timeout=10)
    assert check.returncode == 0, check.stderr
    assert f"{DISCOVERY}/demo46/config" in check.stdout, check.stdout

    print("== the discovery messages, key by key")
    sub = DiscoverySub("ha", port)
    data = Subscriber("ha-data", port)
    gateway = start([QZHOST, "serve", "--config", first], "gateway")
    for device, model, loops in (("demo34", "QZ34M", 2), ("demo46", "qz46_phone", 1),
                                 ("oven", "QZ34M", 1)):
        message = wait_for(f"discovery of {device}", lambda d=device: sub.of(d))[0]
        record = wait_for(f"a record of {device}", lambda d=device: data_records(data, d))[-1]
        check_message(message, device, model, record, loops, device == "oven")
        assert json.loads(retained(port, f"{DISCOVERY}/{device}/config")) == message
        wait_for(f"{device} online", lambda d=device: {"state": "online"} in data.states(d))
    wait_for("the old device cleared", lambda: None in sub.of("old"))
    assert retained(port, f"{DISCOVERY}/old/config") == "", "cleared at the broker"

    print("== a number entity writes its parameter")
    number = sub.of("oven")[0]["components"]["ch7"]  # H.AL(1)
    publish(port, number["command_topic"], render(number["command_template"], 135))
    answer = wait_for("the write's answer", lambda: [
        json.loads(p) for p in data.payloads(f"{PREFIX}/oven/cmd/result")
        if json.loads(p)["id"] == "homeassistant"])[0]
    assert answer["result"] == 0 and answer["values"] == {"H.AL(1)": 135}, answer
    wait_for("the records read it back", lambda: any(
        r["channels"]["H.AL(1)"] == 135 for r in data_records(data, "oven")))
    publish(port, f"{PREFIX}/demo34/cmd", render(number["command_template"], 135))
    refused = wait_for("demo34's refusal", lambda: [
        json.loads(p) for p in data.payloads(f"{PREFIX}/demo34/cmd/result")])[0]
    assert refused["result"] is None and "READ only" in refused["error"], refused

    print("== sent again when Home Assistant comes online")
    before = len(sub.of("demo34")), len(sub.of("demo46"))
    publish(port, "homeassistant/status", "offline")
    publish(port, "homeassistant/status", "online")
    wait_for("discovery again", lambda: (len(sub.of("demo34")), len(sub.of("demo46")))
             == (before[0] + 1, before[1] + 1))
    assert sub.of("demo34")[-1] == sub.of("demo34")[0]

    print("== a device taken out of the configuration")
    assert stop(gateway) == 0, text("gateway")
    second = plant(port, demo34)
    gateway = start([QZHOST, "serve", "--config", second], "gateway2")
    wait_for("demo46 cleared", lambda: sub.of("demo46")[-1] is None)
    assert retained(port, f"{DISCOVERY}/demo46/config") == ""
    assert retained(port, f"{DISCOVERY}/demo34/config") != ""
    assert "demo46 is no longer configured" in text("gateway2"), text("gateway2")
    assert stop(gateway) == 0, text("gateway2")


if __name__ == "__main__":
    try:
        main()
        print("ok")
    finally:
        finish()
