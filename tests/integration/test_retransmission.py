"""Retransmission end to end with a raw client: the in-flight window of each client,
PUBRELs that complete nothing, and the resend of a kept session's pending flows when
it resumes."""

import struct

import harness
from harness import (reason, parse_publish, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP)


def packet_id(p):
    return struct.unpack("!H", p.body[:2])[0]


class RetransmissionTest(harness.BrokerTestCase):
    pass


class PubrecFloodTest(RetransmissionTest):
    """The default window of 100."""

    def test_pubrec_flood_takes_no_window(self):
        flooder = self.client("flooder", version=5, clean=False)
        for pid in range(1, 151):
            flooder.ack(PUBREC, pid)
        for pid in range(1, 151):
            rel = flooder.expect(PUBREL)
            self.assertEqual((packet_id(rel), reason(rel)), (pid, 0x92))
        # Neither the flooder nor anyone else finds a window taken by those PUBRELs.
        flooder.publish("t", b"a", qos=1, pid=1)
        self.assertEqual(reason(flooder.expect(PUBACK)), 0x00)
        other = self.client("other", version=5)
        other.publish("t", b"b", qos=1, pid=2)
        self.assertEqual(reason(other.expect(PUBACK)), 0x00)
        other.publish("t", b"c", qos=2, pid=3)
        self.assertEqual(reason(other.expect(PUBREC)), 0x00)
        flooder.close()
        other.publish("t", b"d", qos=1, pid=4)
        self.assertEqual(reason(other.expect(PUBACK)), 0x00)


class PerClientWindowTest(RetransmissionTest):
    system = {"unConfirmFlightWindowSize": 3}

    def test_a_stalled_subscriber_fills_only_its_own_window(self):
        slow = self.client("slow", version=5)
        slow.subscribe(1, ("w", 1))
        pub = self.client("pub", version=5)
        for pid in range(1, 6):
            pub.publish("w", b"%d" % pid, qos=1, pid=pid)
            self.assertEqual(reason(pub.expect(PUBACK)), 0x00, "publish %d" % pid)
        # Three in flight; the other two wait for a place.
        got = [parse_publish(slow.expect(PUBLISH), 5) for _ in range(3)]
        self.assertEqual([payload for _, _, payload in got], [b"1", b"2", b"3"])
        slow.expect_nothing(0.3)
        # The subscriber's own window is full: its own QoS 1 and 2 PUBLISHes are refused.
        slow.publish("x", b"no", qos=1, pid=10)
        self.assertEqual(reason(slow.expect(PUBACK)), 0x97)
        slow.publish("x", b"no", qos=2, pid=11)
        self.assertEqual(reason(slow.expect(PUBREC)), 0x97)
        # Each acknowledgement lets the next waiting copy go, in order.
        for n, (_, pid, _) in enumerate(got[:2]):
            slow.ack(PUBACK, pid)
            _, _, payload = parse_publish(slow.expect(PUBLISH), 5)
            self.assertEqual(payload, b"%d" % (4 + n))
        # Another client's window is its own.
        other = self.client("other", version=5)
        other.publish("w", b"6", qos=1, pid=1)
        self.assertEqual(reason(other.expect(PUBACK)), 0x00)


class ResumeTest(RetransmissionTest):
    """retryInterval 2000 s: nothing here comes from the timer."""

    def test_resumed_session_gets_its_pending_flows_at_once_in_order(self):
        sub = self.client("keep", clean=False)
        sub.subscribe(1, ("r/#", 2))
        pub = self.client("pub")

        pub.publish("r/1", b"one", qos=1, pid=1)
        pub.expect(PUBACK)
        first = sub.expect(PUBLISH)
        pub.publish("r/2", b"two", qos=2, pid=2)
        pub.expect(PUBREC)
        pub.ack(PUBREL, 2)
        pub.expect(PUBCOMP)
        second = sub.expect(PUBLISH)
        second_id = parse_publish(second)[1]
        sub.ack(PUBREC, second_id)  # the node's PUBREL of this flow stays unanswered
        self.assertEqual(packet_id(sub.expect(PUBREL)), second_id)
        pub.publish("r/3", b"three", qos=1, pid=3)
        pub.expect(PUBACK)
        third = sub.expect(PUBLISH)
        sub.close()

        back = self.client("keep", clean=False)
        p1 = back.expect(PUBLISH)
        rel = back.expect(PUBREL)
        p3 = back.expect(PUBLISH)
        back.expect_nothing(0.5)
        for original, resent in ((first, p1), (third, p3)):
            self.assertTrue(resent.dup)
            self.assertEqual(resent.qos, 1)
            self.assertEqual(parse_publish(resent), parse_publish(original))
        self.assertEqual(packet_id(rel), second_id)
        self.assertEqual(rel.flags, 0x2)

        # Acknowledged on the new connection, the flows end: nothing comes on the next.
        back.ack(PUBACK, parse_publish(p1)[1])
        back.ack(PUBCOMP, second_id)
        back.ack(PUBACK, parse_publish(p3)[1])
        back.ping()
        back.expect(harness.PINGRESP)
        back.close()
        last = self.client("keep", clean=False)
        last.expect_nothing(0.5)

    def test_clean_session_gets_nothing_again(self):
        sub = self.client("gone", clean=False)
        sub.subscribe(1, ("c", 1))
        pub = self.client("pub")
        pub.publish("c", b"x", qos=1, pid=1)
        pub.expect(PUBACK)
        sub.expect(PUBLISH)
        sub.close()
        fresh = self.client("gone", clean=True)
        fresh.expect_nothing(0.5)


if __name__ == "__main__":
    harness.main()
