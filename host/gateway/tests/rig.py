"""What the gateway's broker tests share: a mosquitto broker with its own
configuration on 127.0.0.1, instrument simulators on pseudo-terminals,
mosquitto_sub / mosquitto_pub as the plant's subscriber and operator, and a
work folder that `finish` clears with every process started here.

The programs are the test's first two arguments: QZHOST MOSQUITTO.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

QZHOST, MOSQUITTO = sys.argv[1], sys.argv[2]
SUB = shutil.which("mosquitto_sub") or "/usr/bin/mosquitto_sub"
PUB = shutil.which("mosquitto_pub") or "/usr/bin/mosquitto_pub"
PREFIX = "qz/test"
PHONE = "0571-8765 4321"
WORK = tempfile.mkdtemp(prefix="qz-gateway-")
started = []  # every process this test started, stopped at the end


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, predicate, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def start(args, name, env=None):
    out = open(os.path.join(WORK, name + ".out"), "w", encoding="utf-8")
    err = open(os.path.join(WORK, name + ".err"), "w", encoding="utf-8")
    p = subprocess.Popen(args, stdout=out, stderr=err, env=env)
    started.append(p)
    return p


def stop(p, sig=signal.SIGTERM, timeout=15):
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise AssertionError(f"{p.args[0]} did not end within {timeout} s")
    return p.returncode


def text(name, leaf="err"):
    path = os.path.join(WORK, f"{name}.{leaf}")
    return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""


def whole_lines(name, leaf="err"):
    """The lines a process has written in full: it may be writing one as it is read."""
    written = text(name, leaf)
    return written[:written.rfind("\n") + 1].splitlines()


class Broker:
    def __init__(self, name, config):
        self.name = name
        self.conf = os.path.join(WORK, name + ".conf")
        os.makedirs(os.path.join(WORK, name + ".db"), exist_ok=True)
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(f"persistence true\npersistence_location {WORK}/{name}.db/\n")
            f.write("autosave_interval 1\nuser root\n" + config)
        self.process = None
        self.runs = 0

    def start(self, port):
        self.runs += 1
        self.process = start([MOSQUITTO, "-c", self.conf], f"{self.name}{self.runs}")

        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return True
            except OSError:
                return False

        wait_for(f"broker {self.name} on port {port}", listening, 10)

    def stop(self):
        stop(self.process)


class Sim:
    """qzhost sim on a pseudo-terminal, tracing every frame."""

    def __init__(self, name, *args):
        self.name = name
        self.process = start([QZHOST, "sim", "--pty", "--trace", *args], "sim-" + name)
        self.pty = wait_for(f"{name}'s pseudo-terminal", lambda: next(
            (l[4:].strip() for l in text("sim-" + name, "out").splitlines() if l.startswith("PTY ")),
            None), 10)

    def trace(self):
        return whole_lines("sim-" + self.name)

    def replies(self):
        """(address, raw PV) of every reply, in order."""
        out, address = [], None
        for line in self.trace():
            if line.startswith("ANSWER "):
                address = int(line.split()[1])
            elif line.startswith("REPLY ") and address is not None:
                b = bytes.fromhex(line[6:].replace(" ", ""))
                out.append((address, int.from_bytes(b[0:2], "little", signed=True)))
                address = None
        return out

    def frames(self):
        return [l[6:].replace(" ", "").lower() for l in self.trace() if l.startswith("FRAME ")]


class Subscriber:
    """mosquitto_sub with a persistent session, so that it misses nothing
    across a broker restart; its lines are read back from a file."""

    def __init__(self, name, port, *extra):
        self.name = name
        self.process = start([SUB, "-h", "127.0.0.1", "-p", str(port), "-c", "-i", "test-" + name,
                              "-q", "1", "-v", "-t", PREFIX + "/#", *extra], "sub-" + name)

    def messages(self):
        out = []
        for line in whole_lines("sub-" + self.name, "out"):
            topic, _, payload = line.partition(" ")
            out.append((topic, payload))
        return out

    def payloads(self, topic):
        return [p for t, p in self.messages() if t == topic]

    def states(self, device):
        return [json.loads(p) for p in self.payloads(f"{PREFIX}/{device}/state")]


def small_disk(name, size="512k"):
    """A filesystem of the test's own under WORK, small enough to fill: its
    folder, or None (said) where no tmpfs can be mounted here."""
    folder = os.path.join(WORK, name)
    os.makedirs(folder)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", folder],
                             capture_output=True)
    if mounted.returncode != 0:
        print("   skipped: no tmpfs can be mounted here:", mounted.stderr.decode().strip())
        return None
    return folder


def fill_disk(folder):
    """Takes the rest of the filesystem with a file of zeros; its path."""
    filler = os.path.join(folder, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(fd, b"\0" * 4096) > 0:
            pass
    except OSError:
        pass
    os.close(fd)
    return filler


def release_disk(folder):
    subprocess.run(["umount", "-l", folder], capture_output=True)


def publish(port, topic, payload, *extra):
    subprocess.run([PUB, "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", topic, "-m",
                    payload, *extra], check=True, timeout=10)


def write_plant(name, broker, lines, http='listen = ""\n'):
    """The plant file; its HTTP window off unless `http` says otherwise, so
    that gateways under test never contend for the default port."""
    path = os.path.join(WORK, name + ".toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write("[broker]\n" + broker + f'topic_prefix = "{PREFIX}"\nstats_interval_s = 1\n')
        f.write(lines)
        f.write("\n[http]\n" + http)
    return path


def line(name, how, *devices):
    out = f'\n[[line]]\nname = "{name}"\n{how}\n'
    for d in devices:
        out += "\n[[line.device]]\n" + "".join(f"{k} = {json.dumps(v)}\n" for k, v in d.items())
    return out


def command(port, sub, device, payload, ident):
    publish(port, f"{PREFIX}/{device}/cmd", payload)
    topic = f"{PREFIX}/{device}/cmd/result"
    return wait_for(f"answer {ident} from {device}", lambda: next(
        (json.loads(p) for p in sub.payloads(topic) if json.loads(p).get("id") == ident), None), 20)


def data_records(sub, device):
    return [json.loads(p) for p in sub.payloads(f"{PREFIX}/{device}/data")]


def finish():
    """Stops every process started here and removes the work folder."""
    for p in started:
        if p.poll() is None:
            if p.args[0] == QZHOST or p.args[0] == MOSQUITTO:
                p.send_signal(signal.SIGCONT)
            p.kill()
            p.wait()
    if os.environ.get("QZ_KEEP_TEST_DIR"):
        print("kept", WORK)
    else:
        shutil.rmtree(WORK, ignore_errors=True)
