#pragma once
// Gives back to the system the memory that the allocator keeps after many
// connections have closed. Each connection's buffers are freed into the arena
// of the thread that freed them, and an arena returns pages only from its top,
// so after a storm of connections the node stays at its peak while holding
// little. A check every period trims all arenas once enough connections have
// closed since the last trim.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace halvik {

class MemoryTrimmer {
public:
    static constexpr uint64_t kClosesPerTrim = 1000;
    static constexpr std::chrono::seconds kPeriod{10};

    // trim defaults to malloc_trim(0). The thread starts with start().
    MemoryTrimmer(uint64_t closesPerTrim = kClosesPerTrim,
                  std::chrono::milliseconds period = kPeriod, std::function<void()> trim = {});
    ~MemoryTrimmer();
    MemoryTrimmer(const MemoryTrimmer&) = delete;
    MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

    // Runs check() every period on a thread of its own until stop().
    void start();
    void stop();

    // From any thread, once per closed connection.
    void connectionClosed() { closed_.fetch_add(1, std::memory_order_relaxed); }
    // Trims when closesPerTrim connections have closed since the last trim; whether it did.
    bool check();
    uint64_t trims() const { return trims_.load(); }

private:
    const uint64_t closesPerTrim_;
    const std::chrono::milliseconds period_;
    const std::function<void()> trim_;
    std::atomic<uint64_t> closed_{0};
    uint64_t closedAtTrim_ = 0;  // by check() only
    std::atomic<uint64_t> trims_{0};

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace halvik
