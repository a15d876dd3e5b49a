#pragma once
// Failures that a loop swallows so that one failing task ends only itself. The
// owner of the loop counts them and exposes the count; a debug build stops at the
// first one, unless the owner was told that failures are expected (tests that make
// tasks fail on purpose).

#include <atomic>
#include <cstdint>
#include <string_view>

namespace halvik {

// What was swallowed; each kind is named here and nowhere else.
enum class FailureKind {
    PacketTask,   // a packet task of one connection threw
    RetryResend,  // the resend callback of a retransmission threw
    TimerTask,    // a task run by the hashed-wheel timer threw
    IoCallback,   // a handler on a listener's event-loop thread threw
};

std::string_view failureKindName(FailureKind kind);

class FailureCount {
public:
    explicit FailureCount(FailureKind kind) : kind_(kind) {}
    FailureCount(const FailureCount&) = delete;
    FailureCount& operator=(const FailureCount&) = delete;

    // Counts the failure being handled; called from inside a catch block. In a debug
    // build an unexpected failure is described on standard error and aborts.
    void record() noexcept;
    uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
    // From now on failures are counted without the debug assertion.
    void expect() noexcept { expected_.store(true, std::memory_order_relaxed); }
    bool expected() const noexcept { return expected_.load(std::memory_order_relaxed); }
    FailureKind kind() const noexcept { return kind_; }

private:
    const FailureKind kind_;
    std::atomic<uint64_t> count_{0};
    std::atomic<bool> expected_{false};
};

}  // namespace halvik
