#pragma once
// The packet identifiers (1 to 65535) of one client that are taken by a pending
// outbound flow, and the search for a free one in constant time.
//
// Three levels of bits: one bit per identifier in 1024 leaf words, one bit per full
// leaf word in 16 summary words, one bit per full summary word on top. A search
// looks at one leaf word, one summary word and the top word at most. Leaf words come
// in 16 blocks of 4096 identifiers, allocated while one of their identifiers is
// taken, and the summaries while any is (or while held), so a client with no pending
// flow holds a pointer and a count, and one with a few holds a few hundred bytes.
//
// Not thread-safe: its owner guards it.

#include <array>
#include <cstdint>
#include <memory>

namespace halvik {

class PendingIds {
public:
    static constexpr int32_t kMaxId = 65535;

    // Marks an identifier taken; false when it was already taken or is out of range.
    bool take(int32_t id);
    // Marks an identifier free; false when it was not taken or is out of range.
    bool release(int32_t id);
    bool isTaken(int32_t id) const;
    // The first free identifier after `after`, counting 65535 -> 1; 0 when all are taken.
    int32_t nextFree(int32_t after) const;
    int32_t size() const { return taken_; }
    // While held, the tables and one emptied block stay for the next identifiers (a
    // flow that goes on takes and releases them in turn); hold(false) lets go of them.
    void hold(bool on);
    bool empty() const { return taken_ == 0; }

private:
    static constexpr int kWordsPerBlock = 64;
    static constexpr int kBlocks = 16;
    using Block = std::array<uint64_t, kWordsPerBlock>;

    // The first free identifier at or after `from` (1..65535), or 0.
    int32_t firstFreeFrom(int32_t from) const;
    int32_t firstFreeInBlock(int block) const;

    struct Tables {
        std::array<std::unique_ptr<Block>, kBlocks> blocks;
        std::array<uint64_t, kBlocks> fullWords{};  // bit w: leaf word w of the block is full
        uint16_t fullBlocks = 0;                    // bit b: block b is full
        std::array<uint16_t, kBlocks> blockTaken{};
        std::unique_ptr<Block> spare;  // an emptied block, while held
    };

    std::unique_ptr<Tables> tables_;  // while any identifier is taken
    int32_t taken_ = 0;
    bool held_ = false;
};

}  // namespace halvik
