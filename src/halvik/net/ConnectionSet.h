#pragma once
// The listener's open connections, for stop(); connections remove themselves.

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace halvik::net::detail {

class TransportConnection;

class ConnectionSet {
public:
    void add(const std::shared_ptr<TransportConnection>& c);
    void remove(const TransportConnection* c);
    std::vector<std::shared_ptr<TransportConnection>> snapshot();

private:
    std::mutex mutex_;
    std::unordered_map<const TransportConnection*, std::weak_ptr<TransportConnection>> map_;
};

}  // namespace halvik::net::detail
