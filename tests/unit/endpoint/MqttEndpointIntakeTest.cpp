// Intake: decoded wire messages into packets, in arrival order, with the
// refusals and closes of a connection that breaks the rules.

#include <gtest/gtest.h>

#include "EndpointFixture.h"

namespace halvik::test {
namespace {

using codec::MqttVersion;
namespace prop = codec::prop;

// Both sides of a payload comparison hold shared pointers, so the tests dereference them:
// comparing `bytesOf("x")` with another pointer would test identity, not content. The bytes are
// copied out of the view, so the text need not outlive the call.
SharedBytes bytesOf(std::string_view s) {
    return std::make_shared<const halvik::Bytes>(s.begin(), s.end());
}

// Two ways in are used below. Feeding encoded bytes exercises decoding, ordering, replies and
// closing, and the results are read from `packets_`, `errors_` and `sent()`. Calling `transfer`
// with a message built by hand tests the conversion alone and returns the packet, or null with the
// reason in `error`.
class IntakeTest : public EndpointTest {};

// ---- CONNECT ------------------------------------------------------------------

TEST_F(IntakeTest, ConnectCarriesCredentialsWillAndIdentity) {
    auto ep = openReceiving();
    // Clean session is off here, so the checks on the packet and on the session both have to see a
    // false that came from the CONNECT.
    codec::ConnectMessage m = connectMessage("dev-1", MqttVersion::MQTT_3_1_1, false);
    m.keepAlive = 30;
    m.usernameFlag = true;
    m.username = "alice";
    m.passwordFlag = true;
    m.password = bytesOf("secret");
    m.willFlag = true;
    m.willQos = 1;
    m.willRetain = true;
    m.willTopic = "wills/dev-1";
    m.willPayload = bytesOf("gone");
    feed(wire(m, MqttVersion::MQTT_3_1_1));

    // The packet carries the CONNECT's own data, while the identifier, clean flag and version are
    // also kept on the endpoint, where later packets find them. Both places are checked.
    auto p = only<ConnectPacket>();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->endpoint(), ep);
    ASSERT_TRUE(p->connectUserDetail());
    EXPECT_EQ(p->connectUserDetail()->username, "alice");
    ASSERT_TRUE(p->connectUserDetail()->password);
    // The pointers differ, because the packet's password was decoded from the wire; the contents
    // must agree.
    EXPECT_EQ(*p->connectUserDetail()->password, *bytesOf("secret"));
    ASSERT_TRUE(p->willMessage());
    EXPECT_TRUE(p->willMessage()->isRetain);
    EXPECT_EQ(p->willMessage()->willTopic, "wills/dev-1");
    EXPECT_EQ(p->willMessage()->willQos, 1);
    EXPECT_EQ(*p->willMessage()->willMessage, *bytesOf("gone"));
    EXPECT_FALSE(p->cleanSession());
    EXPECT_EQ(p->version(), MqttVersion::MQTT_3_1_1);
    EXPECT_EQ(p->keepalive(), 30);
    // On 3.1.1 the property groups are absent altogether, not present with default values, even
    // though this CONNECT has a will.
    EXPECT_FALSE(p->connectPair());
    EXPECT_FALSE(p->willPair());
    EXPECT_EQ(p->proxyMessage(), nullptr);

    EXPECT_EQ(ep->getClientId(), "dev-1");
    EXPECT_FALSE(ep->session().assignedClientId());
    EXPECT_FALSE(ep->isMqtt5());
    EXPECT_FALSE(ep->session().isCleanSession());
    EXPECT_EQ(ep->version(), MqttVersion::MQTT_3_1_1);
    // The connect time-out gives way to the 2000 ms wait for the CONNECT's acceptance.
    EXPECT_EQ(conn_->idlePeriod(), MqttEndpoint::kConnectAcceptTimeoutMs);
    EXPECT_TRUE(errors_.empty());
}

// The message holds the user name as a plain string, which cannot tell "absent" from "empty". The
// flags therefore decide what the packet's user detail contains, and all four combinations are
// tried.
TEST_F(IntakeTest, UserDetailExistsExactlyWhenAFlagIsSet) {
    struct Case {
        bool user, pass;
    };
    for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(::testing::Message() << "user " << c.user << " pass " << c.pass);
        auto ep = open();
        codec::ConnectMessage m = connectMessage("c");
        m.usernameFlag = c.user;
        m.username = c.user ? "u" : "";
        m.passwordFlag = c.pass;
        m.password = c.pass ? bytesOf("p") : nullptr;
        // `transfer` is called directly, so flag combinations reach the conversion exactly as set
        // here, without a trip through the encoder and decoder.
        std::string error;
        auto p = packetAs<ConnectPacket>(ep->transfer(m, error));
        ASSERT_TRUE(p);
        // For user false and pass true the detail must still exist, holding a password and no user
        // name. An assertion is used because the lines below dereference the optional.
        ASSERT_EQ(p->connectUserDetail().has_value(), c.user || c.pass);
        if (!p->connectUserDetail())
            continue;
        // The two parts report absence differently: the user name is an empty optional, the
        // password a null pointer.
        EXPECT_EQ(p->connectUserDetail()->username.has_value(), c.user);
        EXPECT_EQ(p->connectUserDetail()->password != nullptr, c.pass);
    }
}

// Stray retain and QoS values must not bring a will into being. If the conversion looked at these
// fields instead of the flag, a client that asked for no will would get one with no topic.
TEST_F(IntakeTest, WillFieldsWithoutWillFlagGiveNoWill) {
    auto ep = open();
    codec::ConnectMessage m = connectMessage("c");
    m.willRetain = true;
    m.willQos = 2;
    std::string error;
    auto p = packetAs<ConnectPacket>(ep->transfer(m, error));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->willMessage());
}

TEST_F(IntakeTest, Mqtt5ConnectBuildsBothPropertyGroups) {
    auto ep = openReceiving();
    codec::ConnectMessage m = connectMessage("c5", MqttVersion::MQTT_5);
    auto props = codec::MqttProperties::create();
    // The property is an unsigned 32-bit number but the pair stores it signed, so 0xFFFFFFFF comes
    // out as -1. Code that reads the pair must not take a negative value for an error or for "not
    // given".
    props->addInt(prop::kSessionExpiryInterval, 0xFFFFFFFFu);
    props->addInt(prop::kReceiveMaximum, 20);
    props->addInt(prop::kMaximumPacketSize, 4096);
    props->addInt(prop::kTopicAliasMaximum, 5);
    props->addInt(prop::kRequestResponseInformation, 1);
    // MQTT 5 takes this property as 1 when it is left out, so sending 0 shows that the given value
    // is kept and not replaced by the default.
    props->addInt(prop::kRequestProblemInformation, 0);
    // MQTT 5 lets a user property name occur more than once, and the order counts. The pair must
    // therefore be a list; a map would lose one of these two entries.
    props->addUserProperty("k", "1");
    props->addUserProperty("k", "2");
    m.properties = props;
    m.willFlag = true;
    m.willTopic = "w";
    // An empty payload is legal for a will and has to stay distinguishable from no payload; the
    // checks at the end of the test rely on this value.
    m.willPayload = bytesOf("");
    auto willProps = codec::MqttProperties::create();
    willProps->addInt(prop::kWillDelayInterval, 7);
    willProps->addInt(prop::kPayloadFormatIndicator, 1);
    willProps->addInt(prop::kMessageExpiryInterval, 99);
    willProps->addString(prop::kContentType, "text/plain");
    willProps->addString(prop::kResponseTopic, "r");
    willProps->addBinary(prop::kCorrelationData, bytesOf("id"));
    m.willProperties = willProps;
    // Encoding happens here, so whatever is added to `props` further down cannot change the packet
    // that these bytes produce.
    feed(wire(m, MqttVersion::MQTT_5));

    auto p = only<ConnectPacket>();
    ASSERT_TRUE(p);
    EXPECT_TRUE(ep->isMqtt5());
    ASSERT_TRUE(p->connectPair());
    const ConnectPair& c = *p->connectPair();
    EXPECT_EQ(c.sessionExpiry, -1);  // all 32 bits set
    EXPECT_EQ(c.receiveMaximum, 20);
    EXPECT_EQ(c.maxPacketSize, 4096);
    EXPECT_EQ(c.maxTopicAliasMaximum, 5);
    EXPECT_EQ(c.requestResponseInformation, 1);
    EXPECT_EQ(c.requestProblemInformation, 0);
    EXPECT_EQ(c.userProperty, (UserProperties{{"k", "1"}, {"k", "2"}}));
    // A CONNECT with an Authentication Method is refused, so the builder shows those.
    props->addString(prop::kAuthenticationMethod, "SCRAM");
    props->addBinary(prop::kAuthenticationData, bytesOf("xyz"));
    // The builder is static and needs nothing but the property list, which lets the test reach the
    // authentication fields without an accepted connection. It reads the list as it stands now,
    // with the earlier properties still in it.
    const ConnectPair withAuth = MqttEndpoint::parserConnectPair(*props);
    EXPECT_EQ(withAuth.authMethod, "SCRAM");
    ASSERT_TRUE(withAuth.authData);
    EXPECT_EQ(*withAuth.authData, *bytesOf("xyz"));
    ASSERT_TRUE(p->willPair());
    const WillPair& w = *p->willPair();
    EXPECT_EQ(w.willDelayInterval, 7);
    EXPECT_EQ(w.payloadFormatIndicator, 1);
    EXPECT_EQ(w.messageExpiryInterval, 99);
    EXPECT_EQ(w.contextType, "text/plain");
    EXPECT_EQ(w.responseTopic, "r");
    ASSERT_TRUE(w.correlationData);
    EXPECT_TRUE(w.userProperty.empty());
    // An empty will payload is an empty array, not an absent one.
    ASSERT_TRUE(p->willMessage());
    ASSERT_TRUE(p->willMessage()->willMessage);
    EXPECT_TRUE(p->willMessage()->willMessage->empty());
}

// What later steps read of the CONNECT lands in the endpoint's session as the packet is
// handed on: the clean flag, the Receive Maximum (65535 when not given, and on 3.x) and,
// on MQTT 5, the will properties the packet carries.
TEST_F(IntakeTest, ConnectFactsReachTheSession) {
    // Of the rows below, the one with 20 is what proves that the property is read: 0xFFFF is
    // expected both when it is missing and when it is sent explicitly.
    struct Case {
        MqttVersion version;
        bool cleanSession;
        std::optional<uint32_t> receiveMaximum;  // sent as a property (MQTT 5)
        uint16_t expected;
    };
    const Case cases[] = {
        {MqttVersion::MQTT_3_1_1, false, std::nullopt, 0xFFFF},
        {MqttVersion::MQTT_3_1_1, true, std::nullopt, 0xFFFF},
        {MqttVersion::MQTT_5, true, std::nullopt, 0xFFFF},
        {MqttVersion::MQTT_5, false, 20, 20},
        {MqttVersion::MQTT_5, true, 0xFFFF, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << codec::versionName(c.version) << " clean " << c.cleanSession << " max "
                     << c.receiveMaximum.value_or(0));
        // The vector collects packets across iterations, so it is emptied before each connection;
        // otherwise the single CONNECT looked for below would have the earlier ones beside it.
        packets_.clear();
        auto ep = openReceiving();
        codec::ConnectMessage m = connectMessage("f1", c.version, c.cleanSession);
        if (c.version == MqttVersion::MQTT_5) {
            auto props = codec::MqttProperties::create();
            // A missing value adds no property at all. Sending 0 instead would be a different
            // case, since MQTT 5 forbids a Receive Maximum of 0.
            if (c.receiveMaximum)
                props->addInt(prop::kReceiveMaximum, *c.receiveMaximum);
            m.properties = props;
            auto willProps = codec::MqttProperties::create();
            willProps->addInt(prop::kMessageExpiryInterval, 42);
            m.willProperties = willProps;
        }
        // The will is set for every version, so the 3.1.1 rows show that a will alone does not
        // produce will properties in the session.
        m.willFlag = true;
        m.willTopic = "w";
        m.willPayload = bytesOf("x");
        feed(wire(m, c.version));

        auto p = only<ConnectPacket>();
        ASSERT_TRUE(p);
        ClientSession& session = ep->session();
        EXPECT_EQ(session.isCleanSession(), c.cleanSession);
        EXPECT_FALSE(session.assignedClientId());
        EXPECT_EQ(session.receiveMaximum(), c.expected);
        // The session answers with a pointer and the packet with an optional, so presence is
        // compared as two booleans: both there on MQTT 5, both missing on 3.1.1.
        EXPECT_EQ(session.willPair() != nullptr, p->willPair().has_value());
        if (c.version == MqttVersion::MQTT_5) {
            ASSERT_TRUE(session.willPair());
            EXPECT_EQ(*session.willPair(), *p->willPair());
            // Equality with the packet's pair would also hold if both had lost the property, so
            // the value sent, 42, is checked on its own.
            EXPECT_EQ(session.willPair()->messageExpiryInterval, 42);
        }
    }
}

// On 3.1.1 an empty identifier is acceptable only together with a clean session, because a kept
// session needs a name the client can return with. MQTT 5 has no such condition: the server
// assigns an identifier either way and the client learns it from the CONNACK.
TEST_F(IntakeTest, EmptyClientIdentifier) {
    struct Case {
        MqttVersion version;
        bool cleanSession;
        bool assigned;  // else refused with return code 2
    };
    const Case cases[] = {
        {MqttVersion::MQTT_3_1_1, true, true},
        {MqttVersion::MQTT_3_1_1, false, false},
        {MqttVersion::MQTT_5, true, true},
        {MqttVersion::MQTT_5, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << codec::versionName(c.version) << " clean " << c.cleanSession);
        packets_.clear();
        errors_.clear();
        auto ep = openReceiving();
        // The identifier is the empty string in every row; version and clean flag alone decide
        // between assignment and refusal.
        feed(wire(connectMessage("", c.version, c.cleanSession), c.version));
        if (c.assigned) {
            auto p = only<ConnectPacket>();
            ASSERT_TRUE(p);
            const std::string id = ep->getClientId();
            // The prefix has 7 characters and 16 follow it, 23 in all.
            ASSERT_EQ(id.size(), 7u + 16u);
            EXPECT_EQ(id.substr(0, 7), "halvik-");
            // The search starts at index 7, behind the prefix, and must find nothing but digits
            // and lower-case letters a to f.
            EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos);
            EXPECT_TRUE(ep->session().assignedClientId());
            // Converting the CONNECT does not answer it: no CONNACK has been written at this
            // point, in contrast to the refusal below, which is sent during intake.
            EXPECT_TRUE(sent().empty());
            // Later packets of the connection carry the assigned identifier.
            feed(wire(codec::PingReqMessage{}, c.version));
            // The CONNECT's packet is still at index 0, as the vector was not cleared, so the
            // PINGREQ is at index 1.
            ASSERT_EQ(packets_.size(), 2u);
            EXPECT_EQ(packetAs<PingPacket>(packets_[1])->clientId(), id);
        } else {
            EXPECT_TRUE(packets_.empty());
            EXPECT_EQ(errors_.size(), 1u);
            // A CONNACK in 3.1.1 form: packet type 0x20, remaining length 2, session present 0,
            // return code 2. It must go out before the connection closes, or the client would see
            // a bare disconnect.
            EXPECT_EQ(sent(), (std::vector<Bytes>{{0x20, 0x02, 0x00, 0x02}}));
            EXPECT_FALSE(conn_->isActive());
        }
    }
}

// Two clients that both leave the identifier empty must not end up sharing one, since an
// identifier stands for one session. Both endpoints are kept alive together and converted
// directly.
TEST_F(IntakeTest, AssignedIdentifiersDiffer) {
    auto a = open();
    auto b = open();
    std::string error;
    ASSERT_TRUE(a->transfer(connectMessage(""), error));
    ASSERT_TRUE(b->transfer(connectMessage(""), error));
    EXPECT_NE(a->getClientId(), b->getClientId());
}

TEST_F(IntakeTest, SecondConnectClosesWithoutConversion) {
    auto ep = openReceiving();
    feed(wire(connectMessage("first"), MqttVersion::MQTT_3_1_1));
    // The second CONNECT differs from the first in both identifier and version, so a conversion
    // that got even part of the way would show up in `getClientId()` or `isMqtt5()`.
    feed(wire(connectMessage("second", MqttVersion::MQTT_5), MqttVersion::MQTT_5));
    settle(ep);
    ASSERT_EQ(packets_.size(), 1u);
    // One error is reported, and the first CONNECT's packet stays the sole one handed on.
    EXPECT_EQ(errors_.size(), 1u);
    EXPECT_EQ(ep->getClientId(), "first");
    EXPECT_FALSE(ep->isMqtt5());
    EXPECT_FALSE(conn_->isActive());
    // No CONNACK goes out for the violation: the connection is simply closed, unlike a first
    // CONNECT that is refused.
    EXPECT_TRUE(sent().empty());
    // Nothing behind it is converted.
    feed(wire(codec::PingReqMessage{}, MqttVersion::MQTT_3_1_1));
    EXPECT_EQ(packets_.size(), 1u);
}

// ---- PROXY data and client address -----------------------------------------------

TEST_F(IntakeTest, ProxySourceAddressBecomesClientAddress) {
    // The listener's setting decides whether PROXY data counts, and the header's source address
    // decides whether it replaces the peer address. In the second row the header is kept without
    // changing the address; in the third it is ignored completely, although it names a source.
    struct Case {
        bool listenerProxy;
        std::optional<std::string> source;  // nullopt: LOCAL / UNKNOWN header
        std::string clientIp;
        bool proxyKept;
    };
    const Case cases[] = {
        {true, "203.0.113.9", "203.0.113.9", true},
        {true, std::nullopt, "/192.0.2.7", true},
        {false, "203.0.113.9", "/192.0.2.7", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "proxy " << c.listenerProxy << " source " << c.source.value_or("none"));
        packets_.clear();
        auto ep = openReceiving("/192.0.2.7", c.listenerProxy);
        auto proxy = std::make_shared<ProxyMessage>();
        proxy->setSourceAddress(c.source);
        proxy->setDestinationAddress("198.51.100.1");
        // The data has to be on the connection before the CONNECT is fed, because that is the
        // message whose packet and endpoint are checked for it.
        conn_->proxy_ = proxy;
        feed(wire(connectMessage("c"), MqttVersion::MQTT_3_1_1));
        auto p = only<ConnectPacket>();
        ASSERT_TRUE(p);
        // The two kinds of address differ in form: one from a PROXY header has no leading slash,
        // while the peer address keeps the one it was opened with. Code that compares client
        // addresses has to allow for both.
        EXPECT_EQ(ep->getClientIp(), c.clientIp);
        // This compares pointers, so the packet and the endpoint must hand out the very object set
        // on the connection, not an equal copy.
        EXPECT_EQ(p->proxyMessage() == proxy, c.proxyKept);
        EXPECT_EQ(ep->proxyMessage() == proxy, c.proxyKept);
    }
}

// A listener that expects PROXY data must cope with a connection that has none: the packet gets a
// null pointer and the address falls back to the peer's, with the IPv6 brackets untouched.
TEST_F(IntakeTest, ProxyListenerWithoutHeaderDataKeepsPeerAddress) {
    auto ep = openReceiving("/[2001:db8:0:0:0:0:0:1]", true);
    feed(wire(connectMessage("c"), MqttVersion::MQTT_3_1_1));
    auto p = only<ConnectPacket>();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->proxyMessage(), nullptr);
    EXPECT_EQ(ep->getClientIp(), "/[2001:db8:0:0:0:0:0:1]");
}

// ---- PUBLISH --------------------------------------------------------------------------

TEST_F(IntakeTest, PublishByQos) {
    // All three publications travel over one connection, so a packet identifier or flag left
    // behind by one of them would show in the next.
    auto ep = connectedEndpoint();
    for (int qos = 0; qos <= 2; ++qos) {
        SCOPED_TRACE(qos);
        packets_.clear();
        codec::PublishMessage m;
        m.qos = static_cast<uint8_t>(qos);
        // Retain is set for QoS 2 alone, so the check below sees both values and would notice a
        // flag that is fixed or taken from the wrong bit.
        m.retain = qos == 2;
        m.topic = "a/b";
        // QoS 0 has no packet identifier on the wire and -1 marks that. The other two get 11 and
        // 12, which tells them apart from each other and from the QoS value itself.
        m.packetId = qos == 0 ? -1 : 10 + qos;
        m.payload = bytesOf("hello");
        feed(wire(m, MqttVersion::MQTT_3_1_1));
        auto p = only<PublishPacket>();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->endpoint(), ep);
        EXPECT_EQ(p->messageId(), qos == 0 ? -1 : 10 + qos);
        EXPECT_EQ(p->getTopic(), "a/b");
        EXPECT_EQ(p->getQos(), qos);
        EXPECT_EQ(*p->getPayload(), *bytesOf("hello"));
        EXPECT_EQ(p->isRetain(), qos == 2);
        // The retry mark follows the QoS: false for 0, true for 1 and 2, the levels that involve
        // an acknowledgement.
        EXPECT_EQ(p->isRetry(), qos >= 1);
        EXPECT_EQ(p->optCode(), 0);
        // The missing pair is how later code can tell a 3.x publication from an MQTT 5 one without
        // properties, which has a pair full of absence values.
        EXPECT_FALSE(p->getPair());
        EXPECT_GT(p->getTimestamp(), 0);
    }
}

TEST_F(IntakeTest, PublishPayloadIsACopyAndNeverAbsent) {
    auto ep = connectedEndpoint();
    codec::PublishMessage m;
    m.topic = "t";
    m.payload = bytesOf("abc");
    std::string error;
    auto p = packetAs<PublishPacket>(ep->transfer(m, error));
    ASSERT_TRUE(p);
    // Different pointers with equal contents prove the copy. The packet thus does not depend on
    // the lifetime or the reuse of the decoded message's buffer.
    EXPECT_NE(p->getPayload(), m.payload);
    EXPECT_EQ(*p->getPayload(), *m.payload);

    // A publication with no payload gives a pointer to an empty array, so code that reads a
    // packet's payload can dereference it without a null check.
    m.payload = std::make_shared<const halvik::Bytes>();
    p = packetAs<PublishPacket>(ep->transfer(m, error));
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->getPayload());
    EXPECT_TRUE(p->getPayload()->empty());
}

TEST_F(IntakeTest, Mqtt5PublishPair) {
    auto ep = connectedEndpoint("c5", MqttVersion::MQTT_5);
    codec::PublishMessage m;
    m.qos = 1;
    m.packetId = 3;
    // MQTT 5 allows an empty topic when a Topic Alias comes with it. The packet keeps both as
    // received: topic "" and alias 4.
    m.topic = "";  // resolved through the alias, which is only recorded
    auto props = codec::MqttProperties::create();
    props->addInt(prop::kPayloadFormatIndicator, 1);
    props->addInt(prop::kTopicAlias, 4);
    props->addString(prop::kContentType, "text/plain");
    props->addUserProperty("a", "b");
    m.properties = props;
    m.payload = bytesOf("x");
    std::string error;
    auto p = packetAs<PublishPacket>(ep->transfer(m, error));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getTopic(), "");
    ASSERT_TRUE(p->getPair());
    EXPECT_EQ(p->getPair()->payloadFormatIndicator, 1);
    EXPECT_EQ(p->getPair()->topicAlias, 4);
    // Absence looks different from field to field: 0 for the expiry interval, an empty optional
    // for the response topic and a null pointer for the correlation data.
    EXPECT_EQ(p->getPair()->publicationExpiryInterval, 0);
    EXPECT_FALSE(p->getPair()->responseTopic);
    EXPECT_EQ(p->getPair()->correlationData, nullptr);
    EXPECT_EQ(p->getPair()->userProperty, (UserProperties{{"a", "b"}}));
    EXPECT_EQ(p->getPair()->contentType, "text/plain");

    // Without properties every component has its absence value.
    m.properties = codec::MqttProperties::empty();
    // Even an empty property list gives a pair on MQTT 5. It equals a default-constructed one, so
    // nothing from the previous message, such as alias 4, may remain.
    p = packetAs<PublishPacket>(ep->transfer(m, error));
    ASSERT_TRUE(p && p->getPair());
    EXPECT_EQ(*p->getPair(), PublishPair{});
}

// ---- acknowledgements -------------------------------------------------------------

TEST_F(IntakeTest, AcknowledgementsByType) {
    for (MqttVersion v : {MqttVersion::MQTT_3_1_1, MqttVersion::MQTT_5}) {
        SCOPED_TRACE(codec::versionName(v));
        auto ep = connectedEndpoint("c", v);
        const bool v5 = v == MqttVersion::MQTT_5;
        for (auto type : {codec::MessageType::PUBACK, codec::MessageType::PUBREC,
                          codec::MessageType::PUBREL, codec::MessageType::PUBCOMP}) {
            packets_.clear();
            codec::PubAckMessage m;
            m.type = type;
            m.packetId = 77;
            // MQTT 5 defines one set of reason codes for PUBACK and PUBREC and a different one for
            // PUBREL and PUBCOMP, so one value could not serve all four types on the wire.
            const bool releaseFlow =
                type == codec::MessageType::PUBREL || type == codec::MessageType::PUBCOMP;
            if (v5) {
                m.reasonCode = releaseFlow ? 0x92 : 0x97;
                auto props = codec::MqttProperties::create();
                props->addString(prop::kReasonString, "why");
                m.properties = props;
            }
            feed(wire(m, v));
            ASSERT_EQ(packets_.size(), 1u) << m.toString();
            const PacketPtr& p = packets_[0];
            EXPECT_EQ(p->messageId(), 77);
            // The packet stores the reason as a signed byte, so codes from 0x80 up turn negative:
            // 0x92 is 146, and 146 - 256 = -110; 0x97 is 151, and 151 - 256 = -105. A 3.1.1
            // acknowledgement has no code and reads as 0.
            const int8_t reason = v5 ? (releaseFlow ? -110 : -105) : 0;
            // A failed `ASSERT_EQ` in here leaves the lambda, not the test. That is enough to keep
            // the dereference below it from touching an empty optional.
            auto checkPair = [&](const std::optional<AckPair>& got) {
                ASSERT_EQ(got.has_value(), v5);
                if (v5) {
                    EXPECT_EQ(got->reason, "why");
                }
            };
            switch (type) {
                case codec::MessageType::PUBACK: {
                    auto a = packetAs<PublishAckPacket>(p);
                    ASSERT_TRUE(a);
                    EXPECT_EQ(a->reason(), reason);
                    checkPair(a->ackPair());
                    break;
                }
                case codec::MessageType::PUBREC: {
                    auto a = packetAs<PublishRecPacket>(p);
                    ASSERT_TRUE(a);
                    EXPECT_EQ(a->getReason(), reason);
                    EXPECT_TRUE(a->isRetry());
                    // PUBREC is the one type here with operation code 1; PUBREL has 0, and so does
                    // an incoming PUBLISH. The value keeps the two QoS 2 steps apart although both
                    // carry the retry mark.
                    EXPECT_EQ(a->optCode(), 1);
                    checkPair(a->getAckPair());
                    break;
                }
                case codec::MessageType::PUBREL: {
                    auto a = packetAs<PublishRelPacket>(p);
                    ASSERT_TRUE(a);
                    EXPECT_EQ(a->getReason(), reason);
                    EXPECT_TRUE(a->isRetry());
                    EXPECT_EQ(a->optCode(), 0);
                    checkPair(a->getAckPair());
                    break;
                }
                // The loop supplies four types and three have their own case, so PUBCOMP is what
                // arrives here.
                default: {
                    auto a = packetAs<PublishCompPacket>(p);
                    ASSERT_TRUE(a);
                    EXPECT_EQ(a->reason(), reason);
                    checkPair(a->ackPair());
                    break;
                }
            }
        }
    }
}

// ---- SUBSCRIBE and UNSUBSCRIBE --------------------------------------------------

codec::SubscribeMessage subscribe(std::vector<std::pair<std::string, uint8_t>> filters) {
    // The packet identifier is always 5, which the tests compare against, and the filters keep the
    // order in which they are listed.
    codec::SubscribeMessage m;
    m.packetId = 5;
    for (auto& [f, q] : filters) {
        codec::Subscription s;
        s.filter = f;
        s.qos = q;
        m.subscriptions.push_back(s);
    }
    return m;
}

TEST_F(IntakeTest, SubscribeStoresFiltersInPayloadOrder) {
    auto ep = connectedEndpoint("c1");
    // Seven filters go in and five remain. The second "a/b" repeats the fourth entry and the last
    // "$share/g1/a/b" repeats the first, so both are dropped; a different QoS does not make a
    // filter distinct.
    feed(wire(subscribe({{"$share/g1/a/b", 1},
                         {"a/$share/b", 0},
                         {"x/+", 2},
                         {"a/b", 2},
                         {"a/b", 0},
                         {"g1/a/b", 0},
                         {"$share/g1/a/b", 2}}),
              MqttVersion::MQTT_3_1_1));
    auto p = only<SubscribePacket>();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->messageId(), 5);
    const std::vector<SubscribeTopic>& t = p->subscribeTopics();
    ASSERT_EQ(t.size(), 5u);
    // Only a leading "$share/" makes a shared filter; the stored text keeps the group.
    EXPECT_EQ(t[0].topic(), "g1/a/b");
    EXPECT_TRUE(t[0].share());
    // The repeat at the end of the list asked for QoS 2, but the first occurrence wins and 1
    // stays.
    EXPECT_EQ(t[0].qos(), 1);
    EXPECT_EQ(t[1].topic(), "a/$share/b");
    EXPECT_FALSE(t[1].share());
    EXPECT_EQ(t[2].topic(), "x/+");
    // Equal subscriptions collapse into the first, with its QoS.
    EXPECT_EQ(t[3].topic(), "a/b");
    // Here the first request is the higher one: 2 stays and the later 0 is ignored. Together with
    // the first entry this rules out a "highest QoS" or "last one wins" rule.
    EXPECT_EQ(t[3].qos(), 2);
    // The same text with another shared flag is another subscription.
    EXPECT_EQ(t[4].topic(), "g1/a/b");
    EXPECT_FALSE(t[4].share());
    for (const SubscribeTopic& s : t)
        EXPECT_EQ(s.clientId(), "c1");
    EXPECT_FALSE(p->subPair());
}

TEST_F(IntakeTest, Mqtt5SubscribeAndUnsubscribePairs) {
    auto ep = connectedEndpoint("c5", MqttVersion::MQTT_5);
    codec::SubscribeMessage s = subscribe({{"a", 1}});
    auto props = codec::MqttProperties::create();
    props->addInt(prop::kSubscriptionIdentifier, 12);
    props->addUserProperty("u", "v");
    s.properties = props;
    std::string error;
    auto sp = packetAs<SubscribePacket>(ep->transfer(s, error));
    // The packet is tested before its pair, so a failed conversion ends the test here instead of
    // dereferencing null.
    ASSERT_TRUE(sp && sp->subPair());
    EXPECT_EQ(sp->subPair()->subIdentifier, 12);
    EXPECT_EQ(sp->subPair()->userProperty, (UserProperties{{"u", "v"}}));

    codec::UnsubscribeMessage u;
    u.packetId = 6;
    u.filters = {"a"};
    auto uprops = codec::MqttProperties::create();
    uprops->addUserProperty("x", "y");
    u.properties = uprops;
    auto up = packetAs<UnsubscribePacket>(ep->transfer(u, error));
    ASSERT_TRUE(up && up->unSubPair());
    EXPECT_EQ(up->unSubPair()->userProperty, (UserProperties{{"x", "y"}}));
}

// Unlike SUBSCRIBE, nothing is merged here: five filters give five entries. An UNSUBACK in MQTT 5
// has one reason code for each filter in request order, so dropping or reordering entries would
// shift the answers.
TEST_F(IntakeTest, UnsubscribeKeepsEveryFilterInPacketOrder) {
    auto ep = connectedEndpoint();
    codec::UnsubscribeMessage m;
    m.packetId = 9;
    m.filters = {"$share/g1/a", "g1/a", "$share/g2/b", "c/$share/d", "e"};
    feed(wire(m, MqttVersion::MQTT_3_1_1));
    auto p = only<UnsubscribePacket>();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->messageId(), 9);
    // A shared and a plain filter with the same stored text stay two entries.
    const UnsubscribePacket::Topics expected{
        {"g1/a", true}, {"g1/a", false}, {"g2/b", true}, {"c/$share/d", false}, {"e", false}};
    EXPECT_EQ(p->topics(), expected);
    EXPECT_FALSE(p->unSubPair());
}

// ---- PINGREQ, DISCONNECT, AUTH ------------------------------------------------------

TEST_F(IntakeTest, PingBeforeConnectCarriesPeerAddressAndNoIdentifier) {
    // Intake itself does not insist on a CONNECT first: the PINGREQ becomes a packet whose empty
    // identifier shows that the client is not known yet.
    auto ep = openReceiving("/10.0.0.5");
    feed(wire(codec::PingReqMessage{}, MqttVersion::MQTT_3_1_1));
    auto p = only<PingPacket>();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->clientId(), "");
    EXPECT_EQ(p->clientIp(), "/10.0.0.5");
}

TEST_F(IntakeTest, DisconnectAndAuthGroupsOnMqtt5Only) {
    auto ep3 = connectedEndpoint("c3", MqttVersion::MQTT_3_1_1);
    feed(wire(codec::DisconnectMessage{}, MqttVersion::MQTT_3_1_1));
    auto d3 = only<DisconnectPacket>();
    ASSERT_TRUE(d3);
    EXPECT_EQ(d3->clientId(), "c3");
    EXPECT_FALSE(d3->disconnectPair());

    auto ep5 = connectedEndpoint("c5", MqttVersion::MQTT_5);
    codec::DisconnectMessage d;
    // Stored as a signed byte, 0x83 is 131 and reads as 131 - 256 = -125.
    d.reasonCode = 0x83;
    auto props = codec::MqttProperties::create();
    props->addInt(prop::kSessionExpiryInterval, 60);
    d.properties = props;
    feed(wire(d, MqttVersion::MQTT_5));
    auto d5 = only<DisconnectPacket>();
    ASSERT_TRUE(d5 && d5->disconnectPair());
    EXPECT_EQ(d5->disconnectPair()->reason, -125);
    EXPECT_EQ(d5->disconnectPair()->sessionExpiryInterval, 60);
    EXPECT_EQ(d5->clientIp(), "/192.0.2.7");

    // The DISCONNECT's packet is cleared away because the next message uses the same connection.
    // Converting a DISCONNECT does not by itself stop intake, so the AUTH behind it still arrives.
    packets_.clear();
    codec::AuthMessage a;
    a.reasonCode = 0x18;
    auto aprops = codec::MqttProperties::create();
    aprops->addString(prop::kAuthenticationMethod, "M");
    aprops->addBinary(prop::kAuthenticationData, bytesOf("d"));
    a.properties = aprops;
    feed(wire(a, MqttVersion::MQTT_5));
    auto a5 = only<AuthPacket>();
    ASSERT_TRUE(a5 && a5->authPair());
    EXPECT_EQ(a5->authPair()->authMethod, "M");
    // Codes below 0x80 fit a signed byte unchanged, so 0x18 stays 24, unlike the negative value in
    // the DISCONNECT above.
    EXPECT_EQ(a5->authPair()->reason, 0x18);
    EXPECT_EQ(a5->clientId(), "c5");
}

// ---- refusals, failures and stream order ------------------------------------------

TEST_F(IntakeTest, ServerToClientTypesFailAndTheConnectionGoesOn) {
    auto ep = connectedEndpoint();
    codec::SubAckMessage suback;
    suback.packetId = 1;
    suback.reasonCodes = {0};
    codec::UnsubAckMessage unsuback;
    unsuback.packetId = 2;
    // These four types only ever travel from server to client, so there is no packet for them to
    // become.
    const std::vector<codec::MqttMessage> messages{codec::ConnAckMessage{}, suback, unsuback,
                                                   codec::PingRespMessage{}};
    for (const codec::MqttMessage& m : messages) {
        std::string error;
        // Null is the failure signal and `error` the explanation; a caller has to test the pointer
        // before using it.
        EXPECT_EQ(ep->transfer(m, error), nullptr);
        EXPECT_EQ(error, "Unexpected value: " + codec::toString(m));
    }
    // The same on the wire: reported, and the next PINGREQ is still converted.
    feed(wire(suback, MqttVersion::MQTT_3_1_1));
    feed(wire(codec::PingReqMessage{}, MqttVersion::MQTT_3_1_1));
    ASSERT_EQ(errors_.size(), 1u);
    // `rfind` with position 0 is a "starts with" test. The rest of the text describes the decoded
    // message and is compared in full in the loop above, where the message object is at hand.
    EXPECT_EQ(errors_[0].rfind("Unexpected value: ", 0), 0u) << errors_[0];
    auto ping = only<PingPacket>();
    EXPECT_TRUE(ping);
    // This is the line between the two kinds of failure: a readable message of the wrong type is
    // reported and skipped, while bytes that cannot be decoded close the connection, as the next
    // test shows.
    EXPECT_TRUE(conn_->isActive());
}

TEST_F(IntakeTest, DecodeFailuresAreReportedAndClose) {
    // `sent` lists whole packets expected as a reply; an empty list means that the connection
    // closes without a word.
    struct Case {
        std::string name;
        Bytes bytes;
        std::vector<Bytes> sent;
    };
    const Bytes connect = wire(connectMessage("c"), MqttVersion::MQTT_3_1_1);
    // In the last row, C8 01 encodes the length 72 + 1 * 128 = 200. That is over the limit of 64,
    // and just three of those 200 bytes follow, so the refusal comes from the announced length
    // without waiting for the rest.
    const std::vector<Case> cases{
        // CONNECT naming protocol level 6: refused with return code 1, 3.1.1 form.
        {"protocol level",
         {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x06, 0x02, 0x00, 0x3C, 0x00, 0x00},
         {{0x20, 0x02, 0x00, 0x01}}},
        // CONNECT with an unknown protocol name.
        {"protocol name",
         {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'X', 'X', 0x04, 0x02, 0x00, 0x3C, 0x00, 0x00},
         {{0x20, 0x02, 0x00, 0x01}}},
        // MQTT 3.1 CONNECT with a 24-character identifier: return code 2.
        {"3.1 identifier",
         wire(connectMessage(std::string(24, 'x'), MqttVersion::MQTT_3_1), MqttVersion::MQTT_3_1),
         {{0x20, 0x02, 0x00, 0x02}}},
        // MQTT 3.1 CONNECT with an empty identifier.
        {"3.1 empty identifier",
         wire(connectMessage("", MqttVersion::MQTT_3_1), MqttVersion::MQTT_3_1),
         {{0x20, 0x02, 0x00, 0x02}}},
        // A PUBLISH of QoS 3 before any CONNECT: closed, no CONNACK.
        {"malformed", {0x36, 0x05, 0x00, 0x01, 'a', 0x00, 0x01}, {}},
        // A PUBLISH over the listener's 64-byte limit.
        {"too large", {0x30, 0xC8, 0x01, 0x00, 0x01, 'a'}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        packets_.clear();
        errors_.clear();
        // Every case closes its connection, so each needs a new one.
        auto ep = openReceiving("/192.0.2.7", false, 64);
        feed(c.bytes);
        EXPECT_TRUE(packets_.empty());
        EXPECT_EQ(errors_.size(), 1u);
        EXPECT_EQ(sent(), c.sent);
        EXPECT_FALSE(conn_->isActive());
        EXPECT_TRUE(ep->isClosed());
    }
    // After an accepted CONNECT a decode failure closes without any CONNACK.
    packets_.clear();
    errors_.clear();
    auto ep = openReceiving("/192.0.2.7", false, 64);
    feed(connect);
    // Decoding a CONNECT and accepting it are separate steps, and this call stands for the second.
    // From here on a CONNACK would be wrong, because the client already counts as connected.
    ep->setConnected(true);
    // The same bytes as the "protocol level" case, which was answered with return code 1. The
    // state of the connection makes the difference, not the content.
    feed({0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x06, 0x02, 0x00, 0x3C, 0x00, 0x00});
    settle(ep);
    // The one packet is the accepted CONNECT from before the failure.
    EXPECT_EQ(packets_.size(), 1u);
    EXPECT_EQ(errors_.size(), 1u);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(conn_->isActive());
}

TEST_F(IntakeTest, PacketsFollowArrivalOrderAcrossAnySplit) {
    Bytes stream = wire(connectMessage("c"), MqttVersion::MQTT_3_1_1);
    for (int i = 1; i <= 3; ++i) {
        codec::PublishMessage m;
        m.qos = 1;
        m.packetId = i;
        m.topic = "t";
        // The payloads are one, two and three bytes long, so the packets differ in length and a
        // wrong boundary would throw off everything behind it.
        m.payload = bytesOf(std::string(static_cast<size_t>(i), 'p'));
        Bytes b = wire(m, MqttVersion::MQTT_3_1_1);
        stream.insert(stream.end(), b.begin(), b.end());
    }
    Bytes ping = wire(codec::PingReqMessage{}, MqttVersion::MQTT_3_1_1);
    stream.insert(stream.end(), ping.begin(), ping.end());

    // The first cut separates the CONNECT's type byte from its length. The second leaves "MQT" of
    // the protocol name in the first part. The last holds back the final byte of the two-byte
    // PINGREQ.
    for (size_t cut : {size_t{1}, size_t{7}, stream.size() / 2, stream.size() - 1}) {
        SCOPED_TRACE(cut);
        packets_.clear();
        // A new connection for each cut keeps an unfinished packet from one round out of the next.
        openReceiving();
        feed(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)));
        feed(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end()));
        // One CONNECT, three PUBLISH and one PINGREQ. A packet split by the cut must appear once
        // and in its place, neither lost nor converted twice.
        ASSERT_EQ(packets_.size(), 5u);
        EXPECT_EQ(packets_[0]->kind(), PacketKind::Connect);
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(packets_[static_cast<size_t>(i)]->messageId(), i);
        EXPECT_EQ(packets_[4]->kind(), PacketKind::Ping);
    }
}

TEST_F(IntakeTest, StreamCompletesWhenTheConnectionCloses) {
    auto ep = openReceiving();
    // An open connection must not complete the stream, so the count is taken before the close as
    // well as after it.
    EXPECT_EQ(completed_, 0);
    conn_->close();
    drain();
    // Exactly one completion: a second signal would make whoever consumes the stream finish it
    // twice.
    EXPECT_EQ(completed_, 1);
    // Bytes after the close are not read.
    feed(wire(codec::PingReqMessage{}, MqttVersion::MQTT_3_1_1));
    EXPECT_TRUE(packets_.empty());
}

}  // namespace
}  // namespace halvik::test
