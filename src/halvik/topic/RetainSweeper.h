#pragma once
// Deletes expired retained messages from a store on a fixed period, so that a
// message leaves memory at most one period after its lifetime ends, whether or
// not a subscription ever looks for it.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace halvik {

class RetainStore;

class RetainSweeper {
public:
    static constexpr std::chrono::milliseconds kPeriod = std::chrono::minutes(1);

    // Starts at once: the first sweep runs one period from now, on the executor.
    RetainSweeper(boost::asio::any_io_executor executor, RetainStore& store,
                  std::chrono::milliseconds period = kPeriod);
    // Waits for a sweep in progress; no sweep starts afterwards.
    ~RetainSweeper();
    RetainSweeper(const RetainSweeper&) = delete;
    RetainSweeper& operator=(const RetainSweeper&) = delete;

    // Sweeps done so far.
    uint64_t sweeps() const;

private:
    struct State;
    static void arm(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace halvik
