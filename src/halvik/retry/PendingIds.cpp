/*
 * Splits each identifier into a block, word and bit, and keeps two summary levels in step with the
 * leaf words. take() raises summary bits as words and blocks fill, and release() lowers them.
 * nextFree() reads them to skip full stretches, wrapping to 1 when needed.
 */
#include "halvik/retry/PendingIds.h"

#include <bit>

namespace halvik {

namespace {

constexpr uint64_t kAll = ~uint64_t{0};

struct Place {
    int block;
    int word;
    uint64_t bit;
};

// Identifier 5000 lands in block 1 (5000 >> 12), word 14 (78 & 63) and bit 8; 4096 + 14 * 64 + 8
// gives it back.
Place placeOf(int32_t id) {
    return {id >> 12, (id >> 6) & 63, uint64_t{1} << (id & 63)};
}

bool inRange(int32_t id) {
    return id >= 1 && id <= PendingIds::kMaxId;
}

}  // namespace

bool PendingIds::take(int32_t id) {
    if (!inRange(id))
        return false;
    const Place p = placeOf(id);
    if (!blocks_[p.block]) {
        blocks_[p.block] = std::make_unique<Block>();
        blocks_[p.block]->fill(0);
        // Identifier 0 is never handed out: its bit stays set so that word 0 can fill.
        if (p.block == 0)
            (*blocks_[0])[0] |= 1;
    }
    uint64_t& word = (*blocks_[p.block])[p.word];
    if (word & p.bit)
        return false;
    word |= p.bit;
    ++blockTaken_[p.block];
    ++taken_;
    if (word == kAll) {
        fullWords_[p.block] |= uint64_t{1} << p.word;
        if (fullWords_[p.block] == kAll)
            fullBlocks_ |= static_cast<uint16_t>(1u << p.block);
    }
    return true;
}

bool PendingIds::release(int32_t id) {
    if (!inRange(id))
        return false;
    const Place p = placeOf(id);
    if (!blocks_[p.block])
        return false;
    uint64_t& word = (*blocks_[p.block])[p.word];
    if (!(word & p.bit))
        return false;
    word &= ~p.bit;
    fullWords_[p.block] &= ~(uint64_t{1} << p.word);
    fullBlocks_ &= static_cast<uint16_t>(~(1u << p.block));
    --taken_;
    // The reserved bit of identifier 0 is not in this count, so block 0 is freed too once its last
    // real identifier goes; take() sets that bit again on reallocation.
    if (--blockTaken_[p.block] == 0)
        blocks_[p.block].reset();
    return true;
}

bool PendingIds::isTaken(int32_t id) const {
    if (!inRange(id))
        return false;
    const Place p = placeOf(id);
    return blocks_[p.block] && ((*blocks_[p.block])[p.word] & p.bit);
}

int32_t PendingIds::nextFree(int32_t after) const {
    if (taken_ >= kMaxId)
        return 0;
    const int32_t start = after >= 1 && after < kMaxId ? after + 1 : 1;
    if (const int32_t id = firstFreeFrom(start))
        return id;
    // A start of 1 has already covered the whole range.
    return start > 1 ? firstFreeFrom(1) : 0;
}

int32_t PendingIds::firstFreeFrom(int32_t from) const {
    const Place p = placeOf(from);
    if (!blocks_[p.block])
        return from;
    const Block& block = *blocks_[p.block];
    // The rest of the leaf word, the bits below `from` counted as taken.
    const uint64_t word = block[p.word] | (p.bit - 1);
    // With `from` 70, and 70 and 71 taken, bits 0 to 7 of word 1 read as set, giving 64 + 8 = 72.
    if (word != kAll)
        return (from & ~63) + std::countr_zero(~word);
    // A later leaf word of the same block that is not full (2 << 63 wraps to 0: none left).
    const uint64_t laterWords = fullWords_[p.block] | ((uint64_t{2} << p.word) - 1);
    if (laterWords != kAll) {
        const int w = std::countr_zero(~laterWords);
        return (p.block << 12) + (w << 6) + std::countr_zero(~block[w]);
    }
    // A later block that is not full.
    const uint32_t laterBlocks = fullBlocks_ | ((2u << p.block) - 1) | 0xFFFF0000u;
    // The upper 16 bits are preset because only 16 blocks exist, so the index found is at most 15.
    if (laterBlocks != ~0u)
        return firstFreeInBlock(std::countr_zero(~laterBlocks));
    return 0;
}

int32_t PendingIds::firstFreeInBlock(int b) const {
    if (!blocks_[b])
        return b == 0 ? 1 : b << 12;
    // Needs a block whose full bit is clear: with all 64 words full the index would be 64, past
    // the end.
    const int w = std::countr_zero(~fullWords_[b]);
    return (b << 12) + (w << 6) + std::countr_zero(~(*blocks_[b])[w]);
}

}  // namespace halvik
