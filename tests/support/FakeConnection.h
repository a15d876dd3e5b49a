/*
 * Stands in for a network connection by recording what is sent and letting a test play the peer
 * and the timers. Delivered bytes, send completions, close callbacks and fired timer actions are
 * posted to one strand, so they run one at a time, in posting order, once the io_context is run.
 * The mutex guards the closed flag, the stored callbacks and the sent list; callbacks are called
 * outside it, so they may call back into the connection.
 */
#pragma once
// A connection without a socket for endpoint tests and the endpoint fuzz target.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "halvik/net/Connection.h"
#include "halvik/proxy/ProxyMessage.h"

namespace halvik::test {

using Bytes = std::vector<uint8_t>;

// A connection without a socket. Everything that a real connection runs on its
// strand (received bytes, send completions, close callbacks) is posted to the
// test's io_context and runs when the test drains it.
class FakeConnection final : public net::Connection {
public:
    FakeConnection(boost::asio::io_context& io, std::string address)
        : strand_(boost::asio::make_strand(io)), address_(std::move(address)) {}

    void setReceiver(std::function<void(std::span<const uint8_t>)> onBytes) override {
        std::lock_guard lock(mutex_);
        receiver_ = std::move(onBytes);
    }
    void start() override { started_ = true; }

    // Whether the send succeeds is decided once, under the lock: an open connection stores a copy
    // of the bytes, a closed one stores nothing and skips onSend. Either way done is posted with
    // that result and is never called from inside send.
    void send(std::shared_ptr<const std::vector<uint8_t>> bytes,
              std::function<void(bool)> done) override {
        bool ok;
        {
            std::lock_guard lock(mutex_);
            ok = !closed_;
            if (ok)
                sent_.push_back(*bytes);
        }
        if (ok && onSend)
            onSend(*bytes);
        if (done)
            boost::asio::post(strand_, [done, ok] { done(ok); });
    }
    size_t queuedBytes() const override { return queued_.load(); }

    void close() override {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return;
            closed_ = true;
            // Taking the callbacks out under the lock makes each run once even if close is called
            // again. Dropping the receiver means bytes still queued by deliver reach nobody.
            callbacks.swap(closeCallbacks_);
            receiver_ = nullptr;
            idleAction_ = nullptr;
        }
        boost::asio::post(strand_, [callbacks = std::move(callbacks)] {
            for (const auto& cb : callbacks)
                cb();
        });
    }
    bool isActive() const override {
        std::lock_guard lock(mutex_);
        return !closed_;
    }
    void onClose(std::function<void()> cb) override {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                closeCallbacks_.push_back(std::move(cb));
                return;
            }
        }
        // Already closed: the callback runs at once in the caller, not through the strand, because
        // close has taken its list and would not pick up a late entry.
        cb();
    }
    std::string clientAddress() const override { return address_; }
    std::shared_ptr<const ProxyMessage> proxyMessage() const override { return proxy_; }
    void readIdle(int64_t periodMs, std::function<void()> action) override {
        std::lock_guard lock(mutex_);
        idlePeriod_ = periodMs;
        // A period of zero or less removes the action, while idlePeriod still reports the number
        // given.
        idleAction_ = periodMs > 0 ? std::move(action) : nullptr;
    }
    void deadline(int64_t periodMs, std::function<void()> action) override {
        std::lock_guard lock(mutex_);
        deadlinePeriod_ = periodMs;
        deadlineAction_ = periodMs > 0 ? std::move(action) : nullptr;
    }
    void pauseReading() override { ++pauses_; }

    void resumeReading() override { ++resumes_; }
    boost::asio::any_io_executor executor() const override { return strand_; }

    // Test side.
    void deliver(Bytes bytes) {
        // The receiver is looked up when the task runs, not when deliver is called, so a
        // replacement or a close made in between takes effect. The task holds a bare pointer to
        // this object, which must outlive it.
        boost::asio::post(strand_, [this, bytes = std::move(bytes)] {
            std::function<void(std::span<const uint8_t>)> receiver;
            {
                std::lock_guard lock(mutex_);
                receiver = receiver_;
            }
            if (receiver)
                receiver(bytes);
        });
    }
    // Runs the idle action as the read-idle timer would.
    void fireIdle() {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            // Copied rather than moved, so the idle action can be fired again.
            action = idleAction_;
        }
        if (action)
            boost::asio::post(strand_, action);
    }
    std::vector<Bytes> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Runs the deadline's action as its timer would; it runs once.
    void fireDeadline() {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            action = std::move(deadlineAction_);
            // A moved-from std::function has an unspecified state, so it is cleared explicitly;
            // deadlinePeriod then reports 0.
            deadlineAction_ = nullptr;
        }
        if (action)
            boost::asio::post(strand_, action);
    }
    int64_t deadlinePeriod() const {
        std::lock_guard lock(mutex_);
        return deadlineAction_ ? deadlinePeriod_ : 0;
    }
    int64_t idlePeriod() const {
        std::lock_guard lock(mutex_);
        return idlePeriod_;
    }

    std::shared_ptr<const ProxyMessage> proxy_;
    // Runs inside send(), as a peer that answers before send() returns would.
    std::function<void(const Bytes&)> onSend;
    // Nothing in this class changes it: a test stores the backlog that queuedBytes should report.
    std::atomic<size_t> queued_{0};
    // Only counts calls; deliver still passes bytes on after pauseReading.
    std::atomic<int> pauses_{0};
    std::atomic<int> resumes_{0};
    std::atomic<bool> started_{false};

private:
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::string address_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::function<void(std::span<const uint8_t>)> receiver_;
    std::vector<std::function<void()>> closeCallbacks_;
    std::function<void()> idleAction_;
    int64_t idlePeriod_ = 0;
    std::function<void()> deadlineAction_;
    int64_t deadlinePeriod_ = 0;
    std::vector<Bytes> sent_;
};

}  // namespace halvik::test
