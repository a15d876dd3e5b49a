// What a delivery copy carries on the wire: the publication's MQTT 5 properties
// (never a Topic Alias), its Message Expiry Interval less the time waited, no
// copy once that has passed, and no copy above the client's Maximum Packet Size.

#include <gtest/gtest.h>

#include "EndpointFixture.h"

namespace halvik::test {
namespace {

using codec::MqttVersion;
namespace prop = codec::prop;

// Each test writes copies straight to an endpoint and compares the bytes on the fake connection,
// so the expected frames are spelled out in full.
class CopyTest : public EndpointTest {
protected:
    std::vector<LogLine> lines() const { return context_.logger_.lines(); }

    // An MQTT 5 subscriber whose CONNECT carried the given properties.
    std::shared_ptr<MqttEndpoint> subscriber5(codec::PropertiesPtr props) {
        auto ep = openReceiving();
        auto m = connectMessage("c", MqttVersion::MQTT_5);
        m.properties = std::move(props);
        feed(wire(m, MqttVersion::MQTT_5));
        packets_.clear();
        return ep;
    }

    // Builds a copy with packet identifier 5 and topic "t". The timestamp is the arrival time in
    // milliseconds from which the expiry interval is counted.
    std::shared_ptr<PublishPacket> copy(const EndpointPtr& ep, int32_t qos,
                                        std::optional<PublishPair> pair, int64_t timestamp,
                                        halvik::Bytes payload = {0xAB}) {
        return std::make_shared<PublishPacket>(
            ep, 5, "t", qos, std::make_shared<const halvik::Bytes>(std::move(payload)), false,
            false, qos > 0, timestamp, std::move(pair));
    }

    static PublishPair expiring(int32_t seconds) {
        PublishPair pair;
        pair.publicationExpiryInterval = seconds;
        return pair;
    }
};

TEST_F(CopyTest, CopyCarriesThePublicationsPropertiesButNoTopicAlias) {
    PublishPair pair;
    pair.payloadFormatIndicator = 1;
    // An alias has meaning only on the connection that set it up, so it must not reach the
    // subscriber.
    pair.topicAlias = 7;
    pair.contentType = "ct";
    pair.responseTopic = "r";
    pair.correlationData = std::make_shared<const halvik::Bytes>(halvik::Bytes{0x01, 0x02});
    // A repeated key and an unsorted order show that the list is neither merged nor sorted on its
    // way out.
    pair.userProperty = {{"k", "2"}, {"a", "1"}, {"k", "1"}};

    auto v5 = connectedEndpoint("c", MqttVersion::MQTT_5);
    v5->writeMessage(copy(v5, 1, pair, nowMillis()));
    drain();
    // The properties take 2 + 5 + 4 + 5 + 3 × 7 = 37 bytes. With topic 3, identifier 2, property
    // length 1 and payload 1, the remaining length is 44, or 0x2C.
    const Bytes expected5{
        0x32, 0x2C,                               // PUBLISH QoS 1, remaining length 44
        0x00, 0x01, 't',                          // topic
        0x00, 0x05,                               // packet identifier
        0x25,                                     // property length 37
        0x01, 0x01,                               // Payload Format Indicator 1
        0x03, 0x00, 0x02, 'c',  't',              // Content Type
        0x08, 0x00, 0x01, 'r',                    // Response Topic
        0x09, 0x00, 0x02, 0x01, 0x02,             // Correlation Data
        0x26, 0x00, 0x01, 'k',  0x00, 0x01, '2',  // User Properties, in received order
        0x26, 0x00, 0x01, 'a',  0x00, 0x01, '1',  //
        0x26, 0x00, 0x01, 'k',  0x00, 0x01, '1',  //
        0xAB,                                     // payload
    };
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], expected5);

    // An MQTT 3.1.1 subscriber gets the payload alone.
    auto v3 = connectedEndpoint("d", MqttVersion::MQTT_3_1_1);
    v3->writeMessage(copy(v3, 1, pair, nowMillis()));
    drain();
    // The second connectedEndpoint() replaced the connection, so the count starts again at one.
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], (Bytes{0x32, 0x06, 0x00, 0x01, 't', 0x00, 0x05, 0xAB}));
}

TEST_F(CopyTest, CopyWithoutPropertiesHasAnEmptyPropertyList) {
    auto ep = connectedEndpoint("c", MqttVersion::MQTT_5);
    ep->writeMessage(copy(ep, 0, PublishPair{}, nowMillis()));
    ep->writeMessage(copy(ep, 0, std::nullopt, 1));  // from an MQTT 3.x publisher
    drain();
    // Remaining length 5 is topic 3, a zero property length 1 and payload 1. MQTT 5 needs that
    // zero byte even without properties, and QoS 0 omits the identifier although the copy carries
    // 5.
    const Bytes expected{0x30, 0x05, 0x00, 0x01, 't', 0x00, 0xAB};
    EXPECT_EQ(sent(), (std::vector<Bytes>{expected, expected}));
}

TEST_F(CopyTest, ExpiryIntervalIsReducedByTheWholeSecondsWaited) {
    auto ep = connectedEndpoint("c", MqttVersion::MQTT_5);
    // One whole second has passed since the publication arrived.
    ep->writeMessage(copy(ep, 0, expiring(10), nowMillis() - 1000));
    // 0xFFFFFFFF, the largest interval, reads as -1 in the pair.
    ep->writeMessage(copy(ep, 0, expiring(-1), nowMillis() - 1000));
    drain();
    // 10 - 1 leaves 9, and 0xFFFFFFFF - 1 leaves 0xFFFFFFFE, so the interval must be treated as
    // unsigned: read as -1 it would look long expired. Only whole seconds count, so the few
    // milliseconds the test itself takes change nothing.
    const std::vector<Bytes> expected{
        {0x30, 0x0A, 0x00, 0x01, 't', 0x05, 0x02, 0x00, 0x00, 0x00, 0x09, 0xAB},
        {0x30, 0x0A, 0x00, 0x01, 't', 0x05, 0x02, 0xFF, 0xFF, 0xFF, 0xFE, 0xAB},
    };
    EXPECT_EQ(sent(), expected);
}

TEST_F(CopyTest, ExpiredCopyIsNotSentAndRegistersNothing) {
    for (MqttVersion v : {MqttVersion::MQTT_5, MqttVersion::MQTT_3_1_1}) {
        SCOPED_TRACE(codec::versionName(v));
        auto ep = connectedEndpoint("c", v);
        auto late = copy(ep, 1, expiring(10), nowMillis() - 10'000);
        ep->writeMessage(late);
        drain();
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(context_.retry_.offered(), 0);
        EXPECT_TRUE(lines().empty());
    }
}

TEST_F(CopyTest, CopyAboveTheClientsMaximumPacketSizeIsDroppedAndLogged) {
    auto props = codec::MqttProperties::create();
    props->addInt(prop::kMaximumPacketSize, 20);
    auto ep = subscriber5(props);
    // 2 bytes fixed header + 3 topic + 2 identifier + 1 property length + payload.
    auto fits = copy(ep, 1, PublishPair{}, nowMillis(), halvik::Bytes(12, 0x01));
    auto tooLarge = copy(ep, 1, PublishPair{}, nowMillis(), halvik::Bytes(13, 0x02));
    ep->writeMessage(fits);
    ep->writeMessage(tooLarge);
    drain();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].size(), 20u);
    // The dropped copy is done with: no retransmission, one SEVERE line.
    EXPECT_EQ(context_.retry_.offered(), 0);
    const std::vector<LogLine> logged{
        {"SEVERE", "write error success  c  /192.0.2.7  qos1 5 " + hexText(tooLarge->getPayload())},
        {"INFO", "write pub success  c /192.0.2.7 qos1 5 " + hexText(fits->getPayload()) + " "},
    };
    EXPECT_EQ(lines(), logged);
}

TEST_F(CopyTest, MaximumPacketSizeCountsTheProperties) {
    auto props = codec::MqttProperties::create();
    props->addInt(prop::kMaximumPacketSize, 20);
    auto ep = subscriber5(props);
    PublishPair pair;
    pair.userProperty = {{"k", "v"}};  // 7 more bytes
    // 2 + 3 + 2 + 1 + 7 + 6 = 21 bytes is one too many; the next copy, with 5 payload bytes, comes
    // to 20 and is sent.
    ep->writeMessage(copy(ep, 1, pair, nowMillis(), halvik::Bytes(6, 0x01)));
    ep->writeMessage(copy(ep, 1, pair, nowMillis(), halvik::Bytes(5, 0x01)));
    drain();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].size(), 20u);
}

TEST_F(CopyTest, CopiesSharingFramesMatchCopiesWrittenAlone) {
    PublishPair pair;
    pair.contentType = "ct";
    pair.userProperty = {{"k", "v"}};
    struct Sub {
        std::string id;
        MqttVersion version;
        int32_t qos;
        int32_t messageId;
    };
    // Mixed versions and QoS, and two copies of one form with different identifiers.
    const std::vector<Sub> subs = {
        {"a", MqttVersion::MQTT_3_1_1, 1, 9}, {"b", MqttVersion::MQTT_5, 1, 300},
        {"c", MqttVersion::MQTT_5, 0, 4},     {"d", MqttVersion::MQTT_3_1_1, 1, 65535},
        {"e", MqttVersion::MQTT_3_1, 0, 2},   {"f", MqttVersion::MQTT_5, 1, 1}};
    const auto payload = std::make_shared<const halvik::Bytes>(halvik::Bytes(200, 0x33));
    auto copyFor = [&](const EndpointPtr& ep, const Sub& sub) {
        return std::make_shared<PublishPacket>(ep, sub.messageId, "x/y", sub.qos, payload, false,
                                               false, false, nowMillis(), pair);
    };
    // One publication for every subscriber, as a fan-out has it.
    Publication publication(copyFor(nullptr, Sub{"p", MqttVersion::MQTT_5, 0, 0}), false);
    for (const Sub& sub : subs) {
        auto alone = connectedEndpoint(sub.id + "-alone", sub.version);
        alone->writeMessage(copyFor(alone, sub));
        drain();
        ASSERT_EQ(sent().size(), 1u) << sub.id;
        const Bytes expected = sent()[0];

        auto shared = connectedEndpoint(sub.id, sub.version);
        EXPECT_EQ(shared->writeCopy(publication, sub.qos, sub.messageId, false),
                  CopyWriter::CopyResult::Sent);
        shared->wakeOutput();
        drain();
        ASSERT_EQ(sent().size(), 1u) << sub.id;
        EXPECT_EQ(sent()[0], expected) << sub.id;
    }
}

}  // namespace
}  // namespace halvik::test
