#pragma once
// The node's retransmission manager: a hashed-wheel timer and, per client identifier,
// the recorded tasks, their registration order, the packet ids they hold and the window.
//
// Everything counted is kept per client, so that one busy client never serialises
// the others: a client's state has its own lock, and the table of clients is sharded
// under reader-writer locks that the common operations take only for reading. A
// client's state exists while it has recorded tasks; the last task out removes it.
// Lock order: shard, then client; no callback runs under either.
//
// The window bounds the recorded tasks of each client identifier; the check and the
// recording are one step under the client's lock, so concurrent registrations never
// record more tasks for a client than the window allows.
//
// Ordering against cancels: doRetry records before it arms, cancelRetry and a
// replacement take the task out of the map before they cancel its handle, and every
// arming stores the handle before it checks that the task is still recorded. One of the
// two sides always sees the other, so a task taken out of the map never resends again.

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvik/retry/HashedWheelTimer.h"
#include "halvik/retry/PendingIds.h"
#include "halvik/retry/RetryManager.h"
#include "halvik/retry/RetryTask.h"
#include "halvik/util/FailureCount.h"

namespace halvik {

// A key that hashes, compares and names its client identifier, id space and packet id.
template <typename K>
concept RetryKey = std::equality_comparable<K> && std::copy_constructible<K> &&
    requires(const K& k) {
    { std::hash<K>{}(k) } -> std::convertible_to<size_t>;
    { k.clientId() } -> std::convertible_to<std::string_view>;
    { k.optCode() } -> std::convertible_to<int32_t>;
    { k.messageId() } -> std::convertible_to<int32_t>;
};

template <typename K, typename M>
class TimeAckManager final : public RetryManager<K, M> {
    static_assert(RetryKey<K>,
                  "the key must hash, compare and offer clientId(), optCode() "
                  "and messageId()");

public:
    using Task = RetryTask<K, M>;

    // A manager with its own timer thread, ticking every `tick`.
    TimeAckManager(std::chrono::nanoseconds tick, int32_t ticksPerWheel,
                   int32_t maxUnConfirmMessageSize, RetryAccepter<K, M> retryAccepter)
        : TimeAckManager(HashedWheelTimer::create(tick, ticksPerWheel), maxUnConfirmMessageSize,
                         std::move(retryAccepter)) {}

    // A manager on a given timer (a manual one in tests). The manager stops it when it ends.
    TimeAckManager(std::shared_ptr<HashedWheelTimer> timer, int32_t maxUnConfirmMessageSize,
                   RetryAccepter<K, M> retryAccepter)
        : maxUnConfirmMessageSize_(maxUnConfirmMessageSize),
          retryAccepter_(std::move(retryAccepter)),
          timer_(std::move(timer)) {}

    ~TimeAckManager() override { timer_->stop(); }

    TimeAckManager(const TimeAckManager&) = delete;
    TimeAckManager& operator=(const TimeAckManager&) = delete;

    bool doRetry(std::shared_ptr<Task> task) override {
        if (task == nullptr || maxUnConfirmMessageSize_ <= 0)
            return false;
        const K& key = task->getK();
        std::shared_ptr<Task> replaced;
        const bool recorded = withClientCreating(key.clientId(), [&](Client& client) {
            // A full window refuses a replacement too: the recorded task keeps running.
            if (client.tasks.size() >= static_cast<size_t>(maxUnConfirmMessageSize_))
                return false;
            const uint64_t order = client.nextOrder++;
            auto it = client.tasks.find(key);
            if (it != client.tasks.end()) {
                replaced = std::exchange(it->second.task, task);
                it->second.order = order;
            } else {
                client.tasks.emplace(key, Recorded{task, order});
                if (key.optCode() == 0)
                    client.ids.take(key.messageId());
            }
            return true;
        });
        if (!recorded)
            return false;
        if (replaced != nullptr)
            replaced->cancel();
        task->arm(*timer_);
        return true;
    }

    std::optional<M> cancelRetry(const K& key) override {
        std::shared_ptr<Task> task;
        bool emptied = false;
        withClient(key.clientId(), [&](Client& client) {
            auto it = client.tasks.find(key);
            if (it == client.tasks.end())
                return;
            task = std::move(it->second.task);
            client.erase(it);
            emptied = client.tasks.empty();
        });
        if (task == nullptr)
            return std::nullopt;
        if (emptied)
            dropIfEmpty(key.clientId());
        task->cancel();
        return task->getM();
    }

    bool checkOverLimit(std::string_view clientId) const override {
        if (maxUnConfirmMessageSize_ <= 0)
            return true;
        return pendingOf(clientId) >= static_cast<size_t>(maxUnConfirmMessageSize_);
    }

    // A callback that throws ends only this resend: the task is counted and re-armed.
    void retry(Task& task) noexcept override {
        try {
            if (retryAccepter_)
                retryAccepter_(task);
        } catch (...) {
            failures_.record();
        }
    }

    bool isPending(const K& key) const override {
        bool pending = false;
        withClient(key.clientId(),
                   [&](const Client& client) { pending = client.tasks.contains(key); });
        return pending;
    }

    size_t cancelAllOf(std::string_view clientId) override {
        std::unique_ptr<Client> taken;
        {
            Shard& shard = shardOf(clientId);
            std::unique_lock lock(shard.mutex);
            auto it = shard.clients.find(clientId);
            if (it == shard.clients.end())
                return 0;
            taken = std::move(it->second);
            shard.clients.erase(it);
        }
        // No one else can reach the taken state any more: no client lock needed.
        for (auto& [key, recorded] : taken->tasks)
            recorded.task->cancel();
        return taken->tasks.size();
    }

    int32_t nextFreeId(std::string_view clientId, int32_t after) const override {
        std::optional<int32_t> id;
        withClient(clientId, [&](const Client& client) { id = client.ids.nextFree(after); });
        if (id)
            return *id;
        return after >= 1 && after < PendingIds::kMaxId ? after + 1 : 1;
    }

    size_t resendAllOf(std::string_view clientId) override {
        std::vector<std::pair<uint64_t, std::shared_ptr<Task>>> due;
        withClient(clientId, [&](const Client& client) {
            due.reserve(client.tasks.size());
            for (const auto& [key, recorded] : client.tasks) {
                if (key.optCode() == 0)
                    due.emplace_back(recorded.order, recorded.task);
            }
        });
        std::sort(due.begin(), due.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        size_t sent = 0;
        for (const auto& [order, task] : due) {
            if (!isRecorded(*task))
                continue;  // acknowledged meanwhile
            // A stand-in without a timer handle: a cancel() from the callback leaves the
            // recorded task armed, and its resend count stays as it is.
            Task once(*this, task->getK(), task->getM(), task->getRetrySize(),
                      task->getRetryPeriod());
            retry(once);
            ++sent;
        }
        return sent;
    }

    bool isRecorded(const Task& task) const override {
        bool recorded = false;
        withClient(task.getK().clientId(), [&](const Client& client) {
            auto it = client.tasks.find(task.getK());
            recorded = it != client.tasks.end() && it->second.task.get() == &task;
        });
        return recorded;
    }

    void removeFinished(const Task& task) override {
        bool emptied = false;
        withClient(task.getK().clientId(), [&](Client& client) {
            auto it = client.tasks.find(task.getK());
            if (it != client.tasks.end() && it->second.task.get() == &task) {
                client.erase(it);
                emptied = client.tasks.empty();
            }
        });
        if (emptied)
            dropIfEmpty(task.getK().clientId());
    }

    // The recorded tasks of one client.
    size_t pendingOf(std::string_view clientId) const {
        size_t n = 0;
        withClient(clientId, [&](const Client& client) { n = client.tasks.size(); });
        return n;
    }
    // All recorded tasks, counted client by client.
    size_t mapSize() const {
        size_t n = 0;
        for (const Shard& shard : shards_) {
            std::shared_lock lock(shard.mutex);
            for (const auto& [id, client] : shard.clients) {
                std::lock_guard clientLock(client->mutex);
                n += client->tasks.size();
            }
        }
        return n;
    }
    int32_t recordedCount() const { return static_cast<int32_t>(mapSize()); }
    // Clients with a state of their own (those with recorded tasks).
    size_t clientCount() const {
        size_t n = 0;
        for (const Shard& shard : shards_) {
            std::shared_lock lock(shard.mutex);
            n += shard.clients.size();
        }
        return n;
    }
    int32_t maxUnConfirmMessageSize() const { return maxUnConfirmMessageSize_; }
    HashedWheelTimer& timer() { return *timer_; }
    // Resends whose callback threw. A debug build asserts on the first one unless
    // expectFailures() was called.
    uint64_t failedRetries() const { return failures_.count(); }
    void expectFailures() { failures_.expect(); }

private:
    struct Recorded {
        std::shared_ptr<Task> task;
        uint64_t order;  // registration order within the client
    };
    struct Client {
        mutable std::mutex mutex;
        std::unordered_map<K, Recorded> tasks;
        PendingIds ids;  // packet ids held by tasks in the node's own id space
        uint64_t nextOrder = 0;

        void erase(typename std::unordered_map<K, Recorded>::iterator it) {
            if (it->first.optCode() == 0)
                ids.release(it->first.messageId());
            tasks.erase(it);
        }
    };
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Shard {
        mutable std::shared_mutex mutex;  // shared: use a client; exclusive: add or drop one
        std::unordered_map<std::string, std::unique_ptr<Client>, TextHash, std::equal_to<>> clients;
    };
    static constexpr size_t kShards = 256;

    Shard& shardOf(std::string_view clientId) {
        return shards_[std::hash<std::string_view>{}(clientId) % kShards];
    }
    const Shard& shardOf(std::string_view clientId) const {
        return shards_[std::hash<std::string_view>{}(clientId) % kShards];
    }

    // Runs fn on the client's state under its lock; nothing when it has none. The state
    // is guarded by its own lock, so const callers may change it too.
    template <typename Fn>
    void withClient(std::string_view clientId, Fn&& fn) const {
        const Shard& shard = shardOf(clientId);
        std::shared_lock lock(shard.mutex);
        auto it = shard.clients.find(clientId);
        if (it == shard.clients.end())
            return;
        Client& client = *it->second;
        std::lock_guard clientLock(client.mutex);
        fn(client);
    }

    // Runs fn on the client's state under its lock, creating the state when it has none.
    template <typename Fn>
    bool withClientCreating(std::string_view clientId, Fn&& fn) {
        Shard& shard = shardOf(clientId);
        {
            std::shared_lock lock(shard.mutex);
            auto it = shard.clients.find(clientId);
            if (it != shard.clients.end()) {
                std::lock_guard clientLock(it->second->mutex);
                return fn(*it->second);
            }
        }
        std::unique_lock lock(shard.mutex);
        auto [it, added] = shard.clients.try_emplace(std::string(clientId));
        if (added)
            it->second = std::make_unique<Client>();
        const bool result = fn(*it->second);
        if (it->second->tasks.empty())
            shard.clients.erase(it);
        return result;
    }

    // Drops the client's state if it still has no recorded task.
    void dropIfEmpty(std::string_view clientId) {
        Shard& shard = shardOf(clientId);
        std::unique_lock lock(shard.mutex);
        auto it = shard.clients.find(clientId);
        if (it != shard.clients.end() && it->second->tasks.empty())
            shard.clients.erase(it);
    }

    const int32_t maxUnConfirmMessageSize_;
    const RetryAccepter<K, M> retryAccepter_;
    std::array<Shard, kShards> shards_;
    const std::shared_ptr<HashedWheelTimer> timer_;
    FailureCount failures_{FailureKind::RetryResend};
};

}  // namespace halvik
