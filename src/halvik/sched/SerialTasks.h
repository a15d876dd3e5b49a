#pragma once
// The packet tasks of one connection: run one at a time, in the order posted,
// on a parallel scheduler; different connections run in parallel. When more
// than kHighWater tasks wait, the owner is told to stop reading the connection,
// and told to resume once the queue has drained to kLowWater.
//
// Tasks wait in the connection's own queue; the pool is handed one run per batch
// (the tasks queued until it starts), so a task costs a push and nothing of the
// pool's, and two runs of one connection never overlap.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "halvik/sched/EventPool.h"
#include "halvik/util/FailureCount.h"
#include "halvik/util/Task.h"

namespace halvik {

class SerialTasks {
public:
    static constexpr size_t kHighWater = 1024;
    static constexpr size_t kLowWater = kHighWater / 2;

    // flowControl(true) asks to pause reading, flowControl(false) to resume.
    explicit SerialTasks(EventPool::Executor executor, std::function<void(bool)> flowControl = {})
        : state_(std::make_shared<State>(std::move(flowControl), executor)) {}
    // Tasks on the pool that its stop() waits for.
    explicit SerialTasks(EventPool& pool, std::function<void(bool)> flowControl = {})
        : SerialTasks(pool.executor(), std::move(flowControl)) {
        state_->poolQueued = pool.queuedTasks();
    }

    // Queues a task behind every earlier one. A task that throws ends only itself.
    void post(util::Task task) {
        if (state_->poolQueued)
            state_->poolQueued->fetch_add(1);
        if (state_->add(std::move(task)))
            state_->repost(state_);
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
        State(std::function<void(bool)> f, EventPool::Executor ex)
            : flowControl(std::move(f)), executor(std::move(ex)) {}

        // Queues the task; true when a run must be handed to the pool for it.
        bool add(util::Task task) {
            bool tell = false;
            bool run = false;
            {
                std::lock_guard lock(mutex);
                queue.push_back(std::move(task));
                tell = see(+1);
                run = !std::exchange(scheduled, true);
            }
            if (tell)
                settle();
            return run;
        }

        // Runs the tasks queued when it starts, then hands the pool the next run if
        // more came meanwhile. Only one run of a connection is ever handed out.
        static void runBatch(const std::shared_ptr<State>& state) {
            {
                std::lock_guard lock(state->mutex);
                state->running.swap(state->queue);
            }
            for (util::Task& task : state->running) {
                try {
                    task();
                } catch (...) {
                    state->failures.record();
                }
                task = nullptr;
                state->done();
            }
            state->running.clear();
            bool more = false;
            {
                std::lock_guard lock(state->mutex);
                more = !state->queue.empty();
                state->scheduled = more;
                // An idle connection keeps no queue memory beyond a small one.
                if (!more && state->running.capacity() > kKeptCapacity)
                    std::vector<util::Task>().swap(state->running);
            }
            if (more)
                state->repost(state);
        }

        // One task done: the counts and the wish follow.
        void done() {
            bool tell = false;
            {
                std::lock_guard lock(mutex);
                tell = see(-1);
            }
            if (tell)
                settle();
            if (poolQueued)
                poolQueued->fetch_sub(1);
        }

        // Under the mutex: one more task queued (+1) or one done (-1); true when the
        // wish changed past a mark and the owner must be told.
        bool see(int delta) {
            pending = delta > 0 ? pending + 1 : pending - 1;
            const bool wish = paused ? pending > kLowWater : pending > kHighWater;
            if (flowControl && wish != paused) {
                paused = wish;
                return true;
            }
            return false;
        }

        void repost(const std::shared_ptr<State>& self) {
            boost::asio::post(executor, [self] { runBatch(self); });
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

        static constexpr size_t kKeptCapacity = 16;

        std::function<void(bool)> flowControl;
        std::shared_ptr<std::atomic<size_t>> poolQueued;  // the pool's count, or none
        EventPool::Executor executor;
        std::mutex mutex;
        std::vector<util::Task> queue;    // under mutex
        std::vector<util::Task> running;  // the run's own
        bool scheduled = false;           // a run is handed out; under mutex
        size_t pending = 0;
        bool paused = false;   // the wish
        bool told = false;     // what the owner was last told
        bool telling = false;  // a thread is in flowControl
        FailureCount failures{FailureKind::PacketTask};
    };

    std::shared_ptr<State> state_;
};

}  // namespace halvik
