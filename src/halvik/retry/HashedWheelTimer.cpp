/*
 * Runs delayed tasks from a wheel of slots, each slot a list of handles. Arming and cancelling
 * only change the handle and queue it on a stripe; the tick thread, or advance() on a manual
 * timer, drains the queues into the wheel and then runs the current tick's slot. When a cancel
 * races with the firing, the handle's atomic state decides: whichever moves it out of kInit first
 * wins. The wheel and the handles' slot fields have no lock, so only the code running the ticks
 * may touch them.
 */
#include "halvik/retry/HashedWheelTimer.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace halvik {

struct HashedWheelTimer::Private {};

namespace {

// A power of two lets a mask pick the slot: 100 becomes 128, with mask 127.
size_t roundUpToPowerOfTwo(int32_t n) {
    size_t size = 1;
    while (size < static_cast<size_t>(n))
        size <<= 1;
    return size;
}

// Rounds up so that no task runs early: a deadline of 25 with ticks of 10 gives tick 3.
int64_t ceilDiv(int64_t a, int64_t b) {
    return a <= 0 ? 0 : a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace

bool Timeout::cancel() {
    int expected = kInit;
    if (!state_.compare_exchange_strong(expected, kCancelled))
        return false;
    // Let the tick thread unlink it now rather than when its slot comes round.
    if (auto timer = timer_.lock())
        timer->push(shared_from_this(), true);
    return true;
}

std::shared_ptr<HashedWheelTimer> HashedWheelTimer::create(std::chrono::nanoseconds tick,
                                                           int32_t ticksPerWheel) {
    auto timer = std::make_shared<HashedWheelTimer>(Private{}, tick, ticksPerWheel, false);
    // The thread gets a raw pointer because a shared one would keep the timer alive, and its
    // destructor could then never stop the thread.
    timer->worker_ = std::thread([t = timer.get()] { t->run(); });
    return timer;
}

std::shared_ptr<HashedWheelTimer> HashedWheelTimer::createManual(std::chrono::nanoseconds tick,
                                                                 int32_t ticksPerWheel) {
    return std::make_shared<HashedWheelTimer>(Private{}, tick, ticksPerWheel, true);
}

HashedWheelTimer::HashedWheelTimer(const Private&, std::chrono::nanoseconds tick,
                                   int32_t ticksPerWheel, bool manual)
    : tick_(tick.count()),
      manual_(manual),
      start_(std::chrono::steady_clock::now()),
      wheel_(ticksPerWheel > 0 ? roundUpToPowerOfTwo(ticksPerWheel) : 1),
      mask_(wheel_.size() - 1) {
    // wheel_ is built before these checks run, which is why its initialiser falls back to one slot
    // for a bad count.
    if (tick.count() <= 0)
        throw std::invalid_argument("timer tick must be positive");
    if (ticksPerWheel <= 0)
        throw std::invalid_argument("timer slot count must be positive");
}

HashedWheelTimer::~HashedWheelTimer() {
    stop();
}

void HashedWheelTimer::stop() {
    {
        // Setting the flag under the mutex keeps the tick thread from testing it, missing the
        // change and then sleeping through the notification.
        std::lock_guard lock(stopMutex_);
        if (stopped_.exchange(true))
            return;
    }
    stopSignal_.notify_all();
    if (worker_.joinable()) {
        // A thread cannot join itself, as it would have to when a task calls stop().
        if (worker_.get_id() == std::this_thread::get_id()) {
            worker_.detach();
        } else {
            worker_.join();
        }
    }
}

int64_t HashedWheelTimer::now() const {
    if (manual_)
        return manualNow_.load();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start_)
        .count();
}

// The top four bits give an index from 0 to 15, matching kStripes. Threads can share a stripe,
// hence its mutex.
HashedWheelTimer::Stripe& HashedWheelTimer::stripe() {
    const size_t h = std::hash<std::thread::id>{}(std::this_thread::get_id());
    // Thread ids are aligned addresses: mix before taking the top bits.
    return stripes_[(static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ull) >> 60];
}

TimerHandle HashedWheelTimer::newTimeout(TimerTask task, std::chrono::nanoseconds delay) {
    const int64_t at = now();
    // A negative delay counts as zero, and the upper bound keeps at + d from overflowing.
    const int64_t d = std::clamp<int64_t>(delay.count(), 0, INT64_MAX - at);
    auto handle = std::make_shared<Timeout>(weak_from_this(), std::move(task), at + d);
    push(handle, false);
    return handle;
}

void HashedWheelTimer::push(TimerHandle handle, bool cancelled) {
    if (stopped_.load())
        return;
    Stripe& s = stripe();
    bool full = false;
    {
        std::lock_guard lock(s.mutex);
        (cancelled ? s.cancelled : s.armed).push_back(std::move(handle));
        // Equality asks for one wake-up as the stripe reaches the threshold, not one for every
        // push after it.
        full = s.armed.size() + s.cancelled.size() == kDrainThreshold;
    }
    if (full && !manual_) {
        {
            std::lock_guard lock(stopMutex_);
            drainRequested_ = true;
        }
        stopSignal_.notify_all();
    }
}

void HashedWheelTimer::advance(std::chrono::nanoseconds by) {
    if (!manual_)
        return;
    std::lock_guard lock(advanceMutex_);
    const int64_t target = manualNow_.load() + std::max<int64_t>(by.count(), 0);
    // The clock stands at each tick's own time while its tasks run, so a delay armed by a task
    // counts from that tick. With ticks of 10, advancing by 25 from 0 runs ticks at 10 and 20 and
    // ends at 25.
    while ((lastTick_ + 1) * tick_ <= target && !stopped_.load()) {
        ++lastTick_;
        manualNow_.store(lastTick_ * tick_);
        processTick(lastTick_);
    }
    manualNow_.store(target);
}

void HashedWheelTimer::run() {
    pthread_setname_np(pthread_self(), "retry-timer");
    int64_t tick = 0;
    while (true) {
        ++tick;
        // Computed from start_, so lateness does not add up; overdue ticks run one after another
        // without waiting.
        const auto due = start_ + std::chrono::nanoseconds(tick * tick_);
        while (true) {
            std::unique_lock lock(stopMutex_);
            stopSignal_.wait_until(lock, due, [&] {
                return stopped_.load() || drainRequested_ ||
                       std::chrono::steady_clock::now() >= due;
            });
            if (stopped_.load())
                return;
            drainRequested_ = false;
            // Released before any task runs, since a task may call stop() or newTimeout(), which
            // can lock this mutex.
            lock.unlock();
            if (std::chrono::steady_clock::now() >= due)
                break;
            drain(tick);
        }
        processTick(tick);
    }
}

void HashedWheelTimer::drain(int64_t nextTick) {
    std::vector<TimerHandle> armed;
    std::vector<TimerHandle> cancelled;
    for (Stripe& s : stripes_) {
        std::lock_guard lock(s.mutex);
        armed.insert(armed.end(), std::make_move_iterator(s.armed.begin()),
                     std::make_move_iterator(s.armed.end()));
        cancelled.insert(cancelled.end(), std::make_move_iterator(s.cancelled.begin()),
                         std::make_move_iterator(s.cancelled.end()));
        s.armed.clear();
        s.cancelled.clear();
    }
    for (TimerHandle& h : cancelled) {
        // Either its arming has not been drained into the wheel, and the check below drops it, or
        // its slot has already let it go.
        if (!h->inWheel_)
            continue;
        wheel_[h->slot_].erase(h->position_);
        h->inWheel_ = false;
        // Frees what the task captured even if a caller still holds the handle.
        h->task_ = nullptr;
    }
    for (TimerHandle& h : armed) {
        if (h->isCancelled()) {
            h->task_ = nullptr;
            continue;
        }
        // With 8 slots, ticks of 10, deadline 195 and nextTick 3, the target is tick 20, rounds_
        // is 2 and the slot is 4. Ticks 4 and 12 count the rounds down, and tick 20 runs the task.
        // An overdue deadline goes to nextTick.
        const int64_t target = std::max(ceilDiv(h->deadline_, tick_), nextTick);
        h->rounds_ = (target - nextTick) / static_cast<int64_t>(wheel_.size());
        h->slot_ = static_cast<size_t>(target) & mask_;
        auto& bucket = wheel_[h->slot_];
        h->position_ = bucket.insert(bucket.end(), h);
        h->inWheel_ = true;
    }
}

// Tick `tick` falls at tick * tick_ nanoseconds: the queues are drained, then the due
// handles of this tick's slot run.
void HashedWheelTimer::processTick(int64_t tick) {
    drain(tick);
    // Tasks armed or cancelled while these run wait for the next tick's queues.
    auto& bucket = wheel_[static_cast<size_t>(tick) & mask_];
    for (auto it = bucket.begin(); it != bucket.end();) {
        // This copy keeps the handle alive after the erase below.
        const TimerHandle h = *it;
        if (h->rounds_ > 0 && !h->isCancelled()) {
            --h->rounds_;
            ++it;
            continue;
        }
        it = bucket.erase(it);
        // Must go with the erase: a cancel still in the queue would otherwise make drain() use an
        // invalid position_.
        h->inWheel_ = false;
        int expected = Timeout::kInit;
        if (h->state_.compare_exchange_strong(expected, Timeout::kExpired)) {
            // A failing task ends only itself.
            try {
                h->task_(h);
            } catch (...) {
                failures_.record();
            }
        }
        h->task_ = nullptr;
        if (stopped_.load())
            return;
    }
}

}  // namespace halvik
