/*
 * Counts closed connections in an atomic, and a timer thread compares the count with its value at
 * the last trim to decide whether to trim again.
 */
#include "halvik/MemoryTrimmer.h"

#include <malloc.h>

#include "halvik/sched/EventPool.h"

namespace halvik {

MemoryTrimmer::MemoryTrimmer(uint64_t closesPerTrim, std::chrono::milliseconds period,
                             std::function<void()> trim)
    : closesPerTrim_(closesPerTrim < 1 ? 1 : closesPerTrim),
      period_(period),
      trim_(trim ? std::move(trim) : [] { malloc_trim(0); }) {}

MemoryTrimmer::~MemoryTrimmer() {
    stop();
}

void MemoryTrimmer::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopping_)
        return;
    thread_ = std::thread([this] {
        setThreadName("mem-trim");
        std::unique_lock held(mutex_);
        while (!wake_.wait_for(held, period_, [this] { return stopping_; })) {
            // Unlocked during check() so that stop() can set stopping_ while a trim runs; the next
            // wait sees the flag and returns at once.
            held.unlock();
            check();
            held.lock();
        }
    });
}

void MemoryTrimmer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool MemoryTrimmer::check() {
    const uint64_t closed = closed_.load(std::memory_order_relaxed);
    // With a threshold of 1000 and the last trim at 1500, a count of 2499 returns false and 2500
    // trims.
    if (closed - closedAtTrim_ < closesPerTrim_)
        return false;
    closedAtTrim_ = closed;
    trim_();
    trims_.fetch_add(1);
    return true;
}

}  // namespace halvik
