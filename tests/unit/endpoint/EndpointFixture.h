#pragma once
// Fixtures of the endpoint tests: a logger that records lines, a retransmission
// manager that records registrations, and a context that hands them out, beside
// the fake connection of tests/support.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvik/api/Context.h"
#include "halvik/codec/Encoder.h"
#include "halvik/codec/FrameDecoder.h"
#include "halvik/config/InitConfig.h"
#include "halvik/endpoint/DeliverySession.h"
#include "halvik/endpoint/MqttEndpoint.h"
#include "halvik/endpoint/MqttEndpointRegistry.h"
#include "halvik/log/Logger.h"
#include "halvik/net/Connection.h"
#include "halvik/proxy/ProxyMessage.h"
#include "halvik/retry/RetryManager.h"
#include "halvik/retry/RetryTask.h"
#include "halvik/sched/EventPool.h"
#include "support/FakeConnection.h"

namespace halvik::test {

using Bytes = std::vector<uint8_t>;

// Compared by level and text alone, so a test can match a whole log against a list of expected
// lines.
struct LogLine {
    std::string level;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

// GoogleTest prints values through this operator when a comparison of log lines fails; the quotes
// make trailing blanks in the text visible.
inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
    return os << "[" << l.level << "] '" << l.text << "'";
}

class RecordingLogger final : public log::Logger {
public:
    void printInfo(std::string message) override { add("INFO", std::move(message)); }
    // The cause is dropped: a test sees the message and the level, not the exception behind it.
    void printError(std::string message, log::LogCause) override {
        add("SEVERE", std::move(message));
    }
    void printInfoSync(std::string message) override { add("INFO", std::move(message)); }
    // Answers from threshold only. The print methods never consult it, so a line that is printed
    // regardless is still recorded.
    bool enabled(log::Level level) const override { return log::passes(level, threshold); }

    // Returns a copy made under the lock, so the caller can iterate over it while other threads go
    // on logging.
    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    std::atomic<log::Level> threshold{log::Level::Info};

private:
    void add(const char* level, std::string text) {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::move(text)});
    }
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// Records tasks by key like the real manager, with a window; never runs them.
class RecordingRetryManager final : public PacketRetryManager {
public:
    using Task = RetryTask<RetryMessage, PacketPtr>;

    bool doRetry(std::shared_ptr<Task> task) override {
        std::lock_guard lock(mutex_);
        // Counted before the window check, so offered() includes refused tasks, while size()
        // counts just those held.
        ++offered_;
        // A full window refuses every task, even one whose key is already held. Below the limit,
        // an equal key replaces the earlier task.
        if (static_cast<int>(tasks_.size()) >= window)
            return false;
        // std::move is only a cast here; the pointer moves inside the assignment, after the key
        // has been built from task.
        tasks_[key(task->getK())] = std::move(task);
        return true;
    }
    // Removes the task and returns its packet, or nullopt if the key has none. Keys set by
    // markPending() stay pending.
    std::optional<PacketPtr> cancelRetry(const RetryMessage& k) override {
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(key(k));
        if (it == tasks_.end())
            return std::nullopt;
        PacketPtr m = it->second->getM();
        tasks_.erase(it);
        return m;
    }
    bool checkOverLimit(std::string_view) const override {
        std::lock_guard lock(mutex_);
        return static_cast<int>(tasks_.size()) >= window;
    }
    void retry(Task&) override {}
    bool isPending(const RetryMessage& k) const override {
        std::lock_guard lock(mutex_);
        // A key counts as pending through either a recorded task or a mark left by markPending().
        return tasks_.count(key(k)) > 0 || pendingKeys_.count(key(k)) > 0;
    }
    size_t cancelAllOf(std::string_view) override { return 0; }
    // A plain scan: the endpoint must ask once per identifier it hands out.
    int32_t nextFreeId(std::string_view clientId, int32_t after) const override {
        // The mutex is not held in this method: isPending() takes it for each candidate, and
        // locking it twice on one thread would be undefined behaviour.
        ++idQueries_;
        for (int32_t i = 1; i <= 65535; ++i) {
            // Starts just behind after and wraps within 1..65535: after = 5 tries 6 first and 5
            // last, and after = 65535 gives 65535 % 65535 + 1 = 1. Identifier 0 is never produced,
            // as MQTT reserves it.
            const int32_t id = (after + i - 1) % 65535 + 1;
            if (!isPending(RetryMessage(std::string(clientId), 0, id)))
                return id;
        }
        // Zero means that all 65535 identifiers of this client are pending.
        return 0;
    }
    size_t resendAllOf(std::string_view) override { return 0; }
    bool isRecorded(const Task&) const override { return true; }
    void removeFinished(const Task&) override {}

    // Marks a key as pending without a task.
    void markPending(const RetryMessage& k) {
        std::lock_guard lock(mutex_);
        pendingKeys_.insert(key(k));
    }
    std::shared_ptr<Task> task(const RetryMessage& k) const {
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(key(k));
        return it == tasks_.end() ? nullptr : it->second;
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }
    int offered() const {
        std::lock_guard lock(mutex_);
        return offered_;
    }
    int idQueries() const { return idQueries_.load(); }

    // One limit across all clients, since checkOverLimit() ignores the client it is asked about.
    int window = 100;

private:
    static std::string key(const RetryMessage& k) { return k.toString(); }
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Task>> tasks_;
    std::set<std::string> pendingKeys_;
    int offered_ = 0;
    // Mutable because nextFreeId() is const, and atomic because it is incremented without the
    // mutex.
    mutable std::atomic<int> idQueries_{0};
};

class FakeContext final : public Context {
public:
    FakeContext() : scheduler_("event", 2, nullptr) {}
    // The destructor body runs before any member is destroyed, so the logger, retry manager and
    // registry still exist while the scheduler stops.
    ~FakeContext() override { scheduler_.stop(); }

    EndpointRegistry& getChannelRegistry() override { return registry_; }
    TopicRegistry& getTopicRegistry() override { throw std::logic_error("no topic registry"); }
    Authenticator& getAuthenticator() override { throw std::logic_error("no authenticator"); }
    LoadBalancer<const SubscribeTopic*>& getLoadBalancer() override {
        throw std::logic_error("no load balancer");
    }
    RetainStore& getRetainStore() override { throw std::logic_error("no retain store"); }
    PacketRetryManager& getRetryManager() override { return retry_; }
    const config::InitConfig& getMqttConfig() const override { return initConfig_; }
    log::Logger& getLogger() override { return logger_; }
    EventPool& getScheduler() override { return scheduler_; }
    OutboundSessionPtr newSession(const std::string& clientId) override {
        return std::make_shared<DeliverySession>(scheduler_.executor(), clientId,
                                                 DeliverySession::Limits{}, budget_, logger_);
    }

    // The scheduler outlives everything that may hold an endpoint (and its strand).
    EventPool scheduler_;
    RecordingLogger logger_;
    RecordingRetryManager retry_;
    MqttEndpointRegistry registry_;
    config::InitConfig initConfig_;
    std::shared_ptr<DeliveryBudget> budget_ =
        std::make_shared<DeliveryBudget>(DeliverySession::kNodeMaxBytes);
};

inline std::shared_ptr<const config::MqttConfig> listenerConfig(bool proxy = false,
                                                                int32_t maxMessageSize = 65536) {
    config::MqttConfig::Fields f;
    f.host = "0.0.0.0";
    f.port = 1883;
    f.maxMessageSize = maxMessageSize;
    f.connectTimeout = 3;
    f.proxy = proxy;
    f.supportWildcardSubscribe = true;
    f.supportShareSubscribe = true;
    f.retrySize = 10;
    f.retryInterval = 2000;
    return std::make_shared<const config::MqttConfig>(f);
}

// Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. After a
// failed encode the caller still gets whatever out holds.
template <typename M>
Bytes wire(const M& message, codec::MqttVersion version) {
    Bytes out;
    EXPECT_TRUE(codec::encode(message, version, out)) << message.toString();
    return out;
}

inline codec::ConnectMessage connectMessage(std::string clientId,
                                            codec::MqttVersion v = codec::MqttVersion::MQTT_3_1_1,
                                            bool cleanSession = true) {
    codec::ConnectMessage m;
    m.version = v;
    m.clientId = std::move(clientId);
    m.cleanSession = cleanSession;
    m.keepAlive = 60;
    return m;
}

// One endpoint on a fake connection, with its packet stream recorded.
class EndpointTest : public ::testing::Test {
protected:
    // Closes each connection the test opened and runs the resulting handlers, then gives every
    // surviving endpoint up to 5000 sleeps of 1 ms to finish its packet tasks.
    ~EndpointTest() override {
        for (auto& c : connections_)
            c->close();
        drain();
        // Let the packet tasks queued by the closes run before the scheduler stops.
        for (const auto& weak : endpoints_) {
            // Holds the endpoint alive during the wait; one that is already gone yields null and
            // skips the loop.
            auto ep = weak.lock();
            for (int i = 0; ep && i < 5000 && ep->packetTasks().pending() > 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // Replaces conn_, so feed() and sent() act on the newest connection from here on. Older ones
    // stay in connections_ for the destructor to close, and endpoints are kept weakly so that the
    // fixture does not prolong their lives.
    std::shared_ptr<MqttEndpoint> open(std::string address = "/192.0.2.7", bool proxy = false,
                                       int32_t maxMessageSize = 65536) {
        conn_ = std::make_shared<FakeConnection>(io_, std::move(address));
        connections_.push_back(conn_);
        auto ep = MqttEndpoint::create(context_, listenerConfig(proxy, maxMessageSize), conn_);
        endpoints_.push_back(ep);
        return ep;
    }

    // Opens the endpoint and consumes its stream.
    std::shared_ptr<MqttEndpoint> openReceiving(std::string address = "/192.0.2.7",
                                                bool proxy = false,
                                                int32_t maxMessageSize = 65536) {
        auto ep = open(std::move(address), proxy, maxMessageSize);
        // The observer is installed before the connection starts, so the callbacks are in place
        // for whatever arrives first.
        ep->receive(
            StreamObserver<PacketPtr>{[this](PacketPtr p) { packets_.push_back(std::move(p)); },
                                      [this](std::exception_ptr e) {
                                          try {
                                              // Rethrowing is the standard way to reach the
                                              // message inside an exception_ptr.
                                              std::rethrow_exception(e);
                                          } catch (const std::exception& ex) {
                                              errors_.push_back(ex.what());
                                          }
                                      },
                                      [this] { ++completed_; }});
        conn_->start();
        drain();
        return ep;
    }

    // Connects as a client of the given version (CONNECT converted, not yet accepted).
    std::shared_ptr<MqttEndpoint> connectedEndpoint(
        std::string clientId = "c1", codec::MqttVersion v = codec::MqttVersion::MQTT_3_1_1) {
        auto ep = openReceiving();
        feed(wire(connectMessage(std::move(clientId), v), v));
        // Drops the CONNECT packet, so that only() and packets_ show just what the test feeds
        // afterwards.
        packets_.clear();
        return ep;
    }

    void feed(Bytes bytes) {
        conn_->deliver(std::move(bytes));
        drain();
    }

    void drain() {
        for (int i = 0; i < 100; ++i) {
            // poll() leaves the io_context stopped once it runs out of work, and a stopped one
            // runs nothing; restart() lets handlers posted since then run. The cap of 100 rounds
            // ends the loop even if handlers keep posting new ones.
            io_.restart();
            if (io_.poll() == 0)
                break;
        }
    }

    // Drains the io_context and the endpoint's packet tasks in turn until the work
    // each hands the other (a close queued behind the tasks, its write) is done.
    void settle(const std::shared_ptr<MqttEndpoint>& ep) {
        for (int round = 0; round < 3; ++round) {
            drain();
            for (int i = 0; i < 5000 && ep->packetTasks().pending() > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        drain();
    }

    // What the endpoint sent, each write as one byte vector.
    std::vector<Bytes> sent() const { return conn_->sent(); }

    // Expects exactly one recorded packet of type P. Failures are non-fatal and give null, so a
    // caller must check the result before using it.
    template <typename P>
    std::shared_ptr<P> only() {
        EXPECT_EQ(packets_.size(), 1u);
        if (packets_.size() != 1)
            return nullptr;
        auto p = packetAs<P>(packets_[0]);
        EXPECT_NE(p, nullptr) << "packet kind " << static_cast<int>(packets_[0]->kind());
        return p;
    }

    // Declared first and therefore destroyed last: the connections are built on this io_context
    // and must not outlive it.
    boost::asio::io_context io_;
    FakeContext context_;
    std::shared_ptr<FakeConnection> conn_;
    std::vector<std::shared_ptr<FakeConnection>> connections_;
    std::vector<std::weak_ptr<MqttEndpoint>> endpoints_;
    std::vector<PacketPtr> packets_;
    std::vector<std::string> errors_;
    int completed_ = 0;
};

}  // namespace halvik::test
