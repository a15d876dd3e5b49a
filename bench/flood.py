#!/usr/bin/env python3
"""Floods on loopback that show what stalled and flooded subscribers cost: Halvik
next to Debian's mosquitto, each broker on a fresh process, one after the other.

Scenarios:
  stall   ten QoS 1 subscribers (MQTT 3.1.1) stop reading while four publishers flood
          a subscriber that reads all it gets; then the ten go away (a reset each) while the
          flood goes on: the broker's resident memory, whether the stalled ones were
          closed, and the log lines and bytes written from their going away on.
  qos2    8 publishers x 8 subscribers on one wildcard, QoS 2 on MQTT 5.

Halvik runs with its window ("unConfirmFlightWindowSize") raised to 100,000 and logs
errors only; mosquitto runs on its defaults (20 in flight and 1,000 queued per client,
its default log types). Resident memory is VmRSS from /proc/PID/status: before the flood,
its peak during the flood, and 2 s and 10 s after the clients are gone. Lost copies are published
copies whose PUBACK or PUBCOMP came back but that a reading subscriber never got;
Halvik's drop report lines count the copies it dropped at a bound. Every client is a
process of its own; figures are printed, never asserted.

Publishers keep to a rate that one subscriber process keeps up with when nothing else
loads the broker (--rate 0 floods as fast as the broker acknowledges).

Usage: python3 bench/flood.py [--duration 12] [--rate N] [--only stall|qos2]
       [--payload 1024] [--build build/bench] [--brokers halvik,mosquitto] [--keep]
"""

import argparse
import json
import multiprocessing
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import connection_storm  # noqa: E402  (its malloc_stats() reader)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = "127.0.0.1"
IDS = [struct.pack("!H", n) for n in range(65536)]
# Publish rates (messages a second, all publishers together) that one subscriber
# process keeps up with on a busy machine, so the copies it loses are the broker's.
RATES = {"stall": 20000, "qos2": 8000}

# ---- a small raw MQTT client ------------------------------------------------------


def varint(n):
    out = bytearray()
    while True:
        b, n = n % 128, n // 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def utf8(s):
    b = s.encode()
    return struct.pack("!H", len(b)) + b


def frame(first, body):
    return bytes([first]) + varint(len(body)) + body


def split(buf):
    """The whole packets at the start of buf as (first byte, body), and what is left."""
    out, i, n = [], 0, len(buf)
    while i + 2 <= n:
        length, mult, j = 0, 1, i + 1
        while j < n:
            b = buf[j]
            j += 1
            length += (b & 0x7F) * mult
            mult *= 128
            if not b & 0x80:
                break
        else:
            break
        if buf[j - 1] & 0x80 or j + length > n:
            break
        out.append((buf[i], buf[j:j + length]))
        i = j + length
    return out, buf[i:]


# MQTT 5 property identifiers by the size of their value; the rest are strings or binary.
_ONE = {0x01, 0x17, 0x19, 0x24, 0x25, 0x28, 0x29, 0x2A}
_TWO = {0x13, 0x21, 0x22, 0x23}
_FOUR = {0x02, 0x11, 0x18, 0x27}


def send_all(sock, data):
    """Writes all of data on a socket that is otherwise non-blocking."""
    sock.setblocking(True)
    sock.sendall(data)
    sock.setblocking(False)


def read_packets(sock, buf):
    """The whole packets that have arrived and the bytes left over; None for the
    packets once the peer has closed; no packets when nothing is waiting."""
    try:
        data = sock.recv(1 << 20)
    except BlockingIOError:
        return [], buf
    if not data:
        return None, buf
    return split(buf + data)


def connack_props(ack):
    """The integer properties of an MQTT 5 CONNACK, by identifier."""
    length, mult, i = 0, 1, 2
    while True:
        b = ack[i]
        i += 1
        length += (b & 0x7F) * mult
        mult *= 128
        if not b & 0x80:
            break
    end, found = i + length, {}
    while i < end:
        pid = ack[i]
        i += 1
        if pid in _ONE:
            found[pid], i = ack[i], i + 1
        elif pid in _TWO:
            found[pid], i = struct.unpack("!H", ack[i:i + 2])[0], i + 2
        elif pid in _FOUR:
            found[pid], i = struct.unpack("!I", ack[i:i + 4])[0], i + 4
        elif pid == 0x26:  # user property: two strings
            for _ in range(2):
                i += 2 + struct.unpack("!H", ack[i:i + 2])[0]
        else:  # a string or binary
            i += 2 + struct.unpack("!H", ack[i:i + 2])[0]
    return found


class Conn:
    def __init__(self, port, client_id, version, clean=True, props=b""):
        self.version = version
        self.sock = socket.create_connection((HOST, port), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        body = utf8("MQTT") + bytes([version, 0x02 if clean else 0]) + struct.pack("!H", 300)
        if version == 5:
            body += varint(len(props)) + props
        self.sock.sendall(frame(0x10, body + utf8(client_id)))
        first, ack = self.next()
        if first >> 4 != 2 or ack[1] != 0:
            raise RuntimeError("%s: CONNACK %r" % (client_id, ack))
        self.receive_maximum = 65535
        if version == 5:
            self.receive_maximum = connack_props(ack).get(0x21, 65535)

    def props(self):
        return b"\x00" if self.version == 5 else b""

    def next(self):
        while True:
            packets, _ = split(self.buf)
            if packets:
                first, body = packets[0]
                self.buf = self.buf[len(frame(first, body)):]
                return first, body
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("connection closed")
            self.buf += data

    def subscribe(self, topic, qos):
        self.sock.sendall(frame(0x82, b"\x00\x01" + self.props() + utf8(topic) + bytes([qos])))
        first, _ = self.next()
        if first >> 4 != 9:
            raise RuntimeError("expected SUBACK")


# ---- client processes -----------------------------------------------------------


def publisher(port, name, version, topic, qos, payload, rate, ready, go, stop, results):
    """Publishes at most rate messages a second (0: as fast as the acknowledgements come
    back), with at most the broker's Receive Maximum (and 100) unacknowledged."""
    c = Conn(port, name, version)
    window = min(100, c.receive_maximum)
    head = bytes([0x30 | (qos << 1)])
    topic_b = utf8(topic)
    rest = c.props() + payload
    length = varint(len(topic_b) + 2 + len(rest))
    ready.put(name)
    go.wait()
    sock, buf = c.sock, c.buf
    sock.setblocking(False)
    sent = acked = inflight = 0
    next_id = 1
    draining_since = None
    started = time.time()
    while True:
        room = window - inflight
        if rate:
            room = min(room, int(rate * (time.time() - started)) - sent)
        if stop.is_set():
            if draining_since is None:
                draining_since = time.time()
            if inflight == 0 or time.time() - draining_since > 10:
                break
        elif room > 0:
            batch = []
            for _ in range(room):
                batch.append(head + length + topic_b + IDS[next_id] + rest)
                next_id = next_id % 65535 + 1
            data = b"".join(batch)
            inflight += len(batch)
            sent += len(batch)
            send_all(sock, data)
        select.select([sock], [], [], 0.01 if rate and inflight < window else 0.5)
        packets, buf = read_packets(sock, buf)
        if packets is None:
            break
        out = []
        for first, body in packets:
            kind = first >> 4
            if kind == 4 or kind == 7:  # PUBACK, PUBCOMP
                inflight -= 1
                acked += 1
            elif kind == 5:  # PUBREC: release
                out.append(b"\x62\x02" + body[:2])
        if out:
            send_all(sock, b"".join(out))
    results.put((name, {"sent": sent, "acked": acked}))
    try:
        sock.setblocking(True)
        sock.sendall(b"\xe0\x00")
    except OSError:
        pass
    sock.close()


def subscriber(port, name, version, topic, qos, ready, go, stop, results):
    """Reads and acknowledges everything, and counts the copies."""
    c = Conn(port, name, version)
    c.subscribe(topic, qos)
    ready.put(name)
    sock, buf = c.sock, c.buf
    sock.setblocking(False)
    got = dups = 0
    quiet_since = None
    last = None  # when the last copy came, for the longest wait between two
    longest = 0.0
    while True:
        readable, _, _ = select.select([sock], [], [], 0.2)
        if not readable:
            if stop.is_set():
                quiet_since = quiet_since or time.time()
                if time.time() - quiet_since > 1.5:
                    break
            continue
        quiet_since = None
        packets, buf = read_packets(sock, buf)
        if packets is None:
            break
        out = []
        now = time.time()
        for first, body in packets:
            kind = first >> 4
            if kind == 3:
                if last is not None and not stop.is_set():
                    longest = max(longest, now - last)
                last = now
                got += 1
                if first & 0x08:
                    dups += 1
                q = (first >> 1) & 3
                if q:
                    n = struct.unpack("!H", body[:2])[0]
                    out.append((b"\x40\x02" if q == 1 else b"\x50\x02") + body[2 + n:4 + n])
            elif kind == 6:  # PUBREL
                out.append(b"\x70\x02" + body[:2])
        if out:
            send_all(sock, b"".join(out))
    results.put((name, {"got": got, "dups": dups, "longest": longest}))
    sock.close()


# ---- brokers -----------------------------------------------------------------------


def vmrss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class BrokerRun:
    def __init__(self, kind, binary, port, workdir):
        self.kind, self.port = kind, port
        self.dir = os.path.join(workdir, kind)
        os.makedirs(self.dir)
        self.log_path = os.path.join(self.dir, "stderr.log")
        if kind == "halvik":
            config = {
                "mqtt": [{
                    "host": HOST, "port": port, "maxMessageSize": 65535, "connectTimeout": 3000,
                    "wiretap": False, "ssl": None, "useWebsocket": False, "websocketPath": "/mqtt",
                    "proxy": False, "maxQosLevel": 2, "supportWildcardSubscribe": True,
                    "supportShareSubscribe": True, "retrySize": 10, "retryInterval": 2000}],
                "system": {"shareStrategy": "RANDOM", "maxSessionMessageSize": 1000,
                           "maxRetainMessageSize": 1000, "maxRetainExpiryInterval": 604800,
                           "unConfirmFlightWindowSize": 100000},
                "log": {"level": "SEVERE", "persisted": False},
            }
            with open(os.path.join(self.dir, "mqtt.json"), "w") as f:
                json.dump(config, f)
            argv = [binary]
        else:
            conf = os.path.join(self.dir, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write("listener %d %s\nallow_anonymous true\npersistence false\n"
                        "log_dest stderr\n" % (port, HOST))
            os.chmod(self.dir, 0o755)
            os.chmod(conf, 0o644)
            argv = [binary, "-c", conf]
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen(argv, cwd=self.dir, stdout=subprocess.DEVNULL,
                                     stderr=self.log_file)
        deadline = time.time() + 30
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("%s exited: %s" % (kind, self.log_text()[-2000:]))
            try:
                socket.create_connection((HOST, port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise RuntimeError("%s does not listen" % kind)
                time.sleep(0.05)

    def rss(self):
        return vmrss_mb(self.proc.pid)

    def log_size(self):
        return os.path.getsize(self.log_path)

    def log_text(self, start=0):
        with open(self.log_path, "rb") as f:
            f.seek(start)
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log_file.close()
        return self.proc.returncode


def malloc_in_use_mb(pid, log_path):
    """The bytes the allocator has handed out and not had back (None without gdb): what
    "rss after" holds beyond that, the allocator keeps."""
    figures = connection_storm.malloc_figures(pid, log_path)
    return figures[1] / 1048576.0 if figures else None


_DROP = re.compile(r"write error dropped  (\S+)  \S+  qos\d (\d+) copies")


def halvik_drops(text):
    """Copies Halvik reported dropped at a bound, by client name prefix."""
    out = {}
    for m in _DROP.finditer(text):
        key = m.group(1).rstrip("0123456789")
        out[key] = out.get(key, 0) + int(m.group(2))
    return out


def tcp_closed_by_peer(sock):
    """True when the broker has closed this connection (the socket is in CLOSE_WAIT)."""
    TCP_CLOSE_WAIT = 8
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
    return info[0] == TCP_CLOSE_WAIT


# ---- scenarios -----------------------------------------------------------------------


def run_scenario(name, broker, args):
    ctx = multiprocessing.get_context("fork")
    ready, results = ctx.Queue(), ctx.Queue()
    go, stop_pub, stop_sub = ctx.Event(), ctx.Event(), ctx.Event()
    payload = b"x" * args.payload
    procs, stalled = [], []
    if name == "stall":
        version, qos, topic_of = 4, 1, (lambda n: "flood/t")
        subs = [("fast", "flood/t")]
        pubs = ["pub%d" % n for n in range(4)]
    else:
        version, qos, topic_of = 5, 2, (lambda n: "flood/%d" % n)
        subs = [("sub%d" % n, "flood/+") for n in range(8)]
        pubs = ["pub%d" % n for n in range(8)]
    for sub_name, flt in subs:
        procs.append(ctx.Process(target=subscriber, args=(broker.port, sub_name, version, flt,
                                                          qos, ready, go, stop_sub, results)))
    rate = (RATES[name] if args.rate is None else args.rate) / len(pubs)
    pub_procs = [ctx.Process(target=publisher, args=(broker.port, p, version, topic_of(n), qos,
                                                     payload, rate, ready, go, stop_pub, results))
                 for n, p in enumerate(pubs)]
    for p in procs + pub_procs:
        p.start()
    for _ in procs + pub_procs:
        ready.get(timeout=60)
    if name == "stall":
        for n in range(10):
            c = Conn(broker.port, "stall%d" % n, 4)
            c.subscribe("flood/t", 1)
            stalled.append(c)  # never read from again
    time.sleep(1)
    row = {"rss before": broker.rss()}
    peak = row["rss before"]
    go.set()
    end = time.time() + args.duration
    samples = []
    while time.time() < end:
        time.sleep(0.25)
        rss = broker.rss()
        samples.append((time.time(), rss))
        peak = max(peak, rss)
    row["rss end of flood"] = samples[-1][1]
    if name == "stall":
        row["stalled closed"] = sum(tcp_closed_by_peer(c.sock) for c in stalled)
        mark = broker.log_size()
        for c in stalled:
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.sock.close()
        end = time.time() + 3  # the flood goes on while they go away
        while time.time() < end:
            time.sleep(0.25)
            peak = max(peak, broker.rss())
    else:
        # Growth over the flood's second half: a steady climb shows here.
        half = [s for s in samples if s[0] >= samples[0][0] + (samples[-1][0] - samples[0][0]) / 2]
        if len(half) > 1:
            row["MB/s second half"] = (half[-1][1] - half[0][1]) / (half[-1][0] - half[0][0])
    row["rss peak"] = peak
    row["rss growth"] = peak - row["rss before"]
    stop_pub.set()
    figures = {}
    for _ in pub_procs:
        n, r = results.get(timeout=60)
        figures[n] = r
    stop_sub.set()
    for _ in procs:
        n, r = results.get(timeout=60)
        figures[n] = r
    for p in procs + pub_procs:
        p.join(30)
    time.sleep(2)
    row["rss after"] = broker.rss()
    time.sleep(8)
    row["rss 10 s after"] = broker.rss()
    if name == "stall":
        text = broker.log_text(mark)
        row["log lines at going away"] = text.count("\n")
        row["log bytes at going away"] = len(text.encode())
    acked = sum(figures[p]["acked"] for p in pubs)
    row["published (acked)"] = acked
    got = [figures[s]["got"] - figures[s]["dups"] for s, _ in subs]
    row["delivered"] = sum(got)
    row["longest wait between copies (ms)"] = 1000 * max(figures[s]["longest"] for s, _ in subs)
    row["lost by reading subscribers"] = acked * len(subs) - sum(got) if qos else 0
    if broker.kind == "halvik":
        in_use = malloc_in_use_mb(broker.proc.pid, broker.log_path)
        if in_use is not None:
            row["malloc in use after (MB)"] = in_use
        drops = halvik_drops(broker.log_text())
        row["dropped at a bound, counted"] = sum(drops.get(prefix, 0) for prefix in
                                                 {s.rstrip("0123456789") for s, _ in subs})
        if name == "stall":
            row["stalled: dropped, counted"] = drops.get("stall", 0)
    return row


# ---- driver ------------------------------------------------------------------------


def ensure_mosquitto():
    path = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    if os.access(path, os.X_OK):
        return path
    print("installing Debian's mosquitto (the peer broker) ...", flush=True)
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                           "mosquitto"], check=True, env=env, stdout=subprocess.DEVNULL)
    return shutil.which("mosquitto") or "/usr/sbin/mosquitto"


def ensure_halvik(build):
    if not os.path.isabs(build):
        build = os.path.join(ROOT, build)
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j", os.environ.get("JOBS", "4"), "--target",
                    "halvik"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.join(build, "src", "halvik")


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def fmt(v):
    if isinstance(v, float):
        return "%.1f" % v
    return str(v)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--duration", type=float, default=12, help="seconds of flood (default 12)")
    ap.add_argument("--payload", type=int, default=1024, help="payload bytes (default 1024)")
    ap.add_argument("--rate", type=int,
                    help="messages a second over all publishers, 0: as fast as acknowledged "
                    "(default: what one subscriber process keeps up with, %s)" %
                    ", ".join("%s %d" % kv for kv in RATES.items()))
    ap.add_argument("--only", choices=("stall", "qos2"), help="run one scenario")
    ap.add_argument("--build", default="build/bench", help="Release build tree (default build/bench)")
    ap.add_argument("--brokers", default="halvik,mosquitto", help="comma-separated columns")
    ap.add_argument("--keep", action="store_true", help="keep the brokers' folders and logs")
    args = ap.parse_args()
    kinds = args.brokers.split(",")
    binaries = {}
    if "halvik" in kinds:
        binaries["halvik"] = ensure_halvik(args.build)
    if "mosquitto" in kinds:
        binaries["mosquitto"] = ensure_mosquitto()
    with open("/proc/loadavg") as f:
        print("load average %s; flood %.0f s, payload %d bytes" % (
            " ".join(f.read().split()[:3]), args.duration, args.payload))
    workdir = tempfile.mkdtemp(prefix="halvik-flood-")
    try:
        for scenario in (args.only,) if args.only else ("stall", "qos2"):
            rows = {}
            for kind in kinds:
                broker = BrokerRun(kind, binaries[kind], free_port(),
                                   os.path.join(workdir, scenario))
                try:
                    rows[kind] = run_scenario(scenario, broker, args)
                finally:
                    rows.setdefault(kind, {})["exit status"] = broker.stop()
            print("\n%s" % {"stall": "stall: 10 stalled QoS 1 subscribers, 4 publishers -> 1 "
                                     "subscriber that reads all (MQTT 3.1.1)",
                            "qos2": "qos2: 8 publishers x 8 subscribers, QoS 2, MQTT 5"}[scenario])
            keys = []
            for r in rows.values():
                keys += [k for k in r if k not in keys]
            print("%-34s" % "" + "".join("%14s" % k for k in kinds) +
                  ("%14s" % "ratio" if len(kinds) == 2 else ""))
            for k in keys:
                vals = [rows[kind].get(k, "-") for kind in kinds]
                line = "%-34s" % (k + (" (MB)" if k.startswith("rss") else "")) + "".join(
                    "%14s" % fmt(v) for v in vals)
                if len(kinds) == 2 and all(isinstance(v, (int, float)) for v in vals) \
                        and vals[1] > 0 and k != "exit status":
                    line += "%14s" % ("%.2f" % (vals[0] / vals[1]))
                print(line, flush=True)
    finally:
        if args.keep:
            print("brokers' folders and logs kept in", workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
