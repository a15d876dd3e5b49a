#pragma once
// The packet tasks of one connection: run one at a time, in the order posted,
// on a parallel scheduler; different connections run in parallel. When more
// than kHighWater tasks wait, the owner is told to stop reading the connection,
// and told to resume once the queue has drained to kLowWater.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "halvik/sched/EventPool.h"
#include "halvik/util/FailureCount.h"

namespace halvik {

class SerialTasks {
public:
    static constexpr size_t kHighWater = 1024;
    static constexpr size_t kLowWater = kHighWater / 2;

    // flowControl(true) asks to pause reading, flowControl(false) to resume.
    explicit SerialTasks(EventPool::Executor executor, std::function<void(bool)> flowControl = {})
        : strand_(boost::asio::make_strand(executor)),
          state_(std::make_shared<State>(std::move(flowControl))) {}
    // Tasks on the pool that its stop() waits for.
    explicit SerialTasks(EventPool& pool, std::function<void(bool)> flowControl = {})
        : SerialTasks(pool.executor(), std::move(flowControl)) {
        state_->poolQueued = pool.queuedTasks();
    }

    // Queues a task behind every earlier one. A task that throws ends only itself.
    void post(std::function<void()> task) {
        state_->count(+1);
        if (state_->poolQueued)
            state_->poolQueued->fetch_add(1);
        // The queued task keeps the counters alive, also past the owner's end. Unlike a
        // session's drain and a connection's wake-up, tasks take no fixed handler slots:
        // with up to 1024 of them waiting per queue, slots measured slower than Asio's
        // own memory (a third of a 16-publisher flood's rate).
        boost::asio::post(strand_, [state = state_, task = std::move(task)] {
            try {
                task();
            } catch (...) {
                state->failures.record();
            }
            state->count(-1);
            if (state->poolQueued)
                state->poolQueued->fetch_sub(1);
        });
    }

    size_t pending() const {
        std::lock_guard lock(state_->mutex);
        return state_->pending;
    }
    // Tasks that threw; a debug build asserts on the first unless expectFailures().
    uint64_t failedTasks() const { return state_->failures.count(); }
    void expectFailures() { state_->failures.expect(); }

private:
    struct State {
        explicit State(std::function<void(bool)> f) : flowControl(std::move(f)) {}

        // One more task queued (+1) or one done (-1); past a mark the wish changes.
        void count(int delta) {
            bool tell = false;
            {
                std::lock_guard lock(mutex);
                pending = delta > 0 ? pending + 1 : pending - 1;
                const bool wish = paused ? pending > kLowWater : pending > kHighWater;
                if (flowControl && wish != paused) {
                    paused = wish;
                    tell = true;
                }
            }
            if (tell)
                settle();
        }

        // Tells the owner the latest wish (paused or not), never under the mutex. One
        // thread tells at a time; a wish that changes meanwhile is told by that thread
        // before it stops, so the owner always ends up with the last one.
        void settle() {
            std::unique_lock lock(mutex);
            if (telling)
                return;
            telling = true;
            while (told != paused) {
                const bool wish = paused;
                told = wish;
                lock.unlock();
                flowControl(wish);
                lock.lock();
            }
            telling = false;
        }

        std::function<void(bool)> flowControl;
        std::shared_ptr<std::atomic<size_t>> poolQueued;  // the pool's count, or none
        std::mutex mutex;
        size_t pending = 0;
        bool paused = false;   // the wish
        bool told = false;     // what the owner was last told
        bool telling = false;  // a thread is in flowControl
        FailureCount failures{FailureKind::PacketTask};
    };

    boost::asio::strand<EventPool::Executor> strand_;
    std::shared_ptr<State> state_;
};

}  // namespace halvik
