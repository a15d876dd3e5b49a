#include "halvik/MemoryTrimmer.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "halvik/sched/EventPool.h"

namespace halvik {

MemoryTrimmer::MemoryTrimmer(uint64_t closesPerTrim, std::chrono::milliseconds period,
                             std::function<void()> trim, std::function<Usage()> usage,
                             std::function<size_t()> resident)
    : closesPerTrim_(closesPerTrim < 1 ? 1 : closesPerTrim),
      period_(period),
      trim_(trim ? std::move(trim) : [] { malloc_trim(0); }),
      resident_(resident ? std::move(resident)
                : usage  ? std::function<size_t()>()
                         : &MemoryTrimmer::processResident),
      usage_(usage ? std::move(usage) : &MemoryTrimmer::processUsage) {}

size_t MemoryTrimmer::processResident() {
    size_t bytes = 0;
    // The second field of statm: resident pages.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        unsigned long size = 0, resident = 0;
        if (std::fscanf(f, "%lu %lu", &size, &resident) == 2)
            bytes = resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
        std::fclose(f);
    }
    return bytes;
}

MemoryTrimmer::Usage MemoryTrimmer::processUsage() {
    Usage usage;
    usage.resident = processResident();
    const struct mallinfo2 info = mallinfo2();
    usage.inUse = info.uordblks + info.hblkhd;
    return usage;
}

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

void MemoryTrimmer::fixAllocatorThresholds() {
    mallopt(M_MMAP_THRESHOLD, kAllocatorThreshold);
    mallopt(M_TRIM_THRESHOLD, kAllocatorThreshold);
}

bool MemoryTrimmer::check() {
    const uint64_t closed = closed_.load(std::memory_order_relaxed);
    bool due = closed - closedAtTrim_ >= closesPerTrim_;
    if (!due) {
        // The slack is part of the resident memory: while that is below the mark, the
        // slack is too, and the costly reading of what is in use is skipped.
        const size_t resident = resident_ ? resident_() : SIZE_MAX;
        if (resident < slackLeft_ + kSlackPerTrim) {
            slackLeft_ = std::min(slackLeft_, resident);
        } else {
            const size_t slack = usage_().slack();
            if (slack < slackLeft_)
                slackLeft_ = slack;  // used again: later growth counts from here
            due = slack >= slackLeft_ + kSlackPerTrim;
        }
    }
    if (!due)
        return false;
    closedAtTrim_ = closed;
    trim_();
    // What the trim could not give back (pages shared with live blocks) is not asked
    // for again until the slack grows past it.
    slackLeft_ = usage_().slack();
    trims_.fetch_add(1);
    return true;
}

}  // namespace halvik
