// The outbound session on a manual pool with fake endpoints: the in-flight limit,
// the order of waiting copies, what a session keeps while its client is away and
// what a resume resends, the bounds and their report, acknowledgements of the
// wrong kind, timed resends by version, and the end of a session.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EndpointFixture.h"
#include "halvik/endpoint/DeliverySession.h"
#include "halvik/sched/EventPool.h"
#include "support/FakeEndpoint.h"

namespace halvik {
namespace {

using test::FakeEndpoint;
using Strings = std::vector<std::string>;

// An endpoint whose output can be made to look backlogged.
class SlowEndpoint final : public FakeEndpoint {
public:
    using FakeEndpoint::FakeEndpoint;
    // The flag is read afresh on each call, so a test can raise or clear it between two runs of
    // the pool.
    bool outputBacklogged() const override { return backlogged; }
    std::atomic<bool> backlogged{false};
};

// The two arguments are the number of timed resends and the seconds between them: (2, 1) lets a
// copy go out once and then twice more, a second apart, on an MQTT 3.1.1 endpoint.
std::shared_ptr<const config::MqttConfig> retryConfig(int32_t retrySize, int32_t retrySeconds) {
    config::MqttConfig::Fields f;
    f.host = "127.0.0.1";
    f.port = 1883;
    f.maxMessageSize = 65536;
    f.retrySize = retrySize;
    f.retryInterval = retrySeconds;
    return std::make_shared<const config::MqttConfig>(f);
}

// Calls on a session only queue work on the manual pool. Nothing happens until settle() runs it,
// so a test can line up several calls and have them take effect in the order made, without threads
// or races.
class DeliverySessionTest : public ::testing::Test {
protected:
    // The budget is taken from budget_ at the time of the call, so a test that wants another node
    // bound must replace budget_ before making the session.
    std::shared_ptr<DeliverySession> session(DeliverySession::Limits limits = {}) {
        return std::make_shared<DeliverySession>(pool_.executor(), "c1", limits, budget_, logger_);
    }

    template <typename E = FakeEndpoint>
    std::shared_ptr<E> endpoint(bool mqtt5 = false, uint16_t receiveMaximum = 0xFFFF) {
        // The endpoint gets a raw pointer to the configuration. The fixture's config_ must
        // therefore be set before this call and stay in place while the endpoint is used.
        auto ep = std::make_shared<E>("c1", mqtt5);
        ep->config_ = config_.get();
        ep->session().setReceiveMaximum(receiveMaximum);
        return ep;
    }

    // A publication on `topic` whose Message Expiry Interval (when not 0) counts from
    // `ageMs` milliseconds ago.
    static PublicationPtr publication(const std::string& topic, size_t payload = 4,
                                      int32_t expiry = 0, int64_t ageMs = 0) {
        // Without an expiry the packet carries no property pair at all, which is the case of a
        // message that never expires.
        std::optional<PublishPair> pair;
        if (expiry > 0) {
            pair.emplace();
            pair->publicationExpiryInterval = expiry;
        }
        // The creation time is moved back by `ageMs`: expiry 1 with age 5000 gives a message that
        // ran out four seconds ago. The packet itself has QoS 2, while the QoS a copy is sent with
        // is the one passed to deliver(), so deliver(..., 1) is written as "q1".
        auto packet = std::make_shared<PublishPacket>(
            nullptr, 0, topic, 2, std::make_shared<const Bytes>(payload, uint8_t{'x'}), false,
            false, false, nowMillis() - ageMs, std::move(pair));
        return std::make_shared<Publication>(std::move(packet), false);
    }

    void settle() { pool_.runPending(); }

    // Runs the pool until `done` holds or the deadline passes (timers are real).
    template <typename Pred>
    bool settleUntil(Pred done, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        // The condition is tested before the pool runs, so one that already holds returns at once.
        // The short sleep lets real timers come due between runs; a timeout returns false, which
        // callers assert on.
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            pool_.runPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    static size_t count(const Strings& lines, const std::string& line) {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // Declared first: destroyed after everything that holds its executor.
    EventPool pool_{"event", EventPool::Manual{}};
    test::RecordingLogger logger_;
    std::shared_ptr<DeliveryBudget> budget_ =
        std::make_shared<DeliveryBudget>(DeliverySession::kNodeMaxBytes);
    // Zero resends by default, so that no timed resend adds lines to what the tests expect to be
    // written.
    std::shared_ptr<const config::MqttConfig> config_ = retryConfig(0, 0);
};

TEST_F(DeliverySessionTest, InFlightIsBoundByTheSmallerOfReceiveMaximumAndWindow) {
    struct Case {
        uint16_t receiveMaximum;
        int32_t window;
        // The smaller value wins: min(2, 100) is 2 and min(65535, 5) is 5. A window of 0 still
        // lets one copy go, since otherwise nothing would ever be sent.
        size_t inFlight;
    } cases[] = {{2, 100, 2}, {0xFFFF, 5, 5}, {10, 0, 1}, {1, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "receive maximum " << c.receiveMaximum << " window " << c.window);
        auto s = session({.window = c.window});
        auto ep = endpoint(true, c.receiveMaximum);
        s->attach(ep, false);
        // Twenty copies are more than any of the limits, so some are always left waiting for the
        // acknowledgement below to release.
        for (int i = 0; i < 20; ++i)
            s->deliver(publication("t"), 1);
        settle();
        ASSERT_EQ(ep->written().size(), c.inFlight);
        EXPECT_EQ(s->inFlight(), c.inFlight);

        // Each acknowledgement lets exactly one more go.
        s->acknowledge(DeliveryAck::PubAck, ep->ids().front(), 0, ep);
        settle();
        // The freed slot is taken by the next waiting copy in the same run: one more line is
        // written while the number in flight stays at the limit.
        EXPECT_EQ(ep->written().size(), c.inFlight + 1);
        EXPECT_EQ(s->inFlight(), c.inFlight);
    }
}

TEST_F(DeliverySessionTest, WaitingCopiesFollowInPublicationOrderThroughBothFlows) {
    // With a window of 1 each copy has to finish its whole flow before the next may start, which
    // makes the order visible line by line.
    auto s = session({.window = 1});
    auto ep = endpoint();
    s->attach(ep, false);
    s->deliver(publication("a"), 1);
    s->deliver(publication("b"), 2);
    s->deliver(publication("c"), 1);
    settle();
    EXPECT_EQ(ep->written(), (Strings{"PUBLISH a q1"}));

    s->acknowledge(DeliveryAck::PubAck, ep->ids()[0], 0, ep);
    settle();
    EXPECT_EQ(ep->written().back(), "PUBLISH b q2");

    // The PUBREL keeps the slot until PUBCOMP.
    const int32_t b = ep->ids()[1];
    s->acknowledge(DeliveryAck::PubRec, b, 0, ep);
    settle();
    EXPECT_EQ(ep->written().back(), "PUBREL " + std::to_string(b));
    // The three lines are "a", "b" and the PUBREL. "c" is still waiting, because a QoS 2 copy that
    // has been received is not yet complete.
    EXPECT_EQ(ep->written().size(), 3u);

    s->acknowledge(DeliveryAck::PubComp, b, 0, ep);
    settle();
    EXPECT_EQ(ep->written().back(), "PUBLISH c q1");
    EXPECT_NE(ep->ids()[2], 0);
}

TEST_F(DeliverySessionTest, SessionAwayKeepsQos1And2AndAResumeResendsInFirstSendOrder) {
    // The window of 2 puts "one" and "two" in flight and leaves "three" waiting, so the resume has
    // to handle both kinds.
    auto s = session({.window = 2});
    auto first = endpoint();
    s->attach(first, false);
    s->deliver(publication("one"), 1);
    s->deliver(publication("two"), 2);
    s->deliver(publication("three"), 1);
    settle();
    ASSERT_EQ(first->written(), (Strings{"PUBLISH one q1", "PUBLISH two q2"}));
    const int32_t two = first->ids()[1];
    // The PUBREC is queued ahead of the detach and so still counts: from here on "two" is owed a
    // PUBREL and must not be published again.
    s->acknowledge(DeliveryAck::PubRec, two, 0, first);
    s->detach(first);
    // While away: QoS 0 is not kept, QoS 1 and 2 wait behind "three".
    s->deliver(publication("zero"), 0);
    s->deliver(publication("four"), 2);
    settle();

    auto second = endpoint();
    s->attach(second, true);
    settle();
    // In flight first (the PUBREL stands for "two"), then the waiting copies under the limit.
    EXPECT_EQ(second->written(), (Strings{"PUBLISH one q1 dup", "PUBREL " + std::to_string(two)}));
    // Each of the two acknowledgements frees a slot, and "three" and "four" follow in the order
    // they were delivered. They carry no dup mark, as this is their first sending.
    s->acknowledge(DeliveryAck::PubAck, second->ids()[0], 0, second);
    s->acknowledge(DeliveryAck::PubComp, two, 0, second);
    settle();
    EXPECT_EQ(second->written(), (Strings{"PUBLISH one q1 dup", "PUBREL " + std::to_string(two),
                                          "PUBLISH three q1", "PUBLISH four q2"}));
    // A resumed identifier is the one first sent.
    EXPECT_EQ(second->ids()[0], first->ids()[0]);
}

TEST_F(DeliverySessionTest, CopyThatExpiresWhileWaitingIsDroppedAndGivesBackItsBytes) {
    auto s = session();
    // This copy had already expired when delivered, yet it is queued and charged like the other.
    // Expiry takes effect when the copy's turn to be sent comes.
    s->deliver(publication("stale", 4, 1, 5000), 1);
    s->deliver(publication("fresh", 4, 60), 1);
    settle();
    const size_t held = budget_->used();
    // Each copy costs a fixed record size plus its topic and payload: 5 bytes for "stale" or
    // "fresh" and 4 of payload make the 9.
    ASSERT_EQ(held, 2 * (DeliverySession::kCopyRecordBytes + 9));

    auto ep = endpoint(true);
    s->attach(ep, true);
    settle();
    EXPECT_EQ(ep->written(), (Strings{"PUBLISH fresh q1"}));
    // The expired copy has returned its half. The one in flight stays charged until its PUBACK, as
    // it may have to be resent.
    EXPECT_EQ(budget_->used(), held / 2);
    s->acknowledge(DeliveryAck::PubAck, ep->ids()[0], 0, ep);
    settle();
    EXPECT_EQ(budget_->used(), 0u);
}

TEST_F(DeliverySessionTest, EachBoundDropsTheNewCopyAndKeepsTheOlder) {
    const size_t cost = DeliverySession::kCopyRecordBytes + 2 + 100;  // topic "kN", 100 bytes
    struct Case {
        const char* bound;
        DeliverySession::Limits limits;
        size_t nodeBytes;
        size_t kept;
    } cases[] = {
        {"copies", {.maxWaiting = 3}, DeliverySession::kNodeMaxBytes, 3},
        {"session bytes", {.maxBytes = 2 * cost}, DeliverySession::kNodeMaxBytes, 2},
        {"node bytes", {}, 4 * cost, 4},
    };
    // Six copies, "k0" to "k5", meet one bound at a time. The bounds are inclusive: a limit of
    // exactly 2 * cost holds two copies, and a node budget of 4 * cost holds four.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        // A new budget for each case, set before the session is made because the session is handed
        // the one current at that moment.
        budget_ = std::make_shared<DeliveryBudget>(c.nodeBytes);
        auto s = session(c.limits);
        for (int i = 0; i < 6; ++i)
            s->deliver(publication("k" + std::to_string(i), 100), 1);
        settle();
        EXPECT_EQ(budget_->used(), c.kept * cost);

        auto ep = endpoint();
        s->attach(ep, true);
        settle();
        Strings expected;
        for (size_t i = 0; i < c.kept; ++i)
            expected.push_back("PUBLISH k" + std::to_string(i) + " q1");
        // The lowest numbers are the ones sent, so a full queue refuses newcomers rather than
        // pushing out what it had accepted.
        EXPECT_EQ(ep->written(), expected);
    }
}

TEST_F(DeliverySessionTest, DropsAreReportedOnceWithTheirCountAndTheirQos) {
    // There is room for one waiting copy. The first QoS 2 copy takes it, so the other four and the
    // later QoS 1 copy are dropped, and each QoS gets its own line and count.
    auto s = session({.maxWaiting = 1});
    for (int i = 0; i < 5; ++i)
        s->deliver(publication("t"), 2);
    s->deliver(publication("t"), 1);
    settle();
    ASSERT_TRUE(settleUntil([&] { return logger_.lines().size() >= 2; }));
    // A further wait and run give a repeated report the chance to appear; the comparison with the
    // full list of lines would then fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    settle();
    // The client has no address yet: it never was attached.
    EXPECT_EQ(logger_.lines(),
              (std::vector<test::LogLine>{{"SEVERE", "write error dropped  c1    qos1 1 copies"},
                                          {"SEVERE", "write error dropped  c1    qos2 4 copies"}}));
}

TEST_F(DeliverySessionTest, ABurstFillsTheFlightThenTheQueueAndOnlyTheRestIsDropped) {
    // The bound on waiting copies does not count those in flight: of 20 copies, b0 to b9 are sent,
    // b10 to b14 wait and b15 to b19 are dropped.
    auto s = session({.window = 10, .maxWaiting = 5});
    auto ep = endpoint();
    s->attach(ep, false);
    // The attach has to have run before the burst, so that the session has an endpoint with free
    // slots when the batch arrives.
    settle();
    // One batch, handed over before the session's strand runs.
    for (int i = 0; i < 20; ++i)
        s->deliver(publication("b" + std::to_string(i)), 1);
    settle();
    ASSERT_EQ(ep->written().size(), 10u);
    EXPECT_EQ(s->waitingCount(), 5u);
    ASSERT_TRUE(settleUntil([&] { return !logger_.lines().empty(); }));
    EXPECT_EQ(logger_.lines(),
              (std::vector<test::LogLine>{{"SEVERE", "write error dropped  c1  " +
                                                         ep->getClientIp() + "  qos1 5 copies"}}));

    // All ten slots are released before the pool runs again, so the five waiting copies go out
    // together, still in order.
    for (int32_t id : ep->ids())
        s->acknowledge(DeliveryAck::PubAck, id, 0, ep);
    settle();
    Strings expected;
    for (int i = 0; i < 15; ++i)
        expected.push_back("PUBLISH b" + std::to_string(i) + " q1");
    EXPECT_EQ(ep->written(), expected);
}

TEST_F(DeliverySessionTest, BackloggedOutputDropsQos0AndHoldsQos1UntilItDrains) {
    auto s = session();
    auto ep = endpoint<SlowEndpoint>();
    s->attach(ep, false);
    // Raised before the pool runs, so the session finds the output backlogged when it first looks
    // at either copy.
    ep->backlogged = true;
    s->deliver(publication("zero"), 0);
    s->deliver(publication("one"), 1);
    settle();
    EXPECT_TRUE(ep->written().empty());

    ep->backlogged = false;
    // Nothing is posted to the session after the flag is cleared: it has to look again on its own.
    // That may take a while, hence settleUntil() and not a single settle().
    ASSERT_TRUE(settleUntil([&] { return !ep->written().empty(); }));
    EXPECT_EQ(ep->written(), (Strings{"PUBLISH one q1"}));
}

TEST_F(DeliverySessionTest, AcknowledgementOfTheWrongKindIsAProtocolError) {
    struct Case {
        int32_t qos;
        bool received;  // PUBREC already in: the PUBREL is pending
        DeliveryAck ack;
    } cases[] = {
        {1, false, DeliveryAck::PubRec}, {1, false, DeliveryAck::PubComp},
        {2, false, DeliveryAck::PubAck}, {2, false, DeliveryAck::PubComp},
        {2, true, DeliveryAck::PubAck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "qos " << c.qos << " received " << c.received
                                          << " ack " << static_cast<int>(c.ack));
        auto s = session();
        // MQTT 5 is used because there a server can state its reason in a DISCONNECT; 130 (0x82)
        // is the code for a protocol error. MQTT 3.1.1 has no DISCONNECT from the server.
        auto ep = endpoint(true);
        s->attach(ep, false);
        s->deliver(publication("t"), c.qos);
        settle();
        const int32_t id = ep->ids().at(0);
        if (c.received)
            s->acknowledge(DeliveryAck::PubRec, id, 0, ep);
        // The PUBREC queued above, when there is one, runs first, so the wrong acknowledgement
        // meets the copy in its second phase.
        s->acknowledge(c.ack, id, 0, ep);
        settle();
        EXPECT_EQ(ep->written().back(), "DISCONNECT 130");
        EXPECT_TRUE(ep->isClosed());
    }
}

TEST_F(DeliverySessionTest, AcknowledgementsWithNothingPendingChangeNothing) {
    auto s = session();
    auto ep = endpoint(true);
    s->attach(ep, false);
    s->deliver(publication("t"), 1);
    settle();
    // None of these identifiers is in flight, unlike the previous test, where the identifier is
    // known and the kind is wrong. Such strays can be late duplicates, so the connection stays
    // open and the real copy stays owed.
    s->acknowledge(DeliveryAck::PubAck, 77, 0, ep);
    s->acknowledge(DeliveryAck::PubComp, 78, 0, ep);
    s->acknowledge(DeliveryAck::PubRec, 79, 0, ep);
    settle();
    // Only the PUBREC is answered, with a PUBREL that says the identifier is unknown.
    EXPECT_EQ(ep->written(), (Strings{"PUBLISH t q1", "PUBREL 79"}));
    EXPECT_EQ(s->inFlight(), 1u);
    EXPECT_FALSE(ep->isClosed());
}

TEST_F(DeliverySessionTest, OnlyMqtt3GetsTimedResendsAndRunningOutKeepsTheCopy) {
    // Set before endpoint() is called, as the endpoint takes its configuration from config_ at
    // that point.
    config_ = retryConfig(2, 1);
    for (bool mqtt5 : {false, true}) {
        SCOPED_TRACE(mqtt5 ? "MQTT 5" : "MQTT 3.1.1");
        auto s = session();
        auto ep = endpoint(mqtt5);
        s->attach(ep, false);
        s->deliver(publication("t"), 1);
        settle();
        if (!mqtt5) {
            // The first sending and its two timed resends make three lines.
            ASSERT_TRUE(settleUntil([&] { return ep->written().size() >= 3; }));
        }
        // Longer than a resend interval: no more resends come.
        const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        // The predicate is just a clock, which keeps the pool running for 1.5 seconds. With an
        // interval of one second, a third resend would show up in that time.
        settleUntil([&] { return std::chrono::steady_clock::now() > quiet; });
        EXPECT_EQ(count(ep->written(), "PUBLISH t q1 dup"), mqtt5 ? 0u : 2u);
        // Using up the resends does not count as delivery: the copy keeps its slot until it is
        // acknowledged.
        EXPECT_EQ(s->inFlight(), 1u);

        // Still owed: a resume sends it once more, without stacking a timed resend on it.
        auto next = endpoint(mqtt5);
        s->attach(next, true);
        settle();
        EXPECT_EQ(next->written(), (Strings{"PUBLISH t q1 dup"}));
        s->acknowledge(DeliveryAck::PubAck, next->ids()[0], 0, next);
        settle();
        EXPECT_EQ(s->inFlight(), 0u);
    }
}

TEST_F(DeliverySessionTest, IdentifiersWrapAndSkipTheOnesInFlight) {
    // One slot is held by identifier 1 for the whole test and the other is passed from copy to
    // copy.
    auto s = session({.window = 2});
    auto ep = endpoint();
    s->attach(ep, false);
    s->deliver(publication("held"), 1);
    settle();
    ASSERT_EQ(ep->ids(), (std::vector<int32_t>{1}));
    // One copy after another through the second slot, until the identifiers wrap.
    for (int32_t i = 2; i <= 65535; ++i) {
        s->deliver(publication("t"), 1);
        settle();
        ASSERT_EQ(ep->ids().back(), i);
        // This runs in the next settle(), ahead of the copy delivered after it, so the second slot
        // is free again by then.
        s->acknowledge(DeliveryAck::PubAck, i, 0, ep);
    }
    s->deliver(publication("t"), 1);
    settle();
    // After 65535 the count starts over. 0 is not a valid packet identifier and 1 still belongs to
    // "held", so 2 is the first one free.
    EXPECT_EQ(ep->ids().back(), 2);
}

TEST_F(DeliverySessionTest, EndedSessionLetsGoOfEverythingAndTakesNothingMore) {
    auto s = session({.window = 1});
    auto ep = endpoint();
    s->attach(ep, false);
    s->deliver(publication("a"), 1);
    s->deliver(publication("b"), 2);
    settle();
    ASSERT_GT(budget_->used(), 0u);
    // Handed over before the end, still undrained when it comes.
    s->deliver(publication("c"), 1);
    // At this point "a" is in flight, "b" is waiting and "c" is handed over but not yet taken in.
    // The end has to return the bytes of all three, and "d", which comes after it, must not be
    // charged.
    s->end();
    s->deliver(publication("d"), 1);
    settle();
    EXPECT_EQ(budget_->used(), 0u);
    EXPECT_EQ(s->inFlight(), 0u);
    EXPECT_EQ(ep->written(), (Strings{"PUBLISH a q1"}));

    // A session dropped with its drain still queued gives back what it held.
    auto dropped = session();
    dropped->deliver(publication("e"), 1);
    settle();
    dropped->deliver(publication("f"), 1);
    // The test lets go of the session while the work for "f" is still queued. "e" was already
    // waiting, so both a stored and an undrained copy have to be given back.
    dropped.reset();
    settle();
    EXPECT_EQ(budget_->used(), 0u);
}

TEST_F(DeliverySessionTest, TakeoverMovesWaitingCopiesToTheNewConnectionOnly) {
    auto s = session({.window = 1});
    auto old = endpoint();
    s->attach(old, false);
    for (const char* t : {"a", "b", "c"})
        s->deliver(publication(t), 1);
    settle();
    ASSERT_EQ(old->written(), (Strings{"PUBLISH a q1"}));

    // The new connection takes over before the old one is detached.
    auto next = endpoint();
    // Queued before the late acknowledgement and the detach, so both arrive from an endpoint that
    // no longer carries the session. If the detach were honoured, the new connection would be cut
    // off from its copies.
    s->attach(next, true);
    s->acknowledge(DeliveryAck::PubAck, old->ids()[0], 0, old);  // too late: ignored
    s->detach(old);                                              // no longer carries it
    settle();
    // "a" is resent because its acknowledgement was not counted. It still fills the window of 1,
    // so "b" and "c" stay behind it.
    EXPECT_EQ(next->written(), (Strings{"PUBLISH a q1 dup"}));
    EXPECT_EQ(old->written(), (Strings{"PUBLISH a q1"}));

    s->acknowledge(DeliveryAck::PubAck, next->ids()[0], 0, next);
    // "b" must be sent before its identifier can be read from ids()[1] below.
    settle();
    s->acknowledge(DeliveryAck::PubAck, next->ids()[1], 0, next);
    settle();
    EXPECT_EQ(next->written(), (Strings{"PUBLISH a q1 dup", "PUBLISH b q1", "PUBLISH c q1"}));
}

// The session does not keep its connection's endpoint alive: once the endpoint is
// gone, even before its detach runs, copies wait as for an absent client.
TEST_F(DeliverySessionTest, EndpointGoneWithoutADetachLeavesTheCopiesWaiting) {
    auto s = session();
    auto ep = endpoint();
    std::weak_ptr<FakeEndpoint> weak = ep;
    s->attach(ep, false);
    // The queued attach is run first, so that afterwards the test's own pointer is the last one to
    // the endpoint; the assertion on `weak` confirms it.
    settle();
    ep.reset();
    ASSERT_TRUE(weak.expired());
    s->deliver(publication("zero"), 0);
    s->deliver(publication("one"), 1);
    settle();

    auto next = endpoint();
    s->attach(next, true);
    settle();
    // "zero" is gone, as QoS 0 is not kept for an absent client, and "one" has no dup mark because
    // it was never sent to the lost endpoint.
    EXPECT_EQ(next->written(), (Strings{"PUBLISH one q1"}));
}

// Whichever call is queued first decides. Either way the two counts agree, so a copy is neither
// lost nor resent after being settled.
TEST_F(DeliverySessionTest, AcknowledgementRacingAResumeIsEitherCountedOrAnsweredByTheResend) {
    for (bool ackFirst : {true, false}) {
        SCOPED_TRACE(ackFirst ? "ack before the resume" : "ack after the resume");
        auto s = session();
        auto old = endpoint();
        s->attach(old, false);
        s->deliver(publication("t"), 1);
        settle();
        auto next = endpoint();
        if (ackFirst) {
            s->acknowledge(DeliveryAck::PubAck, old->ids()[0], 0, old);
            s->attach(next, true);
        } else {
            s->attach(next, true);
            // The old endpoint has been replaced by the time this runs, so its acknowledgement is
            // ignored and the client has to answer the resend on the new connection.
            s->acknowledge(DeliveryAck::PubAck, old->ids()[0], 0, old);
        }
        settle();
        // Acknowledged, so nothing is resent; or resent, so it is still owed.
        EXPECT_EQ(next->written().size(), ackFirst ? 0u : 1u);
        EXPECT_EQ(s->inFlight(), ackFirst ? 0u : 1u);
    }
}

}  // namespace
}  // namespace halvik
