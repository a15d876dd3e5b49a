#pragma once
// A lock for critical sections of a few instructions that many threads enter at a
// high rate (a push onto a shared queue). A waiting thread spins, then yields, and
// never sleeps in the kernel: a sleeping lock turns such traffic into a convoy in
// which every hand-over costs a wake-up, and the owner of the queue waits in it too.
// Meets BasicLockable and Lockable, for std::lock_guard and std::unique_lock.

#include <atomic>
#include <thread>

namespace halvik {

class SpinLock {
public:
    void lock() noexcept {
        for (unsigned spins = 0;; ++spins) {
            if (!locked_.exchange(true, std::memory_order_acquire))
                return;
            // Wait on a plain read, so that waiters do not take the line from the owner.
            while (locked_.load(std::memory_order_relaxed)) {
                if (spins++ < kSpinsBeforeYield)
                    __builtin_ia32_pause();
                else
                    std::this_thread::yield();
            }
        }
    }
    bool try_lock() noexcept {
        return !locked_.load(std::memory_order_relaxed) &&
               !locked_.exchange(true, std::memory_order_acquire);
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

private:
    static constexpr unsigned kSpinsBeforeYield = 128;
    std::atomic<bool> locked_{false};
};

}  // namespace halvik
