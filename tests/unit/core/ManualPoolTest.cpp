// A manual event pool runs nothing by itself: the owner's runPending() runs the
// queued tasks, and those they queue, in order, on the calling thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "halvik/sched/EventPool.h"
#include "halvik/sched/SerialTasks.h"

namespace halvik {
namespace {

TEST(ManualPoolTest, RunPendingRunsQueuedTasksAndTheirFollowersInOrderOnTheCaller) {
    EventPool pool("event", EventPool::Manual{});
    SerialTasks a(pool.executor());
    SerialTasks b(pool.executor());
    std::vector<std::string> ran;
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    auto note = [&](std::string name) {
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        ran.push_back(std::move(name));
    };
    a.post([&] {
        note("a1");
        b.post([&] { note("b2"); });  // queued by a task: runs in the same call
    });
    b.post([&] { note("b1"); });
    a.post([&] { note("a2"); });
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(a.pending(), 2u);

    EXPECT_GT(pool.runPending(), 0u);
    EXPECT_FALSE(elsewhere);
    // Each connection's order holds; all four ran.
    auto at = [&](const std::string& name) { return std::find(ran.begin(), ran.end(), name); };
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_LT(at("a1"), at("a2"));
    EXPECT_LT(at("b1"), at("b2"));
    EXPECT_EQ(a.pending() + b.pending(), 0u);
    EXPECT_EQ(pool.runPending(), 0u);
}

}  // namespace
}  // namespace halvik
