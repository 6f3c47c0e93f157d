#!/usr/bin/env python3
"""qzhost serve as a plant must be able to trust it, against a real broker.

A mosquitto broker on 127.0.0.1 on a free port, instrument simulators (qzhost
sim) on pseudo-terminals, mosquitto_sub as the plant's subscriber:

 - one of three instruments on a line falls silent: the other two keep
   their record rate, the silent one is probed at its backoff only and is
   online again within one probe once it answers;

Usage: trust_test.py QZHOST MOSQUITTO
"""
import json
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


try:
    isolation()
    print("ok")
finally:
    finish()
