#include "halvik/topic/RetainSweeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "halvik/topic/RetainStore.h"
#include "halvik/util/Values.h"

namespace halvik {
namespace {

RetainStore::MessagePtr aged(const std::string& topic, int64_t created, int64_t lifetime) {
    return std::make_shared<const RetainMessage>(created, lifetime, "pub", "/127.0.0.1", 1, topic,
                                                 0, std::make_shared<const Bytes>(Bytes{1}), true,
                                                 false, false, created, std::nullopt);
}

// The sweeps run on the executor given, here an io_context this thread runs by hand.
TEST(RetainSweeper, SweepsOnEveryPeriodUntilDestroyed) {
    const int64_t now = nowMillis();
    RetainStore store;
    boost::asio::io_context io;
    auto sweeper =
        std::make_unique<RetainSweeper>(io.get_executor(), store, std::chrono::milliseconds(1));
    store.add("old/a", aged("old/a", now - 10, 1));
    store.add("live", aged("live", now, 3'600'000));
    EXPECT_EQ(sweeper->sweeps(), 0u);

    ASSERT_EQ(io.run_one(), 1u);  // waits out one period
    EXPECT_EQ(sweeper->sweeps(), 1u);
    EXPECT_TRUE(store.get("old/a").empty());
    EXPECT_EQ(store.get("live").size(), 1u);
    EXPECT_EQ(store.nodeCount(), 1u);

    // Messages that expire later are taken by a later sweep.
    store.add("old/b", aged("old/b", now - 10, 1));
    ASSERT_EQ(io.run_one(), 1u);
    EXPECT_EQ(sweeper->sweeps(), 2u);
    EXPECT_TRUE(store.get("old/b").empty());

    // Once destroyed, nothing is swept: the pending wait ends cancelled.
    store.add("old/c", aged("old/c", now - 10, 1));
    sweeper.reset();
    io.run();
    EXPECT_EQ(store.get("old/c").size(), 1u);
}

}  // namespace
}  // namespace halvik
