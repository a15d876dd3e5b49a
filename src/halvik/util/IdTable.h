#pragma once
// A map from a packet identifier (1 to 65535) to a small value, in one flat array:
// open addressing with linear probing, and deletion by moving the later entries of a
// run back, so there are no tombstones. Taking and removing identifiers in a steady
// flow allocates nothing; the array doubles when it is half full and trim() lets go
// of it while the table is empty.
//
// Not thread-safe: its owner guards it.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace halvik::util {

template <typename V>
class IdTable {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The value under `id`, or nullptr.
    V* find(uint16_t id) {
        if (id == 0 || size_ == 0)
            return nullptr;
        for (size_t i = home(id);; i = next(i)) {
            if (slots_[i].id == id)
                return &slots_[i].value;
            if (slots_[i].id == 0)
                return nullptr;
        }
    }

    // Puts `value` under `id` (replacing what was there); id 0 is not a key.
    void put(uint16_t id, V value) {
        if (id == 0)
            return;
        if ((size_ + 1) * 2 > capacity_)
            grow();
        for (size_t i = home(id);; i = next(i)) {
            if (slots_[i].id == id) {
                slots_[i].value = std::move(value);
                return;
            }
            if (slots_[i].id == 0) {
                slots_[i] = Slot{id, std::move(value)};
                ++size_;
                return;
            }
        }
    }

    // Removes `id`; false when it was not there.
    bool erase(uint16_t id) {
        if (id == 0 || size_ == 0)
            return false;
        size_t i = home(id);
        while (slots_[i].id != id) {
            if (slots_[i].id == 0)
                return false;
            i = next(i);
        }
        // Moves back each later entry of the run that may stand in the hole.
        for (size_t j = next(i);; j = next(j)) {
            if (slots_[j].id == 0)
                break;
            const size_t want = home(slots_[j].id);
            // The entry at j may move to i unless its home lies cyclically in (i, j].
            const bool stays = i <= j ? (want > i && want <= j) : (want > i || want <= j);
            if (!stays) {
                slots_[i] = std::move(slots_[j]);
                i = j;
            }
        }
        slots_[i] = Slot{};
        --size_;
        return true;
    }

    // Frees the array while nothing is in it.
    void trim() {
        if (size_ == 0) {
            slots_.reset();
            capacity_ = 0;
        }
    }

private:
    struct Slot {
        uint16_t id = 0;  // 0: empty
        V value{};
    };

    // Identifiers are handed out in sequence, so they spread over the slots as they are.
    size_t home(uint16_t id) const { return id & (capacity_ - 1); }
    size_t next(size_t i) const { return (i + 1) & (capacity_ - 1); }

    void grow() {
        const size_t capacity = capacity_ == 0 ? 8 : capacity_ * 2;
        auto old = std::move(slots_);
        const size_t oldCapacity = capacity_;
        slots_ = std::make_unique<Slot[]>(capacity);
        capacity_ = capacity;
        size_ = 0;
        for (size_t i = 0; i < oldCapacity; ++i)
            if (old[i].id != 0)
                put(old[i].id, std::move(old[i].value));
    }

    std::unique_ptr<Slot[]> slots_;
    size_t capacity_ = 0;  // a power of two, or 0
    size_t size_ = 0;
};

}  // namespace halvik::util
