#!/usr/bin/env python3
"""qzhost serve's HTTP window, read by programs that share none of its code.

A mosquitto broker on 127.0.0.1 and instrument simulators on pseudo-terminals,
as in the broker tests, then:

 - with a bearer token: every path refuses a request without it (401), a
   wrong one too; /metrics carries the process values of the channels
   published, in their units; promtool (Debian's prometheus package) passes /metrics; a
   Prometheus server started here on a free port with a temporary store
   scrapes the gateway with the token and answers a query for a device's
   exchange counter; bad requests (a body too large, a target too long, a
   malformed request line, a client that sends half a request and waits) get
   their status and polling goes on undisturbed;
 - forty clients trickling their headers a byte every 2 s: /healthz answers
   within a second throughout, and the gateway ends the slow connections
   once their head's deadline has passed;
 - without a token, on the loopback: /api/plant carries the very records and
   states MQTT subscribers receive; /healthz turns 503 with the broker
   stopped and 200 when it returns; the status page in headless Chromium,
   driven over its DevTools protocol, shows every device with its state and
   shows a device offline within a few seconds of its simulator falling
   silent.

QZ_WINDOW_SCREENSHOT=path.png writes a screenshot of the page there.
Usage: window_test.py QZHOST MOSQUITTO
"""
import base64
import hashlib
import gzip
import json
import re
import os
import shutil
import signal
import socket
import struct
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

from rig import *  # noqa: F401,F403 (the shared broker, simulator and subscriber helpers)

TOKEN = "window-test-token-" + base64.b16encode(os.urandom(8)).decode()
PROMTOOL = shutil.which("promtool")
PROMETHEUS = shutil.which("prometheus")
CHROMIUM = next((c for c in (shutil.which("chromium"), shutil.which("chromium-browser"),
                             "/usr/bin/chromium") if c and os.path.exists(c)), None)


def http(port, path, token=None, method="GET", headers=None, timeout=10):
    """(status, headers, body) of one request."""
    h = dict(headers or {})
    if token:
        h["Authorization"] = "Bearer " + token
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method, headers=h)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.headers, r.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode("utf-8")
    except (urllib.error.URLError, OSError) as e:  # not listening (yet)
        return None, {}, str(e)


def raw(port, data, wait=5.0):
    """What the gateway answers to bytes sent as they are: the status line's code."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        s.sendall(data)
        got = b""
        try:
            while b"\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        except socket.timeout:
            return None
    line = got.split(b"\r\n", 1)[0].split()
    return int(line[1]) if len(line) > 1 else None


def exchanges(port, device, token=None):
    plant = json.loads(http(port, "/api/plant", token)[2])
    for l in plant["lines"]:
        for d in l["devices"]:
            if d["name"] == device:
                return d["stats"].get("exchanges", 0)
    raise AssertionError(device)


def gateway_plant(name, port, sims, http_conf):
    bus, solo = sims
    return write_plant(name, f'host = "127.0.0.1"\nport = {port}\n',
                       line("bus", f'port = "{bus.pty}"',
                            {"name": "oven1", "kind": "qz34m", "address": 1, "loops": 2,
                             "interval_ms": 200},
                            {"name": "oven7", "kind": "qz34m", "address": 7, "loops": 2,
                             "interval_ms": 200})
                       + line("solo", f'port = "{solo.pty}"',
                              {"name": "solo", "kind": "qz34m", "address": 3, "loops": 1,
                               "interval_ms": 200})
                       + line("inner", "sim = true",
                              {"name": "demo46", "kind": "qz46", "interval_ms": 300}),
                       http_conf)


DEVICES = ("oven1", "oven7", "solo", "demo46")


def token_run(port, sims):
    print("== with a bearer token: 401 without it, promtool, a Prometheus server scraping")
    token_file = os.path.join(WORK, "token")
    with open(token_file, "w", encoding="utf-8") as f:
        f.write(TOKEN + "\n")
    os.chmod(token_file, 0o600)
    web = free_port()
    plant = gateway_plant("token", port, sims, f'listen = "127.0.0.1:{web}"\n'
                                               f'token_file = "{token_file}"\n')
    check = subprocess.run([QZHOST, "serve", "--config", plant, "--check"], capture_output=True,
                           text=True, timeout=10)
    assert check.returncode == 0, check.stderr
    assert f"http 127.0.0.1:{web} read-only, loopback, bearer token from {token_file}" \
        in check.stdout, check.stdout
    gateway = start([QZHOST, "serve", "--config", plant], "gateway-token")
    wait_for("the window healthy", lambda: http(web, "/healthz", TOKEN)[0] == 200, 30)
    for path in ("/", "/metrics", "/healthz", "/api/plant", "/api/exchanges?device=solo", "/x"):
        for token in (None, TOKEN[:-1], TOKEN + "x"):
            status, headers, body = http(web, path, token)
            assert status == 401, (path, token, status)
            assert "WWW-Authenticate" in headers and TOKEN not in body
    basic = base64.b64encode(f"operator:{TOKEN}".encode()).decode()
    assert http(web, "/api/plant", headers={"Authorization": "Basic " + basic})[0] == 200

    # The process values once every device has a record: only the channels
    # published (solo polls one loop: nothing of loop 2), in their units.
    def process_values():
        text = http(web, "/metrics", TOKEN)[2]
        values = {}
        for m in re.finditer(r'^qz_channel_value\{([^}]*)\} (\S+)$', text, re.M):
            labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(1)))
            values[(labels["device"], labels["channel"])] = (labels["unit"], float(m.group(2)))
        return values if {d for d, _ in values} == set(DEVICES) else None
    values = wait_for("process values of every device", process_values, 30)
    assert values[("solo", "回路1PV值")][0] == "°C", values
    assert values[("oven1", "回路2PV值")][0] == "°C", values
    loop2 = [c for d, c in values if d == "solo" and (c.startswith("回路2") or c.endswith("(2)"))]
    assert not loop2 and not [c for _, c in values if c.endswith("未使用")], values

    status, headers, metrics = http(web, "/metrics", TOKEN)
    assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
    for device in DEVICES:
        assert f'device="{device}"' in metrics, device
    if PROMTOOL:
        r = subprocess.run([PROMTOOL, "check", "metrics"], input=metrics, capture_output=True,
                           text=True, timeout=30)
        assert r.returncode == 0 and not r.stdout.strip() and not r.stderr.strip(), \
            (r.stdout, r.stderr)
        print("promtool check metrics: clean")
    else:
        print("promtool not found (Debian package prometheus): its check skipped")
    # Asked for gzip (as Prometheus asks): the same exposition, compressed,
    # read back with the format's own decoder.
    req = urllib.request.Request(f"http://127.0.0.1:{web}/metrics", headers={
        "Authorization": "Bearer " + TOKEN, "Accept-Encoding": "gzip"})
    with urllib.request.urlopen(req, timeout=10) as r:
        assert r.headers["Content-Encoding"] == "gzip", dict(r.headers)
        assert r.headers["Vary"] == "Accept-Encoding", dict(r.headers)
        packed = r.read()
    unpacked = gzip.decompress(packed).decode("utf-8")
    families = lambda text: [l for l in text.splitlines() if l.startswith("# TYPE")]  # noqa: E731
    assert families(unpacked) == families(metrics) and len(packed) < len(metrics) / 3, \
        (len(packed), len(metrics))

    if PROMETHEUS:
        prometheus_scrape(web, token_file)
    else:
        print("prometheus not found (Debian package prometheus): the scrape skipped")

    print("== bad requests: their status, and polling undisturbed")
    before = exchanges(web, "solo", TOKEN)
    # Half a request, then nothing: the listener drops it after its timeout
    # and answers others meanwhile.
    slow = [socket.create_connection(("127.0.0.1", web)) for _ in range(6)]
    for s in slow:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    assert raw(web, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", wait=15) == 401
    cases = [
        (b"NONSENSE\r\n\r\n", 400),
        (b"GET /" + b"a" * 10000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414),
        (b"POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN.encode()
         + b"\r\nContent-Length: 100000000\r\n\r\nxx", 405),
        (b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN.encode()
         + b"\r\nContent-Length: 100000\r\n\r\n", 413),
        (b"GET /%00%ff/../metrics?%zz=%%&device HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
         b"Bearer " + TOKEN.encode() + b"\r\n\r\n", 404),
    ]
    for data, expected in cases:
        got = raw(web, data)
        assert got == expected, (data[:60], got, expected)
    for s in slow:
        s.close()
    wait_for("polling on", lambda: exchanges(web, "solo", TOKEN) > before + 10, 20)
    assert gateway.poll() is None
    stop(gateway)


def prometheus_scrape(web, token_file):
    prom_port = free_port()
    store = os.path.join(WORK, "prometheus-data")
    conf = os.path.join(WORK, "prometheus.yml")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: qzhost
    authorization:
      credentials_file: {token_file}
    static_configs:
      - targets: ["127.0.0.1:{web}"]
""")
    prom = start([PROMETHEUS, f"--config.file={conf}", f"--storage.tsdb.path={store}",
                  f"--web.listen-address=127.0.0.1:{prom_port}", "--storage.tsdb.retention.time=1h",
                  "--log.level=warn"], "prometheus")
    query = urllib.parse.quote('qz_device_exchanges_total{device="solo",line="solo"}')

    def answered():
        try:
            with urllib.request.urlopen(
                    f"http://127.0.0.1:{prom_port}/api/v1/query?query={query}", timeout=5) as r:
                result = json.loads(r.read())["data"]["result"]
        except (OSError, ValueError, KeyError):
            return None
        return result and float(result[0]["value"][1]) > 0 and result[0]

    found = wait_for("Prometheus to answer for solo's exchanges", answered, 60)
    assert found["metric"]["kind"] == "qz34m" and found["metric"]["address"] == "3", found
    with urllib.request.urlopen(f"http://127.0.0.1:{prom_port}/api/v1/targets", timeout=5) as r:
        target = json.loads(r.read())["data"]["activeTargets"][0]
    assert target["health"] == "up", target
    print(f"Prometheus scraped the gateway: solo exchanges {found['value'][1]}")
    stop(prom, timeout=30)


class DevTools:
    """Chromium headless, driven over its DevTools protocol on a loopback
    port: a WebSocket client written here (RFC 6455, text frames)."""

    def __init__(self, url):
        self.profile = os.path.join(WORK, "chromium-profile")
        self.process = start([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
                              "--no-first-run", "--disable-extensions",
                              f"--user-data-dir={self.profile}", "--remote-debugging-port=0",
                              "--remote-debugging-address=127.0.0.1", "--window-size=1280,900",
                              url], "chromium")
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        port = int(wait_for("Chromium's DevTools port", lambda: os.path.exists(port_file) and open(
            port_file).read().split("\n")[0], 60))
        pages = wait_for("the page target", lambda: [
            t for t in json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list",
                                                         timeout=5).read())
            if t.get("type") == "page"], 30)
        ws = urllib.parse.urlparse(pages[0]["webSocketDebuggerUrl"])
        self.sock = socket.create_connection((ws.hostname, ws.port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {ws.path} HTTP/1.1\r\nHost: {ws.hostname}:{ws.port}\r\n"
                           f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}"
                           "\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        assert b" 101 " in head.split(b"\r\n")[0] and accept.encode() in head, head
        self.next_id = 0

    def _recv_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise AssertionError("DevTools connection closed")
            out += chunk
        return out

    def _frame(self):
        b0, b1 = self._recv_exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._recv_exact(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._recv_exact(8))[0]
        return b0 & 0x80, b0 & 0x0F, self._recv_exact(n)

    def call(self, method, **params):
        self.next_id += 1
        data = json.dumps({"id": self.next_id, "method": method, "params": params}).encode()
        mask = os.urandom(4)
        head = bytes([0x81])
        if len(data) < 126:
            head += bytes([0x80 | len(data)])
        else:
            head += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
        message = b""
        while True:
            fin, opcode, payload = self._frame()
            message += payload
            if not fin:
                continue
            if opcode in (1, 0):
                answer = json.loads(message)
                if answer.get("id") == self.next_id:
                    assert "error" not in answer, answer
                    return answer["result"]
            message = b""

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", expression=expression,
                         returnByValue=True)["result"].get("value")

    def close(self):
        self.sock.close()
        stop(self.process)


ROWS = ("JSON.stringify([...document.querySelectorAll('tr.device')].map(r => "
        "[r.dataset.device, r.dataset.state, r.closest('section').dataset.line, "
        "r.querySelector('.cause') ? r.querySelector('.cause').textContent : '', "
        "[...r.querySelectorAll('.value .k')].map(k => k.textContent)]))")


def open_run(port, sims, broker):
    print("== without a token: /api/plant against MQTT, /healthz, the page in Chromium")
    web = free_port()
    plant = gateway_plant("open", port, sims, f'listen = "127.0.0.1:{web}"\n')
    sub = Subscriber("open", port)
    time.sleep(0.5)
    gateway = start([QZHOST, "serve", "--config", plant], "gateway-open")
    for device in DEVICES:
        wait_for(f"{device} online", lambda d=device: {"state": "online"} in sub.states(d))
    wait_for("healthy", lambda: http(web, "/healthz")[:3:2] == (200, "ok\n"), 20)

    # The plant as JSON carries what subscribers receive: the same record for
    # a cycle, the same state.
    plant_json = json.loads(http(web, "/api/plant")[2])
    assert [l["name"] for l in plant_json["lines"]] == ["bus", "solo", "inner"]
    for l in plant_json["lines"]:
        for d in l["devices"]:
            record = d["record"]
            assert record and record["device"] == d["name"], d
            published = wait_for(f"{d['name']}'s cycle {record['cycle']} over MQTT", lambda n=d[
                "name"], c=record["cycle"]: next(
                (r for r in data_records(sub, n) if r["cycle"] == c), None), 10)
            assert published == record, (published, record)
            assert d["state"] == sub.states(d["name"])[-1], (d["state"], sub.states(d["name"]))
            names = [c["name"] for c in d["channels"]]
            assert set(names) == set(record["channels"]), (names, record["channels"])
    assert plant_json["gateway"]["broker"]["connected"] is True

    print("== /healthz: 503 with the broker away, 200 when it is back")
    broker.stop()
    status, _, reason = wait_for("503", lambda: (lambda r: r if r[0] == 503 else None)(
        http(web, "/healthz")), 20)
    assert reason == "broker not connected\n", reason
    assert http(web, "/api/plant")[0] == 200  # the window itself stays up
    broker.start(port)
    wait_for("200 again", lambda: http(web, "/healthz")[0] == 200, 40)

    if not CHROMIUM:
        print("chromium not found (Debian package chromium): the page's checks skipped")
        stop(gateway)
        return
    print("== the status page in headless Chromium")
    page = DevTools(f"http://127.0.0.1:{web}/")
    try:
        rows = wait_for("every device on the page, online", lambda: (lambda r: r if r and all(
            s == "online" for _, s, *_ in r) and len(r) == len(DEVICES) else None)(
            json.loads(page.evaluate(ROWS) or "[]")), 30)
        assert [(d, l) for d, _, l, _, _ in rows] == [
            ("oven1", "bus"), ("oven7", "bus"), ("solo", "solo"), ("demo46", "inner")], rows
        # Channel names reach the page as the driver names them.
        assert "回路1PV值" in rows[0][4], rows[0]
        shown = page.evaluate("document.documentElement.outerHTML")
        assert "<script src" not in shown and "<link" not in shown  # nothing fetched from outside
        # Clicking a row opens its recent exchanges.
        page.evaluate("document.querySelector('tr[data-device=\"oven1\"]').click()")
        trace = wait_for("oven1's exchanges", lambda: page.evaluate(
            "(() => { const t = document.querySelector('tr.trace'); return t && "
            "t.querySelectorAll('code').length > 0 ? t.textContent : null; })()"), 15)
        assert "81 81 52" in trace and "ok" in trace, trace[:200]

        sims[1].process.send_signal(signal.SIGSTOP)
        silent = time.monotonic()
        rows = wait_for("solo offline on the page", lambda: (lambda r: r if dict(
            (d, s) for d, s, *_ in r).get("solo") == "offline" else None)(
            json.loads(page.evaluate(ROWS) or "[]")), 15)
        took = time.monotonic() - silent
        print(f"solo shown offline {took:.1f} s after its simulator fell silent")
        assert took < 10, took
        cause = [c for d, _, _, c, _ in rows if d == "solo"][0]
        assert "failed cycles in a row" in cause, rows
        assert all(s == "online" for d, s, *_ in rows if d != "solo"), rows
        # The offline device's values are marked as its record says: bad.
        marked = wait_for("solo's values marked bad", lambda: page.evaluate(
            "(() => { const r = document.querySelector('tr[data-device=\"solo\"]'); return r && "
            "r.querySelectorAll('.value.bad').length > 0 ? "
            "r.querySelectorAll('.value.bad').length : null; })()"), 15)
        assert marked > 0, marked
        shot = os.environ.get("QZ_WINDOW_SCREENSHOT")
        if shot:
            page.call("Emulation.setDeviceMetricsOverride", width=1280, height=1180,
                      deviceScaleFactor=1, mobile=False)
            time.sleep(1.5)
            png = base64.b64decode(page.call("Page.captureScreenshot", format="png")["data"])
            with open(shot, "wb") as f:
                f.write(png)
            print("screenshot written to", shot)
        sims[1].process.send_signal(signal.SIGCONT)
        wait_for("solo online again on the page", lambda: dict(
            (d, s) for d, s, *_ in json.loads(page.evaluate(ROWS) or "[]")).get("solo")
            == "online", 30)
    finally:
        page.close()
    stop(gateway)


def ended(s):
    """Whether the other end has closed `s` (after what it sent, if anything)."""
    s.settimeout(1)
    try:
        while s.recv(4096):
            pass
        return True
    except ConnectionResetError:
        return True
    except (socket.timeout, OSError):
        return False


def slow_clients(port):
    print("== forty clients sending their headers a byte every 2 s: /healthz still answers")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        web = s.getsockname()[1]
    plant = write_plant("slow", f'host = "127.0.0.1"\nport = {port}\nstore = "memory"\n',
                        line("l", "sim = true", {"name": "oven", "kind": "qz34m"}),
                        f'listen = "127.0.0.1:{web}"\n')
    gateway = start([QZHOST, "serve", "--config", plant], "gateway-slow")
    wait_for("the window", lambda: http(web, "/healthz")[0] is not None, 10)
    wait_for("healthy", lambda: http(web, "/healthz")[0] == 200, 15)
    slow = [socket.create_connection(("127.0.0.1", web)) for _ in range(40)]
    head = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100
    started = time.monotonic()
    answered, closed, sent = [], set(), 0
    # Eleven seconds of trickling: past the head's deadline, so that the
    # gateway must end the slow connections itself.
    while time.monotonic() - started < 11:
        for i, s in enumerate(slow):
            if i in closed:
                continue
            try:
                s.sendall(head[sent:sent + 1])
            except OSError:
                closed.add(i)
        sent += 1
        t = time.monotonic()
        status = http(web, "/healthz", timeout=5)[0]
        answered.append((status, time.monotonic() - t))
        time.sleep(max(0.0, 2 - (time.monotonic() - t)))
    for i, s in enumerate(slow):
        if i not in closed and ended(s):
            closed.add(i)
        s.close()
    slowest = max(d for _, d in answered)
    print(f"   {len(answered)} health checks, the slowest {slowest:.3f} s; "
          f"{len(closed)} of 40 slow connections ended by the gateway")
    assert all(st == 200 for st, _ in answered), answered
    assert slowest < 1.0, answered
    assert len(closed) == 40, len(closed)
    assert stop(gateway) == 0, text("gateway-slow")


try:
    broker_port = free_port()
    broker = Broker("window", f"listener {broker_port} 127.0.0.1\nallow_anonymous true\n")
    broker.start(broker_port)
    sims = (Sim("bus", "--device", "qz34m", "--address", "1,7", "--loops", "2", "--seed", "3"),
            Sim("solo", "--device", "qz34m", "--address", "3", "--loops", "1"))
    slow_clients(broker_port)
    token_run(broker_port, sims)
    open_run(broker_port, sims, broker)
    print("ok")
finally:
    finish()
