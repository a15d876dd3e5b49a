// The client registry: replacement, identity-guarded removal, concurrency, and the
// subscriber handles it keeps in step with its maps.

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <thread>

#include "halvik/api/Subscriber.h"
#include "halvik/endpoint/MqttEndpointRegistry.h"
#include "support/FakeEndpoint.h"

namespace halvik {
namespace {

// Exercises a map from client identifier to endpoint, first on one thread and then under
// contention. Registering an endpoint returns the one it displaced, or null for a new identifier,
// and a lookup returns the latest. Removal takes the endpoint itself and succeeds just for the
// current holder, so late cleanup of a displaced connection cannot drop its successor. The tests
// build endpoints with equal identifiers here and tell them apart by pointer.
std::shared_ptr<test::FakeEndpoint> endpoint(std::string id) {
    return std::make_shared<test::FakeEndpoint>(std::move(id));
}

// A session that takes nothing; only its identity matters here.
class NullSession final : public OutboundSession {
public:
    void deliver(PublicationPtr, int32_t) override {}
    void attach(EndpointPtr, bool) override {}
    void detach(EndpointPtr) override {}
    void acknowledge(DeliveryAck, int32_t, uint8_t, EndpointPtr) override {}
    void end() override {}
    void post(std::function<void()> task) override { task(); }
    size_t inFlight() const override { return 0; }
};

std::shared_ptr<test::FakeEndpoint> endpointWithSession(std::string id) {
    auto ep = endpoint(std::move(id));
    ep->setOutbound(std::make_shared<NullSession>());
    return ep;
}

TEST(MqttEndpointRegistryTest, NewerConnectionReplacesAndSurvivesTheOldOnesRemoval) {
    MqttEndpointRegistry registry;
    auto first = endpoint("c1");
    auto second = endpoint("c1");
    EXPECT_EQ(registry.getEndpoint("c1"), nullptr);
    EXPECT_EQ(registry.registry(first), nullptr);
    EXPECT_EQ(registry.registry(second), first);
    EXPECT_EQ(registry.getEndpoint("c1"), second);

    EXPECT_FALSE(registry.remove(first));
    EXPECT_EQ(registry.getEndpoint("c1"), second);
    EXPECT_TRUE(registry.remove(second));
    EXPECT_EQ(registry.getEndpoint("c1"), nullptr);
    EXPECT_FALSE(registry.remove(second));
    EXPECT_EQ(registry.size(), 0u);
}

TEST(MqttEndpointRegistryTest, ClientsAreKeptApartAndEmptyIdentifiersShareOneEntry) {
    MqttEndpointRegistry registry;
    auto a = endpoint("a");
    auto b = endpoint("b");
    auto e1 = endpoint("");
    auto e2 = endpoint("");
    registry.registry(a);
    registry.registry(b);
    registry.registry(e1);
    // The empty identifier is an ordinary key: e2 displaces e1, which leaves three entries ("a",
    // "b" and "") from four registrations.
    EXPECT_EQ(registry.registry(e2), e1);
    EXPECT_EQ(registry.getEndpoint("a"), a);
    EXPECT_EQ(registry.getEndpoint("b"), b);
    EXPECT_EQ(registry.getEndpoint(""), e2);
    EXPECT_EQ(registry.size(), 3u);
}

TEST(MqttEndpointRegistryTest, RacingRegistrationsLeaveOneEndpointPerClient) {
    MqttEndpointRegistry registry;
    constexpr int kThreads = 4;
    constexpr int kClients = 200;
    std::vector<std::vector<std::shared_ptr<test::FakeEndpoint>>> mine(kThreads);
    std::vector<std::vector<EndpointPtr>> replaced(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int c = 0; c < kClients; ++c)
            mine[t].push_back(endpoint("c" + std::to_string(c)));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. A thread appends to its own
        // replaced[t] alone, so these vectors need no lock and the registry is the one contended
        // object.
        threads.emplace_back([&, t] {
            for (const auto& ep : mine[t]) {
                if (auto old = registry.registry(ep))
                    replaced[t].push_back(old);
                (void)registry.getEndpoint(ep->getClientId());
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // Every registration but the last one per client was replaced exactly once.
    size_t replacedCount = 0;
    for (const auto& r : replaced)
        replacedCount += r.size();
    // 4 threads register 200 identifiers each, 800 calls in all. The first call per identifier
    // returns null, which leaves 600 displaced endpoints.
    EXPECT_EQ(replacedCount, static_cast<size_t>((kThreads - 1) * kClients));
    EXPECT_EQ(registry.size(), static_cast<size_t>(kClients));

    // Removing everyone's endpoints at once empties the map; only the holder succeeds.
    std::atomic<int> removed{0};
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (const auto& ep : mine[t]) {
                // 800 removals compete for 200 entries, and the 600 displaced endpoints must get
                // false.
                if (registry.remove(ep))
                    ++removed;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(removed.load(), kClients);
    EXPECT_EQ(registry.size(), 0u);
}

// After each step of each sequence, every handle asked for so far answers what the
// maps do: a live one is the client's one handle and names the session outboundOf names
// (and its open connection's session for shared groups); once the client has neither a
// connection nor a kept session every handle is retired for good and answers none.
// Steps: 1, 2 register the first or second connection; a, b remove it; k keep a session;
// t take it; x close the first connection; h ask for the handle.
TEST(MqttEndpointRegistryTest, HandlesAnswerWhatTheMapsSayAfterEveryStep) {
    const std::vector<std::string_view> sequences = {
        "h1",          // asked before the client had anything: retired at once
        "1hka2b",      // away with a kept session, back, gone
        "1h2ab",       // taken over; the older connection's removal changes nothing
        "khta",        // a kept session alone, then taken
        "1hx",         // a closed connection takes no shared copy
        "1hah1h",      // gone and back: a new handle, the old one stays retired
        "1hk2ta",      // kept while connected, then a takeover drops the record
        "1k2hbt1hxa",  // handle made from the second connection; the record outlives it
    };
    for (std::string_view steps : sequences) {
        SCOPED_TRACE(std::string(steps));
        MqttEndpointRegistry registry;
        auto first = endpointWithSession("c1");
        auto second = endpointWithSession("c1");
        const OutboundSessionPtr keptSession = std::make_shared<NullSession>();
        std::vector<SubscriberPtr> handles;
        std::set<const Subscriber*> retired;
        for (char step : steps) {
            switch (step) {
                case '1':
                    registry.registry(first);
                    break;
                case '2':
                    registry.registry(second);
                    break;
                case 'a':
                    registry.remove(first);
                    break;
                case 'b':
                    registry.remove(second);
                    break;
                case 'k':
                    registry.keepSession("c1", KeptSession{nullptr, keptSession, 1, {}});
                    break;
                case 't':
                    registry.takeSession("c1");
                    break;
                case 'x':
                    first->closed_ = true;
                    break;
                case 'h':
                    handles.push_back(registry.subscriber("c1"));
                    break;
            }
            SCOPED_TRACE(std::string("after ") + step);
            const EndpointPtr registered = registry.getEndpoint("c1");
            const bool listed = registered || registry.findSession("c1");
            const OutboundSessionPtr connected =
                registered && !registered->isClosed() ? registered->outbound() : nullptr;
            bool live = false;
            for (const SubscriberPtr& h : handles) {
                EXPECT_EQ(h->clientId(), "c1");
                if (retired.contains(h.get())) {
                    EXPECT_TRUE(h->retired());
                }
                if (h->retired()) {
                    retired.insert(h.get());
                    EXPECT_EQ(h->outbound(), nullptr);
                    EXPECT_EQ(h->connectedOutbound(), nullptr);
                    continue;
                }
                live = true;
                EXPECT_TRUE(listed);
                EXPECT_EQ(h, registry.subscriber("c1"));
                EXPECT_EQ(h->outbound(), registry.outboundOf("c1"));
                EXPECT_NE(h->outbound(), nullptr);
                EXPECT_EQ(h->connectedOutbound(), connected);
            }
            EXPECT_EQ(registry.subscribers(), live ? 1u : 0u);
        }
    }
}

// A retired handle keeps nothing of its client alive, and a client with neither a
// connection nor a kept session is never listed.
TEST(MqttEndpointRegistryTest, RetiredHandleHoldsNothing) {
    MqttEndpointRegistry registry;
    auto ep = endpointWithSession("c1");
    std::weak_ptr<OutboundSession> session = ep->outbound();
    registry.registry(ep);
    SubscriberPtr handle = registry.subscriber("c1");
    EXPECT_EQ(handle->outbound(), session.lock());
    EXPECT_TRUE(registry.remove(ep));
    EXPECT_TRUE(handle->retired());
    EXPECT_EQ(ep.use_count(), 1);
    ep->setOutbound(nullptr);
    EXPECT_TRUE(session.expired());

    SubscriberPtr stray = registry.subscriber("c2");
    EXPECT_TRUE(stray->retired());
    EXPECT_EQ(registry.subscribers(), 0u);
}

}  // namespace
}  // namespace halvik
