#include "halvik/util/Task.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>

namespace halvik::util {
namespace {

// Small and large callables alike: run, moved (the source left empty), and
// destroyed exactly once, whether run or not.
TEST(Task, RunsMovesAndDestroysSmallAndLargeCallables) {
    auto life = std::make_shared<int>(0);
    auto runs = 0;
    {
        Task small([life, &runs] { ++runs; });
        std::array<char, 200> bulk{};
        Task large([life, &runs, bulk] { runs += 1 + bulk[0]; });
        EXPECT_EQ(life.use_count(), 3);
        Task moved = std::move(small);
        EXPECT_FALSE(small);  // NOLINT: a moved-from task is empty
        moved();
        large();
        Task other;
        other = std::move(large);
        other();
        EXPECT_EQ(runs, 3);
        other = nullptr;
        EXPECT_EQ(life.use_count(), 2);
    }
    EXPECT_EQ(life.use_count(), 1);
}

TEST(Task, EmptyFunctionsMakeEmptyTasks) {
    EXPECT_FALSE(Task());
    EXPECT_FALSE(Task(nullptr));
    EXPECT_FALSE(Task(std::function<void()>()));
    void (*none)() = nullptr;
    EXPECT_FALSE(Task(none));
    int n = 0;
    Task wrapped(std::function<void()>([&] { ++n; }));
    ASSERT_TRUE(wrapped);
    wrapped();
    EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace halvik::util
