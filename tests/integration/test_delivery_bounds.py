"""The bounds of what a session holds for its client, end to end with raw clients: the
waiting copies by number, a session's and the node's bytes, the output of a reader that
falls behind, the drop report lines, and a stop while copies are owed."""

import collections
import socket
import struct
import threading
import time

import harness
from harness import parse_publish, Broker, RawClient, listener, PUBLISH, PUBACK, PUBREC, PUBREL
from delivery import VERSIONS, drops, wait_listening, DeliveryBase


# ---- bounds of the waiting copies --------------------------------------------------


class SessionQueueBoundTest(DeliveryBase):
    system = {"maxSessionMessageSize": 5, "unConfirmFlightWindowSize": 2}

    def test_full_queue_drops_the_newest_and_reports_them_by_qos(self):
        pub = self.publisher()
        for version in VERSIONS:
            for away in (False, True):
                with self.subTest(version=version, away=away):
                    cid = "bound%d%s" % (version, "a" if away else "c")
                    topic = "bound/" + cid
                    sub = self.kept_subscriber(cid, version, topic, 2)
                    payloads = [b"%d" % n for n in range(10)]
                    if away:
                        self.drop(sub, cid)
                        kept, rest = 5, payloads
                    else:
                        # Connected: two in flight, unacknowledged, then five waiting.
                        kept, rest = 7, payloads[2:]
                        self.publish_acked(pub, topic, payloads[:2], 1)
                        self.expect_publishes(sub, 2)
                    self.publish_acked(pub, topic, rest, 1, first_pid=3)
                    self.publish_acked(pub, topic, [b"q2-%d" % n for n in range(4)], 2,
                                       first_pid=20)
                    self.drop_counts(cid, {1: 10 - kept, 2: 4})
                    if not away:
                        sub.expect_nothing(0.3)
                        self.drop(sub, cid)
                    # What was kept, in order, under the window.
                    sub = self.kept(cid, version, present=1)
                    got = []
                    while len(got) < kept:
                        copies = self.expect_publishes(sub, min(2, kept - len(got)))
                        for p in copies:
                            _, pid, payload = parse_publish(p, version)
                            got.append(payload)
                            sub.ack(PUBACK, pid)
                    sub.expect_nothing(0.5)
                    self.assertEqual(got, [b"%d" % n for n in range(kept)])
                    self.drop(sub, cid)


class ByteBoundsTest(DeliveryBase):
    """Payloads of about 1 MiB, so the byte bounds are reached first; errors-only logging
    keeps the payloads out of the log."""
    PAYLOAD = 1024 * 1024 - 4096  # 16 fit in 16 MiB with up to 4 KiB per copy besides

    def setUp(self):
        self.port = harness.free_port()
        # The window leaves the copies in flight to the output's bound.
        self.broker = Broker([listener(self.port, maxMessageSize=2 * 1024 * 1024)],
                             system={"unConfirmFlightWindowSize": 100000},
                             log={"level": "SEVERE", "persisted": False})
        self.clients = []
        self.closes = collections.Counter()
        self.addCleanup(self.broker.stop)
        self.addCleanup(lambda: [c.close() for c in self.clients])
        wait_listening(self.port, self.broker)

    def away(self, client_id, topic):
        """A kept session whose client is gone; its copies wait."""
        sub = self.kept_subscriber(client_id, 4, topic, 1)
        sub.disconnect()
        sub.expect_closed()

    def test_session_byte_bound(self):
        self.away("bytes", "bytes/t")
        pub = self.publisher()
        payloads = [bytes([n]) * self.PAYLOAD for n in range(20)]
        self.publish_acked(pub, "bytes/t", payloads, 1)
        self.drop_counts("bytes", {1: 4})
        sub = self.kept("bytes", 4, present=1)
        copies = self.expect_publishes(sub, 16)
        sub.expect_nothing(0.5)
        self.assertTrue([parse_publish(p)[2] for p in copies] == payloads[:16],
                        "copies lost or out of order")

    def test_node_byte_bound_and_its_release(self):
        sessions = 20
        for n in range(sessions):
            self.away("node%d" % n, "node/t")
        pub = self.publisher()
        for n in range(16):
            self.publish_acked(pub, "node/t", [bytes([n]) * self.PAYLOAD], 1, first_pid=n + 1)
        # 320 copies of which 256 MiB hold about 256.
        total = sessions * 16
        low, high = total - (256 << 20) // self.PAYLOAD, total - (256 << 20) // (self.PAYLOAD + 4096)
        deadline = time.time() + 15
        while True:
            log = self.broker.log()
            dropped = sum(sum(drops(log, "node%d" % n)[0].values()) for n in range(sessions))
            if dropped >= low or time.time() > deadline:
                break
            time.sleep(0.1)
        time.sleep(1.5)  # any later report of these drops
        log = self.broker.log()
        dropped = sum(sum(drops(log, "node%d" % n)[0].values()) for n in range(sessions))
        self.assertTrue(low <= dropped <= high, "%d dropped, expected %d to %d" % (dropped, low,
                                                                                   high))
        # Sessions that end give their bytes back: two clean starts make room for more.
        for n in range(2):
            self.raw(4).connect("node%d" % n, clean=True)
        time.sleep(1)  # the ended sessions let go on their own executors
        self.publish_acked(pub, "node/t", [b"z" * self.PAYLOAD], 1, first_pid=100)
        time.sleep(1.5)
        log = self.broker.log()
        again = sum(sum(drops(log, "node%d" % n)[0].values()) for n in range(sessions))
        self.assertEqual(again, dropped)

    def test_slow_reader_loses_no_qos1_copy_at_the_output_bound(self):
        # 15 MiB for a subscriber that does not read meanwhile: far past the socket's
        # buffers and the output's soft bound, within the session's bound.
        sub = self.raw(4)
        sub.connect("slow")
        sub.subscribe(1, ("slow/t", 1))
        pub = self.publisher()
        payloads = [bytes([n]) * (256 * 1024) for n in range(60)]
        self.publish_acked(pub, "slow/t", payloads, 1)
        got = []
        for _ in payloads:
            p = sub.expect(PUBLISH, timeout=20)
            self.assertEqual(p.qos, 1)
            _, pid, payload = parse_publish(p)
            got.append(payload)
            sub.ack(PUBACK, pid)
        self.assertTrue(got == payloads, "copies lost or out of order")
        sub.expect_nothing(0.5)
        self.assertEqual(drops(self.broker.log(), "slow")[1], [])

    def test_unread_copies_past_the_hard_output_bound_wait_or_are_counted(self):
        # 70 MiB for a subscriber that reads nothing meanwhile: past the output's hard
        # bound, which would close the connection. The copies wait in the session instead;
        # past its 16 MiB the newest are dropped and counted, and the connection stays.
        sub = self.raw(4)
        sub.connect("unread")
        sub.subscribe(1, ("unread/t", 1))
        pub = self.publisher()
        payloads = [struct.pack("!I", n) * (64 * 1024) for n in range(280)]
        self.publish_acked(pub, "unread/t", payloads, 1)
        got = []
        while True:
            try:
                p = sub.read(3.0)
            except socket.timeout:
                break
            self.assertIsNotNone(p, "connection closed after %d copies" % len(got))
            _, pid, payload = parse_publish(p)
            got.append(payload)
            sub.ack(PUBACK, pid)
        self.assertGreaterEqual(len(got), 60)
        self.assertTrue(got == payloads[:len(got)], "copies lost or out of order")
        self.drop_counts("unread", {1: len(payloads) - len(got)})

    def test_stalled_subscriber_going_away_writes_a_few_lines(self):
        pub = self.publisher()
        for kept in (False, True):
            with self.subTest(kept=kept):
                cid = "stall-%s" % ("kept" if kept else "clean")
                topic = "stall/" + cid
                small = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                small.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                small.settimeout(10)
                small.connect(("127.0.0.1", self.port))
                sub = RawClient(self.port, sock=small)
                self.clients.append(sub)
                sub.connect(cid, clean=not kept)
                sub.subscribe(1, (topic, 1))
                started = time.time()
                # 20 MiB: more than the output's bound and the queue's 1000 copies.
                count = 5000
                payload = b"p" * 4096
                for n in range(count):
                    pub.publish(topic, payload, qos=1, pid=n % 65535 + 1)
                for n in range(count):
                    pub.expect(PUBACK)
                # A reset, not a close: the node's output for it is refused.
                sub.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sub.close()
                time.sleep(2.5)  # the last reports are due a second after the drops
                elapsed = time.time() - started
                lines = [l for l in self.broker.log().splitlines()
                         if "write error" in l and " %s " % cid in l]
                counts, _ = drops(self.broker.log(), cid)
                self.assertGreater(counts[1], 0, "the queue bound was never reached")
                self.assertEqual(set(counts), {1})
                # One line per second for the drops, one for the copies refused at the
                # close; none carries a payload.
                self.assertLessEqual(len(lines), int(elapsed) + 2, "\n".join(lines))
                for line in lines:
                    self.assertLess(len(line), 300, line)


# ---- a stop while copies are unacknowledged ----------------------------------------


class StopWithCopiesInFlightTest(DeliveryBase):
    system = {"unConfirmFlightWindowSize": 3}

    def owe_copies(self, publisher):
        """On both versions, a live session and a kept one whose client is away, each owed
        QoS 1 copies in flight, a QoS 2 one at its PUBREL and more waiting."""
        for version in VERSIONS:
            live = self.kept_subscriber("live%d" % version, version, "stop/#", 2)
            away = self.kept_subscriber("away%d" % version, version, "stop/#", 2)
            self.publish_acked(publisher, "stop/1", [b"a", b"b"], 1)
            self.publish_acked(publisher, "stop/2", [b"c"], 2, first_pid=3)
            self.publish_acked(publisher, "stop/1", [b"d", b"e"], 1, first_pid=4)
            for c in (live, away):
                p1, p2, p3 = self.expect_publishes(c, 3)
                c.ack(PUBREC, parse_publish(p3, version)[1])
                c.expect(PUBREL)
            self.drop(away, "away%d" % version)

    def assert_only_drop_reports(self):
        # Copies dropped at a bound or refused by closing connections are reported; no
        # other error is.
        for line in self.broker.log().splitlines():
            if "[SEVERE]" in line:
                self.assertRegex(line, r"\[SEVERE\] write error (dropped|closed)  ")

    def test_sigterm_with_copies_in_flight_waiting_and_kept(self):
        pub = self.publisher()
        self.owe_copies(pub)
        self.broker.stop_process()  # exit 0, no sanitizer report
        self.assert_only_drop_reports()

    # The stop joins the connections' event loops before it runs the queued packet tasks;
    # tasks of a flooded connection, run then, post to its loop (a write, a resumed read).
    # Those must not keep the connection, and through it the loop, alive: the sanitizer
    # build's leak check would fail the stop.
    def test_sigterm_during_a_flood_with_copies_owed(self):
        pubs = [self.raw(4), self.raw(5)]
        for n, c in enumerate(pubs):
            c.connect("flood%d" % n)
        self.owe_copies(pubs[0])
        # Publishers flood both QoS levels, reading nothing, while the node stops: their
        # connections reach the bound of their queued packets and stop being read.
        done = threading.Event()

        def flood(client):
            try:
                for n in range(20000):
                    if done.is_set():
                        return
                    qos, pid = n % 2 + 1, n % 60000 + 10
                    client.publish("stop/%d" % qos, b"f%d" % n, qos=qos, pid=pid)
                    if qos == 2:
                        client.ack(PUBREL, pid)
            except OSError:
                pass

        threads = [threading.Thread(target=flood, args=(c,)) for c in pubs]
        for t in threads:
            t.start()
        try:
            time.sleep(0.3)
            self.broker.stop_process()  # exit 0, no sanitizer report
        finally:
            done.set()
            for t in threads:
                t.join(10)
        self.assert_only_drop_reports()


if __name__ == "__main__":
    harness.main()
