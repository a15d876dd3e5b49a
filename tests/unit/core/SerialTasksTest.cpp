// One connection's packet tasks posted from many threads: one at a time, each
// poster's in the order posted. (Pause and resume, and failures, are tested with the
// dispatcher.)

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

}  // namespace
}  // namespace halvik
