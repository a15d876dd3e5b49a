// One connection's packet tasks: one at a time, each poster's in the order posted,
// a throwing task ends only itself, and the owner is asked to pause past the high
// mark and to resume at the low one.

#include "halvik/sched/SerialTasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "halvik/sched/EventPool.h"

namespace halvik {
namespace {

void awaitAll(SerialTasks& tasks) {
    std::promise<void> done;
    tasks.post([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(SerialTasksTest, TasksFromManyThreadsRunOneAtATimeInEachPostersOrder) {
    EventPool pool("test", 4, nullptr);
    SerialTasks tasks(pool);
    constexpr int kPosters = 4, kEach = 5000;
    std::vector<std::vector<int>> seen(kPosters);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                tasks.post([&, p, i] {
                    if (running.fetch_add(1) != 0)
                        overlapped = true;
                    seen[static_cast<size_t>(p)].push_back(i);
                    running.fetch_sub(1);
                });
        });
    for (auto& t : posters)
        t.join();
    awaitAll(tasks);
    EXPECT_FALSE(overlapped);
    for (const auto& one : seen) {
        ASSERT_EQ(one.size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i)
            ASSERT_EQ(one[static_cast<size_t>(i)], i);
    }
}

TEST(SerialTasksTest, AThrowingTaskEndsOnlyItself) {
    EventPool pool("test", 2, nullptr);
    SerialTasks tasks(pool);
    tasks.expectFailures();
    int after = 0;
    tasks.post([] { throw std::runtime_error("bad packet"); });
    tasks.post([&] { ++after; });
    awaitAll(tasks);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(tasks.failedTasks(), 1u);
}

TEST(SerialTasksTest, PausesPastTheHighMarkAndResumesAtTheLowOne) {
    EventPool pool("test", 2, nullptr);
    std::mutex m;
    std::vector<std::pair<bool, size_t>> wishes;  // the wish and the tasks still queued then
    SerialTasks* self = nullptr;
    SerialTasks tasks(pool, [&](bool pause) {
        std::lock_guard lock(m);
        wishes.emplace_back(pause, self->pending());
    });
    self = &tasks;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    tasks.post([open] { open.wait(); });
    for (size_t i = 0; i < SerialTasks::kHighWater; ++i)
        tasks.post([] {});
    {
        std::lock_guard lock(m);
        ASSERT_EQ(wishes.size(), 1u);
        EXPECT_TRUE(wishes[0].first);
        EXPECT_EQ(wishes[0].second, SerialTasks::kHighWater + 1);
    }
    gate.set_value();
    awaitAll(tasks);
    std::lock_guard lock(m);
    ASSERT_EQ(wishes.size(), 2u);
    EXPECT_FALSE(wishes[1].first);
    EXPECT_LE(wishes[1].second, SerialTasks::kLowWater + 1);
}

}  // namespace
}  // namespace halvik
