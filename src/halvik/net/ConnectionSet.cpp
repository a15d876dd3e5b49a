/*
 * Keeps weak references keyed by address under one mutex, so the set keeps no connection alive.
 */
#include "halvik/net/ConnectionSet.h"

#include "halvik/net/TransportConnection.h"

namespace halvik::net::detail {

void ConnectionSet::add(const std::shared_ptr<TransportConnection>& c) {
    std::lock_guard lock(mutex_);
    map_.emplace(c.get(), c);
}

void ConnectionSet::remove(const TransportConnection* c) {
    std::lock_guard lock(mutex_);
    map_.erase(c);
}

std::vector<std::shared_ptr<TransportConnection>> ConnectionSet::snapshot() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<TransportConnection>> out;
    for (auto& [_, weak] : map_)
        if (auto c = weak.lock())
            out.push_back(std::move(c));
    // Strong pointers leave with the result, so a destructor they trigger calls remove() after
    // mutex_ is free.
    return out;
}

}  // namespace halvik::net::detail
