#pragma once
// The outbound session of one client: its QoS 1 and 2 copies in flight and the
// copies waiting behind them, its packet identifiers and its retransmission
// deadline. All of that state lives on the session's own strand; the public calls
// only hand work over (publishers append to an inbox and schedule one drain per
// batch), so no other thread ever locks it.
//
// A copy is in flight while a connection is attached and fewer copies are in flight
// than the limit: the client's Receive Maximum or the window
// ("unConfirmFlightWindowSize"), whichever is smaller. Otherwise it waits, in
// publication order, within the session's bounds and the node's. MQTT 3.x
// connections get timed resends ("retrySize", "retryInterval"); MQTT 5 ones get
// resends only when the session resumes. A copy stays in flight until it is
// acknowledged or the session ends.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "halvik/api/Endpoint.h"
#include "halvik/api/OutboundSession.h"
#include "halvik/retry/PendingIds.h"
#include "halvik/sched/EventPool.h"
#include "halvik/sched/HandlerArena.h"

namespace halvik {

namespace log {
class Logger;
}

// The bytes that waiting and in-flight copies hold across the node, bounded.
class DeliveryBudget {
public:
    explicit DeliveryBudget(size_t maxBytes) : max_(maxBytes) {}
    // Takes n bytes; false, taking nothing, when they would pass the bound.
    bool take(size_t n) {
        size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (n > max_ - used)
                return false;
        } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
        return true;
    }
    void give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
    size_t used() const { return used_.load(std::memory_order_relaxed); }
    size_t max() const { return max_; }

private:
    const size_t max_;
    std::atomic<size_t> used_{0};
};

class DeliverySession final : public OutboundSession,
                              public std::enable_shared_from_this<DeliverySession> {
public:
    // Bounds of one session's copies: waiting ones by number, all by bytes.
    static constexpr size_t kDefaultMaxWaiting = 1000;
    static constexpr size_t kMaxBytes = 16 * 1024 * 1024;
    // Bound of the copies of all sessions of the node, by bytes.
    static constexpr size_t kNodeMaxBytes = 256 * 1024 * 1024;
    // What one copy holds besides the publication's topic and payload: its record
    // here, its share of the queue or in-flight index, its identifier.
    static constexpr size_t kCopyRecordBytes = 96;
    // Drops are reported once per this period, one line per QoS.
    static constexpr std::chrono::seconds kDropReportPeriod{1};
    // How often a session whose connection's output is backlogged looks again.
    static constexpr std::chrono::milliseconds kBacklogRecheck{5};
    // How long spare in-flight records outlast the session's last launch, at most twice.
    static constexpr std::chrono::seconds kSpareTrim{1};

    struct Limits {
        int32_t window = 100;                    // "unConfirmFlightWindowSize"
        size_t maxWaiting = kDefaultMaxWaiting;  // "maxSessionMessageSize"
        size_t maxBytes = kMaxBytes;
    };

    DeliverySession(EventPool::Executor executor, std::string clientId, Limits limits,
                    std::shared_ptr<DeliveryBudget> budget, log::Logger& logger);
    ~DeliverySession() override;
    DeliverySession(const DeliverySession&) = delete;
    DeliverySession& operator=(const DeliverySession&) = delete;

    void deliver(PublicationPtr publication, int32_t qos) override;
    void attach(EndpointPtr endpoint, bool resumed) override;
    void detach(EndpointPtr endpoint) override;
    void acknowledge(DeliveryAck kind, int32_t messageId, uint8_t reason,
                     EndpointPtr from) override;
    void end() override;
    void outputDrained() override;
    void post(std::function<void()> task) override;
    size_t inFlight() const override { return inFlightSeen_.load(std::memory_order_relaxed); }

    // On the session's strand only (tests and statistics).
    size_t waitingCount() const { return waiting_.size(); }
    size_t bytesHeld() const { return bytes_; }
    size_t limit() const { return limit_; }

private:
    enum class Step : uint8_t { AwaitAck, AwaitRec, AwaitComp };
    struct Waiting {
        PublicationPtr publication;
        size_t cost;
        uint8_t qos;
    };
    struct InFlight {
        PublicationPtr publication;  // let go of once a PUBREL stands for it
        size_t cost;
        uint64_t seq;  // send order, for the resend on resume
        std::chrono::steady_clock::time_point due;
        int32_t resends;
        uint16_t id;
        uint8_t qos;
        Step step;
        bool spent;  // out of timed resends: in spent_, not in timed_
    };
    using InFlightList = std::list<InFlight>;
    using IdIndex = std::unordered_map<uint16_t, InFlightList::iterator>;

    // Finished in-flight records and index nodes, kept for the next copies while a
    // flow goes on, at most kMaxSpares of each; let go of once a trim period passes
    // without a launch, so an idle session keeps none.
    struct Spares {
        InFlightList records;
        std::vector<IdIndex::node_type> ids;
        std::unique_ptr<boost::asio::steady_timer> timer;  // goes with the spares
        bool armed = false;
        bool used = false;  // a launch since the last trim
    };
    static constexpr size_t kMaxSpares = 64;

    // The copies waiting behind those in flight, oldest first. Holds no memory while
    // empty (a std::deque allocates when made) and lets go of it once emptied, so an
    // idle session costs a pointer and a burst's queue leaves with the burst.
    class WaitingQueue {
    public:
        size_t size() const { return q_ ? q_->size() : 0; }
        bool empty() const { return size() == 0; }
        Waiting& front() { return q_->front(); }
        void push_back(Waiting copy) {
            if (!q_)
                q_ = std::make_unique<std::deque<Waiting>>();
            q_->push_back(std::move(copy));
        }
        void pop_front() {
            q_->pop_front();
            if (q_->empty())
                q_.reset();
        }
        void clear() { q_.reset(); }

    private:
        std::unique_ptr<std::deque<Waiting>> q_;
    };

    // Runs f on the strand in the session's own handler memory: the hand-offs of
    // drains and acknowledgements are made on one thread and freed on another, which
    // Asio's per-thread recycling does not serve.
    template <typename F>
    void postHere(F&& f) {
        handlerMemory_.post(strand_, std::forward<F>(f));
    }
    void onAcknowledge(DeliveryAck kind, int32_t messageId, uint8_t reason,
                       const EndpointPtr& from);
    // The carrying connection while it is open: copies for a closing one wait for the
    // session's next connection and go out there first-time, not as resends.
    EndpointPtr openEndpoint() const;
    void drain();
    void take(Waiting copy, const EndpointPtr& endpoint);
    // Writes the copy and puts it in flight, or lets go of it when it cannot go to this
    // client; false (the copy untouched) when no identifier is free.
    bool launch(Waiting& copy, const EndpointPtr& endpoint);
    // Moves waiting copies into flight while the limit and the output allow.
    void admit(const EndpointPtr& endpoint);
    // admit(), then the timer, the connection's wake-up and the published counts.
    void pump();
    void schedulePump();
    void resendAll(const EndpointPtr& endpoint);
    // Writes the copy's PUBLISH (DUP) or PUBREL again; false when it is done with.
    bool resend(const EndpointPtr& endpoint, InFlight& copy);
    void writeRel(const EndpointPtr& endpoint, int32_t id, uint8_t reason);
    void finish(InFlightList::iterator it);
    // Adds a record to the end of timed_, a spare one when there is one.
    InFlightList::iterator addInFlight(InFlight record);
    void indexId(uint16_t id, InFlightList::iterator it);
    void armSpareTrim();
    void trimSpares();
    void releaseAll();
    void armTimer();
    void onTimer(uint64_t generation);
    void stopTimer();
    // Runs `then` on the strand after `delay`, once however often it is asked before
    // it runs; the timer is made when first needed. `armed` lives as long as the timer
    // (a destroyed timer's wait ends without touching it).
    void runOnceAfter(std::unique_ptr<boost::asio::steady_timer>& timer, bool& armed,
                      std::chrono::steady_clock::duration delay, void (DeliverySession::*then)());
    void recheckBacklog();
    void countDrop(uint8_t qos);
    void armDropReport();
    void reportDrops();
    void seeRoom(const EndpointPtr& endpoint);
    void seeInFlight() { inFlightSeen_.store(byId_.size(), std::memory_order_relaxed); }
    std::chrono::steady_clock::duration interval() const;

    boost::asio::strand<EventPool::Executor> strand_;
    const std::string clientId_;
    const Limits limits_;
    const std::shared_ptr<DeliveryBudget> budget_;
    log::Logger& logger_;

    // Handed over by publishers, under inboxLock_: held for a push or a swap only.
    std::mutex inboxLock_;
    std::vector<Waiting> inbox_;
    HandlerArenaRef handlerMemory_;  // of postHere()
    std::atomic<size_t> inFlightSeen_{0};
    // QoS 1 and 2 copies in the inbox, under inboxLock_.
    size_t inboxKept_ = 0;
    // How many QoS 1 and 2 copies the session can still take (room in flight and in the
    // queue), as the strand last saw it. Publishers drop the copies past it themselves
    // and only count them, so that a flood the client cannot take costs the strand
    // nothing and never delays the acknowledgements that would make room.
    std::atomic<size_t> room_;
    std::array<std::atomic<uint64_t>, 3> droppedEarly_{};
    std::atomic<bool> earlyReportPosted_{false};
    bool drainPosted_ = false;  // under inboxLock_

    // Strand-only from here on.
    std::vector<Waiting> draining_;
    // The connection carrying the session. Not owned: the connection's end lets go of
    // the endpoint whether or not its detach has run yet.
    std::weak_ptr<Endpoint> endpoint_;
    std::string clientIp_;
    size_t limit_ = 1;
    int32_t retrySize_ = 0;
    int32_t retrySeconds_ = 0;
    WaitingQueue waiting_;
    InFlightList timed_;  // in the order of their next timed resend
    InFlightList spent_;  // in flight, no timed resend left
    IdIndex byId_;
    std::unique_ptr<Spares> spares_;  // made at the first finished record
    PendingIds ids_;
    int32_t lastId_ = 0;
    bool mqtt5_ = false;
    bool ended_ = false;
    bool timerArmed_ = false;
    bool backlogCheck_ = false;
    uint64_t nextSeq_ = 0;
    size_t bytes_ = 0;

    std::unique_ptr<boost::asio::steady_timer> timer_;  // made when first armed
    uint64_t timerGeneration_ = 0;
    std::chrono::steady_clock::time_point armedFor_;
    // Made when first needed: most sessions never back up or drop.
    std::unique_ptr<boost::asio::steady_timer> backlogTimer_;
    std::unique_ptr<boost::asio::steady_timer> dropTimer_;
    std::array<uint64_t, 3> dropped_{};
    bool pumpPosted_ = false;
    bool dropReportArmed_ = false;
};

}  // namespace halvik
