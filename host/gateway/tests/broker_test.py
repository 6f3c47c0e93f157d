#!/usr/bin/env python3
"""qzhost serve against a real broker started here.

A mosquitto broker on 127.0.0.1 on a free port with its own configuration in a
temporary folder, instrument simulators (qzhost sim) on pseudo-terminals, and
mosquitto_sub / mosquitto_pub as the plant's subscriber and operator:

 - the values a subscriber receives are the ones the simulators answered;
 - the broker stopped and started again mid-run: no data message is lost;
 - a line whose far end goes away turns its device offline, and online again;
 - WRITE is refused under the read policy and reaches the instrument under
   read-write; malformed commands get an answer;
 - TLS with a certificate made here, passwords from a file and from the
   environment, and a wrong password reported clearly and never printed.

Usage: broker_test.py QZHOST MOSQUITTO
"""
import json
import os
import signal
import subprocess
import time

from rig import *  # noqa: F401,F403 (the shared broker, simulator and subscriber helpers)


def check_values(records, sim, first, loops, name):
    """The PV of every loop in every record is the simulator's reply, in order."""
    replies = sim.replies()
    for loop in range(loops):
        address = first + loop
        answered = [raw / 10 for a, raw in replies if a == address]
        channel = "PV值" if name.startswith("kiln") else f"回路{loop + 1}PV值"
        # QoS 1 delivers at least once: a record may come twice across a restart.
        unique = {r["cycle"]: r for r in records}
        published = [unique[c]["channels"][channel] for c in sorted(unique)]
        n = min(len(answered), len(published))
        assert n >= 5, (name, len(answered), len(published))
        assert abs(len(answered) - len(published)) <= 1, (name, len(answered), len(published))
        assert all(abs(a - p) < 1e-9 for a, p in zip(answered[:n], published[:n])), \
            (name, loop, answered[:n], published[:n])


def check_complete(records, name):
    cycles = {r["cycle"] for r in records}
    assert cycles == set(range(1, max(cycles) + 1)), (name, sorted(set(range(1, max(cycles) + 1)) - cycles))


def plant_run():
    print("== a plant: three lines of simulators on pseudo-terminals and one built in")
    port = free_port()
    broker = Broker("plant", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    bus = Sim("bus", "--device", "qz34m", "--address", "1,7", "--loops", "2", "--seed", "3")
    modem = Sim("modem", "--device", "qz46", "--modem", "--address", "1", "--seed", "5")
    cmds = Sim("cmds", "--device", "qz34m", "--address", "1,7,9", "--loops", "1")
    far = Sim("far", "--device", "qz34m", "--address", "3", "--loops", "1")
    plant = write_plant("plant", f'host = "127.0.0.1"\nport = {port}\nqueue_limit = 100000\n',
                        line("bus", f'port = "{bus.pty}"',
                             {"name": "oven1", "kind": "qz34m", "address": 1, "loops": 2,
                              "interval_ms": 100},
                             {"name": "oven7", "kind": "qz34m", "address": 7, "loops": 2,
                              "interval_ms": 100})
                        + line("remote", f'modem = "{modem.pty}"',
                               {"name": "kiln", "kind": "qz46", "phone": PHONE,
                                "interval_ms": 100})
                        + line("cmds", f'port = "{cmds.pty}"',
                               {"name": "ro", "kind": "qz34m", "address": 1, "loops": 1,
                                "interval_ms": 300},
                               {"name": "rw", "kind": "qz34m", "address": 7, "loops": 1,
                                "interval_ms": 300, "commands": "read-write"},
                               {"name": "mute", "kind": "qz34m", "address": 9, "loops": 1,
                                "interval_ms": 300, "commands": "none"})
                        + line("far", f'port = "{far.pty}"',
                               {"name": "far", "kind": "qz34m", "address": 3, "loops": 1,
                                "interval_ms": 100})
                        + line("missing", 'port = "/nonexistent/ttyQZ0"',
                               {"name": "ghost", "kind": "qz34m", "address": 1})
                        + line("inner", "sim = true",
                               {"name": "demo46", "kind": "qz46", "interval_ms": 100},
                               {"name": "demo34", "kind": "qz34m", "loops": 6,
                                "interval_ms": 100}))
    check = subprocess.run([QZHOST, "serve", "--config", plant, "--check"], capture_output=True,
                           text=True, timeout=10)
    assert check.returncode == 0, check.stderr
    assert f"{PREFIX}/kiln/data" in check.stdout, check.stdout

    sub = Subscriber("plant", port)
    time.sleep(0.5)
    gateway = start([QZHOST, "serve", "--config", plant], "gateway")
    for device in ("oven1", "oven7", "kiln", "ro", "rw", "mute", "far", "demo46", "demo34"):
        wait_for(f"{device} online", lambda d=device: {"state": "online"} in sub.states(d))
    ghost = wait_for("ghost offline", lambda: sub.states("ghost"))[0]
    assert ghost["state"] == "offline" and "cannot be opened" in ghost["cause"], ghost
    wait_for("stats", lambda: sub.payloads(f"{PREFIX}/oven1/stats"))
    stats = json.loads(sub.payloads(f"{PREFIX}/oven1/stats")[-1])
    assert stats["successes"] > 0 and stats["latency_us"]["count"] > 0, stats

    print("== commands and their policies")
    refused = command(port, sub, "ro", '{"id": "r1", "command": "WRITE(100,150)"}', "r1")
    assert "refused" in refused["error"] and "WRITE" in refused["error"], refused
    read = command(port, sub, "ro", '{"id": "r2", "command": "READ(103,A,B,C,D)"}', "r2")
    assert read["result"] == 0 and set(read["values"]) == {"A", "B", "C", "D"}, read
    written = command(port, sub, "rw", '{"id": "w1", "command": "WRITE(100,150)"}', "w1")
    assert written["result"] == 0, written
    back = command(port, sub, "rw", '{"id": "w2", "command": "READ(100,A,B,C,D)"}', "w2")
    assert back["result"] == 0 and back["values"]["D"] == 150, back
    named = command(port, sub, "rw",
                    '{"id": "w3", "command": "WRITE(100,SETP)", "set": {"SETP": 120}}', "w3")
    back = command(port, sub, "rw", '{"id": "w4", "command": "READ(100,A,B,C,D)"}', "w4")
    assert named["result"] == 0 and back["values"]["D"] == 120, (named, back)
    none = command(port, sub, "mute", '{"id": "n1", "command": "READ(103,A,B,C,D)"}', "n1")
    assert "refused" in none["error"], none
    # The answer and the log say where the plant file allows more, and the
    # log says "refused" once.
    assert "'commands' in the plant file to \"read-write\"" in refused["error"], refused
    assert "'commands' in the plant file to \"read\"" in none["error"], none
    wait_for("the refusal logged", lambda: "ro command refused: this device takes READ only, "
             "not WRITE; set the device's 'commands'" in text("gateway"), 5)
    assert "refused: refused" not in text("gateway")
    # Channels written by name: the WRITE of each one's parameter, read back
    # at once and by the records that follow; refused under `read`.
    wrote = command(port, sub, "rw", '{"id": "s1", "set": {"H.AL(1)": 140, "dF(1)": 2.5}}', "s1")
    assert wrote == {"id": "s1", "command": "WRITE(100,140); WRITE(102,2.5)", "result": 0,
                     "error": None, "values": {"H.AL(1)": 140, "dF(1)": 2.5}}, wrote
    wait_for("the records read the limit back", lambda: any(
        r["channels"]["H.AL(1)"] == 140 and r["channels"]["dF(1)"] == 2.5
        for r in data_records(sub, "rw")))
    refused_set = command(port, sub, "ro", '{"id": "s2", "set": {"H.AL(1)": 140}}', "s2")
    assert refused_set["result"] is None and "READ only" in refused_set["error"], refused_set
    not_written = command(port, sub, "rw", '{"id": "s3", "set": {"Addr": 9}}', "s3")
    assert "'Addr' is not written" in not_written["error"], not_written
    # Every answer has every key, whatever became of the command.
    for answer in (refused, read, written, named, none, wrote, refused_set, not_written):
        assert set(answer) == {"id", "command", "result", "error", "values"}, answer
    publish(port, f"{PREFIX}/ro/cmd", "WRITE(100,1)")
    wait_for("an answer to a message that is no JSON", lambda: any(
        (json.loads(p)["error"] or "").startswith("not valid JSON at byte 1: ")
        for p in sub.payloads(f"{PREFIX}/ro/cmd/result")))
    writes = [f for f in cmds.frames() if f[4:6] == "43"]
    assert writes and all(f.startswith("8787") for f in writes), writes  # address 7 only

    print("== the broker goes away and comes back: nothing lost")
    before = len(data_records(sub, "oven1"))
    broker.stop()
    time.sleep(2.5)
    broker.start(port)
    wait_for("the gateway back", lambda: text("gateway").count("connected to the broker") >= 2, 40)
    assert "data messages queued" in text("gateway")
    wait_for("data after the restart",
             lambda: len(data_records(sub, "oven1")) > before + 40, 40)

    print("== a line's far end goes away and returns")
    far.process.send_signal(signal.SIGSTOP)
    wait_for("far offline", lambda: any(s["state"] == "offline" for s in sub.states("far")), 40)
    cause = [s for s in sub.states("far") if s["state"] == "offline"][0]["cause"]
    assert "3 failed cycles" in cause, cause
    far.process.send_signal(signal.SIGCONT)
    wait_for("far online again",
             lambda: [s["state"] for s in sub.states("far")][-1] == "online", 40)
    assert all(s["state"] == "online" for d in ("oven1", "kiln") for s in sub.states(d)), \
        "a line away held up the others"

    print("== stop: offline published, modem hung up")
    assert stop(gateway) == 0, text("gateway")
    wait_for("gateway offline", lambda: {"state": "offline", "cause": "stopped"} in [
        json.loads(p) for p in sub.payloads(f"{PREFIX}/gateway/state")], 10)
    assert {"state": "offline", "cause": "gateway stopped"} in sub.states("kiln")
    time.sleep(1)
    stop(sub.process)
    assert any(l.startswith("DIAL ") for l in modem.trace()), "no dialling"
    assert "HANGUP" in modem.trace() or "ESCAPE" in modem.trace(), "modem not hung up"

    print("== the values received are the simulators'")
    for name, sim, first, loops in (("oven1", bus, 1, 2), ("oven7", bus, 7, 2),
                                    ("kiln", modem, 1, 1)):
        records = data_records(sub, name)
        check_complete(records, name)
        check_values(records, sim, first, loops, name)
    for name in ("far", "demo46", "demo34", "ro", "rw", "mute"):
        check_complete(data_records(sub, name), name)
    for p in (bus, modem, cmds, far):
        stop(p.process, signal.SIGINT)
    broker.stop()


def drop_run():
    print("== a memory queue too small for the outage: the oldest dropped, counted, reported")
    port = free_port()
    broker = Broker("drops", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(port)
    plant = write_plant("drops", f'host = "127.0.0.1"\nport = {port}\nqueue_limit = 5\n'
                        'store = "memory"\n',
                        line("inner", "sim = true",
                             {"name": "fast", "kind": "qz34m", "loops": 1, "interval_ms": 50}))
    sub = Subscriber("drops", port)
    time.sleep(0.5)
    gateway = start([QZHOST, "serve", "--config", plant], "drops")
    wait_for("data", lambda: len(data_records(sub, "fast")) > 10)
    broker.stop()
    time.sleep(2)
    broker.start(port)
    report = wait_for("drops reported", lambda: next(
        (json.loads(p) for p in sub.payloads(f"{PREFIX}/gateway/stats")
         if json.loads(p).get("dropped_while_away", 0) > 0), None), 40)
    assert "data messages dropped while the broker was away" in text("drops")
    wait_for("data after the outage", lambda: len(data_records(sub, "fast")) > 60, 30)
    assert stop(gateway) == 0
    stop(sub.process)
    broker.stop()
    cycles = sorted({r["cycle"] for r in data_records(sub, "fast")})
    gaps = [(a, b) for a, b in zip(cycles, cycles[1:]) if b != a + 1]
    # One gap: what did not fit; the newest five of the outage came through.
    assert len(gaps) == 1, gaps
    lost = gaps[0][1] - gaps[0][0] - 1
    assert lost == report["dropped_while_away"], (gaps, report)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def security_run():
    print("== passwords and TLS")
    plain, secure = free_port(), free_port()
    d = WORK
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
            "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.crt")
    for who, cn in (("server", "127.0.0.1"), ("client", "qzhost")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={cn}",
                "-keyout", f"{d}/{who}.key", "-out", f"{d}/{who}.csr")
        with open(f"{d}/{who}.ext", "w", encoding="utf-8") as f:
            f.write("subjectAltName=IP:127.0.0.1\n" if who == "server" else "")
        openssl("x509", "-req", "-in", f"{d}/{who}.csr", "-CA", f"{d}/ca.crt", "-CAkey",
                f"{d}/ca.key", "-CAcreateserial", "-days", "2", "-extfile", f"{d}/{who}.ext",
                "-out", f"{d}/{who}.crt")
    password = "pl4nt-Secret"
    subprocess.run(["mosquitto_passwd", "-b", "-c", f"{d}/passwd", "plant", password], check=True,
                   timeout=10)
    with open(f"{d}/good.pw", "w", encoding="utf-8") as f:
        f.write(password + "\n")
    with open(f"{d}/bad.pw", "w", encoding="utf-8") as f:
        f.write("wrong-Guess\n")
    broker = Broker("secure", f"per_listener_settings true\n"
                              f"listener {plain} 127.0.0.1\nallow_anonymous false\n"
                              f"password_file {d}/passwd\n"
                              f"listener {secure} 127.0.0.1\nallow_anonymous true\n"
                              f"cafile {d}/ca.crt\ncertfile {d}/server.crt\n"
                              f"keyfile {d}/server.key\nrequire_certificate true\n")
    broker.start(plain)
    inner = line("inner", "sim = true", {"name": "oven", "kind": "qz34m", "interval_ms": 200})

    def run(name, broker_lines, port, sub_args, env=None, expect_online=True):
        plant = write_plant(name, f'host = "127.0.0.1"\nport = {port}\n{broker_lines}', inner)
        check = subprocess.run([QZHOST, "serve", "--config", plant, "--check"],
                               capture_output=True, text=True, timeout=10, env=env)
        assert check.returncode == 0 and password not in check.stdout + check.stderr, check
        sub = Subscriber(name, port, *sub_args)
        gateway = start([QZHOST, "serve", "--config", plant], name, env)
        if expect_online:
            wait_for(f"{name}: gateway online", lambda: {"state": "online"} in [
                json.loads(p) for p in sub.payloads(f"{PREFIX}/gateway/state")])
            wait_for(f"{name}: data", lambda: sub.payloads(f"{PREFIX}/oven/data"))
        else:
            wait_for(f"{name}: refusal reported",
                     lambda: "broker refused the connection" in text(name), 20)
            # Refused, the gateway tries again with growing pauses (1, 2, 4 s
            # ...), not as fast as the broker answers.
            time.sleep(3)
            attempts = text(f"{broker.name}{broker.runs}").count("not authorised")
            assert 1 <= attempts <= 4, f"{attempts} refused connections in about 3 s"
        assert stop(gateway) == 0, text(name)
        stop(sub.process)
        assert password not in text(name) + text(name, "out"), "password printed"
        return text(name)

    creds = ["-u", "plant", "-P", password]
    run("password-file", f'username = "plant"\npassword_file = "{d}/good.pw"\n', plain, creds)
    env = dict(os.environ, QZ_MQTT_PASSWORD=password)
    run("password-env", 'username = "plant"\n', plain, creds, env)
    log = run("password-wrong", f'username = "plant"\npassword_file = "{d}/bad.pw"\n', plain,
              creds, expect_online=False)
    assert "check username and password" in log, log
    tls = ["--cafile", f"{d}/ca.crt", "--cert", f"{d}/client.crt", "--key", f"{d}/client.key"]
    run("tls", f'ca_file = "{d}/ca.crt"\ncert_file = "{d}/client.crt"\n'
               f'key_file = "{d}/client.key"\n', secure, tls)
    broker.stop()


def config_faults():
    print("== a wrong file starts nothing")
    path = write_plant("wrong", 'host = "127.0.0.1"\n',
                       line("l", "sim = true", {"name": "a+b", "kind": "qz34m", "colour": 1}))
    r = subprocess.run([QZHOST, "serve", "--config", path], capture_output=True, text=True,
                       timeout=10)
    assert r.returncode == 2, r
    assert f"{path}:13:1: unknown key 'colour'" in r.stderr, r.stderr
    assert f"{path}:11:8: device name 'a+b'" in r.stderr, r.stderr


try:
    config_faults()
    plant_run()
    drop_run()
    security_run()
    print("ok")
finally:
    finish()
