#!/usr/bin/env python3
"""qzhost sim --lines N: one process, N pseudo-terminals, each a line of
its own, read here with requests and replies coded from the wire format
(none of the program's code):

 - the PTY lines come first, one per line, then every line answers read
   requests for the addresses of its instruments, each reply's checksum
   naming the address asked and the address parameter its own;
 - the lines answer the same requests with values of their own;
 - a port with several lines, and line counts out of range, are refused
   with one line on standard error and exit code 2.

Usage: sim_lines_test.py QZHOST
"""
import os
import select
import subprocess
import sys
import termios
import time
import tty

QZHOST = sys.argv[1]
started = []
failures = []


def check(ok, what, *shown):
    if not ok:
        failures.append(what)
        print("FAIL:", what, *shown, sep="\n  ")


def request(address, code, command=0x52, value=0):
    """A request frame: the address byte twice, command, code, value and the
    checksum code*256 + command + address (+ value for a write), low bytes
    first."""
    a = (address + 0x80) & 0xFF
    total = code * 256 + command + address + (value if command == 0x43 else 0)
    return bytes([a, a, command, code, value & 0xFF, (value >> 8) & 0xFF,
                  total & 0xFF, (total >> 8) & 0xFF])


def words(reply):
    return [reply[i] | (reply[i + 1] << 8) for i in range(0, 10, 2)]


def reply_for(reply, address):
    """Whether a 10-byte reply's checksum (the sum of its four words and the
    address) names `address`."""
    w = words(reply)
    return len(reply) == 10 and (w[0] + w[1] + w[2] + w[3] + address) & 0xFFFF == w[4]


def read_reply(fd, timeout=2.0):
    got = b""
    deadline = time.monotonic() + timeout
    while len(got) < 10:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        got += os.read(fd, 10 - len(got))
    return got


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIOFLUSH)
    return fd


def start(*args):
    process = subprocess.Popen([QZHOST, "sim", *args], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, bufsize=0)
    started.append(process)
    return process


try:
    lines = 5
    sim = start("--lines", str(lines), "--address", "1,7", "--loops", "2", "--seed", "4")
    # Read raw, with a deadline: the lines come flushed together.
    text = b""
    deadline = time.monotonic() + 10
    out = sim.stdout.fileno()
    while text.count(b"\n") < lines and time.monotonic() < deadline:
        if select.select([out], [], [], 1.0)[0]:
            chunk = os.read(out, 4096)
            if not chunk:
                break
            text += chunk
    first = text.decode().splitlines()[:lines]
    check(all(l.startswith("PTY ") for l in first), "a PTY line per line first", first)
    paths = [l[4:].strip() for l in first]
    check(len(paths) == lines and len(set(paths)) == lines,
          f"{lines} pseudo-terminals of their own", paths)

    fds = [open_raw(p) for p in paths]
    values = []  # per line: the PVs of its replies
    for number, fd in enumerate(fds, 1):
        pvs = []
        for address in (1, 2, 7, 8):
            for code in (11, 22):
                os.write(fd, request(address, code))
                reply = read_reply(fd)
                check(reply_for(reply, address),
                      f"line {number}: a reply for address {address}, code {code}", reply.hex())
                if len(reply) == 10:
                    pvs.append(words(reply)[0])
                    if code == 22:
                        param = words(reply)[3]
                        check(param == address,
                              f"line {number}: address {address} has address parameter {param}")
        values.append(pvs)
    check(len({tuple(v) for v in values}) == lines, "every line its own values", values)
    for fd in fds:
        os.close(fd)
    sim.terminate()
    try:
        _, err = sim.communicate(timeout=10)
        err = err.decode()
        check(sim.returncode == 0, f"ends with exit code {sim.returncode}", err)
    except subprocess.TimeoutExpired:
        check(False, "ends when asked")

    for args, says in [
        (["--lines", "2", "--port", "/dev/ttyS0"],
         "qzhost: --lines: a serial port is one line: 2 lines are served on pseudo-terminals "
         "only, not with --port"),
        (["--lines", "0"], "--lines: Value 0 not in range 1 to 512"),
        (["--lines", "513"], "--lines: Value 513 not in range 1 to 512"),
    ]:
        done = subprocess.run([QZHOST, "sim", *args], capture_output=True, text=True, timeout=30)
        check(done.returncode == 2, f"{args}: exit code {done.returncode}, not 2", done.stderr)
        check(done.stdout == "", f"{args}: nothing on standard output", done.stdout)
        first = done.stderr.splitlines()[0] if done.stderr else ""
        check(first == says, f"{args}: the message", first)
finally:
    for process in started:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=10)

if failures:
    print(f"{len(failures)} failed")
    sys.exit(1)
print("ALL-OK")
