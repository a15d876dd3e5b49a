"""The broker end to end: the real binary driven over loopback by a raw client
that sees every byte, and by real clients (paho, mosquitto_pub/sub)."""

import socket
import struct
import subprocess
import time

import harness
from harness import (reason, RawClient, parse_publish, CONNACK, PUBLISH, PUBACK, PUBREC, PUBREL,
                     PUBCOMP, SUBACK, PINGRESP)


class BrokerTest(harness.BrokerTestCase):
    pass


class ConnectionTest(BrokerTest):
    def test_connect_ping_and_versions(self):
        for version in (3, 4, 5):
            c = self.client("v%d" % version, version=version)
            c.ping()
            c.expect(PINGRESP)
        self.broker.wait_log("connect success  v4 /127.0.0.1  ")
        self.broker.wait_log("read ping  v5 /127.0.0.1  ")

    def test_refusals_answer_with_connack_and_close(self):
        bad_level = RawClient(self.port)
        self.clients.append(bad_level)
        body = harness.utf8("MQTT") + bytes([9, 2]) + struct.pack("!H", 60) + harness.utf8("x")
        bad_level.send(harness.packet(0x10, body))
        ack = bad_level.expect(CONNACK)
        self.assertEqual(ack.body, b"\x00\x01")
        bad_level.expect_closed()

        long_id = RawClient(self.port, version=3)
        self.clients.append(long_id)
        long_id.connect("x" * 24, expect=2)
        long_id.expect_closed()

        empty_unclean = RawClient(self.port, version=4)
        self.clients.append(empty_unclean)
        empty_unclean.connect("", clean=False, expect=2)
        empty_unclean.expect_closed()

    def test_empty_identifier_gets_its_own_identity(self):
        a = self.client("", version=4)
        b = self.client("", version=4)
        # Both stay connected: neither took the other over.
        a.ping()
        a.expect(PINGRESP)
        b.ping()
        b.expect(PINGRESP)
        c5 = RawClient(self.port, version=5)
        self.clients.append(c5)
        ack = c5.connect("")
        self.assertIn(b"halvik-", ack.body)  # Assigned Client Identifier property

    def test_server_packet_from_a_client_is_logged_and_skipped(self):
        c = self.client("odd")
        c.send(b"\x90\x03\x00\x01\x00")  # a SUBACK
        c.ping()
        c.expect(PINGRESP)
        self.broker.wait_log("[SEVERE] mqtt accept error")

    def test_gated_packets_before_connect_are_dropped(self):
        c = RawClient(self.port)
        self.clients.append(c)
        c.ping()
        c.expect_nothing(0.5)
        c.connect("late")
        c.ping()
        c.expect(PINGRESP)

    def test_second_connect_closes_the_connection(self):
        c = self.client("twice")
        c.connect("twice", expect=None)
        c.expect_closed()

    def test_keepalive_timeout_publishes_will(self):
        watcher = self.client("watcher")
        self.assertEqual(watcher.subscribe(1, ("will/t", 0)), [0])
        self.client("dying", keepalive=1, will=("will/t", b"gone", 0, False))
        # 1.5 keep-alive periods of silence close it and publish the will.
        p = watcher.expect(PUBLISH, timeout=10)
        self.assertEqual(parse_publish(p)[0], "will/t")
        self.assertEqual(parse_publish(p)[2], b"gone")

    def test_disconnect_discards_will(self):
        watcher = self.client("watcher")
        watcher.subscribe(1, ("will/t", 0))
        c = self.client("leaving", will=("will/t", b"gone", 0, False))
        c.disconnect()
        c.expect_closed()
        self.broker.wait_log("close  leaving /127.0.0.1  ")
        watcher.expect_nothing(0.5)

    def test_disconnect_then_socket_close_discards_will(self):
        # Clients close the socket right behind their DISCONNECT; the close must
        # not overtake the DISCONNECT and publish the will.
        watcher = self.client("watcher")
        watcher.subscribe(1, ("will/t", 0))
        for i in range(20):
            c = RawClient(self.port)
            c.connect("quick%d" % i, will=("will/t", b"gone", 0, False))
            c.sock.sendall(b"\xe0\x00")
            c.close()
        self.broker.wait_log("close  quick19 /127.0.0.1  ")
        watcher.expect_nothing(0.5)

    def test_disconnect_with_will_message_keeps_will(self):
        watcher = self.client("watcher")
        watcher.subscribe(1, ("will/t", 0))
        c = self.client("leaving5", version=5, will=("will/t", b"kept", 0, False))
        c.disconnect(reason=0x04)
        p = watcher.expect(PUBLISH)
        self.assertEqual(parse_publish(p)[2], b"kept")

    def test_takeover_closes_older_connection_and_keeps_newer(self):
        watcher = self.client("watcher")
        watcher.subscribe(1, ("will/t", 0))
        old = self.client("same", will=("will/t", b"old", 0, False))
        new = self.client("same")
        old.expect_closed()
        p = watcher.expect(PUBLISH)
        self.assertEqual(parse_publish(p)[2], b"old")
        new.ping()
        new.expect(PINGRESP)


class PublishTest(BrokerTest):
    listener_overrides = {"retryInterval": 1, "retrySize": 3}

    def test_qos_levels_are_the_lower_of_publish_and_subscription(self):
        sub = self.client("sub")
        self.assertEqual(sub.subscribe(1, ("q/0", 0), ("q/1", 1), ("q/2", 2)), [0, 1, 2])
        pub = self.client("pub")
        pub.publish("q/1", b"a", qos=2, pid=7)
        rec = pub.expect(PUBREC)
        self.assertEqual(rec.body[:2], b"\x00\x07")
        sub.expect_nothing(0.3)  # delivered only on PUBREL
        pub.ack(PUBREL, 7)
        self.assertEqual(pub.expect(PUBCOMP).body[:2], b"\x00\x07")
        p = sub.expect(PUBLISH)
        self.assertEqual((p.qos, p.dup, p.retain), (1, False, False))
        topic, pid, payload = parse_publish(p)
        self.assertEqual((topic, pid, payload), ("q/1", 1, b"a"))
        sub.ack(PUBACK, pid)

        pub.publish("q/0", b"b", qos=1, pid=8)
        self.assertEqual(pub.expect(PUBACK).body, b"\x00\x08")
        p = sub.expect(PUBLISH)
        self.assertEqual((p.qos, parse_publish(p)[1]), (0, None))

        pub.publish("q/2", b"c", qos=0)
        p = sub.expect(PUBLISH)
        self.assertEqual(p.qos, 0)

    def test_unacknowledged_delivery_is_resent_with_dup(self):
        sub = self.client("sub")
        sub.subscribe(1, ("r", 1))
        pub = self.client("pub")
        pub.publish("r", b"x", qos=1, pid=1)
        pub.expect(PUBACK)
        first = sub.expect(PUBLISH)
        self.assertFalse(first.dup)
        again = sub.expect(PUBLISH, timeout=10)
        self.assertTrue(again.dup)
        self.assertEqual(parse_publish(again)[1], parse_publish(first)[1])
        sub.ack(PUBACK, parse_publish(first)[1])

    def test_qos2_delivery_flow_and_log_lines(self):
        sub = self.client("sub")
        sub.subscribe(1, ("f", 2))
        pub = self.client("pub")
        pub.publish("f", b"hi", qos=2, pid=5)
        pub.expect(PUBREC)
        pub.ack(PUBREL, 5)
        pub.expect(PUBCOMP)
        p = sub.expect(PUBLISH)
        pid = parse_publish(p)[1]
        sub.ack(PUBREC, pid)
        rel = sub.expect(PUBREL)
        self.assertEqual(rel.flags, 0x2)
        sub.ack(PUBCOMP, pid)
        for line in ("read pub  pub /127.0.0.1 qos2 5 6869 ",
                     "write pub rec success  pub /127.0.0.1 5 ",
                     "read pub rel  pub /127.0.0.1 5 ",
                     "write publish comp success  pub /127.0.0.1 5 ",
                     "write pub success  sub /127.0.0.1 qos2 %d 6869 " % pid,
                     "read pub rec  sub /127.0.0.1 %d " % pid,
                     "write pub rel success  sub /127.0.0.1 %d " % pid,
                     "read pub comp  sub /127.0.0.1 %d " % pid):
            self.broker.wait_log(line)

    def test_qos2_duplicates_and_unknown_release(self):
        pub = self.client("pub5", version=5)
        sub = self.client("sub")
        sub.subscribe(1, ("d", 2))
        pub.publish("d", b"1", qos=2, pid=3)
        self.assertEqual(reason(pub.expect(PUBREC)), 0x00)
        # A resend of the held message is acknowledged again and delivered once.
        pub.publish("d", b"1", qos=2, pid=3, dup=True)
        self.assertEqual(reason(pub.expect(PUBREC)), 0x00)
        sub.expect_nothing(0.3)
        pub.ack(PUBREL, 3)
        self.assertEqual(reason(pub.expect(PUBCOMP)), 0x00)
        sub.expect(PUBLISH)
        sub.expect_nothing(0.3)
        pub.ack(PUBREL, 3)
        self.assertEqual(reason(pub.expect(PUBCOMP)), 0x92)
        pub.ack(PUBREL, 99)
        self.assertEqual(reason(pub.expect(PUBCOMP)), 0x92)


class WindowTest(BrokerTest):
    system = {"unConfirmFlightWindowSize": 1}

    def fill_window(self, client):
        """Fills the client's own window with a delivery it never acknowledges."""
        client.subscribe(9, ("w/fill", 1))
        pub = self.client("filler")
        pub.publish("w/fill", b"x", qos=1, pid=1)
        pub.expect(PUBACK)
        client.expect(PUBLISH)

    def test_full_window_refuses_mqtt5_publish(self):
        sub = self.client("sub")
        sub.subscribe(1, ("w/t", 0))
        pub5 = self.client("pub5", version=5)
        self.fill_window(pub5)
        pub5.publish("w/t", b"no", qos=1, pid=2, retain=True)
        self.assertEqual(reason(pub5.expect(PUBACK)), 0x97)
        sub.expect_nothing(0.3)
        late = self.client("late")
        late.subscribe(1, ("w/t", 0))
        late.expect_nothing(0.3)  # refused, so nothing was retained

    def test_full_window_still_takes_mqtt311_publish(self):
        sub = self.client("sub")
        sub.subscribe(1, ("w/t", 0))
        pub = self.client("pub311")
        self.fill_window(pub)
        pub.publish("w/t", b"yes", qos=1, pid=2)
        self.assertEqual(pub.expect(PUBACK).body, b"\x00\x02")
        self.assertEqual(parse_publish(sub.expect(PUBLISH))[2], b"yes")


class RetainTest(BrokerTest):
    system = {"maxRetainExpiryInterval": 1}

    def test_retained_exact_wildcard_delete_and_expiry(self):
        pub = self.client("pub")
        pub.publish("r/a", b"A", qos=0, retain=True)
        pub.publish("r/b", b"B", qos=1, pid=1, retain=True)
        pub.expect(PUBACK)
        pub.publish("$sys/x", b"S", retain=True)
        sub = self.client("sub")
        self.assertEqual(sub.subscribe(1, ("r/+", 1)), [1])
        got = {}
        for _ in range(2):
            p = sub.expect(PUBLISH)
            self.assertTrue(p.retain)
            got[parse_publish(p)[0]] = parse_publish(p)[2]
            if p.qos:
                sub.ack(PUBACK, parse_publish(p)[1])
        self.assertEqual(got, {"r/a": b"A", "r/b": b"B"})
        everything = self.client("all")
        everything.subscribe(1, ("#", 0))
        topics = set()
        for _ in range(2):
            topics.add(parse_publish(everything.expect(PUBLISH))[0])
        self.assertEqual(topics, {"r/a", "r/b"})  # "#" does not match "$sys/x"
        everything.expect_nothing(0.3)

        pub.publish("r/a", b"", retain=True)  # deletes
        exact = self.client("exact")
        exact.subscribe(1, ("r/a", 0))
        exact.expect_nothing(0.3)

        time.sleep(2.2)  # past the 1 s lifetime
        expired = self.client("expired")
        expired.subscribe(1, ("r/b", 0))
        expired.expect_nothing(0.3)

    def test_resubscribe_replaces_qos_and_resends_retained(self):
        pub = self.client("pub")
        pub.publish("rs", b"v", qos=1, pid=1, retain=True)
        pub.expect(PUBACK)
        sub = self.client("sub")
        self.assertEqual(sub.subscribe(1, ("rs", 0)), [0])
        self.assertEqual(sub.expect(PUBLISH).qos, 0)
        self.assertEqual(sub.subscribe(2, ("rs", 1)), [1])
        self.assertEqual(sub.expect(PUBLISH).qos, 1)


class RoutingTest(BrokerTest):
    def test_wildcards_and_dollar_topics(self):
        sub = self.client("sub")
        self.assertEqual(sub.subscribe(1, ("a/+/c", 0), ("a/#", 0), ("#", 0), ("a/#/c", 0)),
                         [0, 0, 0, 0x80])
        pub = self.client("pub")
        pub.publish("a/b/c", b"1")
        for _ in range(3):
            self.assertEqual(parse_publish(sub.expect(PUBLISH))[0], "a/b/c")
        pub.publish("$SYS/x", b"2")
        sub.expect_nothing(0.3)

    def test_unsubscribe_stops_delivery(self):
        sub = self.client("sub", version=5)
        sub.subscribe(1, ("u/1", 0), ("u/2", 0))
        unsuback = sub.unsubscribe(2, "u/1", "nothing")
        self.assertEqual(unsuback.body[-2:], b"\x00\x00")
        pub = self.client("pub")
        pub.publish("u/1", b"x")
        pub.publish("u/2", b"y")
        self.assertEqual(parse_publish(sub.expect(PUBLISH), 5)[0], "u/2")
        sub.expect_nothing(0.3)


class SharedBase(BrokerTest):
    def shared_members(self, count, group="g", filt="s/t"):
        members = []
        for i in range(count):
            m = self.client("m%d" % i)
            self.assertEqual(m.subscribe(1, ("$share/%s/%s" % (group, filt), 0)), [0])
            members.append(m)
        return members

    def count_received(self, members, n):
        counts = [0] * len(members)
        for _ in range(n):
            got = False
            deadline = time.time() + 10
            while not got and time.time() < deadline:
                for i, m in enumerate(members):
                    try:
                        p = m.read(0.02)
                    except socket.timeout:
                        continue
                    self.assertEqual(parse_publish(p)[0], "s/t")  # topic as published
                    counts[i] += 1
                    got = True
                    break
        return counts


class RandomSharedTest(SharedBase):
    def test_random_spreads_and_skips_offline_members(self):
        members = self.shared_members(2)
        pub = self.client("pub")
        for i in range(200):
            pub.publish("s/t", b"%d" % i)
        counts = self.count_received(members, 200)
        self.assertEqual(sum(counts), 200)
        self.assertTrue(all(c > 0 for c in counts), counts)
        members[0].close()
        self.broker.wait_log("close  m0 /127.0.0.1  ")
        pub.publish("s/t", b"after")
        self.assertEqual(parse_publish(members[1].expect(PUBLISH))[2], b"after")

    def test_invalid_shared_filters(self):
        c = self.client("c", version=5)
        self.assertEqual(c.subscribe(1, ("$share//a", 0), ("$share/g+/a", 0), ("$share/g/", 0),
                                     ("a/$share/b", 0)),
                         [0x8F, 0x8F, 0x8F, 0])


class HashSharedTest(SharedBase):
    system = {"shareStrategy": "HASH"}

    def test_hash_keeps_one_member_per_publisher(self):
        members = self.shared_members(3)
        pub = self.client("publisher-1")
        for i in range(30):
            pub.publish("s/t", b"%d" % i)
        counts = self.count_received(members, 30)
        self.assertEqual(sorted(counts), [0, 0, 30])


class SessionTest(BrokerTest):
    def test_clean_session_cleanup_and_persistence(self):
        pub = self.client("pub")
        clean = self.client("cs1", clean=True)
        clean.subscribe(1, ("sess/a", 0))
        clean.close()
        self.broker.wait_log("close  cs1 /127.0.0.1  ")
        back = self.client("cs1", clean=False)
        pub.publish("sess/a", b"x")
        back.expect_nothing(0.3)  # the clean session's subscription ended with it
        back.close()
        self.broker.wait_log("close  cs1 /127.0.0.1  ", count=2)

        kept = self.client("cs0", clean=False)
        kept.subscribe(1, ("sess/b", 0))
        kept.close()
        self.broker.wait_log("close  cs0 /127.0.0.1  ")
        again = self.client("cs0", clean=False)
        pub.publish("sess/b", b"y")
        self.assertEqual(parse_publish(again.expect(PUBLISH))[2], b"y")

    def test_takeover_race_keeps_newer_subscriptions(self):
        pub = self.client("pub")
        for round_ in range(5):
            old = self.client("racer", clean=True)
            old.subscribe(1, ("race/%d" % round_, 0))
            new = RawClient(self.port)
            self.clients.append(new)
            new.connect("racer", clean=True)
            new.subscribe(1, ("race/%d" % round_, 0))
            old.expect_closed()
            self.broker.wait_log("close  racer /127.0.0.1  ", count=round_ + 1)
            pub.publish("race/%d" % round_, b"z")
            self.assertEqual(parse_publish(new.expect(PUBLISH))[2], b"z")
            new.close()
            self.broker.wait_log("close  racer /127.0.0.1  ", count=round_ + 2)


class RealClientTest(BrokerTest):
    def test_mosquitto_clients_all_versions(self):
        for version in ("mqttv31", "mqttv311", "mqttv5"):
            sub = subprocess.Popen(
                ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-V", version,
                 "-t", "real/" + version, "-C", "1", "-W", "10", "-q", "1"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.broker.wait_log("read sub  ", count=["mqttv31", "mqttv311", "mqttv5"].index(version) + 1)
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-V",
                            version, "-t", "real/" + version, "-m", "hello", "-q", "2"],
                           check=True, timeout=10)
            out, err = sub.communicate(timeout=15)
            self.assertEqual(out.strip(), b"hello", err)

    def test_paho_round_trip(self):
        import paho.mqtt.client as mqtt
        got = []
        sub = mqtt.Client(client_id="paho-sub", protocol=mqtt.MQTTv311)
        sub.on_message = lambda c, u, m: got.append((m.topic, m.payload, m.qos))
        sub.connect("127.0.0.1", self.port)
        sub.subscribe("paho/#", qos=2)
        sub.loop_start()
        try:
            self.broker.wait_log("read sub  paho-sub")
            pub = mqtt.Client(client_id="paho-pub", protocol=mqtt.MQTTv5)
            pub.connect("127.0.0.1", self.port)
            pub.loop_start()
            for q in (0, 1, 2):
                pub.publish("paho/q%d" % q, b"m%d" % q, qos=q).wait_for_publish(5)
            deadline = time.time() + 10
            while len(got) < 3 and time.time() < deadline:
                time.sleep(0.05)
            pub.loop_stop()
            pub.disconnect()
        finally:
            sub.loop_stop()
            sub.disconnect()
        self.assertEqual(sorted(got), [("paho/q0", b"m0", 0), ("paho/q1", b"m1", 1),
                                       ("paho/q2", b"m2", 2)])


if __name__ == "__main__":
    harness.main()
