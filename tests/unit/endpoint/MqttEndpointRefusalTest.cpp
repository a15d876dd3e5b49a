// What a connection that breaks the rules gets before its close: raw bytes in,
// raw bytes out, one table per packet type. MQTT 5 is told why (a refusing
// CONNACK, or a DISCONNECT with the reason code); MQTT 3.x is closed silently.

#include <gtest/gtest.h>

#include "EndpointFixture.h"

namespace halvik::test {
namespace {

using codec::MqttVersion;

constexpr auto V311 = MqttVersion::MQTT_3_1_1;
constexpr auto V5 = MqttVersion::MQTT_5;

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// DISCONNECT with a reason code and no properties.
Bytes disconnect(uint8_t reason) {
    return {0xE0, 0x01, reason};
}

// An MQTT 5 CONNACK refusing with a reason code, no properties.
Bytes connack5(uint8_t reason) {
    return {0x20, 0x03, 0x00, reason, 0x00};
}

// A PUBLISH at QoS 0 to a topic of n levels "a/a/...".
Bytes deepPublish(size_t levels, MqttVersion v) {
    codec::PublishMessage m;
    m.topic = "a";
    for (size_t i = 1; i < levels; ++i)
        m.topic += "/a";
    m.payload = std::make_shared<const halvik::Bytes>();
    Bytes out;
    codec::encode(m, v, out);
    return out;
}

struct Case {
    const char* name;
    Bytes in;
    Bytes out;  // everything the node writes; the connection is then closed
};

class RefusalTest : public EndpointTest {
protected:
    // Feeds `in` on a fresh connection (after a CONNECT of `v` when `afterConnect`),
    // followed by a PINGREQ that must not be read any more.
    void check(const Case& c, MqttVersion v, bool afterConnect) {
        SCOPED_TRACE(c.name);
        packets_.clear();
        errors_.clear();
        auto ep = openReceiving("/192.0.2.7", false, 1024);
        if (afterConnect) {
            feed(wire(connectMessage("c", v), v));
            ASSERT_EQ(packets_.size(), 1u);
            packets_.clear();
            ep->setConnected(true);  // accepted, as the processor would
        }
        feed(cat(c.in, {0xC0, 0x00}));
        settle(ep);
        EXPECT_TRUE(packets_.empty());
        EXPECT_EQ(errors_.size(), 1u);
        const std::vector<Bytes> expected =
            c.out.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.out};
        EXPECT_EQ(sent(), expected);
        EXPECT_FALSE(conn_->isActive());
    }
};

TEST_F(RefusalTest, Mqtt5ConnectIsRefusedWithItsReason) {
    const std::vector<Case> cases = {
        {"will QoS 1 without will flag",
         {0x10, 0x0D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05,
          0x0A,  // flags: will QoS 1, clean start, no will flag
          0x00, 0x00, 0x00, 0x00, 0x00},
         connack5(0x81)},
        {"reserved flag",
         {0x10, 0x0D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00},
         connack5(0x81)},
        {"Session Expiry Interval twice",
         {0x10, 0x17, 0x00, 0x04, 'M',  'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x00,
          0x0A,                          // property length 10
          0x11, 0x00, 0x00, 0x00, 0x01,  //   session expiry 1
          0x11, 0x00, 0x00, 0x00, 0x02,  //   session expiry 2
          0x00, 0x00},                   // client identifier ""
         connack5(0x82)},
        {"Authentication Method",
         {0x10, 0x15, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x00,
          0x08,                                        // property length 8
          0x15, 0x00, 0x05, 'S',  'C', 'R', 'A', 'M',  //   authentication method "SCRAM"
          0x00, 0x00},
         connack5(0x8C)},
        {"Authentication Data without Method",
         {0x10, 0x11, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x00, 0x04, 0x16, 0x00,
          0x01, 'x',  // property length 4: authentication data "x"
          0x00, 0x00},
         connack5(0x82)},
        {"ill-formed client identifier",
         {0x10, 0x0E, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01,
          0xC1},
         connack5(0x81)},
        // The version is unknown, so the refusal takes the 3.1.1 form every client reads.
        {"protocol level 6",
         {0x10, 0x0D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x06, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00},
         {0x20, 0x02, 0x00, 0x01}},
    };
    for (const Case& c : cases)
        check(c, V5, false);
}

TEST_F(RefusalTest, Mqtt311ConnectFaultsCloseWithoutAnswer) {
    const std::vector<Case> cases = {
        {"will QoS 1 without will flag",
         {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x0A, 0x00, 0x00, 0x00, 0x00},
         {}},
        {"will retain without will flag",
         {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x22, 0x00, 0x00, 0x00, 0x00},
         {}},
        {"reserved flag",
         {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x03, 0x00, 0x00, 0x00, 0x00},
         {}},
    };
    for (const Case& c : cases)
        check(c, V311, false);
}

TEST_F(RefusalTest, Mqtt5PublishFaultsGetDisconnectWithTheirReason) {
    const std::vector<Case> cases = {
        {"Topic Alias", {0x30, 0x07, 0x00, 0x01, 't', 0x03, 0x23, 0x00, 0x01}, disconnect(0x94)},
        {"empty topic with Topic Alias",
         {0x30, 0x06, 0x00, 0x00, 0x03, 0x23, 0x00, 0x01},
         disconnect(0x94)},
        {"empty topic", {0x30, 0x03, 0x00, 0x00, 0x00}, disconnect(0x82)},
        {"topic with +", {0x30, 0x06, 0x00, 0x03, 'a', '/', '+', 0x00}, disconnect(0x82)},
        {"topic with #", {0x30, 0x04, 0x00, 0x01, '#', 0x00}, disconnect(0x82)},
        {"topic of 201 levels", deepPublish(201, V5), disconnect(0x82)},
        {"DUP on QoS 0", {0x38, 0x04, 0x00, 0x01, 't', 0x00}, disconnect(0x81)},
        {"Subscription Identifier",
         {0x30, 0x06, 0x00, 0x01, 't', 0x02, 0x0B, 0x01},
         disconnect(0x82)},
        {"Message Expiry Interval twice",
         {0x30, 0x0E, 0x00, 0x01, 't', 0x0A, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00,
          0x02},
         disconnect(0x82)},
        {"Reason String, not a PUBLISH property",
         {0x30, 0x08, 0x00, 0x01, 't', 0x04, 0x1F, 0x00, 0x01, 'r'},
         disconnect(0x81)},
        {"ill-formed topic", {0x30, 0x04, 0x00, 0x01, 0xFF, 0x00}, disconnect(0x81)},
        {"QoS 3", {0x36, 0x06, 0x00, 0x01, 't', 0x00, 0x01, 0x00}, disconnect(0x81)},
        {"over the listener's 1024 bytes", {0x30, 0xD0, 0x0F}, disconnect(0x95)},
    };
    for (const Case& c : cases)
        check(c, V5, true);
}

TEST_F(RefusalTest, Mqtt5FaultsOfOtherTypesGetDisconnect) {
    const std::vector<Case> cases = {
        {"SUBSCRIBE without filter", {0x82, 0x03, 0x00, 0x01, 0x00}, disconnect(0x82)},
        {"SUBSCRIBE reserved option bits",
         {0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, 'a', 0xC0},
         disconnect(0x81)},
        {"SUBSCRIBE retain handling 3",
         {0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, 'a', 0x30},
         disconnect(0x82)},
        {"UNSUBSCRIBE without filter", {0xA2, 0x03, 0x00, 0x01, 0x00}, disconnect(0x82)},
        {"PUBACK reason 0x92", {0x40, 0x03, 0x00, 0x01, 0x92}, disconnect(0x82)},
        {"PUBREL flags 0000", {0x60, 0x02, 0x00, 0x01}, disconnect(0x81)},
        {"DISCONNECT 0x8E, a server's code", {0xE0, 0x01, 0x8E}, disconnect(0x82)},
        {"SUBACK, a server's packet", {0x90, 0x04, 0x00, 0x01, 0x00, 0x00}, disconnect(0x82)},
        {"PINGRESP, a server's packet", {0xD0, 0x00}, disconnect(0x82)},
        {"second CONNECT", wire(connectMessage("c", V5), V5), disconnect(0x82)},
        {"reserved type 0", {0x00, 0x00}, disconnect(0x81)},
    };
    for (const Case& c : cases)
        check(c, V5, true);
}

TEST_F(RefusalTest, Mqtt311FaultsAfterConnectCloseWithoutAnswer) {
    const std::vector<Case> cases = {
        {"empty topic", {0x30, 0x02, 0x00, 0x00}, {}},
        {"topic with +", {0x30, 0x05, 0x00, 0x03, 'a', '/', '+'}, {}},
        {"topic of 201 levels", deepPublish(201, V311), {}},
        {"DUP on QoS 0", {0x38, 0x03, 0x00, 0x01, 't'}, {}},
        {"SUBSCRIBE without filter", {0x82, 0x02, 0x00, 0x01}, {}},
        {"UNSUBSCRIBE without filter", {0xA2, 0x02, 0x00, 0x01}, {}},
        {"second CONNECT", wire(connectMessage("c", V311), V311), {}},
    };
    for (const Case& c : cases)
        check(c, V311, true);
}

TEST_F(RefusalTest, DeepestAcceptedTopicPasses) {
    auto ep = connectedEndpoint("c", V5);
    feed(deepPublish(200, V5));
    auto p = only<PublishPacket>();
    ASSERT_TRUE(p);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(conn_->isActive());
}

// A fault read behind a CONNECT is answered behind that CONNECT's handling: after
// an accepting CONNACK with a DISCONNECT, otherwise with a plain close.
TEST_F(RefusalTest, FaultBehindAConnectWaitsForItsAnswer) {
    const Bytes connect = wire(connectMessage("c", V5), V5);
    const Bytes fault = cat(connect, connect);  // a second CONNECT in the same read
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "refused");
        auto ep = open("/192.0.2.7", false, 1024);
        // Handles the CONNECT on the packet tasks, as the dispatcher does.
        ep->receive(StreamObserver<PacketPtr>{[accept](PacketPtr p) {
                                                  EndpointPtr e = p->endpoint();
                                                  e->packetTasks().post([e, accept] {
                                                      e->setConnected(accept);
                                                      e->writeConnectAck(accept ? 0x00 : 0x87,
                                                                         nullptr);
                                                  });
                                              },
                                              {},
                                              {}});
        conn_->start();
        feed(fault);
        settle(ep);
        const std::vector<Bytes> accepted = {connack5(0x00), disconnect(0x82)};
        EXPECT_EQ(sent(), accept ? accepted : std::vector<Bytes>{connack5(0x87)});
        EXPECT_FALSE(conn_->isActive());
    }
}

// The helper other parts call (for example over the QoS 2 hold): one DISCONNECT,
// however often it is called, then the close; MQTT 3.x only closes.
TEST_F(RefusalTest, CloseWithReasonSendsOneDisconnectOnMqtt5Only) {
    auto ep5 = connectedEndpoint("c5", V5);
    ep5->closeWithReason(0x93);
    ep5->closeWithReason(0x82);
    drain();
    EXPECT_EQ(sent(), (std::vector<Bytes>{disconnect(0x93)}));
    EXPECT_FALSE(conn_->isActive());
    // Nothing is read once the DISCONNECT is on its way.
    feed(wire(codec::PingReqMessage{}, V5));
    EXPECT_TRUE(packets_.empty());

    auto ep3 = connectedEndpoint("c3", V311);
    ep3->closeWithReason(0x93);
    drain();
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(conn_->isActive());
}

}  // namespace
}  // namespace halvik::test
