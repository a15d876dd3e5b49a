"""Test harness: runs the halvik binary in a fresh directory on free loopback
ports and offers a small raw MQTT client that exposes every byte it sees.

Every broker is stopped with SIGTERM at the end of its test; the test fails
when the broker does not stop, exits with another status than expected, or
its standard error holds a sanitizer report (ASan, LeakSanitizer, UBSan,
TSan), so sanitizer builds of the broker are checked by every test."""

import ctypes
import errno
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = None  # set by main()


def _die_with_parent():
    """The broker gets SIGKILL when the test process ends, however it ends."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


_handed_out = set()


def free_port():
    """A loopback port that is free now and not handed out before by this process."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _handed_out:
            _handed_out.add(port)
            return port


# The ports of the built-in listeners: a test never needs them free.
DEFAULT_PORTS = (1883, 8083)


class HeldPorts:
    """Keeps loopback ports busy for a while, as another broker on the machine
    would: a listening socket on each port that is free; a port that some other
    process holds is busy already and stays so."""

    def __init__(self, ports=DEFAULT_PORTS):
        self.sockets = []
        for port in ports:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
                s.listen()
            except OSError as e:
                s.close()
                if e.errno != errno.EADDRINUSE:
                    raise
                continue
            self.sockets.append(s)

    def close(self):
        for s in self.sockets:
            s.close()
        self.sockets = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def listener(port, **overrides):
    conf = {
        "host": "127.0.0.1", "port": port, "maxMessageSize": 65535, "connectTimeout": 5000,
        "wiretap": False, "ssl": None, "useWebsocket": False, "websocketPath": "/mqtt",
        "proxy": False, "maxQosLevel": 2, "supportWildcardSubscribe": True,
        "supportShareSubscribe": True, "retrySize": 10, "retryInterval": 2000,
    }
    conf.update(overrides)
    return conf


# The first line of a report of each sanitizer; UBSan's is "file:line:col:
# runtime error: ...".
_SANITIZER_REPORT = re.compile(
    r"^.*(?:ERROR: (?:Address|Leak|Thread|Memory)Sanitizer|WARNING: (?:Address|Leak|Thread)Sanitizer"
    r"|(?:UndefinedBehavior|Thread|Address)Sanitizer:|runtime error:).*$", re.M)

STOP_TIMEOUT = 120  # seconds a sanitizer build may take to stop and check for leaks


def sanitizer_reports(text):
    """The lines of text that start a sanitizer report."""
    return _SANITIZER_REPORT.findall(text)


class Broker:
    """One halvik process in its own temporary working directory.

    stderr="closed" gives the broker a pipe whose reading end is closed before
    it starts, so every write to its standard error fails. config_file=False
    starts it without "mqtt.json", so it writes and uses the built-in defaults;
    tests do that only while the default ports are held (HeldPorts)."""

    # The exit status stop() expects; a test that makes the broker exit sets it.
    expected_status = 0

    def __init__(self, listeners, system=None, log=None, files=None, stderr="file",
                 config_file=True):
        self.stderr_mode = stderr
        self.dir = tempfile.mkdtemp(prefix="halvik-it-")
        config = {
            "mqtt": listeners,
            "system": dict({"shareStrategy": "RANDOM", "maxSessionMessageSize": 1000,
                            "maxRetainMessageSize": 1000, "maxRetainExpiryInterval": 604800,
                            "unConfirmFlightWindowSize": 100}, **(system or {})),
            "log": log or {"level": "INFO", "persisted": False},
        }
        if config_file:
            with open(os.path.join(self.dir, "mqtt.json"), "w") as f:
                json.dump(config, f)
        for name, content in (files or {}).items():
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(content)
        self.stderr_path = os.path.join(self.dir, "stderr.log")
        self.ports = [l["port"] for l in listeners]
        self.start()

    def start(self):
        self.checked = False
        if self.stderr_mode == "closed":
            read_end, write_end = os.pipe()
            os.close(read_end)
            self.stderr = os.fdopen(write_end, "wb")
        else:
            self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([BINARY], cwd=self.dir, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr, preexec_fn=_die_with_parent)
        if self.stderr_mode == "closed":
            self.stderr.close()

    def _wait_signals_blocked(self, timeout=30):
        """Waits until the broker takes SIGTERM itself, so that a stop right after the
        start does not kill it: it blocks the signal before it starts a thread, and its
        threads inherit the mask (the waiting thread's own mask shows it unblocked)."""
        bit = 1 << (signal.SIGTERM - 1)
        tasks = "/proc/%d/task" % self.proc.pid
        deadline = time.time() + timeout
        while time.time() < deadline and self.proc.poll() is None:
            try:
                for tid in os.listdir(tasks):
                    with open(os.path.join(tasks, tid, "status")) as f:
                        for line in f:
                            if line.startswith("SigBlk:") and int(line.split()[1], 16) & bit:
                                return
            except OSError:
                return
            time.sleep(0.01)

    def stop_process(self):
        """SIGTERM, then checks the exit status and standard error, once per start: a test
        that stopped the broker itself is not checked again by its clean-up."""
        if self.checked:
            return
        problems = []
        if self.proc.poll() is None:
            self._wait_signals_blocked()
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.send_signal(signal.SIGKILL)
                self.proc.wait(timeout=10)
                problems.append("did not stop on SIGTERM")
        if not self.stderr.closed:
            self.stderr.close()
        self.checked = True
        if self.proc.returncode != self.expected_status:
            problems.append("exit status %s, expected %s" % (self.proc.returncode,
                                                             self.expected_status))
        text = self.log()
        reports = sanitizer_reports(text)
        if reports:
            problems.append("sanitizer report: " + "; ".join(reports[:5]))
        if problems:
            raise AssertionError("broker: %s\n%s" % (", ".join(problems), text[-6000:]))

    def wait_started(self, count=None, timeout=15):
        count = len(self.ports) if count is None else count
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.log().count("start success") >= count:
                return
            if self.proc.poll() is not None:
                raise AssertionError("broker exited: " + self.log())
            time.sleep(0.05)
        raise AssertionError("broker did not start: " + self.log())

    def log(self):
        if not os.path.exists(self.stderr_path):
            return ""
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, text, timeout=10, count=1):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.log().count(text) >= count:
                return
            time.sleep(0.05)
        raise AssertionError("log lacks %r:\n%s" % (text, self.log()[-4000:]))

    def wait_exit(self, timeout=STOP_TIMEOUT):
        """The exit status of a broker that ends by itself."""
        return self.proc.wait(timeout=timeout)

    def stop(self):
        try:
            self.stop_process()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


# ---- a raw MQTT client -------------------------------------------------------

CONNECT, CONNACK, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP = 1, 2, 3, 4, 5, 6, 7
SUBSCRIBE, SUBACK, UNSUBSCRIBE, UNSUBACK, PINGREQ, PINGRESP, DISCONNECT = 8, 9, 10, 11, 12, 13, 14


def varint(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def utf8(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack("!H", len(b)) + b


def read_varint(data, i):
    """The variable byte integer at data[i] and the index after it."""
    n, shift = 0, 0
    while True:
        b = data[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def reason(p):
    """The reason code of an MQTT 5 acknowledgement; the short form means 0."""
    return p.body[2] if len(p.body) > 2 else 0


# MQTT 5 CONNACK properties that the node sends.
RECEIVE_MAXIMUM = 0x21
ASSIGNED_ID = 0x12
MAXIMUM_PACKET_SIZE = 0x27
# Wildcard, Subscription Identifier and Shared Subscription Available: one byte each.
AVAILABLE = (0x28, 0x29, 0x2A)


def connack_properties(ack):
    """The integer properties of an MQTT 5 CONNACK, by identifier."""
    length, i = read_varint(ack.body, 2)
    end, found = i + length, {}
    while i < end:
        pid = ack.body[i]
        i += 1
        if pid == RECEIVE_MAXIMUM:
            found[pid] = struct.unpack("!H", ack.body[i:i + 2])[0]
            i += 2
        elif pid == ASSIGNED_ID:
            n = struct.unpack("!H", ack.body[i:i + 2])[0]
            i += 2 + n
        elif pid == MAXIMUM_PACKET_SIZE:
            found[pid] = struct.unpack("!I", ack.body[i:i + 4])[0]
            i += 4
        elif pid in AVAILABLE:
            found[pid] = ack.body[i]
            i += 1
        else:
            raise AssertionError("unexpected CONNACK property 0x%02x" % pid)
    return found


def packet(first, body):
    return bytes([first]) + varint(len(body)) + body


class Packet:
    def __init__(self, first, body):
        self.type = first >> 4
        self.flags = first & 0x0F
        self.body = body

    @property
    def dup(self):
        return bool(self.flags & 0x08)

    @property
    def qos(self):
        return (self.flags >> 1) & 3

    @property
    def retain(self):
        return bool(self.flags & 1)

    def __repr__(self):
        return "Packet(type=%d flags=%x body=%s)" % (self.type, self.flags, self.body.hex())


class RawClient:
    """Speaks MQTT byte by byte, so tests see ids, flags and reason codes."""

    def __init__(self, port, version=4, host="127.0.0.1", sock=None):
        self.version = version
        self.sock = sock or socket.create_connection((host, port), timeout=10)
        self.buf = b""
        self.early = []  # PUBLISH packets that came before the SUBACK awaited

    def send(self, data):
        self.sock.sendall(data)

    def props(self, raw=b""):
        return varint(len(raw)) + raw if self.version == 5 else b""

    def connect(self, client_id, clean=True, keepalive=60, will=None, username=None,
                expect=0, props=b""):
        name = b"MQIsdp" if self.version == 3 else b"MQTT"
        flags = 0x02 if clean else 0
        payload = utf8(client_id)
        if will:
            topic, message, qos, retain = will
            flags |= 0x04 | (qos << 3) | (0x20 if retain else 0)
            if self.version == 5:
                payload += varint(0)
            payload += utf8(topic) + utf8(message)
        if username is not None:
            flags |= 0x80
            payload += utf8(username)
        body = utf8(name) + bytes([self.version, flags]) + struct.pack("!H", keepalive)
        body += self.props(props) + payload
        self.send(packet(0x10, body))
        if expect is None:
            return None
        ack = self.expect(CONNACK)
        assert ack.body[1] == expect, "CONNACK code %d" % ack.body[1]
        return ack

    def publish(self, topic, payload=b"", qos=0, pid=None, retain=False, dup=False):
        if isinstance(payload, str):
            payload = payload.encode()
        body = utf8(topic)
        if qos:
            body += struct.pack("!H", pid)
        body += self.props() + payload
        first = 0x30 | (qos << 1) | (1 if retain else 0) | (0x08 if dup else 0)
        self.send(packet(first, body))

    def subscribe(self, pid, *filters):
        body = struct.pack("!H", pid) + self.props()
        for f, q in filters:
            body += utf8(f) + bytes([q])
        self.send(packet(0x82, body))
        # Retained messages may arrive ahead of the SUBACK; keep them for read().
        while True:
            ack = self.read_wire()
            assert ack is not None, "connection closed while waiting for SUBACK"
            if ack.type != PUBLISH:
                break
            self.early.append(ack)
        assert ack.type == SUBACK, "expected SUBACK, got %r" % ack
        return list(ack.body[2 + (1 if self.version == 5 else 0):])

    def unsubscribe(self, pid, *filters):
        body = struct.pack("!H", pid) + self.props()
        for f in filters:
            body += utf8(f)
        self.send(packet(0xA2, body))
        return self.expect(UNSUBACK)

    def ack(self, kind, pid, reason=None):
        first = {PUBACK: 0x40, PUBREC: 0x50, PUBREL: 0x62, PUBCOMP: 0x70}[kind]
        body = struct.pack("!H", pid)
        if reason is not None:
            body += bytes([reason])
        self.send(packet(first, body))

    def ping(self):
        self.send(b"\xc0\x00")

    def disconnect(self, reason=None):
        if reason is not None:
            self.send(packet(0xE0, bytes([reason]) + varint(0)))
        else:
            self.send(b"\xe0\x00")

    def read(self, timeout=10):
        """The next whole packet, or None when the connection was closed."""
        if self.early:
            return self.early.pop(0)
        return self.read_wire(timeout)

    def read_wire(self, timeout=10):
        self.sock.settimeout(timeout)
        while True:
            if len(self.buf) >= 2:
                n, mult, i = 0, 1, 1
                while i < len(self.buf):
                    b = self.buf[i]
                    n += (b & 0x7F) * mult
                    mult *= 128
                    i += 1
                    if not b & 0x80:
                        break
                else:
                    i = None
                if i is not None and not self.buf[i - 1] & 0x80 and len(self.buf) >= i + n:
                    p = Packet(self.buf[0], self.buf[i:i + n])
                    self.buf = self.buf[i + n:]
                    return p
            try:
                data = self.sock.recv(65536)
            except (ConnectionResetError, BrokenPipeError):
                return None
            if not data:
                return None
            self.buf += data

    def expect(self, kind, timeout=10):
        p = self.read(timeout)
        assert p is not None, "connection closed while waiting for type %d" % kind
        assert p.type == kind, "expected type %d, got %r" % (kind, p)
        return p

    def expect_nothing(self, wait=0.5):
        try:
            p = self.read(wait)
        except socket.timeout:
            return
        assert p is None, "unexpected %r" % p

    def expect_closed(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                p = self.read(timeout)
            except socket.timeout:
                continue
            if p is None:
                return
        raise AssertionError("connection still open")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def parse_publish(p, version=4):
    """(topic, packet id or None, payload) of a PUBLISH."""
    n = struct.unpack("!H", p.body[:2])[0]
    topic = p.body[2:2 + n].decode()
    i = 2 + n
    pid = None
    if p.qos:
        pid = struct.unpack("!H", p.body[i:i + 2])[0]
        i += 2
    if version == 5:
        plen, shift = 0, 0
        while True:
            b = p.body[i]
            i += 1
            plen |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        i += plen
    return topic, pid, p.body[i:]


class BrokerTestCase(unittest.TestCase):
    """One broker per test on a free port, with raw clients closed at the end."""
    system = None
    listener_overrides = {}

    def setUp(self):
        self.port = free_port()
        self.broker = Broker([listener(self.port, **self.listener_overrides)], system=self.system)
        self.clients = []
        # Cleanups run even when the set-up fails below.
        self.addCleanup(self.broker.stop)
        self.addCleanup(lambda: [c.close() for c in self.clients])
        self.broker.wait_started()

    def client(self, client_id, version=4, **kw):
        c = RawClient(self.port, version=version)
        self.clients.append(c)
        c.connect(client_id, **kw)
        return c


def main():
    global BINARY
    BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
