// A pool starts threads only for work: post() starts one when every thread
// started so far is busy, never more than the pool's size, and executor() starts
// them all. Pools that share a counter number their threads in one sequence.

#include "halvik/sched/EventPool.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>

namespace halvik {
namespace {

std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// The task's result; a hang guard, not a measure.
template <typename T>
T await(std::future<T> future) {
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        ADD_FAILURE() << "the task never ran";
    return future.get();
}

TEST(EventPoolTest, NoThreadBeforeWorkAndOneForOneTask) {
    EventPool pool("event", 4, nullptr);
    EXPECT_EQ(pool.startedThreads(), 0);
    std::promise<std::string> ran;
    pool.post([&] { ran.set_value(threadName()); });
    EXPECT_EQ(await(ran.get_future()), "event-1");
    EXPECT_EQ(pool.startedThreads(), 1);
}

TEST(EventPoolTest, ATaskPostedWhileEveryThreadIsBusyGetsANewThread) {
    EventPool pool("event", 4, nullptr);
    // The first task waits for the second, so the second needs a thread of its own.
    std::promise<void> secondRan;
    std::promise<std::string> first;
    std::promise<std::string> second;
    pool.post([&] {
        secondRan.get_future().wait();
        first.set_value(threadName());
    });
    pool.post([&] {
        second.set_value(threadName());
        secondRan.set_value();
    });
    // Either thread may take either task; they ran on two.
    const std::set<std::string> names{await(second.get_future()), await(first.get_future())};
    EXPECT_EQ(names, (std::set<std::string>{"event-1", "event-2"}));
    EXPECT_EQ(pool.startedThreads(), 2);
}

TEST(EventPoolTest, NoMoreThreadsThanThePoolsSizeAndTheRestWait) {
    EventPool pool("event", 2, nullptr);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> done[3];
    for (auto& d : done) {
        pool.post([&d, released] {
            released.wait();
            d.set_value();
        });
    }
    EXPECT_EQ(pool.startedThreads(), 2);  // the third task waits for a free one
    release.set_value();
    for (auto& d : done)
        await(d.get_future());
    EXPECT_EQ(pool.startedThreads(), 2);
}

TEST(EventPoolTest, ExecutorStartsEveryThreadNumberedAfterTheOtherPool) {
    auto counter = std::make_shared<ThreadCounter>(0);
    EventPool packets("event", 3, counter);
    EventPool startUp("event", 3, counter);
    (void)packets.executor();
    EXPECT_EQ(packets.startedThreads(), 3);
    std::promise<std::string> ran;
    startUp.post([&] { ran.set_value(threadName()); });
    EXPECT_EQ(await(ran.get_future()), "event-4");
    EXPECT_EQ(startUp.startedThreads(), 1);
    (void)startUp.executor();  // the rest of it
    EXPECT_EQ(startUp.startedThreads(), 3);
}

}  // namespace
}  // namespace halvik
