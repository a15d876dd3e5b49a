#pragma once
// One pending retransmission: resends its packet every retryPeriod seconds, at most
// retrySize times, while it is the task recorded under its key.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "halvik/retry/HashedWheelTimer.h"
#include "halvik/retry/RetryManager.h"

namespace halvik {

template <typename K, typename M>
class RetryTask : public std::enable_shared_from_this<RetryTask<K, M>> {
public:
    // retryPeriod is in seconds. The task must be owned by a std::shared_ptr to run.
    RetryTask(RetryManager<K, M>& timeAckManager, K k, M m, int32_t retrySize, int32_t retryPeriod)
        : timeAckManager_(timeAckManager),
          k_(std::move(k)),
          m_(std::move(m)),
          retrySize_(retrySize),
          retryPeriod_(retryPeriod) {}

    const K& getK() const { return k_; }
    const M& getM() const { return m_; }
    int32_t getRetrySize() const { return retrySize_; }
    int32_t getRetryPeriod() const { return retryPeriod_; }
    // Resends done so far.
    int32_t getRetryCount() const { return retryCount_.load(); }
    // Whether the last cancel() of the stored handle succeeded.
    bool getTimeoutFlag() const { return timeoutFlag_.load(); }

    void setTimeout(TimerHandle timeout) {
        std::lock_guard lock(mutex_);
        timeout_ = std::move(timeout);
    }
    TimerHandle getTimeout() const {
        std::lock_guard lock(mutex_);
        return timeout_;
    }

    // Cancels the stored handle, if any; a handle that has fired (this task's own run
    // in progress) or was cancelled before does not cancel, and the flag stays false.
    void cancel() {
        const TimerHandle timeout = getTimeout();
        if (timeout != nullptr)
            timeoutFlag_.store(timeout->cancel());
    }

    // Arms the task on the timer, stores the handle, and cancels it at once when the task
    // is no longer the one recorded under its key (taken out while being armed).
    void arm(HashedWheelTimer& timer) {
        std::weak_ptr<RetryTask> self = this->weak_from_this();
        TimerHandle timeout = timer.newTimeout(
            [self](const TimerHandle& fired) {
                if (auto task = self.lock())
                    task->run(fired);
            },
            std::chrono::seconds(retryPeriod_));
        setTimeout(timeout);
        if (!timeAckManager_.isRecorded(*this))
            timeout->cancel();
    }

    // Called by the timer on its thread with the handle that fired.
    void run(const TimerHandle& fired) {
        if (!timeAckManager_.isRecorded(*this))
            return;
        if (!fired->isCancelled() && retryCount_.load() < retrySize_) {
            // retry() does not throw, so the task is counted and re-armed whatever the
            // callback does and never stays recorded without being armed.
            timeAckManager_.retry(*this);
            retryCount_.fetch_add(1);
            if (auto timer = fired->timer())
                arm(*timer);
            return;
        }
        timeAckManager_.removeFinished(*this);
    }

private:
    RetryManager<K, M>& timeAckManager_;
    const K k_;
    const M m_;
    const int32_t retrySize_;
    const int32_t retryPeriod_;
    std::atomic<int32_t> retryCount_{0};
    mutable std::mutex mutex_;  // guards timeout_
    TimerHandle timeout_;
    std::atomic<bool> timeoutFlag_{false};
};

}  // namespace halvik
