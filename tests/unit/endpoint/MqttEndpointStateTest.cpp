// Endpoint state and connection life: flags, client address, time-outs,
// close callbacks, the subscription list, back-pressure and lifetime.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "EndpointFixture.h"

namespace halvik::test {
namespace {

// Checks an endpoint's state over the life of its connection, from opening through time-outs and
// close to the release of its memory. The tests drive a fake connection by hand: they fire its
// timers, feed it bytes or close it, then drain the pending work before they look at the result.
// Work posted to the packet tasks may run on another thread, so those tests use gates, futures or
// bounded polling instead. Lifetime tests keep a weak pointer and drop the other references before
// they expect it to expire.
class StateTest : public EndpointTest {};

// The last references may go on a packet-task thread: wait a little for them.
bool expires(const std::weak_ptr<MqttEndpoint>& weak) {
    // Polls up to 5000 times with a 1 ms sleep, so a leak fails after five seconds or a little
    // more, while a released endpoint returns without delay.
    for (int i = 0; i < 5000 && !weak.expired(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return weak.expired();
}

TEST_F(StateTest, NewEndpointIsClosedAndNotConnected) {
    for (std::string address : {"/192.0.2.7", "/[2001:db8:0:0:0:0:0:1]"}) {
        SCOPED_TRACE(address);
        auto ep = open(address);
        // The closed flag starts out set, so even an endpoint on an open connection reports closed
        // until setClosed(false) is called.
        EXPECT_TRUE(ep->isClosed());
        EXPECT_FALSE(ep->connected());
        EXPECT_EQ(ep->getCloseCode(), 0);
        EXPECT_EQ(ep->getClientIp(), address);
        EXPECT_EQ(ep->getClientId(), "");
        EXPECT_FALSE(ep->version());
        EXPECT_FALSE(ep->isMqtt5());
        EXPECT_FALSE(ep->getWillMessage());
        EXPECT_TRUE(ep->getSubscribeTopics().empty());
        EXPECT_EQ(ep->getMqttConfig().connectTimeout(), 3);
    }
}

TEST_F(StateTest, ConnectTimeoutIsADeadlineUntilTheConnect) {
    {
        auto ep = openReceiving();
        // "connectTimeout" is taken as milliseconds, unconverted, and is no idle timer.
        EXPECT_EQ(conn_->deadlinePeriod(), 3);
        EXPECT_EQ(conn_->idlePeriod(), 0);
        conn_->fireDeadline();
        drain();
        EXPECT_FALSE(conn_->isActive());
        EXPECT_EQ(completed_, 1);
    }
    // A CONNECT received in full lifts the deadline; the accept time-out takes over.
    auto ep = connectedEndpoint("c");
    EXPECT_EQ(conn_->deadlinePeriod(), 0);
    EXPECT_EQ(conn_->idlePeriod(), MqttEndpoint::kConnectAcceptTimeoutMs);
    // Firing the lifted deadline by hand must do nothing; a leftover handler would close the
    // connection here.
    conn_->fireDeadline();
    drain();
    EXPECT_TRUE(conn_->isActive());
}

TEST_F(StateTest, ClosedIsTheFlagOrAnInactiveConnection) {
    auto ep = open();
    ep->setClosed(false);
    ep->setConnected(true);
    EXPECT_FALSE(ep->isClosed());
    ep->setClosed(true);
    EXPECT_TRUE(ep->isClosed());
    ep->setClosed(false);
    conn_->close();
    // Inactive at once, before any close handling has set the flag.
    EXPECT_TRUE(ep->isClosed());
    // The connected flag is independent of the connection: closing does not reset it, so callers
    // cannot take it as proof of a live connection.
    EXPECT_TRUE(ep->connected());
}

TEST_F(StateTest, CloseCallbacksRunOnceEachAfterClose) {
    auto ep = open();
    int a = 0;
    int b = 0;
    ep->onClose([&] { ++a; });
    ep->onClose([&] { ++b; });
    // Three close requests in a row, one of them delayed, must still run each callback a single
    // time.
    ep->close();
    ep->close();
    ep->delayClose();
    drain();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    // Registered on a closed connection: runs at once.
    int late = 0;
    // No drain follows, so the callback has to run inside onClose itself; one merely stored would
    // never be called.
    ep->onClose([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST_F(StateTest, ReadIdleReplacesTheDetector) {
    auto ep = open();
    int fired = 0;
    ep->readIdle(5000, [&] { ++fired; });
    EXPECT_EQ(conn_->idlePeriod(), 5000);
    conn_->fireIdle();
    drain();
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(conn_->isActive());  // the connect time-out's close is gone
    // A period of 0 switches the detector off: the idle event fired next reaches neither the old
    // callback nor the new one, and fired stays at 1.
    ep->readIdle(0, [&] { ++fired; });
    conn_->fireIdle();
    drain();
    EXPECT_EQ(fired, 1);
}

TEST_F(StateTest, WillAndCloseCode) {
    auto ep = open();
    WillMessage will(true, "w", 1, std::make_shared<const halvik::Bytes>());
    ep->setWillMessage(will);
    EXPECT_EQ(ep->getWillMessage(), will);
    // nullopt clears the stored will.
    ep->setWillMessage(std::nullopt);
    EXPECT_FALSE(ep->getWillMessage());
    ep->setCloseCode(3);
    EXPECT_EQ(ep->getCloseCode(), 3);
}

TEST_F(StateTest, SubscriptionListUnderConcurrentUse) {
    auto ep = open();
    ep->addSubscribeTopic(SubscribeTopic("c", "a", 1, false));
    ep->addSubscribeTopic(SubscribeTopic("c", "a", 2, false));  // equal: ignored
    ep->addSubscribeTopic(SubscribeTopic("c", "a", 1, true));
    EXPECT_EQ(ep->getSubscribeTopics().size(), 2u);
    // QoS is not part of a subscription's identity, but the shared flag is. Removing with QoS 0
    // therefore takes out the unshared "a" added with QoS 1 and leaves the shared one.
    ep->removeSubscribeTopic(SubscribeTopic("c", "a", 0, false));
    ASSERT_EQ(ep->getSubscribeTopics().size(), 1u);
    EXPECT_TRUE(ep->getSubscribeTopics()[0].share());

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // The thread number in the filter keeps the threads' entries distinct, so the
                // final count does not depend on how they interleave.
                SubscribeTopic s("c", std::to_string(t) + "/" + std::to_string(i), 0, false);
                ep->addSubscribeTopic(s);
                if (i % 2)
                    ep->removeSubscribeTopic(s);
                (void)ep->getSubscribeTopics().size();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // Odd values of i are removed again, which leaves 150 of 300 per thread: 600, plus the shared
    // "a" from before, gives 601.
    EXPECT_EQ(ep->getSubscribeTopics().size(), 1u + 4u * 150u);
}

// Many subscriptions of one client: each is kept once per filter and shared flag, a
// repeated filter replaces its entry (as a repeated SUBSCRIBE does), and each can be
// taken out on its own, without a scan of the others.
TEST_F(StateTest, SubscriptionSetAtScale) {
    auto ep = open();
    constexpr int kMany = 60000;
    const auto filter = [](int i) { return "f/" + std::to_string(i); };
    for (int i = 0; i < kMany; ++i) {
        ep->addSubscribeTopic(SubscribeTopic("c", filter(i), 0, false));
        // For even i this is a second, shared entry; for odd i it repeats the line above and adds
        // nothing. 60000 unshared and 30000 shared entries make 90000.
        ep->addSubscribeTopic(SubscribeTopic("c", filter(i), 0, i % 2 == 0));
    }
    EXPECT_EQ(ep->getSubscribeTopics().size(), kMany + kMany / 2u);
    for (int i = 0; i < kMany; ++i) {
        const SubscribeTopic again("c", filter(i), 2, false);
        // Removes the QoS 0 entry although the argument says QoS 2, so the add that follows stores
        // the new QoS. The shared entries stay at QoS 0, hence exactly 60000 with QoS 2.
        ep->removeSubscribeTopic(again);
        ep->addSubscribeTopic(again);
    }
    size_t qos2 = 0;
    for (const SubscribeTopic& s : ep->getSubscribeTopics())
        qos2 += s.qos() == 2 ? 1 : 0;
    EXPECT_EQ(qos2, static_cast<size_t>(kMany));
    for (int i = 0; i < kMany; ++i)
        ep->removeSubscribeTopic(SubscribeTopic("c", filter(i), 1, false));
    const auto left = ep->getSubscribeTopics();
    ASSERT_EQ(left.size(), kMany / 2u);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(),
                            [](const SubscribeTopic& s) { return s.share() && s.qos() == 0; }));
}

TEST_F(StateTest, BackloggedPacketTasksPauseAndResumeReading) {
    auto ep = open();
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // Tasks run one after another, so this blocked one holds back those posted behind it and the
    // backlog grows past the high-water mark.
    ep->packetTasks().post([gate] { gate.wait(); });
    for (size_t i = 0; i < SerialTasks::kHighWater + 10; ++i)
        ep->packetTasks().post([] {});
    // Going ten tasks beyond the mark must pause reading once, not once per extra task.
    EXPECT_EQ(conn_->pauses_.load(), 1);
    release.set_value();
    // Waits for the backlog to drain, for at least two seconds before giving up.
    for (int i = 0; i < 2000 && ep->packetTasks().pending() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ep->packetTasks().pending(), 0u);
    EXPECT_EQ(conn_->resumes_.load(), 1);
}

TEST_F(StateTest, EndpointLivesWhileItsConnectionIsOpen) {
    std::weak_ptr<MqttEndpoint> weak;
    {
        auto ep = openReceiving();
        weak = ep;
    }
    drain();
    // Nobody else holds it, yet the open connection keeps it.
    ASSERT_FALSE(weak.expired());
    feed(wire(connectMessage("c"), codec::MqttVersion::MQTT_3_1_1));
    ASSERT_EQ(packets_.size(), 1u);
    // A received packet leads back to its endpoint, so it is dropped here: the next check must
    // show that the connection alone keeps the endpoint alive.
    packets_.clear();
    EXPECT_FALSE(weak.expired());
    conn_->close();
    drain();
    EXPECT_TRUE(expires(weak));
}

TEST_F(StateTest, HoldersOutliveTheConnection) {
    auto ep = open();
    std::weak_ptr<MqttEndpoint> weak = ep;
    EndpointPtr held = ep;
    ep.reset();
    conn_->close();
    drain();
    EXPECT_FALSE(weak.expired());
    EXPECT_TRUE(held->isClosed());
    held->writePong();  // a write after close is harmless
    // This was the last reference the test held, so with the connection closed nothing may keep
    // the endpoint any longer.
    held.reset();
    EXPECT_TRUE(expires(weak));
}

TEST_F(StateTest, HeldQos2MessagesGoOnceTheQueuedTasksOfAClosedConnectionRan) {
    std::weak_ptr<MqttEndpoint> weak;
    std::promise<std::shared_ptr<PublishPacket>> taken;
    std::future<std::shared_ptr<PublishPacket>> result = taken.get_future();
    {
        auto ep = openReceiving();
        weak = ep;
        // The held packet names its endpoint.
        ASSERT_EQ(ep->cacheQos2Message(std::make_shared<PublishPacket>(
                      ep, 9, "t", 2, std::make_shared<const halvik::Bytes>(), false, false, true, 1,
                      std::nullopt)),
                  Qos2Hold::Result::Held);
        // A PUBREL task queued before the close still finds the message.
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        // The task captures the endpoint weakly so that it does not itself keep it alive. If the
        // close released the endpoint or its held messages too early, the task would deliver null.
        ep->packetTasks().post([open, weak, &taken] {
            open.wait();
            auto e = weak.lock();
            taken.set_value(e ? e->removeQos2Message(9) : nullptr);
        });
        conn_->close();
        // The close is handled while the task still waits at the gate; opening the gate first
        // would let the task run before the close and prove nothing.
        drain();
        gate.set_value();
    }
    // get() blocks until the task has run, which also keeps the promise, captured by reference,
    // alive long enough. Packet identifier 9 must still have been found.
    EXPECT_NE(result.get(), nullptr);
    EXPECT_TRUE(expires(weak));
}

TEST_F(StateTest, AClosedConnectionReleasesAnEndpointThatStillHoldsMessages) {
    std::weak_ptr<MqttEndpoint> weak;
    {
        auto ep = openReceiving();
        weak = ep;
        // Endpoint and packets refer to each other, and no PUBREL takes these three out. Closing
        // has to break that tie, or the endpoint would never expire.
        for (int id = 1; id <= 3; ++id) {
            ep->cacheQos2Message(std::make_shared<PublishPacket>(
                ep, id, "t", 2, std::make_shared<const halvik::Bytes>(), false, false, true, 1,
                std::nullopt));
        }
    }
    conn_->close();
    drain();
    EXPECT_TRUE(expires(weak));
}

}  // namespace
}  // namespace halvik::test
