#include "halvik/sched/EventPool.h"

#include <pthread.h>
#include <sched.h>

#include <boost/asio/post.hpp>

namespace halvik {

void setThreadName(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

int processorCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

EventPool::EventPool(std::string name, int threads, std::shared_ptr<ThreadCounter> counter)
    : name_(std::move(name)), threads_(threads > 0 ? threads : 1), counter_(std::move(counter)) {
    if (!counter_)
        counter_ = std::make_shared<ThreadCounter>(0);
}

EventPool::EventPool(std::string name, Manual) : EventPool(std::move(name), 1, nullptr) {
    manual_ = true;
}

EventPool::~EventPool() {
    stop();
}

EventPool::Executor EventPool::executor() {
    startAll();
    return io_.get_executor();
}

void EventPool::post(std::function<void()> task) {
    if (!manual_) {
        std::lock_guard lock(startMutex_);
        if (stopped_)
            return;
        // Each queued or running task holds a thread; one more task than threads
        // started means none is free.
        if (++busy_ > workers_.size() && workers_.size() < static_cast<size_t>(threads_))
            startThread();
    }
    boost::asio::post(io_, [this, task = std::move(task)] {
        task();
        if (!manual_) {
            std::lock_guard lock(startMutex_);
            --busy_;
        }
    });
}

int EventPool::startedThreads() const {
    std::lock_guard lock(startMutex_);
    return static_cast<int>(workers_.size());
}

void EventPool::startAll() {
    if (manual_ || allStarted_.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(startMutex_);
    if (stopped_)
        return;
    while (workers_.size() < static_cast<size_t>(threads_))
        startThread();
    allStarted_.store(true, std::memory_order_release);
}

void EventPool::startThread() {
    if (!guard_)
        guard_.emplace(io_.get_executor());
    const int number = ++*counter_;
    workers_.emplace_back([this, number] {
        setThreadName(name_ + "-" + std::to_string(number));
        io_.run();
    });
}

void EventPool::stop() {
    {
        // No thread starts from here on, so workers_ is read below without the lock.
        std::lock_guard lock(startMutex_);
        stopped_ = true;
    }
    guard_.reset();
    // The threads run what is queued (the close handling of closing connections, with
    // their wills) before they stop; timers and later work do not hold them.
    const auto deadline = std::chrono::steady_clock::now() + kStopDrain;
    while (!workers_.empty() && queued_->load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable())
            t.join();
    workers_.clear();
}

size_t EventPool::runPending() {
    if (!manual_)
        return 0;
    // A poll that runs out of work leaves the context stopped, and later polls would then run
    // nothing until it is restarted.
    io_.restart();
    return io_.poll();
}

}  // namespace halvik
