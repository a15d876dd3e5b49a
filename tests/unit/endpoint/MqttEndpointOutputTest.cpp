// Output: the bytes and log lines of every write, the retransmission registration of
// PUBREC and PUBREL, and the QoS 2 hold.

#include <gtest/gtest.h>

#include <thread>

#include "EndpointFixture.h"

namespace halvik::test {
namespace {

using codec::MqttVersion;

// Writes replies, publishes and handshake packets through a fixture endpoint, then compares the
// frames that reach the test connection and the text that reaches the logger. Writes complete
// asynchronously, so tests run drain() before they check log lines that depend on a finished send.
// The logger and the retransmission registry belong to the shared test context, so log lines pile
// up until a test clears them. The last tests exercise the endpoint's hold for QoS 2 packets,
// first in sequence and then from several threads.
class OutputTest : public EndpointTest {
protected:
    std::vector<LogLine> lines() const { return context_.logger_.lines(); }
    LogLine info(std::string text) const { return {"INFO", std::move(text)}; }
    LogLine severe(std::string text) const { return {"SEVERE", std::move(text)}; }

    // The topic is always "t", so it takes three bytes on the wire (00 01 't'). DUP starts clear;
    // a test that needs a resend sets it on the returned packet.
    std::shared_ptr<PublishPacket> delivery(const EndpointPtr& ep, int32_t id, int32_t qos,
                                            halvik::Bytes payload, bool retain = false) {
        return std::make_shared<PublishPacket>(
            ep, id, "t", qos, std::make_shared<const halvik::Bytes>(std::move(payload)), retain,
            false, qos > 0, 1, std::nullopt);
    }
};

// ---- acknowledgements and replies -----------------------------------------------

TEST_F(OutputTest, RepliesOnMqtt311) {
    auto ep = connectedEndpoint("c1", MqttVersion::MQTT_3_1_1);
    ep->writeConnectAck(0, codec::MqttProperties::empty());
    ep->writePong();
    ep->writePublishAck(5, 0, codec::MqttProperties::empty());
    ep->writePublishComp(PublishCompPacket(ep, 8, 0, 1, std::nullopt));
    // On 3.1.1 the code 0x91 becomes 0x80, while 0x01, 0x02 and 0x80 pass through. The remaining
    // length is 2 identifier bytes + 4 codes = 6.
    ep->writeSubAck(3, {0x01, 0x91, 0x02, 0x80}, codec::MqttProperties::empty());
    ep->writeUnsubAck(4, {0, 0, 0}, codec::MqttProperties::empty());
    drain();
    const std::vector<Bytes> expected{
        {0x20, 0x02, 0x00, 0x00},                          // CONNACK: session present 0, code 0
        {0xD0, 0x00},                                      // PINGRESP
        {0x40, 0x02, 0x00, 0x05},                          // PUBACK 5
        {0x70, 0x02, 0x00, 0x08},                          // PUBCOMP 8
        {0x90, 0x06, 0x00, 0x03, 0x01, 0x80, 0x02, 0x80},  // SUBACK: failures as 0x80
        {0xB0, 0x02, 0x00, 0x04},                          // UNSUBACK: the identifier only
    };
    EXPECT_EQ(sent(), expected);
    // Spacing is compared exactly: the pong line has no identifier to show, so it ends in two
    // spaces.
    const std::vector<LogLine> logged{
        info("write connect ack success  c1 /192.0.2.7 "),
        info("write pong success  c1 /192.0.2.7  "),
        info("write pub ack success  c1 /192.0.2.7 5 "),
        info("write publish comp success  c1 /192.0.2.7 8 "),
        info("write sub ack success  c1 /192.0.2.7 3 "),
        info("write unsub ack success  c1 /192.0.2.7 4 "),
    };
    EXPECT_EQ(lines(), logged);
}

TEST_F(OutputTest, RepliesOnMqtt5) {
    auto ep = connectedEndpoint("c5", MqttVersion::MQTT_5);
    // A null property list must still produce the property length byte 0x00 on MQTT 5, giving a
    // remaining length of 3.
    ep->writeConnectAck(0, nullptr);
    auto assigned = codec::MqttProperties::create();
    // The property takes 1 byte for its identifier, 2 for the string length and 3 for "id1", which
    // is 6. With the flags, the code and the property length byte, the remaining length is 9.
    assigned->addString(codec::prop::kAssignedClientIdentifier, "id1");
    ep->writeConnectAck(0, assigned);
    // With no properties the property length is left out, so the packet ends after the reason
    // code: 2 + 1 = 3 bytes.
    ep->writePublishAck(5, 0x97, codec::MqttProperties::create());
    // 0x92 does not fit in a signed byte and is held as -110; it must come out on the wire as 0x92
    // again.
    ep->writePublishComp(PublishCompPacket(ep, 8, static_cast<int8_t>(0x92), 1, std::nullopt));
    ep->writeSubAck(3, {0x01, 0x91}, codec::MqttProperties::create());
    ep->writeUnsubAck(4, {0, 0, 0}, codec::MqttProperties::create());
    drain();
    const std::vector<Bytes> expected{
        {0x20, 0x03, 0x00, 0x00, 0x00},  // CONNACK with an empty property list
        // CONNACK carrying the Assigned Client Identifier it was given
        {0x20, 0x09, 0x00, 0x00, 0x06, 0x12, 0x00, 0x03, 'i', 'd', '1'},
        {0x40, 0x03, 0x00, 0x05, 0x97},                    // PUBACK 5, quota exceeded
        {0x70, 0x03, 0x00, 0x08, 0x92},                    // PUBCOMP 8, identifier not found
        {0x90, 0x05, 0x00, 0x03, 0x00, 0x01, 0x91},        // SUBACK codes unchanged
        {0xB0, 0x06, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00},  // UNSUBACK with three codes
    };
    EXPECT_EQ(sent(), expected);
}

// The same property that lengthens an MQTT 5 CONNACK must leave no trace here: two bytes follow
// the header, and code 4 passes unchanged.
TEST_F(OutputTest, ConnAckIgnoresPropertiesBeforeMqtt5) {
    auto ep = connectedEndpoint("c1", MqttVersion::MQTT_3_1_1);
    auto assigned = codec::MqttProperties::create();
    assigned->addString(codec::prop::kAssignedClientIdentifier, "id1");
    ep->writeConnectAck(4, assigned);
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x20, 0x02, 0x00, 0x04}}));
}

TEST_F(OutputTest, PubRecAndPubRelRegisterOneRetransmission) {
    auto ep = connectedEndpoint("c1");
    auto rec = std::make_shared<PublishRecPacket>(ep, 7, 0, 1, true, std::nullopt);
    auto rel = std::make_shared<PublishRelPacket>(ep, 7, 0, 1, true, std::nullopt);
    ep->writePublishRec(rec);
    ep->writePublishRel(rel);
    // Resends of the same objects register nothing more.
    ep->writePublishRec(rec);
    ep->writePublishRel(rel);
    drain();
    const std::vector<Bytes> expected{
        {0x50, 0x02, 0x00, 0x07},  // PUBREC
        {0x62, 0x02, 0x00, 0x07},  // PUBREL: flags 0010
        {0x50, 0x02, 0x00, 0x07},
        {0x62, 0x02, 0x00, 0x07},
    };
    EXPECT_EQ(sent(), expected);
    // Both flags read false after the writes, and offered() stays at 2 after four writes, so the
    // second write of each object added no registration.
    EXPECT_FALSE(rec->isRetry());
    EXPECT_FALSE(rel->isRetry());
    EXPECT_EQ(context_.retry_.offered(), 2);
    // The middle number of the key separates the two kinds, 1 for PUBREC and 0 for PUBREL, so both
    // can be pending under identifier 7 at once.
    auto recTask = context_.retry_.task(RetryMessage("c1", 1, 7));
    auto relTask = context_.retry_.task(RetryMessage("c1", 0, 7));
    ASSERT_TRUE(recTask && relTask);
    // Compares pointers: the task must hold the very packet that was written, not an equal copy.
    EXPECT_EQ(recTask->getM(), rec);
    EXPECT_EQ(relTask->getM(), rel);
    EXPECT_EQ(recTask->getRetrySize(), 10);
    EXPECT_EQ(recTask->getRetryPeriod(), 2000);
    EXPECT_EQ(lines()[0], info("write pub rec success  c1 /192.0.2.7 7 "));
    EXPECT_EQ(lines()[1], info("write pub rel success  c1 /192.0.2.7 7 "));
}

// ---- PUBLISH ------------------------------------------------------------------------

TEST_F(OutputTest, PublishFixedHeaderAndLogOnCompletion) {
    auto ep = connectedEndpoint("c");
    auto q1 = delivery(ep, 5, 1, {0x00, 0xAB});
    ep->writeMessage(q1);
    // The line waits for the send to complete.
    EXPECT_TRUE(lines().empty());
    drain();
    EXPECT_EQ(lines(),
              (std::vector<LogLine>{info("write pub success  c /192.0.2.7 qos1 5 00ab ")}));

    // The first byte follows the packet's current state, so writing the same object again turns
    // 0x32 into 0x32 | 0x08 = 0x3A.
    q1->setDup(true);
    ep->writeMessage(q1);
    // Identifier 9 must not appear on the wire: at QoS 0 the remaining length is 3 topic bytes + 1
    // payload byte = 4.
    ep->writeMessage(delivery(ep, 9, 0, {0xAB}, true));
    ep->writeMessage(delivery(ep, 6, 2, {}));
    drain();
    const std::vector<Bytes> expected{
        {0x32, 0x07, 0x00, 0x01, 't', 0x00, 0x05, 0x00, 0xAB},  // QoS 1, DUP 0
        {0x3A, 0x07, 0x00, 0x01, 't', 0x00, 0x05, 0x00, 0xAB},  // resend: DUP 1
        {0x31, 0x04, 0x00, 0x01, 't', 0xAB},                    // QoS 0 RETAIN: no identifier
        {0x34, 0x05, 0x00, 0x01, 't', 0x00, 0x06},              // QoS 2, empty payload
    };
    EXPECT_EQ(sent(), expected);
    // An empty payload leaves its hex field empty, hence the two spaces at the end.
    EXPECT_EQ(lines().back(), info("write pub success  c /192.0.2.7 qos2 6  "));
}

// A peer that acknowledges before send() returns: the acknowledgement must find the
// registration and leave nothing pending, for every write that registers one.
TEST_F(OutputTest, RetransmissionIsRegisteredBeforeTheSend) {
    struct Case {
        const char* name;
        RetryMessage key;
        std::function<void(MqttEndpoint&)> write;
    };
    const std::vector<Case> cases{
        {"PUBREC", RetryMessage("c", 1, 6),
         [](MqttEndpoint& ep) {
             ep.writePublishRec(std::make_shared<PublishRecPacket>(ep.shared_from_this(), 6, 0, 1,
                                                                   true, std::nullopt));
         }},
        {"PUBREL", RetryMessage("c", 0, 7),
         [](MqttEndpoint& ep) {
             ep.writePublishRel(std::make_shared<PublishRelPacket>(ep.shared_from_this(), 7, 0, 1,
                                                                   true, std::nullopt));
         }},
    };
    auto ep = connectedEndpoint("c");
    for (const Case& c : cases) {
        bool found = false;
        // Plays the fast peer from inside the send. cancelRetry() yields a value only if the entry
        // already exists; a registration made after the send would leave found false and one entry
        // pending.
        conn_->onSend = [&](const Bytes&) {
            found = context_.retry_.cancelRetry(c.key).has_value();
        };
        c.write(*ep);
        // Lets the send run while found and c, which the hook captures by reference, are still
        // alive.
        drain();
        EXPECT_TRUE(found) << c.name << ": the acknowledgement came before the registration";
        EXPECT_EQ(context_.retry_.size(), 0u) << c.name;
    }
    EXPECT_EQ(sent().size(), cases.size());
}

TEST_F(OutputTest, PublishLinesNameTheWritingConnection) {
    // A resend after reconnection: the line names the connection that sends it.
    auto old = connectedEndpoint("old");
    // openReceiving() replaces conn_, so the first connection is kept here to check later that it
    // sent nothing.
    auto oldConn = conn_;
    auto now = openReceiving("/198.51.100.4");
    feed(wire(connectMessage("old"), MqttVersion::MQTT_3_1_1));
    // The packet still refers to the old endpoint. Both endpoints carry the client identifier
    // "old", so only the address in the log line shows which one wrote it.
    auto packet = std::make_shared<PublishPacket>(
        old, 12, "t", 1, std::make_shared<const halvik::Bytes>(halvik::Bytes{0x10}), false, false,
        true, 1, std::nullopt);
    // Drops the lines logged while connecting, because the check below compares the whole log.
    context_.logger_.clear();
    now->writeMessage(packet);
    drain();
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_TRUE(oldConn->sent().empty());
    EXPECT_EQ(lines(),
              (std::vector<LogLine>{info("write pub success  old /198.51.100.4 qos1 12 10 ")}));
    // Deliveries register nothing here: their session keeps them.
    EXPECT_EQ(context_.retry_.size(), 0u);
}

TEST_F(OutputTest, WritesAfterCloseLogAndSendNothing) {
    auto ep = connectedEndpoint("c");
    conn_->close();
    drain();
    context_.logger_.clear();
    ep->writePong();
    ep->writePublishAck(1, 0, codec::MqttProperties::empty());
    // Unlike the replies above, a refused PUBLISH logs no line of its own; these three are only
    // counted.
    for (uint8_t i = 0; i < 3; ++i)
        ep->writeMessage(delivery(ep, 5 + i, 1, {0x00, 0xAB}));
    drain();
    EXPECT_TRUE(sent().empty());
    std::vector<LogLine> logged{
        info("write pong success  c /192.0.2.7  "),
        info("write pub ack success  c /192.0.2.7 1 "),
    };
    EXPECT_EQ(lines(), logged);
    // The copies refused on the way out are reported together, once.
    for (int i = 0; i < 40 && lines().size() < 3; ++i) {
        io_.restart();
        io_.run_one_for(std::chrono::milliseconds(100));
    }
    logged.push_back(severe("write error closed  c  /192.0.2.7  3 copies"));
    EXPECT_EQ(lines(), logged);
}

TEST_F(OutputTest, InfoLinesAreNotBuiltWhenInfoIsOff) {
    // Set before connecting, so that the setup adds no INFO lines either. The threshold affects
    // logging only: all three packets still go out.
    context_.logger_.threshold = log::Level::Severe;
    auto ep = connectedEndpoint("c");
    ep->writePong();
    ep->writeSubAck(1, {0}, codec::MqttProperties::empty());
    ep->writeMessage(delivery(ep, 5, 1, {1}));
    drain();
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_TRUE(lines().empty());
}

TEST_F(OutputTest, ClientTextStaysOneLogLine) {
    auto ep = open();
    std::string error;
    // The client identifier contains a line break. Written raw, the text after it would stand on a
    // line of its own and look like a genuine log entry.
    ASSERT_TRUE(ep->transfer(connectMessage("evil\n2026-01-01 00:00:00.000 [INFO] forged"), error));
    ep->writePong();
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].text.find('\n'), std::string::npos) << lines()[0].text;
}

TEST_F(OutputTest, WritesFromManyThreadsAllGoOut) {
    auto ep = connectedEndpoint("c");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Identifiers do not overlap between threads: thread 0 uses 1 to 50, thread 3 uses
                // 151 to 200. QoS alternates between 0 and 1.
                ep->writeMessage(delivery(ep, 1 + t * 50 + i, i % 2, {uint8_t(t)}));
                ep->writePong();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    drain();
    // 4 threads * 50 rounds * 2 writes = 400, with one log line for each. The order between
    // threads is not checked.
    EXPECT_EQ(sent().size(), 400u);
    EXPECT_EQ(lines().size(), 400u);
}

// ---- QoS 2 hold ----------------------------------------------------------------------

TEST_F(OutputTest, Qos2HoldKeepsTheFirstPacketPerIdentifier) {
    auto ep = connectedEndpoint("c");
    auto first = delivery(ep, 3, 2, {1});
    auto second = delivery(ep, 3, 2, {2});
    EXPECT_EQ(ep->cacheQos2Message(first), Qos2Hold::Result::Held);
    EXPECT_EQ(ep->cacheQos2Message(second), Qos2Hold::Result::InUse);
    EXPECT_EQ(ep->cacheQos2Message(delivery(ep, 4, 2, {3})), Qos2Hold::Result::Held);
    // Pointer comparison shows that the InUse result left the first packet in place. Taking it
    // also frees the identifier, so the next call returns null.
    EXPECT_EQ(ep->removeQos2Message(3), first);
    EXPECT_EQ(ep->removeQos2Message(3), nullptr);
    EXPECT_EQ(ep->removeQos2Message(99), nullptr);
}

TEST_F(OutputTest, Qos2HoldUnderRacingCallers) {
    auto ep = connectedEndpoint("c");
    std::atomic<int> held{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int id = 1; id <= 500; ++id) {
                // All threads compete for the same identifiers, so a thread may take a packet that
                // another one stored. The totals vary from run to run, between 500 and 2000.
                if (ep->cacheQos2Message(delivery(ep, id, 2, {})) == Qos2Hold::Result::Held)
                    ++held;
                if (ep->removeQos2Message(id))
                    ++taken;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // Each stored packet must be taken exactly once: a lost one would make held larger, one handed
    // out twice would make taken larger.
    EXPECT_EQ(held.load(), taken.load());
    // Every thread calls remove after its own store, so no identifier may still be occupied once
    // all have joined.
    for (int id = 1; id <= 500; ++id)
        EXPECT_EQ(ep->removeQos2Message(id), nullptr);
}

}  // namespace
}  // namespace halvik::test
