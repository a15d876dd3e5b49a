/*
 * Checks how the two balancers pick one member out of a group of subscribers. The hash balancer is
 * tested first as bare index arithmetic, then through select, where the key's text hash decides
 * the member. The random balancer is drawn from often enough that each member should turn up, on
 * one thread and then on four threads sharing one balancer. Members differ only in their client
 * identifier, so that tells which one was picked.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvik/loadbalance/HashLoadBalancer.h"
#include "halvik/loadbalance/RandomLoadBalancer.h"
#include "halvik/packet/SubscribeTopic.h"
#include "halvik/util/Values.h"

namespace halvik {
namespace {

std::vector<SubscribeTopic> members(int n) {
    std::vector<SubscribeTopic> out;
    for (int i = 0; i < n; ++i)
        out.emplace_back("m" + std::to_string(i), "g/a", 1, true);
    return out;
}

TEST(HashLoadBalancer, IndexIsTheNonNegativeRemainder) {
    struct Case {
        int32_t hash;
        size_t n;
        size_t index;
    };
    // -7 of 4 leaves -3 when truncated, and adding 4 gives 1. INT32_MIN of 3 leaves -2 and so
    // gives 1; its absolute value would not fit in int32_t.
    const std::vector<Case> cases = {
        {-7, 4, 1}, {6, 4, 2},         {0, 4, 0},         {7, 1, 0},
        {-8, 4, 0}, {INT32_MIN, 3, 1}, {INT32_MAX, 2, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HashLoadBalancer<SubscribeTopic>::indexOf(c.hash, c.n), c.index)
            << c.hash << " of " << c.n;
    }
}

TEST(HashLoadBalancer, SelectsByTheClientIdentifiersTextHash) {
    HashLoadBalancer<SubscribeTopic> balancer;
    const auto group = members(4);
    EXPECT_EQ(balancer.select(group, "").clientId(), "m0");      // hash 0
    EXPECT_EQ(balancer.select(group, "\x06").clientId(), "m2");  // hash 6
    // "aaaaab" hashes to -1425372063: truncated remainder -3, non-negative remainder 1.
    const std::string key = "aaaaab";
    ASSERT_EQ(textHash(key), -1425372063);
    EXPECT_EQ(balancer.select(group, key).clientId(), "m1");
    const size_t expected = 1;
    // Same key, same group: same member every time.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(balancer.select(group, key), group[expected]);
}

TEST(RandomLoadBalancer, DrawsReachEveryMember) {
    RandomLoadBalancer<SubscribeTopic> balancer;
    const auto two = members(2);
    std::set<std::string> seen;
    // With even draws, 200 of them miss one of two members with a chance of about 2^-199.
    for (int i = 0; i < 200; ++i)
        seen.insert(balancer.select(two, "key").clientId());
    EXPECT_EQ(seen.size(), 2u);

    const auto one = members(1);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(balancer.select(one, "key"), one[0]);
}

TEST(RandomLoadBalancer, ConcurrentDrawsStayInRange) {
    RandomLoadBalancer<SubscribeTopic> balancer;
    const auto group = members(5);
    std::vector<std::thread> threads;
    // One set per thread, sized before the threads start, so each thread writes to its own element
    // without a lock.
    std::vector<std::set<std::string>> seen(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i)
                seen[t].insert(balancer.select(group, "").clientId());
        });
    }
    for (auto& th : threads)
        th.join();
    for (const auto& s : seen)
        EXPECT_EQ(s.size(), 5u);
}

}  // namespace
}  // namespace halvik
