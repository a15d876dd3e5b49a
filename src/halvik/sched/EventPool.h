#pragma once
// A named parallel scheduler: a fixed set of threads named "<name>-N" running
// one io_context. Threads start with the first piece of work. Pools that share
// a ThreadCounter number their threads in one sequence. A manual pool has no
// threads: its work runs when the owner calls runPending().

#include <atomic>
#include <chrono>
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

    // The pool's executor; using it starts the threads.
    Executor executor();
    int threadCount() const { return threads_; }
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
    void startOnce();

    std::string name_;
    int threads_;
    bool manual_ = false;
    std::shared_ptr<ThreadCounter> counter_;
    std::shared_ptr<std::atomic<size_t>> queued_ = std::make_shared<std::atomic<size_t>>(0);
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<Executor>> guard_;
    std::once_flag started_;
    std::vector<std::thread> workers_;
};

// The number of processors available to the process.
int processorCount();

}  // namespace halvik
