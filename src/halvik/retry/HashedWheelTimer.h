#pragma once
// A hashed-wheel timer: coarse ticks, a wheel of slots, one thread that runs the
// due tasks. A task runs at the first tick at or after its deadline (a delay of
// zero or less: the next tick). Arming returns a handle; cancel() succeeds only
// while the task has not started, reports whether it did, and a cancelled task
// never runs.
//
// Arming and cancelling from any thread cost one push on a striped queue; the
// tick thread alone moves armed tasks into the wheel and unlinks cancelled ones,
// at every tick and whenever a queue grows long, so a cancelled task's memory goes
// soon after its cancel.
//
// A manual timer has no thread: advance() moves its clock and runs the ticks that
// fall due on the calling thread, so tests of delays and races need no waiting.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "halvik/util/FailureCount.h"

namespace halvik {

class HashedWheelTimer;
class Timeout;

using TimerHandle = std::shared_ptr<Timeout>;
// The task is handed the handle that fired.
using TimerTask = std::function<void(const TimerHandle&)>;

// One arming of a task.
class Timeout : public std::enable_shared_from_this<Timeout> {
public:
    // Stops the task from running; true only for the call that did so, while the
    // task had not yet started.
    bool cancel();
    bool isCancelled() const { return state_.load() == kCancelled; }
    // The task has started (it may still be running).
    bool isExpired() const { return state_.load() == kExpired; }
    // The timer that armed it, or null once that timer is gone.
    std::shared_ptr<HashedWheelTimer> timer() const { return timer_.lock(); }

    // Built by HashedWheelTimer::newTimeout only.
    Timeout(std::weak_ptr<HashedWheelTimer> timer, TimerTask task, int64_t deadline)
        : timer_(std::move(timer)), task_(std::move(task)), deadline_(deadline) {}

private:
    friend class HashedWheelTimer;
    enum State : int { kInit, kCancelled, kExpired };

    const std::weak_ptr<HashedWheelTimer> timer_;
    TimerTask task_;          // dropped by the tick thread once run or cancelled
    const int64_t deadline_;  // nanoseconds since the timer started
    std::atomic<int> state_{kInit};
    // Owned by the tick thread.
    int64_t rounds_ = 0;
    size_t slot_ = 0;
    bool inWheel_ = false;
    std::list<TimerHandle>::iterator position_;
};

class HashedWheelTimer : public std::enable_shared_from_this<HashedWheelTimer> {
public:
    // A timer with its own thread, ticking every `tick` from now. The slot count is
    // rounded up to a power of two. Throws std::invalid_argument for a tick or slot
    // count of zero or less.
    static std::shared_ptr<HashedWheelTimer> create(std::chrono::nanoseconds tick,
                                                    int32_t ticksPerWheel);
    // A timer without a thread, whose clock moves only by advance().
    static std::shared_ptr<HashedWheelTimer> createManual(std::chrono::nanoseconds tick,
                                                          int32_t ticksPerWheel);

    ~HashedWheelTimer();
    HashedWheelTimer(const HashedWheelTimer&) = delete;
    HashedWheelTimer& operator=(const HashedWheelTimer&) = delete;

    // Arms the task to run `delay` from now. After stop() the task never runs.
    TimerHandle newTimeout(TimerTask task, std::chrono::nanoseconds delay);

    // Manual timers: moves the clock forward by `by`, running each tick that falls due,
    // in order, on the calling thread. Calls must not overlap. No effect on a timer
    // with a thread.
    void advance(std::chrono::nanoseconds by);

    // Ends the thread (waiting for a running task); armed tasks never run. Idempotent.
    void stop();

    std::chrono::nanoseconds tickDuration() const { return std::chrono::nanoseconds(tick_); }
    size_t slots() const { return wheel_.size(); }

    // Tasks that threw; each ended only itself. A debug build asserts on the first one
    // unless expectFailures() was called.
    uint64_t failedTasks() const { return failures_.count(); }
    void expectFailures() { failures_.expect(); }

    struct Private;  // constructor tag
    HashedWheelTimer(const Private&, std::chrono::nanoseconds tick, int32_t ticksPerWheel,
                     bool manual);

private:
    friend class Timeout;

    // Armed and cancelled handles waiting for the tick thread, striped by thread.
    struct Stripe {
        std::mutex mutex;
        std::vector<TimerHandle> armed;
        std::vector<TimerHandle> cancelled;
    };
    static constexpr size_t kStripes = 16;
    // A stripe this full wakes the tick thread to drain the queues before the next tick,
    // so armed-then-cancelled handles do not pile up for a whole tick.
    static constexpr size_t kDrainThreshold = 4096;

    int64_t now() const;
    Stripe& stripe();
    void push(TimerHandle handle, bool cancelled);
    void run();
    // Moves the queued handles into the wheel (cancelled ones out of it), placing each at
    // the first tick, not before `nextTick`, at or after its deadline.
    void drain(int64_t nextTick);
    void processTick(int64_t tick);

    const int64_t tick_;  // nanoseconds
    const bool manual_;
    const std::chrono::steady_clock::time_point start_;
    std::vector<std::list<TimerHandle>> wheel_;
    const size_t mask_;
    std::array<Stripe, kStripes> stripes_;
    std::atomic<bool> stopped_{false};
    FailureCount failures_{FailureKind::TimerTask};

    // Manual clock and ticks, under advanceMutex_.
    std::mutex advanceMutex_;
    std::atomic<int64_t> manualNow_{0};
    int64_t lastTick_ = 0;

    std::mutex stopMutex_;  // with stopSignal_: wakes the tick thread to stop or drain
    std::condition_variable stopSignal_;
    bool drainRequested_ = false;  // under stopMutex_
    std::thread worker_;
};

}  // namespace halvik
