#pragma once
// Handler memory for the hand-offs an owner makes from one thread to another (a
// session's drain, a connection's wake-up). Asio keeps freed handler memory in a
// cache of the thread that frees it, so a handler made on one thread and run on
// another finds that cache empty each time and costs an allocation and a free. A
// HandlerArena holds a few fixed slots that any thread may take and give back; a
// request larger than a slot, or one that finds every slot taken, goes to the heap.
//
// The arena lives as long as its owner's HandlerArenaRef or its last allocation,
// whichever ends later, so handlers still queued after their owner's end (a stopped
// loop) free their memory safely. Its size is fixed: it keeps nothing a burst grew.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>

namespace halvik {

class HandlerArena {
public:
    static constexpr size_t kSlots = 4;
    static constexpr size_t kSlotBytes = 128;

    HandlerArena(const HandlerArena&) = delete;
    HandlerArena& operator=(const HandlerArena&) = delete;

    static HandlerArena* make() { return new HandlerArena; }
    // The owner's reference; the arena goes once nothing allocated from it is left.
    void release() { unref(); }

    void* allocate(size_t bytes) {
        if (bytes <= kSlotBytes) {
            for (size_t i = 0; i < kSlots; ++i) {
                if (busy_[i].load(std::memory_order_relaxed))
                    continue;
                if (!busy_[i].exchange(true, std::memory_order_acquire)) {
                    refs_.fetch_add(1, std::memory_order_relaxed);
                    return slots_[i].bytes;
                }
            }
        }
        return ::operator new(bytes);
    }

    void deallocate(void* p, size_t bytes) {
        auto* slot = static_cast<Slot*>(p);
        if (slot >= slots_.data() && slot < slots_.data() + kSlots) {
            busy_[static_cast<size_t>(slot - slots_.data())].store(false,
                                                                   std::memory_order_release);
            unref();
            return;
        }
        (void)bytes;  // not every compiler has the sized delete by default
        ::operator delete(p);
    }

    // The slots taken now (tests).
    size_t taken() const {
        size_t n = 0;
        for (const auto& b : busy_)
            n += b.load() ? 1 : 0;
        return n;
    }

private:
    HandlerArena() = default;
    ~HandlerArena() = default;

    void unref() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    struct Slot {
        alignas(std::max_align_t) unsigned char bytes[kSlotBytes];
    };
    std::array<Slot, kSlots> slots_;
    std::array<std::atomic<bool>, kSlots> busy_{};
    std::atomic<size_t> refs_{1};  // the owner's, and one per slot taken
};

// A standard allocator over a HandlerArena, for boost::asio::bind_allocator.
template <typename T>
class ArenaAllocator {
public:
    using value_type = T;

    explicit ArenaAllocator(HandlerArena* arena) noexcept : arena_(arena) {}
    template <typename U>
    ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

    T* allocate(size_t n) {
        // Handler memory only: a request needs no alignment beyond max_align_t.
        static_assert(alignof(T) <= alignof(std::max_align_t));
        return static_cast<T*>(arena_->allocate(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { arena_->deallocate(p, n * sizeof(T)); }

    HandlerArena* arena() const noexcept { return arena_; }
    template <typename U>
    bool operator==(const ArenaAllocator<U>& other) const noexcept {
        return arena_ == other.arena();
    }

private:
    HandlerArena* arena_;
};

// An owner's arena, made once the owner has handed off kBusyAfter handlers: owners
// that hand off only a few (an idle connection's first packets) never make one. One
// word: the count of hand-offs so far, or the arena.
class HandlerArenaRef {
public:
    static constexpr uintptr_t kBusyAfter = 16;

    HandlerArenaRef() = default;
    HandlerArenaRef(const HandlerArenaRef&) = delete;
    HandlerArenaRef& operator=(const HandlerArenaRef&) = delete;
    ~HandlerArenaRef() {
        if (const uintptr_t v = word_.load(std::memory_order_acquire); v > kBusyAfter)
            reinterpret_cast<HandlerArena*>(v)->release();
    }

    // The arena, made at once.
    ArenaAllocator<void> allocator() { return ArenaAllocator<void>(get()); }

    // Posts f to ex: in the arena once the owner is busy, in Asio's own memory before.
    template <typename Executor, typename F>
    void post(const Executor& ex, F&& f) {
        uintptr_t v = word_.load(std::memory_order_acquire);
        if (v < kBusyAfter) {
            // A lost race only counts one hand-off too few.
            word_.compare_exchange_strong(v, v + 1, std::memory_order_relaxed);
            boost::asio::post(ex, std::forward<F>(f));
            return;
        }
        boost::asio::post(ex, boost::asio::bind_allocator(allocator(), std::forward<F>(f)));
    }

private:
    HandlerArena* get() {
        uintptr_t v = word_.load(std::memory_order_acquire);
        if (v > kBusyAfter)
            return reinterpret_cast<HandlerArena*>(v);
        HandlerArena* made = HandlerArena::make();
        while (v <= kBusyAfter)
            if (word_.compare_exchange_weak(v, reinterpret_cast<uintptr_t>(made),
                                            std::memory_order_acq_rel))
                return made;
        made->release();  // another thread made it first
        return reinterpret_cast<HandlerArena*>(v);
    }

    std::atomic<uintptr_t> word_{0};
};

}  // namespace halvik
