#!/usr/bin/env python3
"""A reload (SIGHUP) followed by every output, against a real broker
(mosquitto on 127.0.0.1 on a free port; mosquitto_sub as Home Assistant's
and a Sparkplug B host's reader, by topic alone; urllib as the window's
client):

 - a device renamed and one added: the new names are born in Sparkplug B
   (DBIRTH) and announced to Home Assistant, the old name dies (DDEATH) and
   its retained discovery message is cleared, while the new one stays;
 - a new bearer token in the token file: the old one is refused, the new
   one taken; the log names each setting that waits for the next start.

Usage: reload_test.py QZHOST MOSQUITTO
"""
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

from rig import *  # noqa: F401,F403 (the shared broker, simulator and subscriber helpers)

GROUP, NODE = "plant", "gw1"


def topics(name):
    """Topics that arrived at a mosquitto_sub started with -F %t."""
    return whole_lines("topics-" + name, "out")


def retained(port, pattern):
    """{topic: payload length} of what the broker retains under `pattern`."""
    out = subprocess.run([SUB, "-h", "127.0.0.1", "-p", str(port), "-t", pattern,
                          "--retained-only", "-W", "2", "-F", "%t %l"],
                         capture_output=True, text=True, timeout=10).stdout
    return {t: int(n) for t, _, n in (l.rpartition(" ") for l in out.splitlines() if l)}


def status(web, token):
    request = urllib.request.Request(f"http://127.0.0.1:{web}/healthz",
                                     headers={"Authorization": "Bearer " + token})
    try:
        with urllib.request.urlopen(request, timeout=5) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def plant_text(port, web, token_file, keepalive, *devices):
    broker = (f'host = "127.0.0.1"\nport = {port}\nkeepalive_s = {keepalive}\n'
              'formats = ["json", "sparkplug", "homeassistant"]\nstore = "memory"\n')
    tables = (f'\n[sparkplug]\ngroup_id = "{GROUP}"\nedge_node_id = "{NODE}"\n'
              '\n[homeassistant]\ndiscovery_prefix = "homeassistant"\n')
    return write_plant("reload", broker, tables + line("l", "sim = true", *devices),
                       f'listen = "127.0.0.1:{web}"\ntoken_file = "{token_file}"\n')


def reload_followed():
    print("== a device renamed and one added, a new token, a broker setting changed")
    port = free_port()
    broker = Broker("reload", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        web = s.getsockname()[1]
    token_file = os.path.join(WORK, "token")
    old_token, new_token = "old-token-" + "a" * 16, "new-token-" + "b" * 16
    with open(token_file, "w", encoding="utf-8") as f:
        f.write(old_token + "\n")
    oven = {"name": "oven", "kind": "qz34m", "address": 1, "interval_ms": 50}
    config = plant_text(port, web, token_file, 30, oven)
    start([SUB, "-h", "127.0.0.1", "-p", str(port), "-t", "spBv1.0/#", "-F", "%t"],
          "topics-spb")
    time.sleep(0.5)
    gateway = start([QZHOST, "serve", "--config", config], "reload")
    device = f"spBv1.0/{GROUP}/%s/{NODE}/%s"
    wait_for("oven born", lambda: device % ("DBIRTH", "oven") in topics("spb"))
    assert status(web, old_token) == 200
    discovery = "homeassistant/device/qzhost-qz-test/%s/config"
    wait_for("oven announced", lambda: retained(port, "homeassistant/#").get(
        discovery % "oven", 0) > 0)

    # Renamed, one added, a new token, keepalive changed.
    with open(token_file, "w", encoding="utf-8") as f:
        f.write(new_token + "\n")
    kiln = dict(oven, name="kiln")
    extra = {"name": "extra", "kind": "qz34m", "address": 7, "interval_ms": 50}
    plant_text(port, web, token_file, 45, kiln, extra)
    gateway.send_signal(signal.SIGHUP)
    wait_for("the reload", lambda: "configuration reloaded" in text("reload"), 10)
    for name in ("kiln", "extra"):
        wait_for(f"{name} born", lambda name=name: device % ("DBIRTH", name) in topics("spb"))
    wait_for("oven dead", lambda: device % ("DDEATH", "oven") in topics("spb"))

    def announced():
        kept = retained(port, "homeassistant/#")
        return (kept.get(discovery % "kiln", 0) > 0 and kept.get(discovery % "extra", 0) > 0
                and discovery % "oven" not in kept) and kept
    kept = wait_for("discovery following the plant", announced, 15)
    # Still so a moment later: the gateway's own read-back clears nothing new.
    time.sleep(1.5)
    assert retained(port, "homeassistant/#") == kept, (kept, retained(port, "homeassistant/#"))

    # A rebirth asked for (NCMD "Node Control/Rebirth" = true, the payload
    # written out from the public schema): every device of the plant is born
    # again, the added one included.
    births = topics("spb").count(device % ("DBIRTH", "extra"))
    subprocess.run([PUB, "-h", "127.0.0.1", "-p", str(port), "-t",
                    f"spBv1.0/{GROUP}/NCMD/{NODE}", "-s"],
                   input=bytes.fromhex("121a0a144e6f646520436f6e74726f6c2f5265626972746820"
                                       "0b7001"), check=True, timeout=10)
    wait_for("the added device born again", lambda: topics("spb").count(
        device % ("DBIRTH", "extra")) > births, 10)

    assert status(web, old_token) == 401, "the old token still works"
    assert status(web, new_token) == 200, "the new token is refused"
    log = text("reload")
    assert "window token read again" in log, log
    assert "at the next start only: [broker] keepalive_s" in log, log
    assert stop(gateway) == 0, log
    broker.stop()


try:
    reload_followed()
    print("ok")
finally:
    finish()
