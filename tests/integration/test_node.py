"""The node as a process: stop signals, exit status, a configuration file that
cannot be used, a standard error that cannot be written, and the harness's own
check for sanitizer reports."""

import json
import os
import signal
import socket
import struct
import time
import unittest

import harness
from harness import (Broker, HeldPorts, RawClient, free_port, listener, DEFAULT_PORTS, PUBLISH,
                     SUBACK)

import paho.mqtt.client as mqtt

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN_DEFAULTS = os.path.join(HERE, "..", "unit", "config", "golden", "mqtt.json")
README = os.path.join(HERE, "..", "..", "README.md")


def readme_example():
    """The first json block of the README's "mqtt.json" section, as it stands."""
    with open(README) as f:
        text = f.read()
    section = text[text.index("\n## mqtt.json\n"):]
    return section[section.index("```json\n") + 8:section.index("\n```\n")]


def wait_port(port, broker, timeout=15):
    """Connects once the broker listens on port; for brokers whose log cannot be read."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            return RawClient(port)
        except ConnectionRefusedError:
            if broker.proc.poll() is not None:
                raise AssertionError("broker exited with %s" % broker.proc.returncode)
            time.sleep(0.05)
    raise AssertionError("port %d never opened" % port)


class StopTest(unittest.TestCase):
    def test_stop_signals_log_one_line_close_connections_and_exit_zero(self):
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(signal=name):
                port = free_port()
                broker = Broker([listener(port, retryInterval=1)])
                self.addCleanup(broker.stop)
                broker.wait_started()
                # A QoS 1 copy left unacknowledged keeps a resend pending on the timer,
                # and a will waits for the close.
                sub = RawClient(port)
                self.addCleanup(sub.close)
                sub.connect("sub", will=("will/t", b"gone", 1, False))
                self.assertEqual(sub.subscribe(1, ("t", 1)), [1])
                sub.publish("t", b"x", qos=1, pid=1)
                kinds = {sub.read().type, sub.read().type}
                self.assertIn(PUBLISH, kinds)

                broker.proc.send_signal(sig)
                self.assertEqual(broker.wait_exit(), 0)
                sub.expect_closed()
                log = broker.log()
                self.assertEqual(log.count("received, stopping"), 1, log)
                self.assertIn("[INFO] %s received, stopping" % name, log)
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", port), timeout=5).close()

    def test_no_listener_opened_exits_nonzero(self):
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            broker = Broker([listener(port), listener(port, useWebsocket=True)])
            broker.expected_status = 1
            self.addCleanup(broker.stop)
            self.assertEqual(broker.wait_exit(), 1)
        log = broker.log()
        self.assertIn("mqtt  start error host：127.0.0.1 port: %d (Address already in use)" % port,
                      log)
        self.assertIn("ws    start error host：127.0.0.1 port: %d (Address already in use)" % port,
                      log)
        self.assertIn("[SEVERE] no listener opened, stopping", log)

    def test_listener_without_certificate_says_why(self):
        port = free_port()
        broker = Broker([listener(port, ssl={"key": "missing.key", "crt": "missing.crt",
                                             "ca": None})])
        broker.expected_status = 1
        self.addCleanup(broker.stop)
        self.assertEqual(broker.wait_exit(), 1)
        log = broker.log()
        self.assertIn("[SEVERE] mqtt accept error host：127.0.0.1 port: %d (TLS certificate chain "
                      "missing.crt: No such file or directory)" % port, log)
        self.assertIn("no listener opened", log)

# The README's way of explaining a file: comments inside it, which JSON lacks.
COMMENTED = """{
  "mqtt" : [ {                         // one object per listener
    "host" : "127.0.0.1",
    "port" : %d
  } ]
}"""


class BusyDefaultPortsTest(unittest.TestCase):
    """Another broker on the machine holds 1883 and 8083: the tests run the node
    on free ports and pass all the same; only the built-in defaults meet the
    busy ports."""

    def setUp(self):
        self.held = HeldPorts(DEFAULT_PORTS)
        self.addCleanup(self.held.close)

    def test_node_on_free_ports_serves_tcp_and_websocket(self):
        tcp, ws = free_port(), free_port()
        broker = Broker([listener(tcp), listener(ws, useWebsocket=True)])
        self.addCleanup(broker.stop)
        broker.wait_started()
        for port, transport in ((tcp, "tcp"), (ws, "websockets")):
            with self.subTest(transport):
                got = []
                c = mqtt.Client(client_id="busy-" + transport, transport=transport)
                c.on_message = lambda cl, u, m: got.append(m.payload)
                c.on_subscribe = lambda cl, u, mid, q: cl.publish("busy/t", b"through", qos=1)
                c.on_connect = lambda cl, u, f, rc: cl.subscribe("busy/t", qos=1)
                c.connect("127.0.0.1", port)
                c.loop_start()
                deadline = time.time() + 10
                while not got and time.time() < deadline:
                    time.sleep(0.02)
                c.disconnect()
                c.loop_stop()
                self.assertEqual(got, [b"through"])
        for port in DEFAULT_PORTS:
            self.assertNotIn("port: %d" % port, broker.log())

    def test_missing_file_gets_the_defaults_written_and_used(self):
        broker = Broker([], config_file=False)
        broker.expected_status = 1
        self.addCleanup(broker.stop)
        self.assertEqual(broker.wait_exit(), 1)
        with open(os.path.join(broker.dir, "mqtt.json"), "rb") as f, \
                open(GOLDEN_DEFAULTS, "rb") as golden:
            self.assertEqual(f.read(), golden.read())
        # The defaults are used: both listeners try their ports, all interfaces.
        log = broker.log()
        self.assertIn("mqtt  start error host：0.0.0.0 port: 1883 (Address already in use)", log)
        self.assertIn("ws    start error host：0.0.0.0 port: 8083 (Address already in use)", log)
        self.assertLess(log.index("|___|"), log.index("port: 1883"))  # banner first

    def test_readme_example_is_the_written_defaults_and_the_node_uses_it(self):
        example = readme_example()
        with open(GOLDEN_DEFAULTS) as golden:
            self.assertEqual(example, golden.read())
        broker = Broker([], config_file=False, files={"mqtt.json": example})
        broker.expected_status = 1
        self.addCleanup(broker.stop)
        # Taken as it stands (not refused with status 2): both listeners try their ports.
        self.assertEqual(broker.wait_exit(), 1)
        log = broker.log()
        self.assertIn("mqtt  start error host：0.0.0.0 port: 1883 (Address already in use)", log)
        self.assertIn("ws    start error host：0.0.0.0 port: 8083 (Address already in use)", log)


class UnusableConfigurationTest(unittest.TestCase):
    """A "mqtt.json" that exists but cannot be used stops the node before any
    listener opens: one line names the file, where the fault is and what it is,
    the exit status is 2, and the file stays as it was."""

    def test_each_fault_stops_the_node_with_one_line_naming_its_place(self):
        port = free_port()
        good = listener(port)
        tls_only = listener(port, ssl={"key": "k.pem", "crt": "c.pem", "ca": None})
        tls_only["useWebsockets"] = False  # one letter too many
        cases = [
            ("misspelt key", json.dumps({"mqtt": [dict(good, prot=1884)]}),
             'mqtt[0]: unknown key "prot"'),
            ("a TLS listener with a typo", json.dumps({"mqtt": [tls_only]}),
             'mqtt[0]: unknown key "useWebsockets"'),
            ("wrong type", json.dumps({"mqtt": [dict(good, port=str(port))]}),
             "mqtt[0].port: must be a whole number from 1 to 65535"),
            ("port too large", json.dumps({"mqtt": [good, dict(good, port=70000)]}),
             "mqtt[1].port: 70000 is out of range (1 to 65535)"),
            ("port zero", json.dumps({"mqtt": [dict(good, port=0)]}),
             "mqtt[0].port: 0 is out of range (1 to 65535)"),
            ("negative size", json.dumps({"mqtt": [dict(good, maxMessageSize=-1)]}),
             "mqtt[0].maxMessageSize: -1 is out of range (0 to 2147483647)"),
            ("negative interval", json.dumps({"mqtt": [dict(good, retryInterval=-2000)]}),
             "mqtt[0].retryInterval: -2000 is out of range (0 to 2147483647)"),
            ("negative window", json.dumps({"mqtt": [good],
                                            "system": {"unConfirmFlightWindowSize": -1}}),
             "system.unConfirmFlightWindowSize: -1 is out of range (0 to 2147483647)"),
            ("unknown strategy", json.dumps({"mqtt": [good],
                                             "system": {"shareStrategy": "random"}}),
             'system.shareStrategy: must be "HASH" or "RANDOM"'),
            ("key given twice", '{"mqtt": [{"port": %d, "port": %d}]}' % (port, port),
             'mqtt[0]: key "port" given twice'),
            ("comments", COMMENTED % port,
             "line 2, column 40: syntax error while parsing object key - invalid literal; "
             "expected string literal (JSON has no comments)"),
            ("trailing comma", '{\n  "mqtt" : [ ],\n}',
             "line 3, column 1: syntax error while parsing object key - unexpected '}'; "
             "expected string literal"),
            ("nested too deep", '{"mqtt": ' + "[" * 100000 + "]" * 100000 + "}",
             "line 1, column 25: arrays and objects nested deeper than 16 levels"),
            ("empty", "", "the file is empty"),
            ("null", "null", "the file holds null"),
        ]
        for name, text, where in cases:
            with self.subTest(name):
                broker = Broker([], files={"mqtt.json": text})
                broker.expected_status = 2
                self.addCleanup(broker.stop)
                self.assertEqual(broker.wait_exit(), 2)
                # The one line and nothing else: no banner, no listener line.
                self.assertEqual(broker.log(), "mqtt.json is not usable: %s\n" % where)
                with open(os.path.join(broker.dir, "mqtt.json")) as f:
                    self.assertEqual(f.read(), text)
                self.assertEqual(sorted(os.listdir(broker.dir)), ["mqtt.json", "stderr.log"])
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", port), timeout=5).close()


class PersistedLogTest(unittest.TestCase):
    """"persisted": true writes logs/Halvik-0.log, creating the folder; when the
    file cannot be opened the lines go to standard error after one line saying why."""

    def test_missing_logs_folder_is_created(self):
        port = free_port()
        broker = Broker([listener(port)], log={"level": "INFO", "persisted": True})
        self.addCleanup(broker.stop)
        c = wait_port(port, broker)
        c.connect("to-the-file")
        c.close()
        path = os.path.join(broker.dir, "logs", "Halvik-0.log")
        deadline = time.time() + 10
        text = ""
        while "connect success  to-the-file" not in text and time.time() < deadline:
            time.sleep(0.05)
            with open(path, encoding="utf-8") as f:
                text = f.read()
        self.assertIn("[INFO] mqtt  start success host：127.0.0.1 port: %d" % port, text)
        self.assertIn("connect success  to-the-file", text)
        self.assertEqual(broker.log(), "")

    def test_unopenable_log_file_says_why_and_logs_to_standard_error(self):
        port = free_port()
        broker = Broker([listener(port)], log={"level": "INFO", "persisted": True},
                        files={"logs": "a file where the folder should be"})
        self.addCleanup(broker.stop)
        broker.wait_started()
        c = RawClient(port)
        c.connect("to-stderr")
        c.close()
        broker.wait_log("connect success  to-stderr")
        lines = broker.log().splitlines()
        self.assertRegex(lines[0], r"^\S+ \S+ \[SEVERE\] logs/Halvik-0\.log cannot be opened "
                                   r"\(Not a directory\); logging to standard error instead$")
        self.assertEqual(sum("cannot be opened" in line for line in lines), 1)
        self.assertIn("|___|", broker.log())  # the banner too


class ClosedStandardErrorTest(unittest.TestCase):
    def test_node_goes_on_when_standard_error_is_gone(self):
        port = free_port()
        broker = Broker([listener(port)], stderr="closed")
        self.addCleanup(broker.stop)
        # Every client line is a write to the closed pipe.
        c = wait_port(port, broker)
        self.addCleanup(c.close)
        c.connect("c")
        for i in range(20):
            self.assertEqual(c.subscribe(i + 1, ("t/%d" % i, 0)), [0])
            c.publish("t/%d" % i, b"payload")
            topic, _, payload = harness.parse_publish(c.expect(PUBLISH))
            self.assertEqual((topic, payload), ("t/%d" % i, b"payload"))
        self.assertIsNone(broker.proc.poll())
        # stop() then expects exit status 0 after SIGTERM.


class SanitizerCheckTest(unittest.TestCase):
    """The harness's check, on the first lines that the sanitizers write."""

    def test_reports_are_found_and_log_lines_are_not(self):
        reports = [
            "==4711==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010",
            "==4711==ERROR: LeakSanitizer: detected memory leaks",
            "src/halvik/x.cpp:12:5: runtime error: signed integer overflow",
            "WARNING: ThreadSanitizer: data race (pid=4711)",
            "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior x.cpp:3:1",
        ]
        clean = [
            "2024-03-05 17:08:09.450 [INFO] mqtt  start success host：0.0.0.0 port: 1883",
            "2024-03-05 17:08:09.450 [SEVERE] mqtt accept error",
            "2024-03-05 17:08:09.450 [INFO] SIGTERM received, stopping",
        ]
        for line in reports:
            self.assertEqual(harness.sanitizer_reports("\n".join(clean + [line])), [line])
        self.assertEqual(harness.sanitizer_reports("\n".join(clean)), [])


if __name__ == "__main__":
    harness.main()
