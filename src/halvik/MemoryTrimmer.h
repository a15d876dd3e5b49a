#pragma once
// Gives back to the system the memory that the allocator keeps once it is no
// longer used. Buffers are freed into the arena of the thread that freed them, and
// an arena returns pages only from its top, so after a storm of connections or a
// flood of messages the node would stay at its peak while holding little. A check
// every period trims all arenas once enough connections have closed since the last
// trim, or once the resident memory the allocator holds unused ("slack") has grown
// by kSlackPerTrim past what the last trim could not give back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace halvik {

class MemoryTrimmer {
public:
    static constexpr uint64_t kClosesPerTrim = 1000;
    static constexpr size_t kSlackPerTrim = 64 * 1024 * 1024;
    static constexpr std::chrono::seconds kPeriod{2};

    // What the process holds: resident bytes, and bytes the allocator has handed out.
    struct Usage {
        size_t resident = 0;
        size_t inUse = 0;
        size_t slack() const { return resident > inUse ? resident - inUse : 0; }
    };

    // trim defaults to malloc_trim(0), usage to the process's own figures and resident
    // to the process's resident bytes alone; with usage given and resident not, every
    // check reads usage. The thread starts with start().
    MemoryTrimmer(uint64_t closesPerTrim = kClosesPerTrim,
                  std::chrono::milliseconds period = kPeriod, std::function<void()> trim = {},
                  std::function<Usage()> usage = {}, std::function<size_t()> resident = {});
    ~MemoryTrimmer();
    MemoryTrimmer(const MemoryTrimmer&) = delete;
    MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

    // Runs check() every period on a thread of its own until stop().
    void start();
    void stop();

    // From any thread, once per closed connection.
    void connectionClosed() { closed_.fetch_add(1, std::memory_order_relaxed); }
    // Trims when either reason holds; whether it did. On the trimmer's thread only.
    bool check();
    uint64_t trims() const { return trims_.load(); }

    // Reading what is in use walks every arena's free lists under its lock, which on a
    // fragmented heap takes milliseconds; the resident size alone costs a file read.
    static Usage processUsage();
    static size_t processResident();

    // Fixes the allocator's thresholds for the process, before its threads start.
    // glibc otherwise raises them after the first large block is freed, and a thread's
    // heap then keeps its free top (which no trim gives back): after a flood the node
    // would stay near its peak. Fixed, blocks from kAllocatorThreshold up are mapped on
    // their own and a heap's top past it is returned as it is freed.
    static constexpr int kAllocatorThreshold = 1024 * 1024;
    static void fixAllocatorThresholds();

private:
    const uint64_t closesPerTrim_;
    const std::chrono::milliseconds period_;
    const std::function<void()> trim_;
    const std::function<size_t()> resident_;  // may be empty; made before usage_ from
                                              // the same arguments
    const std::function<Usage()> usage_;
    std::atomic<uint64_t> closed_{0};
    // By check() only.
    uint64_t closedAtTrim_ = 0;
    size_t slackLeft_ = 0;  // what the last trim left, or less if used again since
    std::atomic<uint64_t> trims_{0};

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace halvik
