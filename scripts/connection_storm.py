#!/usr/bin/env python3
"""Memory of the broker after a storm of slow connections, then a load.

Starts the given broker binary in a temporary folder on a free loopback port,
opens CONNECTIONS connections that trickle their CONNECT one byte at a time
(the broker closes each at its connect deadline), and a share of connections
that connect, subscribe and idle; then runs the load generator, if given, for
a few seconds. Prints the broker's resident memory (and the allocator's own
figures, read through gdb when it is installed) after each phase.

    scripts/connection_storm.py build/bench/src/halvik [--loadgen build/bench/bench/loadgen]
        [--connections 20000] [--env NAME=VALUE ...]

Loopback only; every loop is bounded in count and time.
"""

import argparse
import json
import os
import re
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                out[key] = int(value.split()[0])
    return out


def malloc_figures(pid, stderr_path):
    """(system bytes, in-use bytes) summed over arenas, from malloc_stats() via gdb."""
    if not shutil.which("gdb"):
        return None
    before = os.path.getsize(stderr_path)
    subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "call (void)malloc_stats()"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    with open(stderr_path, "rb") as f:
        f.seek(before)
        text = f.read().decode("utf-8", "replace")
    m = re.search(r"Total \(incl. mmap\):\s*system bytes\s*=\s*(\d+)\s*in use bytes\s*=\s*(\d+)",
                  text)
    arenas = len(re.findall(r"^Arena \d+:", text, re.M))
    return (int(m.group(1)), int(m.group(2)), arenas) if m else None


def report(phase, pid, stderr_path):
    s = status(pid)
    line = "%-22s rss %6.0f MiB  peak %6.0f MiB  threads %3d" % (
        phase, s["VmRSS"] / 1024, s["VmHWM"] / 1024, s["Threads"])
    m = malloc_figures(pid, stderr_path)
    if m:
        line += "  malloc: system %6.0f MiB, in use %6.0f MiB, %d arenas" % (
            m[0] / MIB, m[1] / MIB, m[2])
    print(line, flush=True)


def utf8(s):
    b = s.encode()
    return struct.pack("!H", len(b)) + b


def connect_packet(client_id):
    body = utf8("MQTT") + bytes([4, 2]) + struct.pack("!H", 600) + utf8(client_id)
    return bytes([0x10, len(body)]) + body


def subscribe_packet(pid, topic):
    body = struct.pack("!H", pid) + utf8(topic) + bytes([1])
    return bytes([0x82, len(body)]) + body


def storm(port, count, subscribed, seconds):
    """count connections: `subscribed` of them connect and subscribe, the others trickle
    their CONNECT a byte per second until the broker drops them."""
    sel = selectors.DefaultSelector()
    socks = []
    pending = {}
    for i in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            break
        if i < subscribed:
            pending[s] = connect_packet("idle-%d" % i) + subscribe_packet(1, "storm/%d" % (i % 500))
        else:
            pending[s] = connect_packet("slow-%d" % i)
        socks.append(s)
        sel.register(s, selectors.EVENT_READ)
        if i % 500 == 499:
            time.sleep(0.05)  # let the accept loop keep up
    # The subscribed ones send everything at once; the slow ones one byte per round.
    deadline = time.time() + seconds
    sent = {s: 0 for s in socks}
    rounds = 0
    while time.time() < deadline and rounds < 1000:
        rounds += 1
        for idx, s in enumerate(socks):
            data = pending.get(s)
            if not data:
                continue
            n = len(data) if idx < subscribed else 1
            try:
                k = s.send(data[sent[s]:sent[s] + n])
                sent[s] += k
                if sent[s] >= len(data):
                    pending.pop(s)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                pending.pop(s)
        for key, _ in sel.select(timeout=0):
            try:
                if not key.fileobj.recv(65536):
                    sel.unregister(key.fileobj)
            except OSError:
                sel.unregister(key.fileobj)
        time.sleep(1.0)
    return sel, socks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--loadgen")
    ap.add_argument("--connections", type=int, default=20000)
    ap.add_argument("--subscribed", type=int, default=2000)
    ap.add_argument("--storm-seconds", type=int, default=8)
    ap.add_argument("--load-seconds", type=int, default=10)
    ap.add_argument("--env", action="append", default=[])
    ap.add_argument("--gdb-trim", action="store_true",
                    help="call malloc_trim(0) in the broker through gdb after the storm")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="halvik-storm-")
    port = free_port()
    listener = {"host": "127.0.0.1", "port": port, "connectTimeout": 3000}
    with open(os.path.join(work, "mqtt.json"), "w") as f:
        json.dump({"mqtt": [listener], "log": {"level": "warn", "persisted": False}}, f)
    env = dict(os.environ)
    for item in args.env:
        k, _, v = item.partition("=")
        env[k] = v
    stderr_path = os.path.join(work, "stderr.log")
    err = open(stderr_path, "wb")
    broker = subprocess.Popen([os.path.abspath(args.binary)], cwd=work, env=env,
                              stdout=subprocess.DEVNULL, stderr=err)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        report("started", broker.pid, stderr_path)
        sel, socks = storm(port, args.connections, args.subscribed, args.storm_seconds)
        report("storm (all open)", broker.pid, stderr_path)
        for s in socks:
            s.close()
        sel.close()
        time.sleep(3)
        report("storm closed", broker.pid, stderr_path)
        if args.gdb_trim:
            subprocess.run(["gdb", "-p", str(broker.pid), "-batch", "-ex",
                            "call (int)malloc_trim(0)"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)
            report("after malloc_trim", broker.pid, stderr_path)
        if args.loadgen:
            subprocess.run([args.loadgen, "--port", str(port), "--publishers", "8",
                            "--subscribers", "8", "--qos", "1", "--payload", "1024",
                            "--duration", str(args.load_seconds)],
                           stdout=subprocess.DEVNULL, timeout=args.load_seconds + 60)
            time.sleep(2)
            report("after load", broker.pid, stderr_path)
        time.sleep(12)
        report("idle 12 s later", broker.pid, stderr_path)
    finally:
        broker.send_signal(signal.SIGTERM)
        try:
            broker.wait(timeout=60)
        except subprocess.TimeoutExpired:
            broker.kill()
            broker.wait()
        err.close()
        print("broker exit status", broker.returncode)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
