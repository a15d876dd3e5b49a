#pragma once
// The packet tasks of one connection: run one at a time, in the order posted,
// on a parallel scheduler; different connections run in parallel. When more
// than kHighWater tasks wait, the owner is told to stop reading the connection,
// and told to resume once the queue has drained to kLowWater.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "halvik/sched/EventPool.h"

namespace halvik {

class SerialTasks {
public:
    static constexpr size_t kHighWater = 1024;
    static constexpr size_t kLowWater = kHighWater / 2;

    // flowControl(true) asks to pause reading, flowControl(false) to resume.
    SerialTasks(EventPool::Executor executor, std::function<void(bool)> flowControl = {})
        : strand_(boost::asio::make_strand(executor)), flowControl_(std::move(flowControl)) {}

    // Queues a task behind every earlier one. A task that throws ends only itself.
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            if (++pending_ > kHighWater && !paused_ && flowControl_) {
                paused_ = true;
                flowControl_(true);
            }
        }
        boost::asio::post(strand_, [this, task = std::move(task)] {
            try {
                task();
            } catch (...) {
            }
            std::lock_guard lock(mutex_);
            if (--pending_ <= kLowWater && paused_) {
                paused_ = false;
                flowControl_(false);
            }
        });
    }

    size_t pending() const {
        std::lock_guard lock(mutex_);
        return pending_;
    }

private:
    boost::asio::strand<EventPool::Executor> strand_;
    std::function<void(bool)> flowControl_;
    mutable std::mutex mutex_;
    size_t pending_ = 0;
    bool paused_ = false;
};

}  // namespace halvik
