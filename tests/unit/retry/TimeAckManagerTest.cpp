#include "halvik/retry/TimeAckManager.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvik/retry/RetryMessage.h"

namespace halvik {
namespace {

using namespace std::chrono_literals;
using Packet = std::shared_ptr<int>;
using Manager = TimeAckManager<RetryMessage, Packet>;
using Task = RetryTask<RetryMessage, Packet>;

// A manager on a manual timer; every resend is recorded as (message id, packet value, tick).
struct Retransmission {
    explicit Retransmission(int32_t window, std::chrono::seconds tick = 1s)
        : tickLength(tick),
          timer(HashedWheelTimer::createManual(tick, 2048)),
          manager(timer, window, [this](Task& t) {
              resends.push_back({t.getK().messageId(), *t.getM(), ticks});
              if (hook)
                  hook(t);
          }) {}

    std::shared_ptr<Task> task(int id, int32_t retrySize, int32_t retryPeriod, int value = 0,
                               const std::string& client = "c1") {
        return std::make_shared<Task>(manager, RetryMessage(client, 0, id),
                                      std::make_shared<int>(value), retrySize, retryPeriod);
    }
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            ++ticks;
            timer->advance(tickLength);
        }
    }
    void expectCountMatchesMap() {
        EXPECT_EQ(static_cast<size_t>(manager.recordedCount()), manager.mapSize());
    }

    struct Resend {
        int id;
        int value;
        int tick;
        bool operator==(const Resend&) const = default;
    };
    std::chrono::seconds tickLength;
    int ticks = 0;
    std::vector<Resend> resends;
    std::function<void(Task&)> hook;
    std::shared_ptr<HashedWheelTimer> timer;
    Manager manager;
};

RetryMessage key(int id, const std::string& client = "c1") {
    return RetryMessage(client, 0, id);
}

TEST(TimeAckManager, FullWindowRefusesAndRecoversAfterAnAck) {
    Retransmission r(2);
    EXPECT_TRUE(r.manager.doRetry(r.task(1, 10, 2)));
    EXPECT_FALSE(r.manager.checkOverLimit("c1"));
    EXPECT_TRUE(r.manager.doRetry(r.task(2, 10, 2)));
    EXPECT_TRUE(r.manager.checkOverLimit("c1"));
    EXPECT_FALSE(r.manager.doRetry(r.task(3, 10, 2)));
    EXPECT_FALSE(r.manager.isPending(key(3)));

    r.tick(4);
    for (const auto& s : r.resends)
        EXPECT_NE(s.id, 3) << "a refused task is never resent";
    EXPECT_EQ(r.resends.size(), 4u);

    EXPECT_TRUE(r.manager.cancelRetry(key(1)).has_value());
    EXPECT_FALSE(r.manager.checkOverLimit("c1"));
    EXPECT_TRUE(r.manager.doRetry(r.task(3, 10, 2)));
    r.expectCountMatchesMap();
}

TEST(TimeAckManager, WindowOfZeroRefusesEverything) {
    Retransmission r(0);
    EXPECT_TRUE(r.manager.checkOverLimit("c1"));
    EXPECT_FALSE(r.manager.doRetry(r.task(1, 10, 2)));
    EXPECT_FALSE(r.manager.isPending(key(1)));
    r.tick(5);
    EXPECT_TRUE(r.resends.empty());
    EXPECT_EQ(r.manager.recordedCount(), 0);
}

TEST(TimeAckManager, RetrySizeZeroRunsOnceAndLeaves) {
    Retransmission r(10);
    ASSERT_TRUE(r.manager.doRetry(r.task(1, 0, 2)));
    r.tick();
    EXPECT_TRUE(r.manager.isPending(key(1)));
    r.tick();
    EXPECT_FALSE(r.manager.isPending(key(1)));
    EXPECT_TRUE(r.resends.empty());
    EXPECT_EQ(r.manager.recordedCount(), 0);
}

TEST(TimeAckManager, RetrySizeOneOnCoarseTicks) {
    // Ticks of 1000 s and a 2000 s interval: one resend at 2000 s, the key leaves at 4000 s.
    Retransmission r(10, 1000s);
    ASSERT_TRUE(r.manager.doRetry(r.task(1, 1, 2000)));
    r.tick();
    EXPECT_TRUE(r.resends.empty());
    r.tick();
    EXPECT_EQ(r.resends, (std::vector<Retransmission::Resend>{{1, 0, 2}}));
    r.tick();
    EXPECT_TRUE(r.manager.isPending(key(1)));
    r.tick();
    EXPECT_FALSE(r.manager.isPending(key(1)));
    EXPECT_EQ(r.resends.size(), 1u);
    EXPECT_EQ(r.manager.recordedCount(), 0);
}

TEST(TimeAckManager, IntervalIsInSecondsOnOneSecondTicks) {
    Retransmission r(10);
    r.timer->advance(500ms);  // registered half-way into the first tick
    ASSERT_TRUE(r.manager.doRetry(r.task(1, 3, 3)));
    r.tick(3);  // ticks 1 to 3: due at 3.5 s, not yet
    EXPECT_TRUE(r.resends.empty());
    r.tick();  // the first tick after 3.5 s
    r.tick(3);
    r.tick(3);
    EXPECT_EQ(r.resends, (std::vector<Retransmission::Resend>{{1, 0, 4}, {1, 0, 7}, {1, 0, 10}}));
    r.tick(3);
    EXPECT_FALSE(r.manager.isPending(key(1)));
}

TEST(TimeAckManager, ReplacementCancelsTheEarlierTaskAndKeepsTheCount) {
    Retransmission r(5);
    auto first = r.task(1, 1, 1, 100);
    auto second = r.task(1, 3, 2, 200);
    ASSERT_TRUE(r.manager.doRetry(first));
    ASSERT_TRUE(r.manager.doRetry(second));
    EXPECT_EQ(r.manager.recordedCount(), 1);
    EXPECT_TRUE(first->getTimeoutFlag()) << "the earlier handle was cancelled";

    r.tick(3);  // the first task would have resent at 1 and finished at 2
    EXPECT_TRUE(r.manager.isPending(key(1)));
    r.tick(5);
    EXPECT_EQ(r.resends,
              (std::vector<Retransmission::Resend>{{1, 200, 2}, {1, 200, 4}, {1, 200, 6}}));
    EXPECT_FALSE(r.manager.isPending(key(1)));
    EXPECT_EQ(r.manager.recordedCount(), 0);
}

TEST(TimeAckManager, RunOfATaskNoLongerRecordedDoesNothing) {
    // A handle that fires just as an ack or a replacement takes its task out of the map.
    Retransmission r(5);
    auto replaced = r.task(1, 5, 1, 100);
    auto current = r.task(1, 5, 1, 200);
    auto acked = r.task(2, 5, 1, 300);
    ASSERT_TRUE(r.manager.doRetry(replaced));
    ASSERT_TRUE(r.manager.doRetry(current));
    ASSERT_TRUE(r.manager.doRetry(acked));
    ASSERT_TRUE(r.manager.cancelRetry(key(2)).has_value());
    const TimerHandle fired = r.timer->newTimeout([](const TimerHandle&) {}, 0s);
    replaced->run(fired);
    acked->run(fired);
    EXPECT_TRUE(r.resends.empty());
    EXPECT_EQ(replaced->getRetryCount(), 0);
    EXPECT_EQ(acked->getRetryCount(), 0);
    // A finishing run of the replaced task never takes out the one that replaced it.
    r.manager.removeFinished(*replaced);
    EXPECT_TRUE(r.manager.isPending(key(1)));
    EXPECT_EQ(r.manager.recordedCount(), 1);
}

TEST(TimeAckManager, FullWindowKeepsTheExistingTaskOfAKey) {
    Retransmission r(1);
    ASSERT_TRUE(r.manager.doRetry(r.task(1, 5, 1, 100)));
    EXPECT_FALSE(r.manager.doRetry(r.task(1, 5, 1, 200)));
    r.tick(2);
    EXPECT_EQ(r.resends, (std::vector<Retransmission::Resend>{{1, 100, 1}, {1, 100, 2}}));
    EXPECT_EQ(r.manager.recordedCount(), 1);
}

TEST(TimeAckManager, CancelTwiceReturnsThePacketOnce) {
    Retransmission r(5);
    ASSERT_TRUE(r.manager.doRetry(r.task(1, 5, 1, 42)));
    const auto packet = r.manager.cancelRetry(key(1));
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(**packet, 42);
    EXPECT_FALSE(r.manager.cancelRetry(key(1)).has_value());
    EXPECT_FALSE(r.manager.cancelRetry(key(9)).has_value());
    r.tick(5);
    EXPECT_TRUE(r.resends.empty());
    EXPECT_EQ(r.manager.recordedCount(), 0);
}

TEST(TimeAckManager, AckDuringTheRunStopsTheTask) {
    Retransmission r(5);
    auto t = r.task(1, 5, 1);
    r.hook = [&](Task& task) { r.manager.cancelRetry(task.getK()); };
    ASSERT_TRUE(r.manager.doRetry(t));
    r.tick(6);
    EXPECT_EQ(r.resends.size(), 1u) << "the resend in progress goes out, nothing after";
    EXPECT_EQ(t->getRetryCount(), 1);
    EXPECT_TRUE(t->getTimeout()->isCancelled()) << "re-armed, then cancelled at once";
    EXPECT_EQ(r.manager.recordedCount(), 0);
    r.expectCountMatchesMap();
}

TEST(TimeAckManager, CancelFromTheCallbackDuringItsRunDoesNotStopIt) {
    // A client without an endpoint: the callback cancels the handle that has just fired.
    Retransmission r(5);
    auto t = r.task(1, 3, 1);
    r.hook = [](Task& task) { task.cancel(); };
    ASSERT_TRUE(r.manager.doRetry(t));
    r.tick(3);
    EXPECT_EQ(r.resends.size(), 3u);
    EXPECT_FALSE(t->getTimeoutFlag());
    EXPECT_TRUE(r.manager.isPending(key(1)));
    r.tick();
    EXPECT_FALSE(r.manager.isPending(key(1)));
}

TEST(TimeAckManager, ThrowingCallbackLeavesTheTaskArmedAndIsCounted) {
    Retransmission r(5);
    r.manager.expectFailures();
    r.hook = [](Task&) { throw std::runtime_error("send failed"); };
    ASSERT_TRUE(r.manager.doRetry(r.task(1, 2, 1)));
    r.tick(2);
    EXPECT_EQ(r.resends.size(), 2u);
    EXPECT_TRUE(r.manager.isPending(key(1)));
    r.tick();
    EXPECT_FALSE(r.manager.isPending(key(1)));
    EXPECT_EQ(r.manager.recordedCount(), 0);
    // Counted by the manager as failed resends, not by the timer as failed tasks.
    EXPECT_EQ(r.manager.failedRetries(), 2u);
    EXPECT_EQ(r.timer->failedTasks(), 0u);
}

TEST(TimeAckManager, CancelAllOfTakesOnlyThatClient) {
    Retransmission r(10);
    ASSERT_TRUE(r.manager.doRetry(r.task(1, 5, 1, 0, "c1")));
    ASSERT_TRUE(r.manager.doRetry(r.task(2, 5, 1, 0, "c1")));
    ASSERT_TRUE(r.manager.doRetry(std::make_shared<Task>(r.manager, RetryMessage("c1", 1, 2),
                                                         std::make_shared<int>(0), 5, 1)));
    ASSERT_TRUE(r.manager.doRetry(r.task(1, 5, 1, 7, "c2")));
    ASSERT_TRUE(r.manager.doRetry(r.task(1, 5, 1, 8, "c10")));
    EXPECT_EQ(r.manager.cancelAllOf("c1"), 3u);
    EXPECT_EQ(r.manager.cancelAllOf("c1"), 0u);
    EXPECT_TRUE(r.manager.isPending(key(1, "c2")));
    EXPECT_TRUE(r.manager.isPending(key(1, "c10")));
    EXPECT_EQ(r.manager.recordedCount(), 2);
    r.tick();
    ASSERT_EQ(r.resends.size(), 2u);
    EXPECT_NE(r.resends[0].value, 0);
    EXPECT_NE(r.resends[1].value, 0);
}

TEST(TimeAckManager, WindowIsPerClientIdentifier) {
    Retransmission r(2);
    ASSERT_TRUE(r.manager.doRetry(r.task(1, 10, 2, 0, "busy")));
    ASSERT_TRUE(r.manager.doRetry(std::make_shared<Task>(r.manager, RetryMessage("busy", 1, 1),
                                                         std::make_shared<int>(0), 10, 2)));
    EXPECT_TRUE(r.manager.checkOverLimit("busy")) << "both id spaces count";
    EXPECT_FALSE(r.manager.doRetry(r.task(2, 10, 2, 0, "busy")));
    // Other clients keep their own window, whatever the busy one holds.
    EXPECT_FALSE(r.manager.checkOverLimit("other"));
    EXPECT_TRUE(r.manager.doRetry(r.task(1, 10, 2, 0, "other")));
    EXPECT_TRUE(r.manager.doRetry(r.task(2, 10, 2, 0, "other")));
    EXPECT_FALSE(r.manager.doRetry(r.task(3, 10, 2, 0, "other")));
    EXPECT_EQ(r.manager.recordedCount(), 4);
    ASSERT_TRUE(r.manager.cancelRetry(key(1, "busy")).has_value());
    EXPECT_FALSE(r.manager.checkOverLimit("busy"));
    EXPECT_TRUE(r.manager.doRetry(r.task(2, 10, 2, 0, "busy")));
}

TEST(TimeAckManager, FreeIdsFollowTheTasksOfTheNodesOwnSpace) {
    Retransmission r(100);
    EXPECT_EQ(r.manager.nextFreeId("c1", 0), 1) << "a client without tasks";
    EXPECT_EQ(r.manager.nextFreeId("c1", 65535), 1);
    ASSERT_TRUE(r.manager.doRetry(r.task(1, 10, 2)));
    ASSERT_TRUE(r.manager.doRetry(r.task(2, 1, 1)));
    ASSERT_TRUE(r.manager.doRetry(r.task(3, 10, 2)));
    ASSERT_TRUE(r.manager.doRetry(r.task(4, 10, 2)));
    // A PUBREC of the client's own flow and another client's tasks hold nothing here.
    ASSERT_TRUE(r.manager.doRetry(std::make_shared<Task>(r.manager, RetryMessage("c1", 1, 5),
                                                         std::make_shared<int>(0), 10, 2)));
    ASSERT_TRUE(r.manager.doRetry(r.task(6, 10, 2, 0, "c2")));
    EXPECT_EQ(r.manager.nextFreeId("c1", 0), 5);
    // A replacement keeps the id held; an ack, a finished task and cancelAllOf free it.
    ASSERT_TRUE(r.manager.doRetry(r.task(3, 10, 2)));
    EXPECT_EQ(r.manager.nextFreeId("c1", 2), 5);
    ASSERT_TRUE(r.manager.cancelRetry(key(3)).has_value());
    EXPECT_EQ(r.manager.nextFreeId("c1", 2), 3);
    r.tick(3);  // task 2 resends once and finishes
    EXPECT_FALSE(r.manager.isPending(key(2)));
    EXPECT_EQ(r.manager.nextFreeId("c1", 1), 2);
    r.manager.cancelAllOf("c1");
    EXPECT_EQ(r.manager.nextFreeId("c1", 0), 1);
    EXPECT_EQ(r.manager.nextFreeId("c2", 5), 7);
}

TEST(TimeAckManager, NoFreeIdOnceAllAreHeld) {
    Retransmission r(70000);
    for (int id = 1; id <= 65535; ++id)
        ASSERT_TRUE(r.manager.doRetry(r.task(id, 10, 100)));
    EXPECT_EQ(r.manager.nextFreeId("c1", 0), 0);
    EXPECT_EQ(r.manager.nextFreeId("c1", 12345), 0);
    EXPECT_EQ(r.manager.nextFreeId("c2", 12345), 12346);
    ASSERT_TRUE(r.manager.cancelRetry(key(40000)).has_value());
    EXPECT_EQ(r.manager.nextFreeId("c1", 0), 40000);
    EXPECT_EQ(r.manager.nextFreeId("c1", 50000), 40000);
}

// A resumed session: the client's deliveries and PUBRELs go out again at once, in the
// order they were registered, and the tasks go on as before.
TEST(TimeAckManager, ResendAllOfInRegistrationOrderLeavesTheTasksAsTheyAre) {
    Retransmission r(10);
    std::vector<std::shared_ptr<Task>> tasks;
    for (int id : {5, 3, 9, 7}) {
        tasks.push_back(r.task(id, 10, 4, id * 10));
        ASSERT_TRUE(r.manager.doRetry(tasks.back()));
    }
    // The node's PUBREC to the client and another client's task are not resent.
    ASSERT_TRUE(r.manager.doRetry(std::make_shared<Task>(r.manager, RetryMessage("c1", 1, 2),
                                                         std::make_shared<int>(20), 10, 4)));
    ASSERT_TRUE(r.manager.doRetry(r.task(1, 10, 4, 10, "c2")));
    // A later registration of a key (a PUBREL after its PUBLISH) takes a later place.
    ASSERT_TRUE(r.manager.doRetry(r.task(3, 10, 4, 31)));
    ASSERT_TRUE(r.manager.cancelRetry(key(9)).has_value());
    // The resend callback cancels as it does for a closed endpoint: no task may stop.
    r.hook = [](Task& t) { t.cancel(); };

    EXPECT_EQ(r.manager.resendAllOf("c1"), 3u);
    EXPECT_EQ(r.resends, (std::vector<Retransmission::Resend>{{5, 50, 0}, {7, 70, 0}, {3, 31, 0}}));
    EXPECT_EQ(r.manager.resendAllOf("nobody"), 0u);
    for (int id : {5, 7, 3})
        EXPECT_TRUE(r.manager.isPending(key(id)));
    EXPECT_EQ(tasks[0]->getRetryCount(), 0) << "not counted as a timed resend";

    r.resends.clear();
    r.tick(4);  // the timed resends still come, for every task of both clients
    EXPECT_EQ(r.resends.size(), 5u);
    EXPECT_EQ(tasks[0]->getRetryCount(), 1);
}

// Registrations and cancels of the same keys from several threads while the timer ticks:
// no client ever holds more tasks than its window, afterwards every recorded task keeps
// resending (it is armed) and every other key is quiet.
TEST(TimeAckManager, RacingRegistrationsAndCancelsLeaveNoStrayTask) {
    constexpr int kClients = 4;
    constexpr int kIds = 16;
    constexpr int kKeys = kClients * kIds;
    std::array<std::atomic<int>, kKeys> resends{};
    auto timer = HashedWheelTimer::createManual(1s, 2048);
    constexpr int kWindow = 10;  // below the ids per client, so that the window binds
    Manager manager(timer, kWindow, [&](Task& t) {
        const int client = t.getK().clientId()[1] - '0';
        resends[client * kIds + t.getK().messageId()].fetch_add(1);
    });

    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop.load())
            timer->advance(1s);
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 rng(w);
            for (int i = 0; i < 3000; ++i) {
                const int k = static_cast<int>(rng() % kKeys);
                const RetryMessage rk("c" + std::to_string(k / kIds), 0, k % kIds);
                switch (rng() % 4) {
                    case 0:
                    case 1:
                        manager.doRetry(std::make_shared<Task>(manager, rk, nullptr, 1000000, 0));
                        break;
                    case 2:
                        manager.cancelRetry(rk);
                        break;
                    default:
                        if (i % 50 == 0)
                            manager.cancelAllOf(rk.clientId());
                        break;
                }
                EXPECT_LE(manager.pendingOf(rk.clientId()), static_cast<size_t>(kWindow));
            }
        });
    }
    for (auto& th : workers)
        th.join();
    stop.store(true);
    ticker.join();

    EXPECT_EQ(static_cast<size_t>(manager.recordedCount()), manager.mapSize());
    timer->advance(2s);  // a run cut short by a cancel has settled
    std::array<int, kKeys> before{};
    for (int k = 0; k < kKeys; ++k)
        before[k] = resends[k].load();
    timer->advance(3s);
    for (int k = 0; k < kKeys; ++k) {
        const RetryMessage rk("c" + std::to_string(k / kIds), 0, k % kIds);
        if (manager.isPending(rk)) {
            EXPECT_EQ(resends[k].load() - before[k], 3) << "recorded task not armed: " << k;
        } else {
            EXPECT_EQ(resends[k].load(), before[k]) << "stray task resending: " << k;
        }
    }
}

// The same on the real timer thread with millisecond ticks, tasks finishing on their own.
TEST(TimeAckManager, StressOnTheTimerThreadKeepsCountAndMapInStep) {
    Manager manager(1ms, 2048, 64, [](Task&) {});
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 rng(100 + w);
            for (int i = 0; i < 4000; ++i) {
                const RetryMessage rk("c" + std::to_string(rng() % 8), 0,
                                      static_cast<int32_t>(rng() % 32));
                if (rng() % 3 != 0) {
                    manager.doRetry(std::make_shared<Task>(manager, rk, nullptr, 2, 0));
                } else {
                    manager.cancelRetry(rk);
                }
            }
        });
    }
    for (auto& th : workers)
        th.join();
    // Every task has at most two resends at one per tick: the map drains by itself.
    for (int i = 0; i < 10000 && manager.mapSize() != 0; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(manager.mapSize(), 0u);
    EXPECT_EQ(manager.recordedCount(), 0);
    EXPECT_EQ(manager.clientCount(), 0u) << "a client without tasks keeps no state";
}

// Identifier look-ups, registrations, acknowledgements and resumed-session resends of a
// few clients from several threads while the real timer runs: afterwards every client's
// free ids are exactly the ids without a recorded task.
TEST(TimeAckManager, ConcurrentIdsResendsAndAcksKeepIdsInStepWithTasks) {
    constexpr int kClients = 3;
    constexpr int kIdsUsed = 200;
    std::atomic<int> resent{0};
    Manager manager(1ms, 64, 150, [&](Task&) { resent.fetch_add(1); });
    std::atomic<bool> stop{false};
    std::thread resender([&] {
        for (int i = 0; i < 100000 && !stop.load(); ++i)
            manager.resendAllOf("c" + std::to_string(i % kClients));
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 rng(300 + w);
            std::array<int32_t, kClients> last{};
            for (int i = 0; i < 5000; ++i) {
                const int c = static_cast<int>(rng() % kClients);
                const std::string client = "c" + std::to_string(c);
                if (rng() % 2 == 0) {
                    const int32_t id = manager.nextFreeId(client, last[c] % kIdsUsed);
                    ASSERT_GE(id, 1);
                    ASSERT_LE(id, 65535);
                    last[c] = id;
                    manager.doRetry(std::make_shared<Task>(manager, RetryMessage(client, 0, id),
                                                           nullptr, 3, 0));
                } else {
                    manager.cancelRetry(
                        RetryMessage(client, 0, static_cast<int32_t>(rng() % kIdsUsed) + 1));
                }
            }
        });
    }
    for (auto& th : workers)
        th.join();
    stop.store(true);
    resender.join();
    for (int c = 0; c < kClients; ++c) {
        const std::string client = "c" + std::to_string(c);
        for (int32_t id = 1; id <= 4 * kIdsUsed; ++id) {
            const bool pending = manager.isPending(RetryMessage(client, 0, id));
            EXPECT_EQ(manager.nextFreeId(client, id - 1) != id, pending) << client << " " << id;
        }
    }
    EXPECT_GT(resent.load(), 0);
}

}  // namespace
}  // namespace halvik
