// The processor and the resend callback against a real context with fake
// endpoints: kept sessions and their end, the QoS 2 release rules and the hold,
// connections that lost their session, identifier exhaustion, shared groups,
// unsubscribing and resends.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "halvik/MqttContext.h"
#include "halvik/api/EndpointRegistry.h"
#include "halvik/codec/TopicRules.h"
#include "halvik/config/InitConfig.h"
#include "halvik/endpoint/MqttEndpointRegistry.h"
#include "halvik/loadbalance/HashLoadBalancer.h"
#include "halvik/process/MqttProcessor.h"
#include "halvik/retry/RetryManager.h"
#include "halvik/sched/SerialTasks.h"
#include "halvik/topic/MqttTopicRegistry.h"
#include "halvik/topic/RetainStore.h"
#include "halvik/util/Values.h"
#include "support/FakeEndpoint.h"
#include "support/TempDir.h"

namespace halvik {
namespace {

class ProcessorTest : public ::testing::Test {
protected:
    // The file has to exist before start() reads it. The empty list configures no listeners, as
    // the connections here are fakes, and the two limits of 100 are what the window and
    // retained-lifetime tests count with.
    ProcessorTest() {
        std::ofstream(dir_ / "mqtt.json")
            << R"({"mqtt":[],"system":{"shareStrategy":"HASH","unConfirmFlightWindowSize":100,)"
            << R"("maxRetainExpiryInterval":100},)"
            << R"("log":{"level":"warn","persisted":false}})";
        context_.start(dir_.path());
        listener_ = config::InitConfig::defaultConfig().mqtt()->front();
    }

    // An MQTT 3.1.1 CONNECT, or with `expiry` an MQTT 5 one whose Session Expiry
    // Interval is that value (absent when it is -1).
    std::shared_ptr<test::FakeEndpoint> connect(const std::string& id, bool clean = true,
                                                std::optional<int64_t> expiry = std::nullopt) {
        return accept(std::make_shared<test::FakeEndpoint>(id, expiry.has_value()), clean, expiry);
    }
    std::shared_ptr<test::FakeEndpoint> connect5(const std::string& id) {
        return accept(std::make_shared<test::FakeEndpoint>(id, true), true);
    }
    std::shared_ptr<test::FakeEndpoint> accept(std::shared_ptr<test::FakeEndpoint> ep, bool clean,
                                               std::optional<int64_t> expiry = std::nullopt) {
        tasks_.push_back(std::make_unique<SerialTasks>(pool_.executor()));
        ep->tasks_ = tasks_.back().get();
        ep->config_ = &listener_;
        ep->session().setCleanSession(clean);
        std::optional<ConnectPair> pair;
        if (expiry) {
            pair.emplace();
            pair->sessionExpiry = *expiry < 0 ? 0 : static_cast<int32_t>(*expiry);
        }
        auto packet = std::make_shared<ConnectPacket>(
            ep, std::nullopt, std::nullopt, clean,
            ep->isMqtt5() ? codec::MqttVersion::MQTT_5 : codec::MqttVersion::MQTT_3_1_1, 60, 0,
            std::move(pair), nullptr, std::nullopt);
        processor().processConnect(packet)();
        return ep;
    }
    void disconnect(const std::shared_ptr<test::FakeEndpoint>& ep,
                    std::optional<int32_t> expiry = std::nullopt) {
        std::optional<DisconnectPair> pair;
        if (ep->isMqtt5()) {
            pair.emplace();
            pair->sessionExpiryInterval = expiry;
        }
        processor().processDisconnect(
            std::make_shared<DisconnectPacket>(ep, ep->getClientId(), "", 0, std::move(pair)))();
    }
    std::shared_ptr<PublishPacket> qos2(const EndpointPtr& from, std::string topic, int id) {
        return std::make_shared<PublishPacket>(from, id, std::move(topic), 2,
                                               std::make_shared<const Bytes>(Bytes{1}), false,
                                               false, true, 0, std::nullopt);
    }
    void release(const EndpointPtr& from, int id) {
        processor().processPublishRel(
            std::make_shared<PublishRelPacket>(from, id, 0, 0, true, std::nullopt))();
    }
    // Runs a packet the way the node does: queued behind the connection's tasks.
    void dispatch(const std::shared_ptr<test::FakeEndpoint>& ep, const PacketPtr& packet) {
        context_.accept(packet);
        std::promise<void> done;
        ep->packetTasks().post([&] { done.set_value(); });
        done.get_future().wait();
    }
    size_t keptSessions() {
        return dynamic_cast<MqttEndpointRegistry&>(context_.getChannelRegistry()).keptSessions();
    }
    void subscribe(const std::shared_ptr<test::FakeEndpoint>& ep, std::string filter, int qos,
                   bool share = false) {
        processor().processSubscribe(std::make_shared<SubscribePacket>(
            ep, 1, std::vector<SubscribeTopic>{{ep->getClientId(), filter, qos, share}}, 0,
            std::nullopt))();
    }
    void publish(const EndpointPtr& from, std::string topic, int qos, int id = 1) {
        processor().processPublish(std::make_shared<PublishPacket>(
            from, id, std::move(topic), qos, std::make_shared<const Bytes>(Bytes{1}), false, false,
            qos > 0, 0, std::nullopt))();
    }
    // Closes the way the connection does: its callbacks queue the close handling
    // behind the connection's tasks, which this waits for. What the session was
    // handed before reaches the connection first, so a test says which copies were
    // out when it closed.
    void closeConnection(const std::shared_ptr<test::FakeEndpoint>& ep) {
        settle(ep);
        ep->closed_ = true;
        for (auto& cb : ep->closeCallbacks_)
            cb();
        std::promise<void> done;
        ep->packetTasks().post([&] { done.set_value(); });
        done.get_future().wait();
    }
    void ack(const std::shared_ptr<test::FakeEndpoint>& ep, PacketKind kind, int id) {
        if (kind == PacketKind::PublishAck)
            processor().processPublishAck(
                std::make_shared<PublishAckPacket>(ep, id, 0, 0, std::nullopt))();
        else if (kind == PacketKind::PublishRec)
            processor().processPublishRec(
                std::make_shared<PublishRecPacket>(ep, id, 0, 0, false, std::nullopt))();
        else
            processor().processPublishComp(
                std::make_shared<PublishCompPacket>(ep, id, 0, 0, std::nullopt))();
        settle(ep);
    }
    // Waits until the client's outbound session has done what it was handed so far.
    void settle(const std::shared_ptr<test::FakeEndpoint>& ep) {
        OutboundSessionPtr session = ep->outbound();
        if (!session)
            session = context_.getChannelRegistry().outboundOf(ep->getClientId());
        if (!session)
            return;
        // Twice: a task that ran before the first mark may have posted a pump behind it.
        for (int pass = 0; pass < 2; ++pass) {
            std::promise<void> done;
            session->post([&] { done.set_value(); });
            done.get_future().wait();
        }
    }
    std::vector<std::string> written(const std::shared_ptr<test::FakeEndpoint>& ep) {
        settle(ep);
        return ep->written();
    }
    MqttProcessor& processor() { return context_.getProcessor(); }
    size_t count(const std::shared_ptr<test::FakeEndpoint>& ep, const std::string& line) {
        auto w = written(ep);
        return static_cast<size_t>(std::count(w.begin(), w.end(), line));
    }

    // The context is declared after the pool, the queues and the directory, so it is destroyed
    // before them, while what its endpoints' tasks run on still exists.
    EventPool pool_{"test", 2, nullptr};
    std::vector<std::unique_ptr<SerialTasks>> tasks_;
    test::TempDir dir_;
    MqttContext context_;
    config::MqttConfig listener_;
};

// Each filter of one SUBSCRIBE gets its own code; an invalid one leaves the rest standing.
TEST_F(ProcessorTest, InvalidFiltersGetTopicFilterInvalidAndTheRestGoOn) {
    auto ep = connect("s");
    std::string deep = "a";
    for (size_t i = 1; i < codec::kMaxTopicLevels; ++i)
        deep += "/a";
    const std::vector<std::pair<SubscribeTopic, int>> table = {
        {{"s", "a/b", 1, false}, 1},          {{"s", "", 0, false}, 0x8F},
        {{"s", "a+", 0, false}, 0x8F},        {{"s", "+a/#", 0, false}, 0x8F},
        {{"s", "a/#/b", 0, false}, 0x8F},     {{"s", "#", 2, false}, 2},
        {{"s", deep, 0, false}, 0},            // 200 levels
        {{"s", deep + "/a", 0, false}, 0x8F},  // 201 levels
        {{"s", "g/+", 1, true}, 1},            // $share/g/+
        {{"s", "g/a+", 0, true}, 0x8F},        // $share/g/a+: the filter part is checked
        {{"s", "g", 0, true}, 0x8F},           // $share/g: no filter part
        {{"s", "g+/a", 0, true}, 0x8F},        // wildcard in the group
    };
    std::vector<SubscribeTopic> topics;
    std::string expected = "SUBACK 1";
    for (const auto& [topic, code] : table) {
        // An accepted filter is answered with its requested QoS and a refused one with 0x8F, which
        // is 143 in the text. The line expected is thus "SUBACK 1 1 143 143 143 143 2 0 143 1 143
        // 143 143", where the first 1 is the packet identifier.
        topics.push_back(topic);
        expected += " " + std::to_string(code);
    }
    processor().processSubscribe(
        std::make_shared<SubscribePacket>(ep, 1, topics, 0, std::nullopt))();
    EXPECT_EQ(count(ep, expected), 1u) << ::testing::PrintToString(ep->written());

    auto pub = connect("pub");
    publish(pub, "a/b", 1);
    EXPECT_EQ(count(ep, "PUBLISH a/b q1"), 2u);  // through "a/b" and through "#"
    publish(pub, "a+", 0);                       // refused filters are not in the index
    // The accepted "#" gets no copy either, because a name holding a wildcard character is itself
    // refused.
    EXPECT_EQ(count(ep, "PUBLISH a+ q0"), 0u);
}

// A name the decoder would refuse, reaching the processor some other way, is
// neither retained nor delivered, and its connection is closed.
TEST_F(ProcessorTest, PublishWithAnInvalidTopicNameGoesNowhere) {
    auto sub = connect("s");
    subscribe(sub, "#", 0);
    std::string deep = "a";
    for (size_t i = 0; i < codec::kMaxTopicLevels; ++i)
        deep += "/a";
    for (const std::string& topic : {std::string(), std::string("a/+"), deep}) {
        SCOPED_TRACE(topic.substr(0, 20));
        auto pub = connect("pub");
        processor().processPublish(std::make_shared<PublishPacket>(
            pub, 1, topic, 0, std::make_shared<const Bytes>(Bytes{1}), true, false, false, 0,
            std::nullopt))();
        EXPECT_TRUE(pub->closed_);
        EXPECT_TRUE(context_.getRetainStore().get(topic).empty());
    }
    for (const std::string& line : written(sub))
        EXPECT_EQ(line.rfind("PUBLISH", 0), std::string::npos) << line;
}

TEST_F(ProcessorTest, CleanSessionEndsWithItsConnectionButNotWithATakeover) {
    auto old = connect("c1");
    subscribe(old, "a", 1);
    auto taker = connect("c1");  // takes over: the old connection is closed
    EXPECT_TRUE(old->closed_);
    subscribe(taker, "b", 1);
    closeConnection(old);  // the older close must not touch the newer session
    auto pub = connect("pub");
    publish(pub, "b", 0);
    EXPECT_EQ(count(taker, "PUBLISH b q0"), 1u);
    publish(pub, "a", 0);  // the takeover CONNECT discarded the clean session's "a"
    EXPECT_EQ(count(taker, "PUBLISH a q0"), 0u);

    closeConnection(taker);
    // Connects with clean session 0, since a clean one would discard a leftover subscription
    // itself and hide it.
    auto back = connect("c1", false);
    publish(pub, "b", 0);
    EXPECT_EQ(count(back, "PUBLISH b q0"), 0u);
}

TEST_F(ProcessorTest, OnlyUncleanSessionsKeepSubscriptionsAndPendingDeliveries) {
    auto kept = connect("s0", false);
    auto gone = connect("s1", true);
    subscribe(kept, "t", 1);
    subscribe(gone, "t", 1);
    auto pub = connect("pub");
    publish(pub, "t", 1);  // in flight to both, never acknowledged
    closeConnection(kept);
    closeConnection(gone);
    auto keptAgain = connect("s0", false);
    auto goneAgain = connect("s1", false);
    EXPECT_EQ(count(keptAgain, "PUBLISH t q1 dup"), 1u);
    EXPECT_EQ(count(goneAgain, "PUBLISH t q1 dup"), 0u);
    publish(pub, "t", 0);
    EXPECT_EQ(count(keptAgain, "PUBLISH t q0"), 1u);
    EXPECT_EQ(count(goneAgain, "PUBLISH t q0"), 0u);
}

TEST_F(ProcessorTest, PubrelDeliversTheHeldMessageWhateverThePendingState) {
    auto sub = connect("sub");
    subscribe(sub, "q2", 2);
    auto pub = connect("pub");
    auto held =
        std::make_shared<PublishPacket>(pub, 9, "q2", 2, std::make_shared<const Bytes>(Bytes{1}),
                                        false, false, true, 0, std::nullopt);
    // Held, no PUBREC retransmission pending.
    ASSERT_EQ(pub->cacheQos2Message(held), Qos2Hold::Result::Held);
    // Delivery has to depend on the hold alone: the first PUBREL takes the message out, so a
    // repeated one finds nothing to deliver.
    processor().processPublishRel(
        std::make_shared<PublishRelPacket>(pub, 9, 0, 0, true, std::nullopt))();
    EXPECT_EQ(count(sub, "PUBLISH q2 q2"), 1u);
    EXPECT_EQ(count(pub, "PUBCOMP 9"), 1u);
    processor().processPublishRel(
        std::make_shared<PublishRelPacket>(pub, 9, 0, 0, true, std::nullopt))();
    EXPECT_EQ(count(sub, "PUBLISH q2 q2"), 1u);  // released once
}

// Past the client's Receive Maximum copies wait, in order, and each acknowledgement
// lets the next one go; none is sent at a lower QoS.
TEST_F(ProcessorTest, CopiesPastTheLimitWaitAndFollowTheAcknowledgements) {
    auto sub = std::make_shared<test::FakeEndpoint>("sub", true);
    sub->session().setReceiveMaximum(2);
    accept(sub, true);
    subscribe(sub, "t/#", 2);
    auto pub = connect("pub");
    publish(pub, "t/1", 1);
    publish(pub, "t/2", 2, 2);
    release(pub, 2);
    publish(pub, "t/3", 1);
    publish(pub, "t/4", 1);
    auto tail = [&] {
        auto w = written(sub);
        return std::vector<std::string>(w.begin() + 2, w.end());  // after CONNACK, SUBACK
    };
    EXPECT_EQ(tail(), (std::vector<std::string>{"PUBLISH t/1 q1", "PUBLISH t/2 q2"}));
    ack(sub, PacketKind::PublishAck, 1);
    EXPECT_EQ(tail().back(), "PUBLISH t/3 q1");
    // A PUBREC only turns the QoS 2 copy into a PUBREL: its place stays taken.
    ack(sub, PacketKind::PublishRec, 2);
    EXPECT_EQ(tail().back(), "PUBREL 2");
    ack(sub, PacketKind::PublishComp, 2);
    EXPECT_EQ(tail().back(), "PUBLISH t/4 q1");
    EXPECT_EQ(sub->ids(), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_F(ProcessorTest, SharedGroupSkipsMembersWithoutAnOpenEndpoint) {
    auto m1 = connect("m1");
    auto m2 = connect("m2");
    subscribe(m1, "g/s", 0, true);
    subscribe(m2, "g/s", 0, true);
    auto pub = connect("pub");
    closeConnection(m1);
    closeConnection(m2);
    auto m3 = connect("m3");
    subscribe(m3, "g/s", 0, true);
    // Had the group still counted m1 or m2 and chosen one of them, m3 would get fewer than five.
    for (int i = 0; i < 5; ++i)
        publish(pub, "s", 0);
    EXPECT_EQ(count(m3, "PUBLISH s q0"), 5u);  // the topic as published
}

// Each shared group takes one copy, for the member that the publisher's text hash picks
// among the members with an open connection, in the order they subscribed.
TEST_F(ProcessorTest, SharedGroupsPickByThePublishersHashAmongOpenMembers) {
    std::vector<std::shared_ptr<test::FakeEndpoint>> g;
    std::vector<std::shared_ptr<test::FakeEndpoint>> h;
    auto closing = connect("gx");
    for (int i = 0; i < 3; ++i) {
        g.push_back(connect("g" + std::to_string(i)));
        subscribe(g.back(), "g/s", 0, true);
        if (i == 0)
            subscribe(closing, "g/s", 0, true);  // stored between two members
        h.push_back(connect("h" + std::to_string(i)));
        subscribe(h.back(), "h/s", 0, true);
    }
    closing->closed_ = true;  // closed, its close not handled yet
    std::vector<size_t> expected(3, 0);
    for (int p = 0; p < 12; ++p) {
        const std::string id = "pub" + std::to_string(p);
        publish(connect(id), "s", 0);
        ++expected[HashLoadBalancer<int>::indexOf(textHash(id), 3)];
    }
    for (size_t m = 0; m < 3; ++m) {
        EXPECT_EQ(count(g[m], "PUBLISH s q0"), expected[m]) << "g" << m;
        EXPECT_EQ(count(h[m], "PUBLISH s q0"), expected[m]) << "h" << m;
    }
    EXPECT_EQ(count(closing, "PUBLISH s q0"), 0u);
}

TEST_F(ProcessorTest, PubrecResendGoesToTheCurrentEndpoint) {
    auto first = connect("r", false);
    auto packet = std::make_shared<PublishRecPacket>(first, 4, 0, 0, false, std::nullopt);
    PacketRetryTask task(context_.getRetryManager(), RetryMessage("r", 1, 4), packet, 3, 1);
    closeConnection(first);
    context_.doPacketRetry(task);            // no endpoint registered: nothing is sent
    EXPECT_EQ(first->written().size(), 1u);  // only its CONNACK
    auto second = connect("r", false);
    context_.doPacketRetry(task);
    EXPECT_EQ(count(second, "PUBREC 4"), 1u);
}

TEST_F(ProcessorTest, RetainedLifetimeIsTheShorterOfMessageExpiryAndTheNodes) {
    auto pub = connect("pub");
    struct Case {
        std::optional<int32_t> expiry;  // none: an MQTT 3.x publication
        int64_t lifetimeMs;
    };
    // Seconds against milliseconds: 5 gives min(5, 100) s = 5'000 ms, while 100 meets the node's
    // limit exactly. 0 and -1 leave the node's 100 s in force, as does an absent interval; -1 is
    // how the largest unsigned 32-bit value reads in a signed field.
    const Case cases[] = {
        {std::nullopt, 100'000}, {0, 100'000}, {5, 5'000}, {100, 100'000}, {-1, 100'000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expiry.value_or(-2));
        std::optional<PublishPair> pair;
        if (c.expiry) {
            pair.emplace();
            pair->publicationExpiryInterval = *c.expiry;
        }
        processor().processPublish(
            std::make_shared<PublishPacket>(pub, 1, "r", 0, std::make_shared<const Bytes>(Bytes{1}),
                                            true, false, false, 0, pair))();
        auto stored = context_.getRetainStore().get("r");
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0]->getExpireTime(), c.lifetimeMs);
        // The stored properties stay as sent; the node's limit shortens the lifetime without being
        // written into them.
        EXPECT_EQ(stored[0]->pair(), pair);
    }
}

TEST_F(ProcessorTest, WillPublicationCarriesTheWillProperties) {
    auto sub = connect("sub");
    subscribe(sub, "w", 1);
    auto gone = connect("gone");
    gone->will_ = WillMessage(false, "w", 1, std::make_shared<const Bytes>(Bytes{7}));
    WillPair willPair;
    willPair.messageExpiryInterval = 30;
    willPair.contextType = "ct";
    willPair.userProperty = {{"k", "v"}};
    gone->session().setWillPair(willPair);
    closeConnection(gone);
    settle(sub);
    auto copies = sub->pairs();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0], PublishPair::fromWill(willPair));
}

// One client answering PUBRECs for ids it never received: each PUBREL 0x92 goes out
// once and holds no place in anyone's window.
TEST_F(ProcessorTest, PubrecFloodLeavesEveryWindowOpen) {
    auto flooder = connect5("flooder");
    for (int id = 1; id <= 150; ++id) {
        processor().processPublishRec(
            std::make_shared<PublishRecPacket>(flooder, id, 0, 0, false, std::nullopt))();
    }
    EXPECT_EQ(count(flooder, "PUBREL 150"), 1u);
    auto& retry = context_.getRetryManager();
    EXPECT_FALSE(retry.isPending(RetryMessage("flooder", 0, 1)));
    EXPECT_FALSE(retry.checkOverLimit("flooder"));
    auto other = connect5("other");
    publish(flooder, "t", 1, 7);
    publish(other, "t", 1, 8);
    EXPECT_EQ(count(flooder, "PUBACK 7 0"), 1u);
    EXPECT_EQ(count(other, "PUBACK 8 0"), 1u);
}

// The window (100 here) bounds each client's own tasks: a stalled subscriber's copies
// fill its window, not its publishers'; past it, its copies wait.
TEST_F(ProcessorTest, WindowBindsOnlyTheClientsOwnTasks) {
    auto slow = connect5("slow");
    subscribe(slow, "t", 1);
    auto pub = connect5("pub");
    for (int i = 1; i <= 101; ++i)
        publish(pub, "t", 1, i);
    EXPECT_EQ(count(pub, "PUBACK 101 0"), 1u);
    EXPECT_EQ(count(slow, "PUBLISH t q1"), 100u) << "the 101st waits";
    publish(slow, "x", 1, 5);
    EXPECT_EQ(count(slow, "PUBACK 5 151"), 1u);  // 0x97: its own window is full
    ack(slow, PacketKind::PublishAck, 1);
    EXPECT_EQ(count(slow, "PUBLISH t q1"), 101u);
    ack(slow, PacketKind::PublishAck, 2);
    publish(slow, "x", 1, 6);
    EXPECT_EQ(count(slow, "PUBACK 6 0"), 1u);
}

// A kept session resumes: what was pending goes out again at once on the new
// connection, in registration order, PUBLISH with DUP 1; the tasks stay pending.
TEST_F(ProcessorTest, ResumedSessionGetsItsPendingFlowsAgainInOrder) {
    auto first = connect("r", false);
    subscribe(first, "r/#", 2);
    auto pub = connect("pub");
    publish(pub, "r/1", 1);
    processor().processPublish(
        std::make_shared<PublishPacket>(pub, 2, "r/2", 2, std::make_shared<const Bytes>(Bytes{2}),
                                        false, false, true, 0, std::nullopt))();
    release(pub, 2);
    // The subscriber's PUBREC turns delivery 2 into a pending PUBREL.
    ack(first, PacketKind::PublishRec, 2);
    publish(pub, "r/3", 1);
    closeConnection(first);
    publish(pub, "r/4", 1);  // waits for the client's return

    auto again = connect("r", false);
    EXPECT_EQ(written(again),
              (std::vector<std::string>{"CONNACK 0 present", "PUBLISH r/1 q1 dup", "PUBREL 2",
                                        "PUBLISH r/3 q1 dup", "PUBLISH r/4 q1"}));
    EXPECT_EQ(again->ids(), (std::vector<int32_t>{1, 3, 4})) << "resent ids stay taken";
    closeConnection(again);

    auto clean = connect("r", true);
    EXPECT_EQ(written(clean), (std::vector<std::string>{"CONNACK 0"}));
}

TEST_F(ProcessorTest, SessionPresentSaysWhetherAnEarlierConnectionLeftASession) {
    auto first = connect("p", false);
    EXPECT_EQ(first->written().front(), "CONNACK 0");  // nothing to resume
    closeConnection(first);
    auto second = connect("p", false);
    EXPECT_EQ(second->written().front(), "CONNACK 0 present");
    auto taker = connect("p", false);  // takes over a live session
    EXPECT_EQ(taker->written().front(), "CONNACK 0 present");
    closeConnection(second);
    auto clean = connect("p", true);  // starts afresh, and its session ends with it
    EXPECT_EQ(clean->written().front(), "CONNACK 0");
    closeConnection(taker);
    closeConnection(clean);
    // Asks to resume after a clean session has ended: the clean connection had replaced the
    // earlier session, so there is none to find.
    auto after = connect("p", false);
    EXPECT_EQ(after->written().front(), "CONNACK 0");
}

// Notes whether the node had made it the client's endpoint when its CONNACK was
// written: a copy fanned out to a registered endpoint could otherwise go first.
class AckOrderEndpoint final : public test::FakeEndpoint {
public:
    AckOrderEndpoint(std::string id, EndpointRegistry& registry)
        : FakeEndpoint(std::move(id)), registry_(registry) {}
    void writeConnectAck(uint8_t code, codec::PropertiesPtr props, bool present) override {
        // Looked up before the base class writes the line, so the flag tells the state at the
        // moment of the CONNACK.
        registeredAtAck = registry_.getEndpoint(getClientId()).get() == this;
        FakeEndpoint::writeConnectAck(code, std::move(props), present);
    }
    // Starts as true so that a CONNECT answered without any CONNACK fails the test too.
    bool registeredAtAck = true;

private:
    EndpointRegistry& registry_;
};

TEST_F(ProcessorTest, ConnackIsWrittenBeforeTheEndpointCanReceiveCopies) {
    for (bool clean : {true, false}) {
        auto ep = std::make_shared<AckOrderEndpoint>("ack-order", context_.getChannelRegistry());
        accept(ep, clean);
        EXPECT_FALSE(ep->registeredAtAck) << "clean " << clean;
        // Registration still has to have happened by the time the CONNECT is handled.
        EXPECT_EQ(context_.getChannelRegistry().getEndpoint("ack-order"), ep);
        closeConnection(ep);
    }
}

TEST_F(ProcessorTest, SessionOutlivesItsConnectionAsConnectAndDisconnectSay) {
    constexpr int64_t kAbsent = -1;
    struct Case {
        const char* name;
        std::optional<int64_t> connectExpiry;  // none: MQTT 3.1.1
        bool clean;
        std::optional<int32_t> disconnectExpiry;
        bool disconnects;
        bool kept;
    };
    const Case cases[] = {
        {"3.1.1 clean session 0", std::nullopt, false, std::nullopt, false, true},
        {"3.1.1 clean session 1", std::nullopt, true, std::nullopt, false, false},
        {"5 clean start 0 without expiry", kAbsent, false, std::nullopt, false, false},
        {"5 expiry never", 0xFFFFFFFFLL, false, std::nullopt, false, true},
        {"5 clean start 1 with expiry", 600, true, std::nullopt, false, true},
        {"5 DISCONNECT keeps the expiry", 600, false, std::nullopt, true, true},
        {"5 DISCONNECT ends it", 600, false, 0, true, false},
        {"5 DISCONNECT cannot lengthen 0", 0, false, 600, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("k-") + c.name;
        auto ep = connect(id, c.clean, c.connectExpiry);
        subscribe(ep, "kept/t", 0);
        if (c.disconnects)
            disconnect(ep, c.disconnectExpiry);
        closeConnection(ep);
        auto back = connect(id, false, c.connectExpiry);
        EXPECT_EQ(written(back).front(), c.kept ? "CONNACK 0 present" : "CONNACK 0");
        auto pub = connect("pub");
        publish(pub, "kept/t", 0);
        EXPECT_EQ(count(back, "PUBLISH kept/t q0"), c.kept ? 1u : 0u);
        closeConnection(back);
        closeConnection(pub);
        auto last = connect(id, true);  // leaves nothing behind for the next case
        closeConnection(last);
    }
    EXPECT_EQ(keptSessions(), 0u);
}

TEST_F(ProcessorTest, ExpiredSessionIsDiscardedAndAResumedOneIsNot) {
    auto& retry = context_.getRetryManager();
    auto gone = connect("e1", false, 1);
    subscribe(gone, "exp/t", 0);
    retry.doRetry(std::make_shared<PacketRetryTask>(
        retry, RetryMessage("e1", 1, 1),
        std::make_shared<PublishRecPacket>(gone, 1, 0, 0, false, std::nullopt), 3, 100000));
    closeConnection(gone);
    auto back = connect("e2", false, 1);
    subscribe(back, "exp/e2", 0);
    closeConnection(back);
    auto resumed = connect("e2", false, 1);  // before its expiry: that timer is void
    EXPECT_EQ(resumed->written().front(), "CONNACK 0 present");
    EXPECT_EQ(keptSessions(), 1u);  // e1's
    for (int i = 0; i < 400 && keptSessions() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(keptSessions(), 0u);
    EXPECT_FALSE(retry.isPending(RetryMessage("e1", 1, 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past e2's void timer
    auto other = connect("pub");
    publish(other, "exp/e2", 0);
    EXPECT_EQ(count(resumed, "PUBLISH exp/e2 q0"), 1u);
    auto again = connect("e1", false, 1);
    EXPECT_EQ(again->written().front(), "CONNACK 0");
    auto pub = connect("pub");
    publish(pub, "exp/t", 0);
    EXPECT_EQ(count(again, "PUBLISH exp/t q0"), 0u);
}

TEST_F(ProcessorTest, HeldQos2MessageStaysWithAKeptSessionOnly) {
    auto sub = connect("sub");
    subscribe(sub, "h/t", 2);
    for (bool clean : {false, true}) {
        SCOPED_TRACE(clean ? "clean session" : "kept session");
        auto pub = connect("hp", clean);
        processor().processPublish(qos2(pub, "h/t", 7))();
        EXPECT_EQ(count(pub, "PUBREC 7"), 1u);
        closeConnection(pub);
        EXPECT_EQ(pub->session().qos2Hold(), nullptr);  // the closed endpoint lets go of the hold
        auto back = connect("hp", clean);
        const size_t before = count(sub, "PUBLISH h/t q2");
        release(back, 7);
        EXPECT_EQ(count(back, "PUBCOMP 7"), 1u);
        EXPECT_EQ(count(sub, "PUBLISH h/t q2"), before + (clean ? 0u : 1u));
        closeConnection(back);
        closeConnection(connect("hp", true));
    }
}

TEST_F(ProcessorTest, HoldIsSharedWithTheConnectionThatTakesTheSessionOver) {
    auto sub = connect("sub");
    subscribe(sub, "o/t", 2);
    auto old = connect("ho", false);
    processor().processPublish(qos2(old, "o/t", 3))();
    auto taker = connect("ho", false);
    closeConnection(old);  // the older close leaves the shared hold alone
    // Sent on the newer connection for a message that the older one handed in; delivery shows that
    // both use one hold.
    release(taker, 3);
    EXPECT_EQ(count(sub, "PUBLISH o/t q2"), 1u);

    // A clean takeover starts afresh: the older connection's message is gone.
    processor().processPublish(qos2(taker, "o/t", 4))();
    auto fresh = connect("ho", true);
    closeConnection(taker);
    // The same client and identifier as the message just held, but in a new session, so the count
    // stays at 1.
    release(fresh, 4);
    EXPECT_EQ(count(sub, "PUBLISH o/t q2"), 1u);
}

TEST_F(ProcessorTest, HoldPastItsBoundClosesAndAnswersNothing) {
    auto pub = connect("hb");
    const size_t bound = pub->session().qos2Hold()->maxCount();
    for (size_t id = 1; id <= bound; ++id)
        processor().processPublish(qos2(pub, "b/t", static_cast<int>(id)))();
    EXPECT_FALSE(pub->closed_);
    processor().processPublish(qos2(pub, "b/t", 1))();  // held already: no new one
    EXPECT_FALSE(pub->closed_);
    processor().processPublish(qos2(pub, "b/t", static_cast<int>(bound) + 1))();
    EXPECT_TRUE(pub->closed_);
    EXPECT_EQ(count(pub, "PUBREC " + std::to_string(bound + 1)), 0u);
    EXPECT_EQ(pub->session().qos2Hold()->size(), bound);
    // The held packets name the endpoint; a real close empties the hold.
    pub->session().qos2Hold()->clear();
}

// Whatever a taken-over connection still sends is dropped: the newer connection's
// resends are the only copies.
TEST_F(ProcessorTest, TakenOverConnectionChangesAndPublishesNothing) {
    auto sub = connect("sub");
    subscribe(sub, "s/t", 1);
    auto old = connect("st", false);
    auto taker = connect("st", true);
    old->closed_ = false;  // its close has not been handled yet
    dispatch(old,
             std::make_shared<SubscribePacket>(
                 old, 2, std::vector<SubscribeTopic>{{"st", "s/#", 0, false}}, 0, std::nullopt));
    dispatch(old, std::make_shared<PublishAckPacket>(old, 5, 0, 0, std::nullopt));
    dispatch(old, std::make_shared<PublishPacket>(old, 6, "s/t", 1,
                                                  std::make_shared<const Bytes>(Bytes{1}), false,
                                                  false, true, 0, std::nullopt));
    EXPECT_EQ(count(old, "SUBACK 2"), 0u);
    EXPECT_EQ(count(old, "PUBACK 6 0"), 0u);
    EXPECT_EQ(count(sub, "PUBLISH s/t q1"), 0u);
    auto pub = connect("pub");
    publish(pub, "s/x", 0);
    EXPECT_EQ(count(taker, "PUBLISH s/x q0"), 0u);
}

TEST_F(ProcessorTest, UnsubscribeAnswersEachFilterAndTellsSharedFromPlain) {
    auto ep = connect("u");
    subscribe(ep, "g/a", 0, true);  // "$share/g/a"
    subscribe(ep, "g/a", 0);
    auto pub = connect("pub");
    // The three filters are a shared one, one not subscribed and the first again. Each gets its
    // own code in the acknowledgement, and each code is 0, since absence is no error here.
    processor().processUnSubscribe(std::make_shared<UnsubscribePacket>(
        ep, 9, UnsubscribePacket::Topics{{"g/a", true}, {"none", false}, {"g/a", true}}, 0,
        std::nullopt))();
    EXPECT_EQ(count(ep, "UNSUBACK 9 0 0 0"), 1u);
    publish(pub, "g/a", 0);
    publish(pub, "a", 0);
    EXPECT_EQ(count(ep, "PUBLISH g/a q0"), 1u);  // the plain one only
    EXPECT_EQ(count(ep, "PUBLISH a q0"), 0u);    // the shared one is gone
    // Same text with the shared flag off, which names the other subscription; after it the count
    // stays at 1.
    processor().processUnSubscribe(std::make_shared<UnsubscribePacket>(
        ep, 10, UnsubscribePacket::Topics{{"g/a", false}}, 0, std::nullopt))();
    publish(pub, "g/a", 0);
    EXPECT_EQ(count(ep, "PUBLISH g/a q0"), 1u);
}

// One subscriber's copies from many publishers at once: each publisher's in its order,
// none lost, identifiers distinct.
TEST_F(ProcessorTest, CopiesFromManyPublishersKeepEachPublishersOrder) {
    auto sub = connect("sub");
    subscribe(sub, "m/#", 1);
    constexpr int kPublishers = 4;
    constexpr int kEach = 50;  // within the window of 100 per round of acknowledgements
    std::vector<std::shared_ptr<test::FakeEndpoint>> pubs;
    for (int p = 0; p < kPublishers; ++p)
        pubs.push_back(connect("p" + std::to_string(p)));
    std::vector<std::thread> threads;
    for (int p = 0; p < kPublishers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                publish(pubs[p], "m/" + std::to_string(p) + "/" + std::to_string(i), 1, i + 1);
        });
    for (auto& t : threads)
        t.join();
    // Acknowledge what arrived until everything has.
    std::set<int32_t> acked;
    for (int round = 0; round < 10; ++round) {
        settle(sub);
        for (int32_t id : sub->ids())
            if (acked.insert(id).second)
                ack(sub, PacketKind::PublishAck, id);
    }
    auto w = written(sub);
    std::vector<int> next(kPublishers, 0);
    size_t copies = 0;
    for (const std::string& line : w) {
        if (line.rfind("PUBLISH m/", 0) != 0)
            continue;
        ++copies;
        const int p = line[10] - '0';
        const int i = std::stoi(line.substr(12));
        EXPECT_EQ(i, next[p]) << line;
        next[p] = i + 1;
    }
    EXPECT_EQ(copies, static_cast<size_t>(kPublishers * kEach));
    const std::vector<int32_t> ids = sub->ids();
    EXPECT_EQ(std::set<int32_t>(ids.begin(), ids.end()).size(), copies);
}

// Copies published while their subscriber's session moves between connections and its
// kept record (closes, returns, takeovers): the session takes each exactly once, so
// each is written once without DUP, and every one reaches the client in the end.
TEST_F(ProcessorTest, CopiesPublishedWhileTheSessionMovesReachItExactlyOnce) {
    std::vector<std::shared_ptr<test::FakeEndpoint>> connections{connect("k", false)};
    subscribe(connections.back(), "k/#", 1);
    auto pub = connect("pub");
    // As many copies as the session holds unacknowledged (window 100, 1000 waiting),
    // published, paced, while the session moves at least 40 times.
    constexpr int kCopies = 1000;
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        for (int i = 0; i < kCopies; ++i) {
            publish(pub, "k/" + std::to_string(i), 1, i + 1);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        done = true;
    });
    for (int round = 0; !done || round < 40; ++round) {
        if (round % 2 == 0) {
            // Away: the record keeps the session until the client is back.
            closeConnection(connections.back());
            connections.push_back(connect("k", false));
        } else {
            // Taken over: the newer connection carries the session on at once.
            auto taker = connect("k", false);
            closeConnection(connections.back());
            connections.push_back(taker);
        }
    }
    publisher.join();
    auto last = connections.back();
    // Acknowledged until no new copy arrives.
    std::set<int32_t> acked;
    for (size_t seen = 0;; seen = acked.size()) {
        settle(last);
        for (int32_t id : last->ids())
            if (acked.insert(id).second)
                ack(last, PacketKind::PublishAck, id);
        if (acked.size() == seen)
            break;
    }
    std::vector<int> firstSends(kCopies, 0);
    std::vector<bool> reached(kCopies, false);
    for (const auto& c : connections)
        for (const std::string& line : written(c)) {
            if (line.rfind("PUBLISH k/", 0) != 0)
                continue;
            const size_t space = line.find(' ', 10);
            const int i = std::stoi(line.substr(10, space - 10));
            reached[static_cast<size_t>(i)] = true;
            if (line.find(" dup") == std::string::npos)
                ++firstSends[static_cast<size_t>(i)];
        }
    for (int i = 0; i < kCopies; ++i) {
        EXPECT_EQ(firstSends[static_cast<size_t>(i)], 1) << "copy " << i;
        EXPECT_TRUE(reached[static_cast<size_t>(i)]) << "copy " << i;
    }
    EXPECT_EQ(last->outbound()->inFlight(), 0u);
}

}  // namespace
}  // namespace halvik
