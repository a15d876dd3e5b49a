"""Every transport of the broker with real clients: TCP, TLS (with and without
client certificates), WebSocket, WebSocket over TLS, and PROXY headers."""

import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

import harness
from harness import (Broker, RawClient, free_port, listener, packet, parse_publish, utf8, CONNACK,
                     PINGRESP, PUBLISH)

import paho.mqtt.client as mqtt


def make_certs(d):
    """A CA, a server certificate for 127.0.0.1 and a client certificate."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=d, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
        "-days", "2", "-subj", "/CN=halvik-test-ca")
    with open(os.path.join(d, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    for name in ("server", "client"):
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
            name + ".csr", "-subj", "/CN=" + ("127.0.0.1" if name == "server" else "client-1"))
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", name + ".crt", "-days", "2", "-extfile", "san.ext")


class WebSocket:
    """A bare WebSocket client over a socket (plain or TLS), so tests see each frame."""

    def __init__(self, sock, path="/mqtt"):
        self.sock = sock
        sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n"
                      % path).encode())
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            byte = sock.recv(1)
            assert byte, "closed during the upgrade: %r" % head
            head += byte
        assert head.startswith(b"HTTP/1.1 101"), head

    def send(self, payload, opcode=0x2):
        mask = b"\x01\x02\x03\x04"
        n = len(payload)
        head = bytes([0x80 | opcode])
        head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack("!H", n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def recv_exactly(self, n):
        data = b""
        while len(data) < n:
            more = self.sock.recv(n - len(data))
            assert more, "closed inside a frame"
            data += more
        return data

    def read_frame(self):
        """(opcode, payload) of the next frame from the node."""
        first, second = self.recv_exactly(2)
        n = second & 0x7F
        if n == 126:
            n = struct.unpack("!H", self.recv_exactly(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self.recv_exactly(8))[0]
        return first & 0x0F, self.recv_exactly(n)


class TransportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="halvik-certs-")
        make_certs(cls.certs)
        c = lambda n: os.path.join(cls.certs, n)
        tls = {"key": c("server.key"), "crt": c("server.crt"), "ca": None}
        mtls = {"key": c("server.key"), "crt": c("server.crt"), "ca": c("ca.crt")}
        cls.p = {name: free_port() for name in
                 ("tcp", "tls", "mtls", "ws", "wss", "proxy", "proxytls")}
        cls.broker = Broker([
            listener(cls.p["tcp"]),
            listener(cls.p["tls"], ssl=tls),
            listener(cls.p["mtls"], ssl=mtls),
            listener(cls.p["ws"], useWebsocket=True),
            listener(cls.p["wss"], useWebsocket=True, ssl=tls),
            listener(cls.p["proxy"], proxy=True),
            listener(cls.p["proxytls"], proxy=True, ssl=tls),
        ])
        # Cleanups run even when the set-up fails below.
        cls.addClassCleanup(shutil.rmtree, cls.certs, ignore_errors=True)
        cls.addClassCleanup(cls.broker.stop)
        cls.broker.wait_started()

    def cert(self, name):
        return os.path.join(self.certs, name)

    def roundtrip(self, port, transport="tcp", tls=None, client_id="rt", protocol=mqtt.MQTTv311):
        """Subscribe and publish to oneself with paho; returns the payload received."""
        got = []
        c = mqtt.Client(client_id=client_id, transport=transport, protocol=protocol)
        if tls:
            c.tls_set(**tls)
        c.on_message = lambda cl, u, m: got.append(m.payload)
        c.connect("127.0.0.1", port)
        c.loop_start()
        try:
            deadline = time.time() + 10
            while not c.is_connected() and time.time() < deadline:
                time.sleep(0.02)
            c.subscribe("t/" + client_id, qos=1)
            time.sleep(0.2)
            c.publish("t/" + client_id, b"over-" + transport.encode(), qos=1)
            while not got and time.time() < deadline:
                time.sleep(0.02)
        finally:
            c.loop_stop()
            c.disconnect()
        return got

    def test_start_lines(self):
        log = self.broker.log()
        self.assertIn("mqtt  start success host：127.0.0.1 port: %d" % self.p["tcp"], log)
        self.assertIn("mqtts start success host：127.0.0.1 port: %d" % self.p["tls"], log)
        self.assertIn("ws    start success host：127.0.0.1 port: %d" % self.p["ws"], log)
        self.assertIn("wss   start success host：127.0.0.1 port: %d" % self.p["wss"], log)

    def test_tcp_tls_ws_wss(self):
        self.assertEqual(self.roundtrip(self.p["tcp"], client_id="tcp"), [b"over-tcp"])
        self.assertEqual(self.roundtrip(self.p["tls"], tls={"ca_certs": self.cert("ca.crt")},
                                        client_id="tls"), [b"over-tcp"])
        self.assertEqual(self.roundtrip(self.p["ws"], transport="websockets", client_id="ws"),
                         [b"over-websockets"])
        self.assertEqual(self.roundtrip(self.p["wss"], transport="websockets",
                                        tls={"ca_certs": self.cert("ca.crt")}, client_id="wss"),
                         [b"over-websockets"])

    def test_every_version_over_websocket_and_tls(self):
        ca = {"ca_certs": self.cert("ca.crt")}
        for name, protocol in (("v31", mqtt.MQTTv31), ("v5", mqtt.MQTTv5)):
            self.assertEqual(self.roundtrip(self.p["wss"], transport="websockets", tls=ca,
                                            client_id="wss-" + name, protocol=protocol),
                             [b"over-websockets"], name)
            self.assertEqual(self.roundtrip(self.p["ws"], transport="websockets",
                                            client_id="ws-" + name, protocol=protocol),
                             [b"over-websockets"], name)
            self.assertEqual(self.roundtrip(self.p["tls"], tls=ca, client_id="tls-" + name,
                                            protocol=protocol), [b"over-tcp"], name)

    def test_client_certificates_when_ca_is_set(self):
        tls = {"ca_certs": self.cert("ca.crt"), "certfile": self.cert("client.crt"),
               "keyfile": self.cert("client.key")}
        self.assertEqual(self.roundtrip(self.p["mtls"], tls=tls, client_id="mtls"), [b"over-tcp"])
        result = subprocess.run(
            ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.p["mtls"]), "--cafile",
             self.cert("ca.crt"), "-t", "x", "-m", "y"], capture_output=True, timeout=15)
        self.assertNotEqual(result.returncode, 0)

    def test_mosquitto_over_tls_mqtt5(self):
        result = subprocess.run(
            ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.p["tls"]), "--cafile",
             self.cert("ca.crt"), "-V", "mqttv5", "-t", "x", "-m", "y", "-q", "1"],
            capture_output=True, timeout=15)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_websocket_wrong_path_is_refused(self):
        s = socket.create_connection(("127.0.0.1", self.p["ws"]), timeout=10)
        s.sendall(b"GET /other HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade"
                  b"\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13"
                  b"\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n")
        self.assertIn(b"404", s.recv(4096))
        s.close()

    def test_node_closes_each_layer_after_the_last_packet(self):
        # After a client's DISCONNECT the node closes: a WebSocket client reads a Close
        # frame (code 1000), a TLS client the close_notify, and then the end of the
        # stream.
        ctx = ssl.create_default_context(cafile=self.cert("ca.crt"))
        # A bare end of the TCP stream, without close_notify, raises an SSLError.
        ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
        connect = packet(0x10, utf8("MQTT") + bytes([4, 2]) + struct.pack("!H", 60) + utf8("bye"))
        for name in ("tcp", "tls", "ws", "wss"):
            with self.subTest(transport=name):
                s = socket.create_connection(("127.0.0.1", self.p[name]), timeout=10)
                if name in ("tls", "wss"):
                    s = ctx.wrap_socket(s, server_hostname="127.0.0.1")
                if name in ("ws", "wss"):
                    ws = WebSocket(s)
                    ws.send(connect)
                    self.assertEqual(ws.read_frame(), (0x2, b"\x20\x02\x00\x00"))
                    ws.send(b"\xe0\x00")
                    self.assertEqual(ws.read_frame(), (0x8, b"\x03\xe8"))
                    ws.send(b"\x03\xe8", opcode=0x8)
                else:
                    c = RawClient(0, sock=s)
                    c.connect("bye")
                    c.disconnect()
                self.assertEqual(s.recv(16), b"")
                s.close()

    def test_failed_tls_handshake_names_the_listener_and_the_reason(self):
        cases = (("plain MQTT client", "tls", None, "wrong version number"),
                 ("no client certificate", "mtls", ssl.create_default_context(
                     cafile=self.cert("ca.crt")), "peer did not return a certificate"))
        for name, port, ctx, reason in cases:
            with self.subTest(client=name):
                s = socket.create_connection(("127.0.0.1", self.p[port]), timeout=10)
                if ctx:
                    s = ctx.wrap_socket(s, server_hostname="127.0.0.1")
                c = RawClient(0, sock=s)
                try:
                    c.connect(name, expect=None)
                    c.expect_closed()
                except ssl.SSLError:
                    pass  # the refusal of the certificate, read by the client
                c.close()
                self.broker.wait_log("[SEVERE] mqtt accept error host：127.0.0.1 port: %d "
                                     "(TLS handshake from /127.0.0.1: %s" % (self.p[port], reason))

    def test_proxy_v1_and_v2_set_the_client_address(self):
        s = socket.create_connection(("127.0.0.1", self.p["proxy"]), timeout=10)
        s.sendall(b"PROXY TCP4 203.0.113.9 198.51.100.1 51000 1883\r\n")
        c = RawClient(0, sock=s)
        c.connect("behind-v1")
        c.ping()
        c.expect(PINGRESP)
        self.broker.wait_log("connect success  behind-v1 203.0.113.9  ")
        c.close()

        s = socket.create_connection(("127.0.0.1", self.p["proxy"]), timeout=10)
        header = b"\r\n\r\n\x00\r\nQUIT\n" + bytes([0x21, 0x11]) + struct.pack("!H", 12)
        header += socket.inet_aton("192.0.2.44") + socket.inet_aton("192.0.2.1")
        header += struct.pack("!HH", 40000, 1883)
        s.sendall(header)
        c = RawClient(0, sock=s)
        c.connect("behind-v2")
        self.broker.wait_log("connect success  behind-v2 192.0.2.44  ")
        c.close()

        s = socket.create_connection(("127.0.0.1", self.p["proxy"]), timeout=10)
        c = RawClient(0, sock=s)
        c.connect("no-header", expect=None)
        c.expect_closed()

    def test_proxy_header_ahead_of_tls(self):
        raw = socket.create_connection(("127.0.0.1", self.p["proxytls"]), timeout=10)
        raw.sendall(b"PROXY TCP4 203.0.113.10 198.51.100.1 51000 1883\r\n")
        ctx = ssl.create_default_context(cafile=self.cert("ca.crt"))
        s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        c = RawClient(0, sock=s)
        c.connect("behind-tls")
        c.ping()
        c.expect(PINGRESP)
        self.broker.wait_log("connect success  behind-tls 203.0.113.10  ")
        c.close()


class StartupTest(unittest.TestCase):
    def test_empty_listener_list_keeps_running(self):
        broker = Broker([])
        try:
            broker.wait_log("|___|")
            time.sleep(0.5)
            self.assertIsNone(broker.proc.poll())
            self.assertNotIn("start", broker.log())
        finally:
            broker.stop()

    def test_taken_port_and_missing_certificate_do_not_stop_others(self):
        port, good = free_port(), free_port()
        broker = Broker([listener(port), listener(port),
                         listener(free_port(), ssl={"key": "missing.key", "crt": "missing.crt",
                                                    "ca": None}),
                         listener(good)])
        try:
            broker.wait_log("mqtt  start error host：127.0.0.1 port: %d" % port)
            broker.wait_log("mqtt accept error")
            broker.wait_log("mqtt  start success host：127.0.0.1 port: %d" % good)
            c = RawClient(good)
            c.connect("ok")
            c.close()
        finally:
            broker.stop()


if __name__ == "__main__":
    harness.main()
