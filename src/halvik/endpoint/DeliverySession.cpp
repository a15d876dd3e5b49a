#include "halvik/endpoint/DeliverySession.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "halvik/codec/ReasonCodes.h"
#include "halvik/config/InitConfig.h"
#include "halvik/log/Logger.h"

namespace halvik {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLimit = PendingIds::kMaxId;

}  // namespace

DeliverySession::DeliverySession(EventPool::Executor executor, std::string clientId, Limits limits,
                                 std::shared_ptr<DeliveryBudget> budget, log::Logger& logger)
    : strand_(boost::asio::make_strand(executor)),
      clientId_(std::move(clientId)),
      limits_(limits),
      budget_(std::move(budget)),
      logger_(logger),
      room_(limits.maxWaiting) {}

DeliverySession::~DeliverySession() {
    // A session that ends within a report period still reports what it dropped.
    reportDrops();
    // Whatever the session still holds goes back to the node's budget.
    if (budget_ && bytes_ > 0)
        budget_->give(bytes_);
}

// ---- hand-over from other threads ---------------------------------------------

void DeliverySession::deliver(PublicationPtr publication, int32_t qos) {
    bool handed = false;
    bool schedule = false;
    {
        std::lock_guard lock(inboxLock_);
        const bool kept = qos > 0;
        if (!kept || inboxKept_ < room_.load(std::memory_order_relaxed)) {
            inboxKept_ += kept ? 1 : 0;
            inbox_.push_back(Waiting{std::move(publication), 0, static_cast<uint8_t>(qos)});
            handed = true;
            schedule = !std::exchange(drainPosted_, true);
        }
    }
    if (!handed) {  // no room for it
        droppedEarly_[std::min<size_t>(static_cast<size_t>(qos), 2)].fetch_add(
            1, std::memory_order_relaxed);
        if (!earlyReportPosted_.exchange(true))
            post([weak = weak_from_this()] {
                if (auto self = weak.lock())
                    self->armDropReport();
            });
        return;
    }
    // One drain for everything handed over until it runs.
    if (schedule)
        postHere([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->drain();
        });
}

void DeliverySession::post(std::function<void()> task) {
    boost::asio::post(strand_, std::move(task));
}

void DeliverySession::attach(EndpointPtr endpoint, bool resumed) {
    post([weak = weak_from_this(), endpoint = std::move(endpoint), resumed]() mutable {
        auto self = weak.lock();
        if (!self || self->ended_)
            return;
        self->stopTimer();
        self->endpoint_ = endpoint;
        self->clientIp_ = endpoint->getClientIp();
        self->mqtt5_ = endpoint->isMqtt5();
        const size_t window = static_cast<size_t>(std::max(self->limits_.window, 1));
        self->limit_ = std::clamp<size_t>(
            std::min<size_t>(endpoint->session().receiveMaximum(), window), 1, kMaxLimit);
        self->retrySize_ = endpoint->getMqttConfig().retrySize();
        self->retrySeconds_ = endpoint->getMqttConfig().retryInterval();
        if (resumed)
            self->resendAll(endpoint);
        self->pump();
    });
}

void DeliverySession::detach(EndpointPtr endpoint) {
    post([weak = weak_from_this(), endpoint = std::move(endpoint)] {
        auto self = weak.lock();
        if (!self || self->endpoint_.lock() != endpoint)
            return;
        self->endpoint_.reset();
        self->stopTimer();
        self->seeRoom(nullptr);
    });
}

void DeliverySession::acknowledge(DeliveryAck kind, int32_t messageId, uint8_t reason,
                                  EndpointPtr from) {
    postHere([weak = weak_from_this(), kind, messageId, reason, from = std::move(from)] {
        if (auto self = weak.lock())
            self->onAcknowledge(kind, messageId, reason, from);
    });
}

void DeliverySession::outputDrained() {
    postHere([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->pump();
    });
}

void DeliverySession::end() {
    post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        self->ended_ = true;
        self->endpoint_.reset();
        self->stopTimer();
        self->releaseAll();
        self->seeRoom(nullptr);
    });
}

// ---- on the strand ------------------------------------------------------------

void DeliverySession::onAcknowledge(DeliveryAck kind, int32_t messageId, uint8_t reason,
                                    const EndpointPtr& from) {
    if (ended_)
        return;
    // A connection that no longer carries the session acknowledges nothing.
    EndpointPtr endpoint = endpoint_.lock();
    if (!endpoint || endpoint != from)
        return;
    auto found = byId_.find(static_cast<uint16_t>(messageId));
    if (found == byId_.end() || messageId < 1 || messageId > PendingIds::kMaxId) {
        // Nothing pending under the identifier: a PUBREC still gets its PUBREL.
        if (kind == DeliveryAck::PubRec)
            writeRel(endpoint, messageId, codec::reason::kPacketIdNotFound);
        return;
    }
    auto it = found->second;
    InFlight& copy = *it;
    // An acknowledgement of the other flow's kind breaks the protocol.
    const bool wrongKind = (kind == DeliveryAck::PubAck && copy.step != Step::AwaitAck) ||
                           (kind == DeliveryAck::PubRec && copy.step == Step::AwaitAck) ||
                           (kind == DeliveryAck::PubComp && copy.step != Step::AwaitComp);
    if (wrongKind) {
        endpoint->closeWithReason(codec::reason::kProtocolError);
        return;
    }
    if (kind == DeliveryAck::PubRec) {
        // A failure code ends the flow on the client's side: no PUBREL follows.
        if (copy.step == Step::AwaitRec && reason >= 0x80) {
            finish(it);
            schedulePump();
            return;
        }
        // From here on the PUBREL stands for the message.
        copy.step = Step::AwaitComp;
        copy.publication.reset();
        copy.resends = 0;
        copy.due = Clock::now() + interval();
        if (copy.spent) {
            copy.spent = false;
            timed_.splice(timed_.end(), spent_, it);
        } else {
            timed_.splice(timed_.end(), timed_, it);
        }
        writeRel(endpoint, messageId, codec::reason::kSuccess);
        armTimer();
        return;
    }
    finish(it);
    schedulePump();
}

EndpointPtr DeliverySession::openEndpoint() const {
    EndpointPtr endpoint = endpoint_.lock();
    if (endpoint && endpoint->isClosed())
        return nullptr;
    return endpoint;
}

void DeliverySession::drain() {
    {
        std::lock_guard lock(inboxLock_);
        draining_.swap(inbox_);
        inboxKept_ = 0;
        drainPosted_ = false;
    }
    const EndpointPtr endpoint = openEndpoint();
    for (Waiting& copy : draining_)
        take(std::move(copy), endpoint);
    draining_.clear();
    pump();
}

void DeliverySession::take(Waiting copy, const EndpointPtr& endpoint) {
    if (ended_)
        return;
    if (copy.qos == 0) {
        // Not kept for an absent client; dropped for one that is far behind.
        if (!endpoint)
            return;
        if (endpoint->copyWriter().outputBacklogged()) {
            countDrop(0);
            return;
        }
        (void)endpoint->copyWriter().writeCopy(*copy.publication, 0, 0, false);
        return;
    }
    copy.cost = kCopyRecordBytes + copy.publication->bytes();
    // A batch larger than the queue goes into flight as far as the limit allows before
    // the queue counts as full.
    if (waiting_.size() >= limits_.maxWaiting && endpoint)
        admit(endpoint);
    if (waiting_.size() >= limits_.maxWaiting || bytes_ + copy.cost > limits_.maxBytes ||
        !budget_->take(copy.cost)) {
        countDrop(copy.qos);
        return;
    }
    bytes_ += copy.cost;
    // With nothing waiting ahead of it and room in flight, the copy goes straight out.
    if (endpoint && waiting_.empty() && byId_.size() < limit_ &&
        !endpoint->copyWriter().outputBacklogged() && launch(copy, endpoint))
        return;
    waiting_.push_back(std::move(copy));
}

bool DeliverySession::launch(Waiting& copy, const EndpointPtr& endpoint) {
    const int32_t id = ids_.nextFree(lastId_);
    if (id == 0)  // cannot happen below the limit
        return false;
    if (endpoint->copyWriter().writeCopy(*copy.publication, copy.qos, id, false) !=
        CopyWriter::CopyResult::Sent) {
        // Expired, or not for this client: done with.
        bytes_ -= copy.cost;
        budget_->give(copy.cost);
        return true;
    }
    ids_.take(id);
    lastId_ = id;
    auto it =
        addInFlight(InFlight{std::move(copy.publication), copy.cost, nextSeq_++,
                             Clock::now() + interval(), 0, static_cast<uint16_t>(id), copy.qos,
                             copy.qos == 1 ? Step::AwaitAck : Step::AwaitRec, false});
    indexId(static_cast<uint16_t>(id), it);
    return true;
}

DeliverySession::InFlightList::iterator DeliverySession::addInFlight(InFlight record) {
    if (spares_ && !spares_->records.empty()) {
        spares_->used = true;
        timed_.splice(timed_.end(), spares_->records, spares_->records.begin());
        InFlight& reused = timed_.back();
        reused = std::move(record);
        return std::prev(timed_.end());
    }
    timed_.push_back(std::move(record));
    return std::prev(timed_.end());
}

void DeliverySession::indexId(uint16_t id, InFlightList::iterator it) {
    if (spares_ && !spares_->ids.empty()) {
        IdIndex::node_type node = std::move(spares_->ids.back());
        spares_->ids.pop_back();
        node.key() = id;
        node.mapped() = it;
        byId_.insert(std::move(node));
        return;
    }
    byId_.emplace(id, it);
}

void DeliverySession::admit(const EndpointPtr& endpoint) {
    if (ended_)
        return;
    while (!waiting_.empty() && byId_.size() < limit_) {
        if (endpoint->copyWriter().outputBacklogged()) {
            recheckBacklog();
            break;
        }
        if (!launch(waiting_.front(), endpoint))
            break;
        waiting_.pop_front();
    }
}

void DeliverySession::pump() {
    const EndpointPtr endpoint = openEndpoint();
    if (endpoint && !ended_) {
        admit(endpoint);
        armTimer();
    }
    if (endpoint)
        endpoint->copyWriter().wakeOutput();
    seeInFlight();
    seeRoom(endpoint);
}

// Acknowledgements arrive in runs: the copies they make room for go out together, in
// one pump behind the run, and reach the connection in one wake-up.
void DeliverySession::schedulePump() {
    if (std::exchange(pumpPosted_, true))
        return;
    postHere([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->pumpPosted_ = false;
            self->pump();
        }
    });
}

void DeliverySession::seeRoom(const EndpointPtr& endpoint) {
    if (ended_) {
        // Whatever still arrives is let go of on the strand, uncounted.
        room_.store(SIZE_MAX, std::memory_order_relaxed);
        return;
    }
    size_t room = limits_.maxWaiting - std::min(waiting_.size(), limits_.maxWaiting);
    if (endpoint && byId_.size() < limit_ && !endpoint->copyWriter().outputBacklogged())
        room += limit_ - byId_.size();
    room_.store(room, std::memory_order_relaxed);
}

void DeliverySession::resendAll(const EndpointPtr& endpoint) {
    // Every copy and PUBREL again, in the order first sent; each replaces the copy's
    // pending timed resend, and each gets its timed resends anew.
    timed_.splice(timed_.end(), spent_);
    timed_.sort([](const InFlight& a, const InFlight& b) { return a.seq < b.seq; });
    const auto due = Clock::now() + interval();
    for (auto it = timed_.begin(); it != timed_.end();) {
        auto next = std::next(it);
        it->spent = false;
        it->resends = 0;
        it->due = due;
        if (!resend(endpoint, *it))
            finish(it);
        it = next;
    }
}

bool DeliverySession::resend(const EndpointPtr& endpoint, InFlight& copy) {
    if (copy.step == Step::AwaitComp) {
        writeRel(endpoint, copy.id, codec::reason::kSuccess);
        return true;
    }
    return endpoint->copyWriter().writeCopy(*copy.publication, copy.qos, copy.id, true) ==
           CopyWriter::CopyResult::Sent;
}

void DeliverySession::writeRel(const EndpointPtr& endpoint, int32_t id, uint8_t reason) {
    std::optional<AckPair> pair;
    if (mqtt5_)
        pair.emplace();
    endpoint->writePublishRel(std::make_shared<PublishRelPacket>(
        endpoint, id, static_cast<int8_t>(reason), nowMillis(), false, std::move(pair)));
}

void DeliverySession::finish(InFlightList::iterator it) {
    const uint16_t id = it->id;
    bytes_ -= it->cost;
    budget_->give(it->cost);
    ids_.release(id);
    InFlightList& from = it->spent ? spent_ : timed_;
    if (!spares_) {
        spares_ = std::make_unique<Spares>();
        ids_.hold(true);
    }
    if (spares_->records.size() < kMaxSpares) {
        it->publication.reset();
        spares_->records.splice(spares_->records.end(), from, it);
    } else {
        from.erase(it);
    }
    if (auto node = byId_.extract(id); node && spares_->ids.size() < kMaxSpares)
        spares_->ids.push_back(std::move(node));
    armSpareTrim();
    seeInFlight();
}

void DeliverySession::armSpareTrim() {
    if (spares_->armed)
        return;
    spares_->used = false;
    runOnceAfter(spares_->timer, spares_->armed, kSpareTrim, &DeliverySession::trimSpares);
}

void DeliverySession::trimSpares() {
    if (!spares_)
        return;
    // While launches go on the spares stay; a period without one lets go of them.
    if (spares_->used && !ended_)
        return armSpareTrim();
    spares_.reset();
    ids_.hold(false);
}

void DeliverySession::releaseAll() {
    budget_->give(bytes_);
    bytes_ = 0;
    waiting_.clear();
    timed_.clear();
    spent_.clear();
    byId_.clear();
    spares_.reset();
    ids_ = PendingIds();
    seeInFlight();
}

std::chrono::steady_clock::duration DeliverySession::interval() const {
    return std::chrono::seconds(std::max(retrySeconds_, 0));
}

// One deadline per session: the timer waits for the copy whose resend is due first.
void DeliverySession::armTimer() {
    if (mqtt5_ || endpoint_.expired() || timed_.empty() || retrySize_ <= 0)
        return;
    const auto due = timed_.front().due;
    // Firing early is harmless: the run resends what is due and waits again.
    if (timerArmed_ && armedFor_ <= due)
        return;
    timerArmed_ = true;
    armedFor_ = due;
    if (!timer_)
        timer_ = std::make_unique<boost::asio::steady_timer>(strand_);
    timer_->expires_at(due);
    timer_->async_wait([weak = weak_from_this(),
                        generation = ++timerGeneration_](const boost::system::error_code&) {
        if (auto self = weak.lock())
            self->onTimer(generation);
    });
}

void DeliverySession::stopTimer() {
    ++timerGeneration_;
    timerArmed_ = false;
    if (timer_)
        timer_->cancel();
}

void DeliverySession::onTimer(uint64_t generation) {
    if (generation != timerGeneration_)
        return;  // replaced or stopped meanwhile
    timerArmed_ = false;
    const EndpointPtr endpoint = endpoint_.lock();
    if (!endpoint || ended_)
        return;
    const auto now = Clock::now();
    while (!timed_.empty() && timed_.front().due <= now) {
        auto it = timed_.begin();
        if (!resend(endpoint, *it)) {
            finish(it);
            continue;
        }
        ++it->resends;
        it->due = now + interval();
        if (it->resends >= retrySize_) {
            it->spent = true;
            spent_.splice(spent_.end(), timed_, it);
        } else {
            timed_.splice(timed_.end(), timed_, it);
        }
    }
    endpoint->copyWriter().wakeOutput();
    armTimer();
}

void DeliverySession::runOnceAfter(std::unique_ptr<boost::asio::steady_timer>& timer, bool& armed,
                                   std::chrono::steady_clock::duration delay,
                                   void (DeliverySession::*then)()) {
    if (armed)
        return;
    armed = true;
    if (!timer)
        timer = std::make_unique<boost::asio::steady_timer>(strand_);
    timer->expires_after(delay);
    timer->async_wait([weak = weak_from_this(), &armed, then](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!self || ec)
            return;
        armed = false;
        ((*self).*then)();
    });
}

void DeliverySession::recheckBacklog() {
    runOnceAfter(backlogTimer_, backlogCheck_, kBacklogRecheck, &DeliverySession::pump);
}

void DeliverySession::countDrop(uint8_t qos) {
    ++dropped_[std::min<size_t>(qos, 2)];
    armDropReport();
}

void DeliverySession::armDropReport() {
    runOnceAfter(dropTimer_, dropReportArmed_, kDropReportPeriod, &DeliverySession::reportDrops);
}

void DeliverySession::reportDrops() {
    // Early drops after this point post a new report.
    earlyReportPosted_.store(false);
    for (size_t qos = 0; qos < dropped_.size(); ++qos) {
        const uint64_t n = std::exchange(dropped_[qos], 0) + droppedEarly_[qos].exchange(0);
        if (n == 0 || !logger_.enabled(log::Level::Severe))
            continue;
        logger_.printError(log::fillPattern("write error dropped  %s  %s  %s %d copies", clientId_,
                                            clientIp_, log::qosText(static_cast<int32_t>(qos)), n),
                           qos == 0 ? "output over the soft bound" : "session queue full");
    }
}

}  // namespace halvik
