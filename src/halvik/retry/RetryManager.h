#pragma once
// Pending retransmissions: tasks keyed by K (a key naming its client identifier),
// each holding a packet M to resend until acknowledged or out of resends.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace halvik {

template <typename K, typename M>
class RetryTask;

// One resend of a task's packet through the client's current endpoint; with no usable
// endpoint it sends nothing and calls the task's cancel().
template <typename K, typename M>
using RetryAccepter = std::function<void(RetryTask<K, M>&)>;

template <typename K, typename M>
class RetryManager {
public:
    virtual ~RetryManager() = default;

    // Records and arms the task; false, with nothing recorded or armed, when the window
    // of its client is full. A task recorded under the same key is replaced and cancelled.
    virtual bool doRetry(std::shared_ptr<RetryTask<K, M>> task) = 0;
    // Takes the key's task out and cancels it; its packet, or none.
    virtual std::optional<M> cancelRetry(const K& key) = 0;
    // The client's recorded tasks have reached the window (the window is per client).
    virtual bool checkOverLimit(std::string_view clientId) const = 0;
    // One resend: hands the task to the resend callback. Does not throw (the task
    // re-arms after it); a failing callback is counted by the manager.
    virtual void retry(RetryTask<K, M>& task) = 0;

    // A task is recorded under the key.
    virtual bool isPending(const K& key) const = 0;
    // Cancels every recorded task whose key names the client identifier; how many.
    virtual size_t cancelAllOf(std::string_view clientId) = 0;
    // The first packet id after `after`, counting 65535 -> 1, that no recorded task of the
    // client holds in the node's own id space (optCode 0); 0 when all are held.
    virtual int32_t nextFreeId(std::string_view clientId, int32_t after) const = 0;
    // Resends at once, in registration order, the packet of every recorded task of the
    // client in the node's own id space (its deliveries and PUBRELs) through the resend
    // callback. The tasks stay as they are: not counted as resends, not re-armed. How many.
    virtual size_t resendAllOf(std::string_view clientId) = 0;

    // For the task's own run: it is the task recorded under its key.
    virtual bool isRecorded(const RetryTask<K, M>& task) const = 0;
    // For the task's own run, resends used up: takes its key out while it maps to it.
    virtual void removeFinished(const RetryTask<K, M>& task) = 0;
};

}  // namespace halvik
