#!/usr/bin/env python3
"""qzhost serve against a real broker, as a careful but hostile user tries it.

A mosquitto broker on 127.0.0.1 on a free port, instrument simulators (qzhost
sim) on pseudo-terminals, mosquitto_sub / mosquitto_pub as subscriber and
operator; the values are checked against the simulators' own traces:

 - a read-write device cannot reach its neighbour's addresses, and a text
   holding more than one command is refused;
 - a simulator stopped and continued again and again while the gateway
   polls: no record with status 0 carries a value the simulator did not hold;
 - a port that another program holds is refused with the reason, and taken
   once it is free;
 - --check refuses overlapping addresses with their place.

Usage: hostile_lines_test.py QZHOST MOSQUITTO
"""
import json
import signal
import subprocess
import sys
import time

from rig import *  # noqa: F401,F403 (the shared broker, simulator and subscriber helpers)

# The parameter channels of loops 1 and 2 and the instrument-wide ones: the
# simulator holds them fixed unless written, so every good record must show
# the same value for each, while PV and MV drift.
PARAMETERS = [f"{name}({loop})" for loop in (1, 2)
              for name in ("H.AL", "L.oA", "dF", "Sn-34", "Sn-1", "diL", "diH", "ALP", "Sn-2")]
PARAMETERS += ["Cn", "bAud", "Addr", "nonc", "Loc"]


def frames_to(sim, address, command):
    """Request frames the simulator took for `address` with command byte `command`."""
    return [f for f in sim.frames() if int(f[0:2], 16) - 0x80 == address and f[4:6] == command]


def neighbours():
    print("== a read-write device and its neighbour's addresses")
    port = free_port()
    broker = Broker("neighbours", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    bus = Sim("neighbours", "--device", "qz34m", "--address", "1,7", "--loops", "6")
    plant = write_plant("neighbours", f'host = "127.0.0.1"\nport = {port}\n',
                        line("bus", f'port = "{bus.pty}"',
                             {"name": "oven1", "kind": "qz34m", "address": 1, "loops": 6,
                              "interval_ms": 200},
                             {"name": "oven2", "kind": "qz34m", "address": 7, "loops": 6,
                              "interval_ms": 200, "commands": "read-write"}))
    sub = Subscriber("neighbours", port)
    time.sleep(0.5)
    gateway = start([QZHOST, "serve", "--config", plant], "neighbours")
    wait_for("oven2 online", lambda: {"state": "online"} in sub.states("oven2"))

    refused = {
        "n1": '{"id":"n1","command":"WRITE(000,X)","set":{"X":1234}}',  # address 6: oven1's
        "n2": '{"id":"n2","command":"READ(003,A,B,C,D)"}',
        "n3": '{"id":"n3","command":"WRITE(700,1)"}',  # loop 7 of six
        "n4": '{"id":"n4","command":"READ(100,A,B,C,D);WRITE(100,X)","set":{"X":1}}',
        "n5": '{"id":"n5","command":"READ(100,A,B,C,D,E,F,G)"}',
    }
    for ident, payload in refused.items():
        answer = command(port, sub, "oven2", payload, ident)
        assert "refused" in answer.get("error", ""), (ident, answer)
    allowed = command(port, sub, "oven2", '{"id":"a1","command":"WRITE(600,X)","set":{"X":77}}',
                      "a1")
    assert allowed.get("result") == 0, allowed
    back = command(port, sub, "oven2", '{"id":"a2","command":"READ(600,A,B,C,D)"}', "a2")
    assert back.get("result") == 0 and back["values"]["D"] == 77, back

    writes = [f for f in bus.frames() if f[4:6] == "43"]
    assert writes == frames_to(bus, 12, "43") and len(writes) == 1, writes  # loop 6 of oven2 only
    assert not frames_to(bus, 6, "43"), "oven1's loop 6 was written"
    assert stop(gateway) == 0, text("neighbours")
    stop(sub.process)
    stop(bus.process, signal.SIGINT)
    broker.stop()


def late_replies():
    print("== a simulator stopped and continued three times while the gateway polls")
    port = free_port()
    broker = Broker("late", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    slow = Sim("late", "--device", "qz34m", "--address", "1", "--loops", "2", "--seed", "7")
    plant = write_plant("late", f'host = "127.0.0.1"\nport = {port}\nqueue_limit = 100000\n',
                        line("slow", f'port = "{slow.pty}"',
                             {"name": "oven", "kind": "qz34m", "address": 1, "loops": 2,
                              "interval_ms": 20}))
    sub = Subscriber("late", port)
    time.sleep(0.5)
    gateway = start([QZHOST, "serve", "--config", plant], "late")
    # A full rotation of all fourteen parameters, answered in good time.
    # Rotations of all fourteen parameters answered in good time: the last
    # good record before the first stop holds the simulator's own values (the
    # first rotation's are still unscaled, the loop's input spec not yet read).
    wait_for("rotations before the stops", lambda: len(data_records(sub, "oven")) > 60)
    before = data_records(sub, "oven")
    for _ in range(3):
        slow.process.send_signal(signal.SIGSTOP)
        time.sleep(4)
        slow.process.send_signal(signal.SIGCONT)
        time.sleep(3)
    count = len(data_records(sub, "oven"))
    wait_for("records after the last stop", lambda: len(data_records(sub, "oven")) > count + 40)
    assert stop(gateway) == 0, text("late")
    time.sleep(0.5)
    stop(sub.process)
    stop(slow.process, signal.SIGINT)
    broker.stop()

    records = data_records(sub, "oven")
    good = [r for r in records if r["status"] == 0]
    failed = [r for r in records if r["status"] != 0]
    assert failed, "the stops failed no cycle: the test proves nothing"
    # Each parameter is fixed in the simulator, so no value other than the
    # one shown before the stops may ever appear in a good record after them.
    baseline = [r for r in before if r["status"] == 0][-1]
    own = {p: {baseline["channels"][p]} for p in PARAMETERS}
    # An instrument-wide parameter is read from every loop and the last answer
    # stays: the address parameter is the answering loop's own address.
    own["Addr"] = {1.0, 2.0}
    assert slow.replies(), "the simulator answered nothing"
    wrong = [(r["cycle"], p, r["channels"][p], own[p]) for r in good for p in PARAMETERS
             if r["cycle"] > baseline["cycle"] and r["channels"][p] not in own[p]]
    assert not wrong, f"{len(wrong)} wrong values with status 0, first: {wrong[:5]}"
    print(f"   {len(good)} good records, {len(failed)} failed, none with a foreign value")


def held_port():
    print("== a port another program holds is refused, with the reason, until it is free")
    port = free_port()
    broker = Broker("held", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    far = Sim("held", "--device", "qz34m", "--address", "1", "--loops", "1")
    holder = start([sys.executable, "-c",
                    "import fcntl, os, sys, time\n"
                    "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
                    "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                    "print('held', flush=True)\n"
                    "time.sleep(60)\n", far.pty], "holder")
    wait_for("the port held", lambda: "held" in text("holder", "out"), 10)
    plant = write_plant("held", f'host = "127.0.0.1"\nport = {port}\n',
                        line("held", f'port = "{far.pty}"',
                             {"name": "oven", "kind": "qz34m", "address": 1, "loops": 1,
                              "interval_ms": 100}))
    sub = Subscriber("held", port)
    time.sleep(0.5)
    gateway = start([QZHOST, "serve", "--config", plant], "held")
    state = wait_for("oven offline", lambda: next(
        (s for s in sub.states("oven") if s["state"] == "offline"), None))
    assert "in use" in state["cause"], state
    time.sleep(1)
    assert not far.frames(), "frames written into a port another program holds"
    stop(holder)
    wait_for("oven online once the port is free",
             lambda: {"state": "online"} in sub.states("oven"), 40)
    assert far.frames()
    assert stop(gateway) == 0, text("held")
    stop(sub.process)
    stop(far.process, signal.SIGINT)
    broker.stop()


def overlapping_check():
    print("== --check refuses devices whose addresses overlap")
    plant = write_plant("overlap", 'host = "127.0.0.1"\n',
                        line("bus", 'port = "/dev/ttyQZ9"',
                             {"name": "a", "kind": "qz34m", "address": 1},
                             {"name": "b", "kind": "qz34m", "address": 3, "loops": 1}))
    r = subprocess.run([QZHOST, "serve", "--config", plant, "--check"], capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == 2, r
    assert f"{plant}:15:1: device 'b' at address 3 overlaps device 'a' at addresses 1 to 6" \
        in r.stderr, r.stderr


try:
    overlapping_check()
    neighbours()
    late_replies()
    held_port()
    print("ok")
finally:
    finish()
