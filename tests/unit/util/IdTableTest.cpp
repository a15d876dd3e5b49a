#include "halvik/util/IdTable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace halvik::util {
namespace {

// Random puts and erases against std::map, over narrow and wide identifier ranges
// (long probe runs that wrap around the array and deletions inside them), with the
// table emptied and trimmed between rounds.
TEST(IdTable, AgreesWithAMap) {
    std::mt19937 rng(11);
    IdTable<int> table;
    std::map<uint16_t, int> reference;
    for (int round = 0; round < 30; ++round) {
        const uint32_t span = round % 3 == 0 ? 40 : round % 3 == 1 ? 700 : 65535;
        const auto base = static_cast<uint32_t>(rng() % 65535);
        for (int i = 0; i < 4000; ++i) {
            const auto id = static_cast<uint16_t>((base + rng() % span) % 65535 + 1);
            if (rng() % 3 != 0) {
                const int value = static_cast<int>(rng());
                table.put(id, value);
                reference[id] = value;
            } else {
                ASSERT_EQ(table.erase(id), reference.erase(id) == 1) << id;
            }
            ASSERT_EQ(table.size(), reference.size());
        }
        for (uint32_t id = 1; id <= 65535; ++id) {
            const int* found = table.find(static_cast<uint16_t>(id));
            const auto it = reference.find(static_cast<uint16_t>(id));
            ASSERT_EQ(found != nullptr, it != reference.end()) << id;
            if (found) {
                ASSERT_EQ(*found, it->second) << id;
            }
        }
        if (round % 2 == 1) {
            for (const auto& [id, value] : reference)
                ASSERT_TRUE(table.erase(id));
            reference.clear();
            table.trim();
            ASSERT_TRUE(table.empty());
        }
    }
}

TEST(IdTable, ZeroIsNoKey) {
    IdTable<int> table;
    table.put(0, 5);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.find(0), nullptr);
    EXPECT_FALSE(table.erase(0));
    table.put(65535, 1);
    table.put(65535, 2);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(*table.find(65535), 2);
}

}  // namespace
}  // namespace halvik::util
