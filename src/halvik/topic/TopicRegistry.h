#pragma once
// The subscription index: subscriptions stored under topic filters, found by topic name.

#include <cstddef>
#include <string_view>
#include <vector>

#include "halvik/packet/SubscribeTopic.h"

namespace halvik {

class TopicRegistry {
public:
    virtual ~TopicRegistry() = default;

    // The subscriptions whose filter matches the topic name, appended to `out`: each
    // equal subscription once, in a stable order (tree visit order, then subscription
    // order per filter). Entries are shared, not copied; a change after the search leaves
    // them as they were. A search that finds no more than earlier ones on its thread
    // allocates nothing.
    virtual void searchTopicSubscribe(std::string_view topic,
                                      std::vector<SubscriptionPtr>& out) const = 0;
    std::vector<SubscriptionPtr> searchTopicSubscribe(std::string_view topic) const {
        std::vector<SubscriptionPtr> out;
        searchTopicSubscribe(topic, out);
        return out;
    }
    // Stores the subscription (with its subscriber handle) under the filter; false when
    // an equal one was there.
    virtual bool addTopicSubscribe(std::string_view filter, const SubscribeTopic& subscription) = 0;
    // Removes the equal subscription stored under the filter, if there is one.
    virtual void removeTopicSubscribe(std::string_view filter,
                                      const SubscribeTopic& subscription) = 0;
    // Stores the subscription under the filter; an equal one already stored takes the new
    // QoS in place, in one step, so a concurrent search always finds one of the two.
    // True when no equal subscription was there.
    virtual bool replaceTopicSubscribe(std::string_view filter,
                                       const SubscribeTopic& subscription) = 0;
    // Removes every subscription of the client identifier; returns how many.
    virtual size_t removeAllOf(std::string_view clientId) = 0;
};

}  // namespace halvik
