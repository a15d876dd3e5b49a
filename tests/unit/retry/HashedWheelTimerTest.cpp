/*
 * Exercises the hashed wheel timer: when a task becomes due, cancelling, re-arming from inside a
 * task, releasing closures, and tasks that throw. Most cases use a manual timer, where tasks run
 * on the thread that calls advance, so a tick is a plain counter and results are exact. The cases
 * built with create run against the timer's own thread and therefore wait on promises or poll with
 * generous limits. ManualWheel pairs a manual timer with a tick count and a log of runs.
 */
#include "halvik/retry/HashedWheelTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace halvik {
namespace {

using namespace std::chrono_literals;

// A manual timer with 1-second ticks whose runs are recorded as the tick they ran at.
struct ManualWheel {
    explicit ManualWheel(int32_t slots = 2048) : timer(HashedWheelTimer::createManual(1s, slots)) {}

    TimerHandle arm(std::chrono::nanoseconds delay, int id) {
        return timer->newTimeout(
            [this, id](const TimerHandle&) {
                // The closure keeps a pointer to this ManualWheel and reads now when it fires, so
                // the object must stay in place while tasks are pending.
                runs.push_back({id, now});
            },
            delay);
    }
    // Advances one tick at a time up to `seconds`, so each run knows its tick.
    void advanceTo(int64_t seconds) {
        while (now < seconds) {
            // Counted before advancing, because tasks run inside advance and record now. Counting
            // afterwards would log a task of tick 1 as tick 0.
            ++now;
            timer->advance(1s);
        }
    }
    std::shared_ptr<HashedWheelTimer> timer;
    int64_t now = 0;
    std::vector<std::pair<int, int64_t>> runs;  // (id, tick)
};

TEST(HashedWheelTimer, TaskRunsAtTheFirstTickAfterItsDelay) {
    ManualWheel w;
    w.arm(0s, 1);      // next tick
    w.arm(-5s, 2);     // next tick
    w.arm(2s, 3);      // exactly on tick 2
    w.arm(2500ms, 4);  // between ticks 2 and 3
    w.advanceTo(2);
    EXPECT_EQ(w.runs, (std::vector<std::pair<int, int64_t>>{{1, 1}, {2, 1}, {3, 2}}));
    w.advanceTo(3);
    EXPECT_EQ(w.runs.back(), (std::pair<int, int64_t>{4, 3}));
}

TEST(HashedWheelTimer, ArmingBetweenTicksCountsFromThatMoment) {
    auto timer = HashedWheelTimer::createManual(1s, 2048);
    int tick = 0;
    int ranAt = 0;
    timer->advance(300ms);                                             // t = 0.3 s
    timer->newTimeout([&](const TimerHandle&) { ranAt = tick; }, 2s);  // due at 2.3 s
    // The first step is only 700 ms, which completes the tick begun by the 300 ms above. From
    // there the loop variable equals the tick number, so a task due at 2.3 s is seen at 3.
    for (tick = 1; tick <= 4; ++tick)
        timer->advance(tick == 1 ? 700ms : 1s);
    EXPECT_EQ(ranAt, 3);
}

TEST(HashedWheelTimer, DelaysLongerThanTheWheelWaitTheirRounds) {
    ManualWheel w(8);
    // Eight one-second slots make a turn of 8 s. The 20 s task shares its slot with second 4 and
    // has to sit out two turns (20 = 2 * 8 + 4), while 8 s and 16 s fall on the same slot one turn
    // apart.
    w.arm(20s, 1);
    w.arm(8s, 2);
    w.arm(16s, 3);
    w.advanceTo(25);
    EXPECT_EQ(w.runs, (std::vector<std::pair<int, int64_t>>{{2, 8}, {3, 16}, {1, 20}}));
}

TEST(HashedWheelTimer, CancelSucceedsOnlyBeforeTheRun) {
    ManualWheel w;
    TimerHandle a = w.arm(1s, 1);
    // Due at the same tick as the first handle, which shows that cancelling one leaves its
    // neighbour to run.
    TimerHandle b = w.arm(1s, 2);
    EXPECT_TRUE(a->cancel());
    EXPECT_FALSE(a->cancel()) << "second cancel reports failure";
    EXPECT_TRUE(a->isCancelled());
    w.advanceTo(5);
    EXPECT_EQ(w.runs, (std::vector<std::pair<int, int64_t>>{{2, 1}}));
    EXPECT_TRUE(b->isExpired());
    EXPECT_FALSE(b->cancel()) << "cancel after the run fails";
}

TEST(HashedWheelTimer, TaskCanRearmAndCannotCancelItsOwnRun) {
    auto timer = HashedWheelTimer::createManual(1s, 2048);
    int runs = 0;
    // Starts as true so that the false expected later can only come from the cancel call inside
    // the task.
    bool selfCancel = true;
    // The lambda captures its own variable by reference to arm itself again, so task has to
    // outlive its last run. It stops re-arming at the third run.
    TimerTask task = [&](const TimerHandle& fired) {
        ++runs;
        selfCancel = fired->cancel();
        if (runs < 3)
            fired->timer()->newTimeout(task, 2s);
    };
    timer->newTimeout(task, 1s);
    timer->advance(1s);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(selfCancel);
    timer->advance(1s);
    EXPECT_EQ(runs, 1);
    timer->advance(1s);  // re-armed at tick 1 for 2 s: tick 3
    EXPECT_EQ(runs, 2);
    // One call covers many ticks. The third run, re-armed at tick 3 for 2 s, falls due at tick 5
    // within it, and nothing is armed after that.
    timer->advance(10s);
    EXPECT_EQ(runs, 3);
}

TEST(HashedWheelTimer, CancelledTaskIsReleasedAtTheNextTick) {
    auto timer = HashedWheelTimer::createManual(1s, 2048);
    auto payload = std::make_shared<int>(7);
    std::weak_ptr<int> watch = payload;
    TimerHandle h =
        timer->newTimeout([p = std::move(payload)](const TimerHandle&) { (void)p; }, 1000s);
    timer->advance(1s);  // in the wheel now
    ASSERT_FALSE(watch.expired());
    EXPECT_TRUE(h->cancel());
    timer->advance(1s);
    EXPECT_TRUE(watch.expired()) << "not held until its slot comes round";
}

TEST(HashedWheelTimer, LongQueuesAreDrainedBeforeTheTick) {
    // Hour-long ticks: armed-then-cancelled handles must not wait for the tick to go.
    auto timer = HashedWheelTimer::create(std::chrono::hours(1), 2048);
    auto payload = std::make_shared<int>(7);
    std::weak_ptr<int> watch = payload;
    // The returned handle is a temporary that is gone after this statement, so only the timer can
    // still keep the closure alive.
    timer->newTimeout([p = std::move(payload)](const TimerHandle&) { (void)p; }, 10s)->cancel();
    for (int i = 0; i < 5000; ++i)
        timer->newTimeout([](const TimerHandle&) {}, 10s)->cancel();
    // Polls for roughly ten seconds at least before giving up, far less than the hour until the
    // first tick.
    for (int i = 0; i < 10000 && !watch.expired(); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired());
}

TEST(HashedWheelTimer, FailingTaskDoesNotStopTheTimerAndIsCounted) {
    auto timer = HashedWheelTimer::createManual(1s, 2048);
    timer->expectFailures();
    int runs = 0;
    // In both ticks the throwing task is armed ahead of the counting one, so runs reaches 2 shows
    // the tick carried on after the exception. The second throws an int, which a handler for
    // std::exception alone would not catch.
    timer->newTimeout([](const TimerHandle&) { throw std::runtime_error("boom"); }, 1s);
    timer->newTimeout([&](const TimerHandle&) { ++runs; }, 1s);
    timer->newTimeout([](const TimerHandle&) { throw 42; }, 2s);
    timer->newTimeout([&](const TimerHandle&) { ++runs; }, 2s);
    timer->advance(1s);
    EXPECT_EQ(timer->failedTasks(), 1u);
    timer->advance(1s);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(timer->failedTasks(), 2u);
}

TEST(HashedWheelTimer, ThreadTimerRunsTasksOnItsOwnThread) {
    auto timer = HashedWheelTimer::create(1ms, 2048);
    std::promise<std::thread::id> ran;
    std::promise<void> rearmed;
    int count = 0;
    timer->newTimeout(
        [&](const TimerHandle& fired) {
            ran.set_value(std::this_thread::get_id());
            fired->timer()->newTimeout(
                [&](const TimerHandle&) {
                    if (++count == 1)
                        rearmed.set_value();
                },
                3ms);
        },
        2ms);
    // The ten-second waits are only an upper bound for a slow machine; the tasks are due after a
    // few milliseconds.
    auto f = ran.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_NE(f.get(), std::this_thread::get_id());
    EXPECT_EQ(rearmed.get_future().wait_for(10s), std::future_status::ready);

    // After stop nothing runs any more.
    std::atomic<bool> late{false};
    timer->stop();
    // Arming after stop is accepted without an exception, yet the task must not run, even though
    // the sleep spans several 1 ms ticks.
    timer->newTimeout([&](const TimerHandle&) { late = true; }, 0ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(late.load());
}

TEST(HashedWheelTimer, CancelRacingTheRunHasOneWinner) {
    // One thread ticks, another cancels: each handle either runs or is cancelled, never both.
    auto timer = HashedWheelTimer::createManual(1s, 16);
    constexpr int kHandles = 2000;
    std::vector<std::atomic<int>> ran(kHandles);
    std::vector<TimerHandle> handles;
    for (int i = 0; i < kHandles; ++i) {
        // Delays run from 0 to 6 s, so the ten ticks below reach all of them while the canceller
        // is at work.
        handles.push_back(timer->newTimeout([&ran, i](const TimerHandle&) { ran[i]++; },
                                            std::chrono::seconds(i % 7)));
    }
    // Written only by the canceller and read after the join, so plain chars need no atomics.
    std::vector<char> cancelled(kHandles, 0);
    std::thread canceller([&] {
        // Cancels from the last handle backwards, against the order of arming.
        for (int i = kHandles - 1; i >= 0; --i)
            cancelled[i] = handles[i]->cancel() ? 1 : 0;
    });
    for (int t = 0; t < 10; ++t)
        timer->advance(1s);
    canceller.join();
    timer->advance(10s);
    for (int i = 0; i < kHandles; ++i) {
        // A sum of 0 would mean a lost handle, and 2 a task that ran although its cancel reported
        // success.
        EXPECT_EQ(ran[i].load() + cancelled[i], 1) << "handle " << i;
    }
}

// Covers a slot count of zero as well as a zero tick length.
TEST(HashedWheelTimer, RefusesAZeroTick) {
    EXPECT_THROW(HashedWheelTimer::createManual(0s, 2048), std::invalid_argument);
    EXPECT_THROW(HashedWheelTimer::createManual(1s, 0), std::invalid_argument);
}

}  // namespace
}  // namespace halvik
