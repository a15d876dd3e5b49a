#pragma once
// A named parallel scheduler: up to a fixed number of threads named "<name>-N"
// running one io_context. Threads start only for work: post() starts one when
// every thread started so far is busy, and executor() (for strands, whose work
// the pool cannot see) starts the rest at once. Pools that share a ThreadCounter
// number their threads in one sequence. A manual pool has no threads: its work
// runs when the owner calls runPending().

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace halvik {

using ThreadCounter = std::atomic<int>;

// Names the calling thread (Linux keeps 15 characters).
void setThreadName(const std::string& name);

class EventPool {
public:
    using Executor = boost::asio::io_context::executor_type;

    EventPool(std::string name, int threads, std::shared_ptr<ThreadCounter> counter);
    struct Manual {};
    EventPool(std::string name, Manual);
    ~EventPool();
    EventPool(const EventPool&) = delete;
    EventPool& operator=(const EventPool&) = delete;

    // The pool's executor; using it starts every thread.
    Executor executor();
    // Runs task on one of the pool's threads, starting a thread when none is free.
    void post(std::function<void()> task);
    // The most threads the pool runs, and how many it has started.
    int threadCount() const { return threads_; }
    int startedThreads() const;
    // Tasks queued through the pool's SerialTasks and not yet run; stop() waits for them.
    const std::shared_ptr<std::atomic<size_t>>& queuedTasks() const { return queued_; }
    // Runs the SerialTasks tasks already queued (for at most kStopDrain), then stops and
    // joins the threads. Other queued work is dropped.
    void stop();
    static constexpr std::chrono::seconds kStopDrain{5};
    // Manual pools: runs the queued work, and the work it queues, on the calling
    // thread until none is left; returns 0 when there was nothing to run.
    size_t runPending();

private:
    void startAll();
    // With startMutex_ held.
    void startThread();

    std::string name_;
    int threads_;
    bool manual_ = false;
    std::shared_ptr<ThreadCounter> counter_;
    std::shared_ptr<std::atomic<size_t>> queued_ = std::make_shared<std::atomic<size_t>>(0);
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<Executor>> guard_;
    // Guards workers_, busy_ and stopped_; no other lock is taken under it.
    mutable std::mutex startMutex_;
    std::atomic<bool> allStarted_{false};
    bool stopped_ = false;
    size_t busy_ = 0;  // post() tasks queued or running
    std::vector<std::thread> workers_;
};

// The number of processors available to the process.
int processorCount();

}  // namespace halvik
