// A publication encoded once per form: every copy, with its own packet identifier
// written in, has exactly the bytes that encoding that copy on its own gives.

#include "halvik/codec/PublishFrames.h"

#include <gtest/gtest.h>

#include "CodecSamples.h"
#include "halvik/codec/Encoder.h"

namespace halvik::codec {
namespace {

using samples::Bytes;

PublishMessage publication(uint8_t qos, size_t topicSize, size_t payloadSize,
                           PropertiesPtr props = MqttProperties::empty()) {
    PublishMessage m;
    m.qos = qos;
    m.topic = std::string(topicSize, 't');
    m.packetId = qos > 0 ? 0 : -1;
    m.properties = std::move(props);
    m.payload = std::make_shared<const Bytes>(payloadSize, uint8_t{0x5A});
    return m;
}

TEST(PublishFrames, PatchedFrameEqualsTheCopyEncodedAlone) {
    auto props = MqttProperties::create();
    props->addInt(prop::kMessageExpiryInterval, 30);
    props->addUserProperty("k", "v");
    struct Case {
        const char* name;
        MqttVersion form;
        PublishMessage message;
    };
    // Remaining lengths of one to four bytes move the identifier; so do the topic's
    // length and, in MQTT 5, nothing (the properties follow the identifier).
    const std::vector<Case> cases = {
        {"QoS 1, 3.1.1, short", MqttVersion::MQTT_3_1_1, publication(1, 1, 1)},
        {"QoS 2, 3.1", MqttVersion::MQTT_3_1, publication(2, 5, 64)},
        {"QoS 1, 2-byte length", MqttVersion::MQTT_3_1_1, publication(1, 300, 200)},
        {"QoS 1, 3-byte length", MqttVersion::MQTT_3_1_1, publication(1, 20, 20000)},
        {"QoS 1, 4-byte length", MqttVersion::MQTT_3_1_1, publication(1, 7, 2100000)},
        {"QoS 1, 5 with properties", MqttVersion::MQTT_5, publication(1, 9, 64, props)},
        {"QoS 2, 5 empty set", MqttVersion::MQTT_5, publication(2, 9, 0)},
    };
    for (const auto& c : cases) {
        PublishFrames frames;
        int builds = 0;
        const PublishFrames::Key key{c.form, c.message.qos, false, false, true, 30};
        for (int32_t id : {1, 0x1234, 0xFF00, 65535, 7}) {
            std::span<uint8_t> frame = frames.get(key, [&] {
                ++builds;
                return c.message;
            });
            PublishFrames::patchId(frame, static_cast<uint16_t>(id));
            PublishMessage alone = c.message;
            alone.packetId = id;
            Bytes expected;
            ASSERT_TRUE(encode(alone, c.form, expected)) << c.name;
            EXPECT_EQ(Bytes(frame.begin(), frame.end()), expected) << c.name << " id " << id;
        }
        EXPECT_EQ(builds, 1) << c.name;
    }
}

TEST(PublishFrames, QosZeroFrameIsLeftAloneAndKeysKeepTheirOwnFrames) {
    PublishFrames frames;
    const PublishMessage q0 = publication(0, 3, 8);
    const PublishMessage q1 = publication(1, 3, 8);
    const PublishFrames::Key k0{MqttVersion::MQTT_3_1_1, 0, false, false, false, std::nullopt};
    const PublishFrames::Key k1{MqttVersion::MQTT_3_1_1, 1, false, false, false, std::nullopt};
    const PublishFrames::Key k5{MqttVersion::MQTT_5, 1, false, false, false, std::nullopt};

    std::span<uint8_t> f0 = frames.get(k0, [&] { return q0; });
    Bytes before(f0.begin(), f0.end());
    PublishFrames::patchId(f0, 0x4242);  // no identifier at QoS 0: the bytes stay
    EXPECT_EQ(Bytes(f0.begin(), f0.end()), before);

    Bytes expected1, expected5;
    ASSERT_TRUE(encode(q1, MqttVersion::MQTT_3_1_1, expected1));
    ASSERT_TRUE(encode(q1, MqttVersion::MQTT_5, expected5));
    std::span<uint8_t> f1 = frames.get(k1, [&] { return q1; });
    std::span<uint8_t> f5 = frames.get(k5, [&] { return q1; });
    EXPECT_EQ(Bytes(f1.begin(), f1.end()), expected1);
    EXPECT_EQ(Bytes(f5.begin(), f5.end()), expected5);
    // A later get of a known key builds nothing and hands back the same frame.
    std::span<uint8_t> again = frames.get(k0, []() -> PublishMessage {
        ADD_FAILURE() << "built twice";
        return {};
    });
    EXPECT_EQ(Bytes(again.begin(), again.end()), before);
}

TEST(PublishFrames, MessageThatCannotBeEncodedGivesAnEmptyFrame) {
    PublishFrames frames;
    PublishMessage m = publication(1, 70000, 1);  // topic over 65535 bytes
    const PublishFrames::Key key{MqttVersion::MQTT_3_1_1, 1, false, false, false, std::nullopt};
    EXPECT_TRUE(frames.get(key, [&] { return m; }).empty());
    std::span<uint8_t> none;
    PublishFrames::patchId(none, 1);  // nothing to patch, nothing touched
}

}  // namespace
}  // namespace halvik::codec
