"""The README's quick start for the plant engineer, run as it is written, and
every `qzhost ...` written in README.md and docs/ checked against the program.

Usage: quickstart_test.py QZHOST MOSQUITTO

1. The shell block marked `<!-- quickstart -->` in README.md is run by bash,
   line for line, with `qzhost` on the path as the built program and a
   mosquitto broker of this test's own on 127.0.0.1. The reader's broker
   listens on 1883 and the gateway's window on 9780; here both go to free
   ports, so that the test never meets a broker or a gateway already running
   on the machine: the two numbers are rewritten in the block, and the plant
   file the scan writes (which leaves both at their defaults) gets the two
   ports right after the scan. The records must arrive at the block's own
   mosquitto_sub, the health check must say ok, and after the block's `kill`
   the broker must hold both devices offline (the gateway stopped cleanly).
2. Every `qzhost SUBCOMMAND --option ...` in a code span or a code block of
   the documents must name a subcommand that `qzhost --help` lists and
   options that `qzhost SUBCOMMAND --help` lists, so that no example goes
   stale when an option is renamed.
"""
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

QZHOST, MOSQUITTO = sys.argv[1], sys.argv[2]
ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
SUB = shutil.which("mosquitto_sub") or "/usr/bin/mosquitto_sub"
failures = []


def fail(what):
    failures.append(what)
    print("FAIL:", what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def quickstart_block():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    m = re.search(r"<!-- quickstart -->\s*```sh\n(.*?)```", text, re.S)
    if not m:
        raise SystemExit("README.md has no ```sh block marked <!-- quickstart -->")
    return m.group(1)


def wait_for_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise AssertionError(f"broker not listening on {port} within {timeout} s")


def run_quickstart(work):
    broker_port, http_port = free_port(), free_port()
    block = quickstart_block()
    for number in ("1883", "9780"):
        if number not in block:
            fail(f"the quick start no longer names port {number}: update this test")
    block = block.replace("1883", str(broker_port)).replace("9780", str(http_port))
    # Right after the scan has written the plant file, point it at this test's
    # broker and window ports (the file keeps the defaults 1883 and 9780).
    hook = (f"sed -i '/^\\[broker\\]/a port = {broker_port}' plant.toml; "
            f"printf '\\n[http]\\nlisten = \"127.0.0.1:{http_port}\"\\n' >> plant.toml")
    lines, hooked = [], False
    for line in block.splitlines():
        lines.append(line)
        if "--emit-config plant.toml" in line:
            lines.append(hook)
            hooked = True
    if not hooked:
        fail("the quick start has no scan writing plant.toml: update this test")
    # A command that fails ends the block at once (set -e), and whatever it
    # left running in the background is stopped with it rather than holding
    # the output open until the timeout.
    script = ("set -euo pipefail\nPS4='+ quickstart: '\n"
              "trap 'kill $(jobs -p) 2>/dev/null || true' EXIT\nset -x\n"
              + "\n".join(lines) + "\n")

    bin_dir = work / "bin"
    bin_dir.mkdir()
    (bin_dir / "qzhost").symlink_to(os.path.abspath(QZHOST))
    conf = work / "mosquitto.conf"
    conf.write_text(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\n"
                    f"persistence true\npersistence_location {work}/\n")
    broker = subprocess.Popen([MOSQUITTO, "-c", str(conf)], stdout=subprocess.DEVNULL,
                              stderr=open(work / "mosquitto.log", "w"))
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", TMPDIR=str(work))
    quick = None
    try:
        wait_for_port(broker_port)
        # A session of its own, so that whatever the block left behind is ended
        # with its process group below.
        quick = subprocess.Popen(["bash", "-c", script], cwd=work, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, start_new_session=True)
        try:
            out, err = quick.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(quick.pid, signal.SIGKILL)
            out, err = quick.communicate()
            fail("the quick start did not end within 120 s")
        # The records are long: their beginnings say enough.
        sys.stdout.write("".join(l[:160] + "\n" for l in out.splitlines()))
        sys.stdout.write(err[-6000:])
        if quick.returncode != 0:
            fail(f"the quick start ended with exit code {quick.returncode}")
        if "probe: 2 of 2 devices answered" not in out:
            fail("the probe did not find both simulated devices answering")
        records = [l for l in out.splitlines() if re.match(r"plant/oven[12]/data ", l)]
        if len(records) != 4:
            fail(f"expected the 4 records mosquitto_sub waits for, got {len(records)}")
        for line in records:
            record = json.loads(line.split(" ", 1)[1])
            for key in ("seq", "cycle", "channels"):
                if key not in record:
                    fail(f"record without {key}: {line[:200]}")
        if not re.search(r"^ok$", out, re.M):
            fail("/healthz did not answer ok")
        # The gateway the block stopped has published both devices offline.
        states = subprocess.run([SUB, "-h", "127.0.0.1", "-p", str(broker_port),
                                 "-t", "plant/+/state", "-v", "-C", "3", "-W", "5"],
                                capture_output=True, text=True, timeout=15).stdout
        for device in ("oven1", "oven2"):
            m = re.search(rf"^plant/{device}/state (.*)$", states, re.M)
            if not m or json.loads(m.group(1)).get("state") != "offline":
                fail(f"{device} not held offline after the gateway stopped: {states!r}")
    finally:
        if quick is not None:
            try:
                os.killpg(quick.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        broker.terminate()
        try:
            broker.wait(10)
        except subprocess.TimeoutExpired:
            broker.kill()
            broker.wait()


SEPARATORS = re.compile(r"\s(?:\||;|&&|&|>|2>|<|#|::)(?:\s|$)|\s[12]?>")


def invocations():
    """(file, line number, whether qzhost.exe, subcommand or None, options) of
    every qzhost command
    written in a code span or a fenced block."""
    found = []
    for doc in DOCS:
        in_block = False
        pending = ""
        for number, line in enumerate(doc.read_text(encoding="utf-8").splitlines(), 1):
            if line.lstrip().startswith("```"):
                in_block = not in_block
                continue
            if in_block:
                line = pending + line
                if line.endswith("\\"):
                    pending = line[:-1] + " "
                    continue
                pending = ""
                pieces = [line]
            else:
                pieces = re.findall(r"`([^`]*)`", line)
            for piece in pieces:
                for m in re.finditer(r"(?:^|[\s/$(])qzhost(\.exe)?((?:\s+\S+)+)", piece):
                    words = SEPARATORS.split(" " + m.group(2))[0].split()
                    # `sudo -u qzhost qzhost serve`: the user, then the program.
                    while words and words[0] in ("qzhost", "qzhost.exe"):
                        words.pop(0)
                    # SUBCOMMAND and the like stand for any subcommand.
                    if not words or words[0].isupper():
                        continue
                    sub = None if words[0].startswith("-") else words[0]
                    options = [w.split("=")[0] for w in words if w.startswith("--")]
                    found.append((doc, number, bool(m.group(1)), sub, options))
    return found


def help_options(args):
    out = subprocess.run([QZHOST] + args + ["--help"], capture_output=True, text=True,
                         timeout=30).stdout
    return out, set(re.findall(r"--[a-z0-9][a-z0-9-]*", out))


def check_invocations():
    top, top_options = help_options([])
    subcommands = set(re.findall(r"^  ([a-z]+)\s{2,}", top.split("Subcommands:")[-1], re.M))
    if not {"run", "scan", "serve", "sim"} <= subcommands:
        fail(f"qzhost --help lists no subcommands as expected: {sorted(subcommands)}")
    known = {sub: help_options([sub])[1] for sub in subcommands}
    seen = invocations()
    if not any(sub == "serve" and "--probe" in options for *_, sub, options in seen):
        fail("the README's `qzhost serve ... --check --probe` was not read: is the reader broken?")
    for doc, number, exe, sub, options in seen:
        where = f"{doc.relative_to(ROOT)}:{number}"
        if sub is not None and sub not in subcommands:
            fail(f"{where}: qzhost {sub}: no such subcommand")
            continue
        accepted = known[sub] if sub else top_options
        for option in options:
            # --com exists in qzhost.exe alone: said of qzhost.exe, or in the
            # Windows document, whose examples are all of qzhost.exe.
            if option == "--com" and (exe or doc.name == "windows.md"):
                continue
            if option not in accepted:
                fail(f"{where}: qzhost {sub or ''} {option}: not an option of that command")
    print(f"checked {len(seen)} qzhost commands in {len(DOCS)} documents")


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="qz-quickstart-"))
    try:
        check_invocations()
        run_quickstart(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("quick start ran as written; every qzhost command in the documents is accepted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
