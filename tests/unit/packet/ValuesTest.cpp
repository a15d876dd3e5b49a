// Equality, hash and text form of the packet model's values.

#include <gtest/gtest.h>

#include "halvik/packet/Packet.h"
#include "halvik/packet/msg/RetainMessage.h"
#include "halvik/retry/RetryMessage.h"
#include "support/FakeEndpoint.h"

namespace halvik {
namespace {

// Checks which components of the packet model's values decide equality and hash, how the values
// print, and how optional MQTT 5 properties are read and carried over. The tests build values
// directly, with a fake endpoint standing in for a connection and a small helper for shared byte
// arrays. Equality, hashes and texts are compared with literals or with hashes folded by hand, so
// adding, dropping or reordering a component shows up here. Shared byte arrays and endpoints count
// by pointer, so tests that expect equality must reuse one object.
SharedBytes bytes(std::initializer_list<uint8_t> b) {
    return std::make_shared<const Bytes>(b);
}

// The hash starts at 0 and takes h * 31 + unit for each UTF-16 code unit. For "hello" it runs 104,
// 3325, 103183, 3198781, 99162322. Hashing the UTF-8 bytes instead would give the same result for
// ASCII but not for the last three cases.
TEST(TextHash, CountsUtf16CodeUnits) {
    struct Case {
        std::string text;
        int32_t hash;
    };
    const Case cases[] = {
        {"", 0},
        {"a", 97},
        {"hello", 99162322},
        {"\xC3\xA9", 0xE9},                          // U+00E9: one unit
        {"\xF0\x9F\x98\x80", 0xD83D * 31 + 0xDE00},  // U+1F600: a surrogate pair
        {"\xFF", 0xFFFD},                            // invalid byte counts as U+FFFD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textHash(c.text), c.hash) << c.text;
    }
}

// Two subscriptions that differ only in qos are the same key, so the hash has to leave qos out as
// well. Otherwise equal values could land in different buckets of a hash container.
TEST(SubscribeTopicValue, EqualityIgnoresQos) {
    SubscribeTopic a("c1", "a/b", 1, false);
    SubscribeTopic b("c1", "a/b", 2, false);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hashCode(), b.hashCode());
    EXPECT_NE(a, SubscribeTopic("c1", "a/b", 1, true));
    EXPECT_NE(a, SubscribeTopic("c2", "a/b", 1, false));
    EXPECT_NE(a, SubscribeTopic("c1", "a/c", 1, false));
    // ((31 + h(clientId)) * 31 + h(topic)) * 31 + 1237
    int32_t expected = hashFold(hashFold(hashFold(1, textHash("c1")), textHash("a/b")), 1237);
    // With h(c1) = 3118 and h(a/b) = 94772 the fold goes 1, 3149, 192391, 5965358. The last term,
    // 1237, stands for share=false.
    EXPECT_EQ(a.hashCode(), expected);
    // The text form does print qos, so two equal values can have different texts.
    EXPECT_EQ(SubscribeTopic("c1", "a/+/b", 1, false).toString(),
              "SubscribeTopic[clientId=c1, topic=a/+/b, qos=1, share=false]");
}

// A # counts only as the last character of the filter, with or without a slash before it: "a#" is
// a wildcard and "a/b#c" is not. The empty filter is accepted and gives false.
TEST(SubscribeTopicValue, IsWildcard) {
    const std::pair<const char*, bool> cases[] = {
        {"#", true},     {"a/#", true},  {"+", true},      {"a/+/b", true}, {"a#", true},
        {"g/a/+", true}, {"a/b", false}, {"a/b#c", false}, {"", false},
    };
    for (const auto& [filter, wildcard] : cases)
        EXPECT_EQ(SubscribeTopic("c", filter, 0, false).isWildcard(), wildcard) << filter;
}

// Client id, optCode and message id together form the key. One message id can therefore have
// separate entries under optCode 0 and 1, and two clients can use the same id without clashing.
TEST(RetryMessageValue, KeysBySpaceAndId) {
    EXPECT_NE(RetryMessage("c1", 0, 7), RetryMessage("c1", 1, 7));
    EXPECT_EQ(RetryMessage("c1", 0, 7), RetryMessage("c1", 0, 7));
    EXPECT_EQ(RetryMessage("c1", 0, 7).hashCode(), RetryMessage("c1", 0, 7).hashCode());
    EXPECT_NE(RetryMessage("c1", 0, 7), RetryMessage("c2", 0, 7));
    EXPECT_EQ(RetryMessage("c1", 0, 7).toString(),
              "RetryMessage[clientId=c1, optCode=0, messageId=7]");
    // All three key parts enter the hash in constructor order: 1, 3149, 97619, 3026196. A zero
    // optCode still multiplies by 31, so it is not the same as leaving the part out.
    EXPECT_EQ(RetryMessage("c1", 0, 7).hashCode(),
              hashFold(hashFold(hashFold(1, textHash("c1")), 0), 7));
}

// Only the topic decides equality; payload, qos, sender and times may all differ. The values 1000
// and 500 put the last live instant at 1500, so expiry starts at 1501.
TEST(RetainMessageValue, TopicIsTheIdentityAndExpiryIsInclusive) {
    RetainMessage stored(1000, 500, "c1", "/1.2.3.4", 3, "a/b", 1, bytes({1}), true, false, true,
                         1000, std::nullopt);
    RetainMessage other(1, 2, "c2", "/5.6.7.8", 4, "a/b", 0, bytes({2}), true, false, false, 1,
                        std::nullopt);
    EXPECT_EQ(stored, other);
    // A deletion key equals whatever message is held for its topic, so a lookup or removal needs
    // no other component.
    EXPECT_EQ(stored, RetainMessage::deletionKey("a/b"));
    EXPECT_NE(stored, RetainMessage::deletionKey("a/c"));
    // This is a fold over one component: 1 * 31 + 94772 = 94803.
    EXPECT_EQ(stored.hashCode(), 31 + textHash("a/b"));
    EXPECT_FALSE(stored.isExpired(1500));
    EXPECT_TRUE(stored.isExpired(1501));
}

// The arrays p1 and p2 hold the same bytes but are separate objects, and SharedBytes compares as a
// pointer. Values built from them are equal only when they share the array itself.
TEST(IdentityComponents, ByteArraysCompareByIdentity) {
    auto p1 = bytes({1, 2});
    auto p2 = bytes({1, 2});
    EXPECT_NE(ConnectUserDetail("u", p1), ConnectUserDetail("u", p2));
    EXPECT_EQ(ConnectUserDetail("u", p1), ConnectUserDetail("u", p1));
    EXPECT_NE(WillMessage(false, "t", 1, p1), WillMessage(false, "t", 1, p2));
    EXPECT_EQ(WillMessage(false, "t", 1, p1), WillMessage(false, "t", 1, p1));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. What follows "Bytes@" depends on the array object and can't be written as a literal.
    // An absent username prints as null.
    EXPECT_EQ(ConnectUserDetail(std::nullopt, p1)
                  .toString()
                  .rfind("ConnectUserDetail[username=null, password=Bytes@", 0),
              0u);
}

TEST(PacketValues, MutableKindsUseIdentityValueKindsUseComponents) {
    auto ep = std::make_shared<test::FakeEndpoint>();
    auto payload = bytes({1});
    PublishPacket a(ep, 1, "t", 1, payload, false, false, true, 5, std::nullopt);
    PublishPacket b(ep, 1, "t", 1, payload, false, false, true, 5, std::nullopt);
    EXPECT_NE(&a, &b);  // no operator== beyond identity exists for PublishPacket
    EXPECT_EQ(PingPacket(ep, "c1", "/10.0.0.5", 7), PingPacket(ep, "c1", "/10.0.0.5", 7));
    // The endpoint is a component too and compares by pointer. Same client, address and time on
    // another endpoint object make a different value.
    EXPECT_NE(PingPacket(ep, "c1", "/10.0.0.5", 7),
              PingPacket(std::make_shared<test::FakeEndpoint>(), "c1", "/10.0.0.5", 7));
    EXPECT_EQ(PingPacket(ep, "c1", "/10.0.0.5", 7).hashCode(),
              PingPacket(ep, "c1", "/10.0.0.5", 7).hashCode());
    EXPECT_EQ(PingPacket(ep, "c1", "/10.0.0.5", 7).toString(),
              "PingPacket[endpoint=" + identityText("Endpoint", ep.get()) +
                  ", clientId=c1, clientIp=/10.0.0.5, timestamp=7]");
}

TEST(PacketValues, TextFormPrintsSignedReasonsAndAbsentGroups) {
    auto ep = std::make_shared<test::FakeEndpoint>();
    // Reason codes are held as signed bytes, so those from 0x80 up print negative: 0x92 is 146,
    // and 146 - 256 = -110.
    PublishCompPacket comp(ep, 9, static_cast<int8_t>(0x92), 42, std::nullopt);
    EXPECT_EQ(comp.toString(), "PublishCompPacket[endpoint=" + identityText("Endpoint", ep.get()) +
                                   ", messageId=9, reason=-110, timestamp=42, ackPair=null]");
    AckPair pair;
    pair.reason = "why";
    // User properties are a list, not a map. Both values of the repeated key "k" survive, in the
    // order given.
    pair.userProperty = {{"k", "v"}, {"k", "w"}};
    EXPECT_EQ(pair.toString(), "AckPair[reason=why, userProperty=[(k, v), (k, w)]]");
    DisconnectPacket disc(ep, "c1", "/1.2.3.4", 1, DisconnectPair{{}, -114, 60, {}});
    EXPECT_NE(disc.toString().find("disconnectPair=DisconnectPair[reason=-114, "
                                   "sessionExpiryInterval=60, userProperty=[]]"),
              std::string::npos);
    UnsubscribePacket unsub(ep, 3, {{"a/b", false}, {"g/c", true}}, 1, std::nullopt);
    EXPECT_NE(unsub.toString().find("topics=[(a/b, false), (g/c, true)]"), std::string::npos);
    // A default pair has no session expiry interval and prints null, which keeps "not given" apart
    // from an explicit 0.
    DisconnectPacket bare(ep, "c1", "/1.2.3.4", 1, DisconnectPair{});
    EXPECT_NE(bare.toString().find("sessionExpiryInterval=null"), std::string::npos);
}

TEST(PacketValues, OptCodeAndReplyProperties) {
    auto v5 = std::make_shared<test::FakeEndpoint>("c5", true);
    auto v3 = std::make_shared<test::FakeEndpoint>("c3", false);
    PublishRecPacket rec(v5, 1, 0, 0, true, std::nullopt);
    PublishRelPacket rel(v5, 1, 0, 0, true, std::nullopt);
    // PUBREC has code 1 while PUBREL and PUBLISH share 0. RetryMessage has an optCode in its key,
    // so entries under the two codes stay apart for one message id.
    EXPECT_EQ(rec.optCode(), 1);
    EXPECT_EQ(rel.optCode(), 0);
    EXPECT_EQ(PublishPacket(v5, 1, "t", 1, nullptr, false, false, true, 0, std::nullopt).optCode(),
              0);

    // A packet of an MQTT 5 connection carries its property group.
    SubscribePacket sub5(v5, 1, {}, 0, SubPair{});
    // On an MQTT 5 connection each call returns a set of its own, even when it is empty. The
    // checks below compare pointers, so returning the shared empty instance would fail them.
    auto p1 = sub5.getMqttProperties();
    auto p2 = sub5.getMqttProperties();
    EXPECT_TRUE(p1->isEmpty());
    EXPECT_NE(p1, p2);
    EXPECT_NE(p1, codec::MqttProperties::empty());
    // On an MQTT 3.x connection the shared empty instance comes back, so callers get a usable
    // pointer and no new set.
    SubscribePacket sub3(v3, 1, {}, 0, std::nullopt);
    EXPECT_EQ(sub3.getMqttProperties(), codec::MqttProperties::empty());

    ConnectPacket c5(v5, std::nullopt, std::nullopt, true, codec::MqttVersion::MQTT_5, 60, 0,
                     std::nullopt, nullptr, std::nullopt);
    ConnectPacket c3(v3, std::nullopt, std::nullopt, true, codec::MqttVersion::MQTT_3_1_1, 60, 0,
                     std::nullopt, nullptr, std::nullopt);
    // A CONNECT differs from SUBSCRIBE here: for MQTT 5 without properties it returns null, so a
    // caller has to test the pointer before use.
    EXPECT_EQ(c5.getMqttProperties(), nullptr);
    EXPECT_EQ(c3.getMqttProperties(), codec::MqttProperties::empty());
    EXPECT_NE(c3.toString().find("version=MQTT_3_1_1"), std::string::npos);
}

TEST(PacketValues, RetryAndDupFlags) {
    auto ep = std::make_shared<test::FakeEndpoint>();
    PublishPacket p(ep, 1, "t", 1, nullptr, false, false, true, 0, std::nullopt);
    EXPECT_TRUE(p.isRetry());
    EXPECT_FALSE(p.isDup());
    // Retry and dup are independent. Clearing one and setting the other must leave both as set,
    // which is why both are read again afterwards.
    p.setRetry(false);
    p.setDup(true);
    EXPECT_FALSE(p.isRetry());
    EXPECT_TRUE(p.isDup());
}

// The result is the interval minus the whole seconds waited, never below 0. With an interval of 10
// and a wait of 9999 ms, 9 seconds count and 1 is left.
TEST(PacketValues, RemainingExpiryCountsWholeSecondsFromArrival) {
    auto ep = std::make_shared<test::FakeEndpoint>();
    constexpr int64_t kArrival = 1'000'000;
    struct Case {
        std::optional<int32_t> interval;  // the pair's interval; none for no pair
        int64_t waitedMs;
        // No value means the publication has no time limit, while 0 means its time has run out.
        // Callers must not treat the two alike.
        std::optional<uint32_t> left;
    };
    const Case cases[] = {
        {std::nullopt, 0, std::nullopt},  // MQTT 3.x publication
        {0, 5000, std::nullopt},          // no Message Expiry Interval
        {10, 0, 10u},
        {10, 999, 10u},  // a part of a second does not count
        {10, 1000, 9u},
        {10, 9999, 1u},
        {10, 10000, 0u},  // passed
        {10, 86'400'000, 0u},
        {10, -5000, 10u},         // a clock step back counts as no wait
        {-1, 5000, 4294967290u},  // 0xFFFFFFFF reads as -1 in the pair
    };
    for (const Case& c : cases) {
        // The -2 only marks "no pair" in the failure text; no case uses it as an interval.
        SCOPED_TRACE(testing::Message()
                     << "interval " << c.interval.value_or(-2) << " waited " << c.waitedMs);
        // The pair stays absent for the first case, while an interval of 0 builds one. Both paths
        // must end in no limit.
        std::optional<PublishPair> pair;
        if (c.interval) {
            pair.emplace();
            pair->publicationExpiryInterval = *c.interval;
        }
        PublishPacket p(ep, 1, "t", 0, nullptr, false, false, false, kArrival, pair);
        // For the interval -1 the subtraction has to be unsigned: 4294967295 - 5 = 4294967290.
        // Signed arithmetic would give a negative rest and look expired.
        EXPECT_EQ(p.remainingExpiry(kArrival + c.waitedMs), c.left);
    }
}

// An absent content type is left out of the text instead of printing as null like responseTopic.
// It still takes part in equality.
TEST(PairValues, ContentTypeIsAComponentPrintedOnlyWhenPresent) {
    PublishPair a;
    EXPECT_EQ(a.toString(),
              "PublishPair[payloadFormatIndicator=0, publicationExpiryInterval=0, topicAlias=0, "
              "responseTopic=null, correlationData=null, userProperty=[]]");
    PublishPair b = a;
    b.contentType = "text/plain";
    EXPECT_NE(a, b);
    EXPECT_EQ(b.toString(),
              "PublishPair[payloadFormatIndicator=0, publicationExpiryInterval=0, topicAlias=0, "
              "responseTopic=null, correlationData=null, userProperty=[], contentType=text/plain]");

    // A will's properties become its publication's; the indicator keeps its low 8 bits.
    WillPair will;
    will.willDelayInterval = 30;
    // 0x101 is 257, and its low 8 bits are 1, the value expected after conversion.
    will.payloadFormatIndicator = 0x101;
    will.messageExpiryInterval = 60;
    // Despite its spelling, contextType is the field that becomes the publication's contentType.
    will.contextType = "ct";
    will.responseTopic = "r";
    will.correlationData = bytes({1});
    will.userProperty = {{"k", "v"}};
    PublishPair fromWill = PublishPair::fromWill(will);
    EXPECT_EQ(fromWill.payloadFormatIndicator, 1);
    EXPECT_EQ(fromWill.publicationExpiryInterval, 60);
    EXPECT_EQ(fromWill.topicAlias, 0);
    EXPECT_EQ(fromWill.contentType, "ct");
    EXPECT_EQ(fromWill.responseTopic, "r");
    // This compares pointers: the publication shares the will's array instead of holding a copy.
    EXPECT_EQ(fromWill.correlationData, will.correlationData);
    EXPECT_EQ(fromWill.userProperty, will.userProperty);
}

// Identifiers may repeat: getInt returns the first value and getInts all of them in order. getInt
// reads the 32 bits as signed, so 0xFFFFFFFF becomes -1 and 0x80000000 becomes INT32_MIN, while
// getInts stays unsigned.
TEST(PropertySet, GettersReadTheFirstValueAndSignedIntegers) {
    codec::MqttProperties props;
    props.addInt(codec::prop::kSessionExpiryInterval, 0xFFFFFFFFu);
    props.addInt(codec::prop::kMessageExpiryInterval, 0x80000000u);
    props.addInt(codec::prop::kSubscriptionIdentifier, 5);
    props.addInt(codec::prop::kSubscriptionIdentifier, 6);
    props.addUserProperty("k", "1");
    props.addString(codec::prop::kReasonString, "r");
    props.addUserProperty("k", "2");
    EXPECT_EQ(props.getInt(codec::prop::kSessionExpiryInterval), -1);
    EXPECT_EQ(props.getInt(codec::prop::kMessageExpiryInterval), INT32_MIN);
    EXPECT_EQ(props.getInt(codec::prop::kSubscriptionIdentifier), 5);
    EXPECT_EQ(props.getInts(codec::prop::kSubscriptionIdentifier), (std::vector<uint32_t>{5, 6}));
    // An identifier that was not added gives no value, not 0.
    EXPECT_EQ(props.getInt(codec::prop::kTopicAlias), std::nullopt);
    EXPECT_EQ(props.getString(codec::prop::kReasonString), "r");
    // The two user properties keep their order although a reason string was added between them.
    EXPECT_EQ(props.userProperties(), (std::vector<codec::StringPair>{{"k", "1"}, {"k", "2"}}));
    EXPECT_EQ(codec::MqttProperties::empty(), codec::MqttProperties::empty());
    // Both temporaries live until the comparison ends, so different pointers prove that create()
    // makes a new set each time.
    EXPECT_NE(codec::MqttProperties::create(), codec::MqttProperties::create());
    EXPECT_TRUE(codec::MqttProperties::empty()->isEmpty());
}

}  // namespace
}  // namespace halvik
