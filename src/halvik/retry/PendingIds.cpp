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
    if (!tables_)
        tables_ = std::make_unique<Tables>();
    auto& blocks = tables_->blocks;
    auto& fullWords = tables_->fullWords;
    auto& fullBlocks = tables_->fullBlocks;
    auto& blockTaken = tables_->blockTaken;
    const Place p = placeOf(id);
    if (!blocks[p.block]) {
        blocks[p.block] = tables_->spare ? std::move(tables_->spare) : std::make_unique<Block>();
        blocks[p.block]->fill(0);
        // Identifier 0 is never handed out: its bit stays set so that word 0 can fill.
        if (p.block == 0)
            (*blocks[0])[0] |= 1;
    }
    uint64_t& word = (*blocks[p.block])[p.word];
    if (word & p.bit)
        return false;
    word |= p.bit;
    ++blockTaken[p.block];
    ++taken_;
    if (word == kAll) {
        fullWords[p.block] |= uint64_t{1} << p.word;
        if (fullWords[p.block] == kAll)
            fullBlocks |= static_cast<uint16_t>(1u << p.block);
    }
    return true;
}

bool PendingIds::release(int32_t id) {
    if (!inRange(id) || !tables_)
        return false;
    auto& blocks = tables_->blocks;
    auto& fullWords = tables_->fullWords;
    auto& fullBlocks = tables_->fullBlocks;
    auto& blockTaken = tables_->blockTaken;
    const Place p = placeOf(id);
    if (!blocks[p.block])
        return false;
    uint64_t& word = (*blocks[p.block])[p.word];
    if (!(word & p.bit))
        return false;
    word &= ~p.bit;
    fullWords[p.block] &= ~(uint64_t{1} << p.word);
    fullBlocks &= static_cast<uint16_t>(~(1u << p.block));
    --taken_;
    if (--blockTaken[p.block] == 0) {
        if (held_ && !tables_->spare)
            tables_->spare = std::move(blocks[p.block]);
        else
            blocks[p.block].reset();
    }
    if (taken_ == 0 && !held_)
        tables_.reset();
    return true;
}

void PendingIds::hold(bool on) {
    held_ = on;
    if (on || !tables_)
        return;
    tables_->spare.reset();
    if (taken_ == 0)
        tables_.reset();
}

bool PendingIds::isTaken(int32_t id) const {
    if (!inRange(id) || !tables_)
        return false;
    const Place p = placeOf(id);
    const auto& blocks = tables_->blocks;
    return blocks[p.block] && ((*blocks[p.block])[p.word] & p.bit);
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
    if (!tables_)
        return from;
    const auto& blocks = tables_->blocks;
    const auto& fullWords = tables_->fullWords;
    const auto& fullBlocks = tables_->fullBlocks;
    const Place p = placeOf(from);
    if (!blocks[p.block])
        return from;
    const Block& block = *blocks[p.block];
    // The rest of the leaf word, the bits below `from` counted as taken.
    const uint64_t word = block[p.word] | (p.bit - 1);
    if (word != kAll)
        return (from & ~63) + std::countr_zero(~word);
    // A later leaf word of the same block that is not full (2 << 63 wraps to 0: none left).
    const uint64_t laterWords = fullWords[p.block] | ((uint64_t{2} << p.word) - 1);
    if (laterWords != kAll) {
        const int w = std::countr_zero(~laterWords);
        return (p.block << 12) + (w << 6) + std::countr_zero(~block[w]);
    }
    // A later block that is not full.
    const uint32_t laterBlocks = fullBlocks | ((2u << p.block) - 1) | 0xFFFF0000u;
    if (laterBlocks != ~0u)
        return firstFreeInBlock(std::countr_zero(~laterBlocks));
    return 0;
}

int32_t PendingIds::firstFreeInBlock(int b) const {
    const auto& blocks = tables_->blocks;
    const auto& fullWords = tables_->fullWords;
    if (!blocks[b])
        return b == 0 ? 1 : b << 12;
    const int w = std::countr_zero(~fullWords[b]);
    return (b << 12) + (w << 6) + std::countr_zero(~(*blocks[b])[w]);
}

}  // namespace halvik
