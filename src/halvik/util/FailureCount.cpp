/*
 * Counts failures that a catch block swallows, using relaxed atomics because the count orders no
 * other data. Without NDEBUG, an unexpected failure is also printed and then stops the process at
 * the assertion.
 */
#include "halvik/util/FailureCount.h"

#include <cassert>
#include <cstdio>
#include <exception>

namespace halvik {

std::string_view failureKindName(FailureKind kind) {
    switch (kind) {
        case FailureKind::PacketTask:
            return "packet task";
        case FailureKind::RetryResend:
            return "retransmission resend";
        case FailureKind::TimerTask:
            return "timer task";
        case FailureKind::IoCallback:
            return "event-loop handler";
    }
    return "unknown";
}

namespace {

[[maybe_unused]] void reportUnexpected(FailureKind kind) noexcept {
    const char* what = "not an exception";
    try {
        // Outside a catch block current_exception() is null and the first text stays; otherwise
        // rethrowing gives access to what().
        if (auto e = std::current_exception())
            std::rethrow_exception(e);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    const std::string_view name = failureKindName(kind);
    // A string_view need not end in a null byte, so the precision bounds what is read.
    std::fprintf(stderr, "halvik: unexpected %.*s failure: %s\n", static_cast<int>(name.size()),
                 name.data(), what);
}

}  // namespace

void FailureCount::record() noexcept {
    count_.fetch_add(1, std::memory_order_relaxed);
#ifndef NDEBUG
    if (!expected())
        reportUnexpected(kind_);
    assert(expected() && "a swallowed failure that nobody expected");
#endif
}

}  // namespace halvik
