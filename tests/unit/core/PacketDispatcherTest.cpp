// Dispatch: the connected gate, per-connection order, parallelism across
// connections, failure isolation and inbound back-pressure.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "halvik/PacketDispatcher.h"
#include "halvik/sched/SerialTasks.h"
#include "support/FakeEndpoint.h"

namespace halvik {
namespace {

// Records the operations it is asked for; CONNECT accepts the client.
class RecordingProcessor : public Processor {
public:
    // Returns a copy made under the lock, because tasks on pool threads may be appending at the
    // same time.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Runs inside each recorded task except CONNECT and AUTH, before the name is noted and without
    // the mutex held, so a hook may block without stopping another connection from recording.
    // Tasks read it without a lock: set it before the first packet is accepted.
    std::function<void(const std::string&)> hook;

    Deferred processConnect(std::shared_ptr<ConnectPacket> p) override {
        return [this, p] {
            note("connect");
            // Set when the deferred work runs, not when the packet is handed over, so the gate
            // opens for a connection at CONNECT's place in its queue.
            p->endpoint()->setConnected(true);
        };
    }
    Deferred processPublish(std::shared_ptr<PublishPacket> p) override {
        return unit("publish " + p->getTopic());
    }
    Deferred processPublishAck(std::shared_ptr<PublishAckPacket>) override {
        return unit("puback");
    }
    Deferred processPublishRec(std::shared_ptr<PublishRecPacket>) override {
        return unit("pubrec");
    }
    Deferred processPublishRel(std::shared_ptr<PublishRelPacket>) override {
        return unit("pubrel");
    }
    Deferred processPublishComp(std::shared_ptr<PublishCompPacket>) override {
        return unit("pubcomp");
    }
    Deferred processSubscribe(std::shared_ptr<SubscribePacket>) override {
        return unit("subscribe");
    }
    Deferred processUnSubscribe(std::shared_ptr<UnsubscribePacket>) override {
        return unit("unsubscribe");
    }
    Deferred processPing(std::shared_ptr<PingPacket>) override { return unit("ping"); }
    Deferred processDisconnect(std::shared_ptr<DisconnectPacket>) override {
        return unit("disconnect");
    }
    Deferred processAuth(std::shared_ptr<AuthPacket>) override {
        return [] {};
    }
    Deferred processClose(std::shared_ptr<ClosePacket>) override { return unit("close"); }

private:
    // Nothing is recorded until the returned closure runs. It holds a plain pointer to this
    // processor, which must therefore outlive every queued task.
    Deferred unit(std::string name) {
        return [this, name] {
            // A hook that throws leaves the closure here, so a failed operation never shows up in
            // calls().
            if (hook)
                hook(name);
            note(name);
        };
    }
    void note(const std::string& s) {
        std::lock_guard lock(mutex_);
        calls_.push_back(s);
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

std::shared_ptr<PublishPacket> publish(const EndpointPtr& ep, std::string topic) {
    return std::make_shared<PublishPacket>(ep, -1, std::move(topic), 0, nullptr, false, false,
                                           false, 0, std::nullopt);
}
std::shared_ptr<ConnectPacket> connect(const EndpointPtr& ep) {
    return std::make_shared<ConnectPacket>(ep, std::nullopt, std::nullopt, true,
                                           codec::MqttVersion::MQTT_3_1_1, 60, 0, std::nullopt,
                                           nullptr, std::nullopt);
}

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() : pool_("event", 4, nullptr), dispatcher_(processor_) {}

    // Gives each endpoint a queue of its own on the shared pool. The endpoint holds only a raw
    // pointer to it; the fixture owns the queue through a unique_ptr, so its address stays the
    // same when tasks_ grows.
    std::shared_ptr<test::FakeEndpoint> endpoint(std::string id) {
        auto ep = std::make_shared<test::FakeEndpoint>(std::move(id));
        tasks_.push_back(std::make_unique<SerialTasks>(pool_.executor()));
        ep->tasks_ = tasks_.back().get();
        return ep;
    }
    // Waits until every queued task of the endpoints has run.
    void drain() {
        // A queue runs its tasks in order, so once the marker has run, everything posted before it
        // has too. Work posted behind the marker is not waited for.
        for (auto& t : tasks_) {
            std::promise<void> done;
            t->post([&] { done.set_value(); });
            done.get_future().wait();
        }
    }

    // Declaration order matters: the dispatcher is built on an existing processor, and tasks_,
    // declared last, is destroyed first, while the pool its queues run on is still there.
    EventPool pool_;
    RecordingProcessor processor_;
    PacketDispatcher dispatcher_;
    std::vector<std::unique_ptr<SerialTasks>> tasks_;
};

TEST_F(DispatcherTest, GatesEveryKindButConnectDisconnectAndClose) {
    auto ep = endpoint("c1");
    const PacketPtr before[] = {
        publish(ep, "t"),
        std::make_shared<SubscribePacket>(ep, 1, std::vector<SubscribeTopic>{}, 0, std::nullopt),
        std::make_shared<PingPacket>(ep, "c1", "/1.2.3.4", 0),
        std::make_shared<PublishAckPacket>(ep, 1, 0, 0, std::nullopt),
        std::make_shared<PublishRelPacket>(ep, 1, 0, 0, true, std::nullopt),
        std::make_shared<AuthPacket>(ep, "c1", "/1.2.3.4", 0),
        std::make_shared<DisconnectPacket>(ep, "c1", "/1.2.3.4", 0),
        std::make_shared<ClosePacket>(ep, 0, 0),
    };
    // run() does its work on the calling thread, which is why the calls can be checked below
    // without drain().
    for (const auto& p : before)
        dispatcher_.run(p);
    EXPECT_EQ(processor_.calls(), (std::vector<std::string>{"disconnect", "close"}));
    EXPECT_TRUE(ep->written().empty());
}

// The publications are accepted while CONNECT may still be waiting in the queue. They get through
// only if the gate is checked when a packet's turn comes; a check at accept() could drop some of
// them.
TEST_F(DispatcherTest, PacketsRightBehindConnectSeeItAccepted) {
    auto ep = endpoint("c1");
    dispatcher_.accept(publish(ep, "early"));  // before CONNECT: dropped
    dispatcher_.accept(connect(ep));
    for (int i = 0; i < 50; ++i)
        dispatcher_.accept(publish(ep, std::to_string(i)));
    drain();
    auto calls = processor_.calls();
    // CONNECT and the 50 publications behind it; "early" came up before the endpoint was connected
    // and left no call.
    ASSERT_EQ(calls.size(), 51u);
    EXPECT_EQ(calls[0], "connect");
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(calls[i + 1], "publish " + std::to_string(i));
}

TEST_F(DispatcherTest, ConnectionsRunInParallelAndFailuresStayLocal) {
    auto slow = endpoint("slow");
    auto fast = endpoint("fast");
    slow->connected_ = fast->connected_ = true;
    slow->packetTasks().expectFailures();
    std::promise<void> fastRan;
    auto fastDone = fastRan.get_future();
    processor_.hook = [&](const std::string& name) {
        // "block" is queued first, so if connections shared one line, "fast" could not run and
        // this wait would time out.
        if (name == "publish block") {
            // Blocks this connection until the other connection's task has run.
            ASSERT_EQ(fastDone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        }
        if (name == "publish fast")
            fastRan.set_value();
        if (name == "publish boom")
            throw std::runtime_error("task failure");
    };
    dispatcher_.accept(publish(slow, "block"));
    dispatcher_.accept(publish(slow, "boom"));
    dispatcher_.accept(publish(slow, "after"));
    dispatcher_.accept(publish(fast, "fast"));
    drain();
    auto calls = processor_.calls();
    // "boom" threw before it was noted, yet "after", queued behind it on the same connection,
    // still ran. The failure is counted on the slow queue only.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "publish after"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "publish boom"), 0);
    EXPECT_EQ(slow->packetTasks().failedTasks(), 1u);
    EXPECT_EQ(fast->packetTasks().failedTasks(), 0u);
}

TEST(SerialTasksTest, PausesAboveHighWaterAndResumesWhenDrained) {
    EventPool pool("event", 2, nullptr);
    std::mutex m;
    std::vector<bool> flow;
    // The callback needs the object it is being passed to, so it goes through this pointer, which
    // is set before the first post can trigger it.
    SerialTasks* self = nullptr;
    // The owner may look at its tasks from the callback: no lock of theirs is held.
    SerialTasks tasks(pool.executor(), [&](bool pause) {
        const size_t pending = self->pending();
        std::lock_guard lock(m);
        flow.push_back(pause);
        // A pause comes with the backlog above the low mark, a resume with it at or below that
        // mark.
        EXPECT_EQ(pending > SerialTasks::kLowWater, pause);
    });
    self = &tasks;
    std::promise<void> release;
    auto gate = release.get_future().share();
    // Holds up the queue so that nothing drains while the loop fills it, which makes the crossing
    // of the high mark certain.
    tasks.post([gate] { gate.wait(); });
    for (size_t i = 0; i < SerialTasks::kHighWater + 10; ++i)
        tasks.post([] {});
    {
        // Released at the end of this block: the resume callback takes m on a pool thread, and
        // holding it through the wait below would deadlock.
        std::lock_guard lock(m);
        // One pause for the whole climb, although posting went on past the mark, and reported by
        // the time post() returned.
        EXPECT_EQ(flow, std::vector<bool>{true});
    }
    release.set_value();
    std::promise<void> done;
    // Runs behind all the fillers, so the backlog has passed the low mark by then and the single
    // resume has been reported.
    tasks.post([&] { done.set_value(); });
    done.get_future().wait();
    std::lock_guard lock(m);
    EXPECT_EQ(flow, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace halvik
