#pragma once
// The node's retransmission manager: a hashed-wheel timer, a sharded map of the
// recorded tasks, and a node-wide window on their number.
//
// The window count always equals the number of recorded tasks: it is changed only
// together with the map, under the shard lock of the key (+1 when a key is newly
// recorded, -1 when a key leaves the map; a replacement leaves it as it is), and the
// check against the window is one compare-and-swap, so concurrent registrations never
// record more tasks than the window allows.
//
// Ordering against cancels: doRetry records before it arms, cancelRetry and a
// replacement take the task out of the map before they cancel its handle, and every
// arming stores the handle before it checks that the task is still recorded. One of the
// two sides always sees the other, so a task taken out of the map never resends again.

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvik/retry/HashedWheelTimer.h"
#include "halvik/retry/RetryManager.h"
#include "halvik/retry/RetryTask.h"

namespace halvik {

// A key that hashes, compares and names its client identifier.
template <typename K>
concept RetryKey = std::equality_comparable<K> && std::copy_constructible<K> &&
    requires(const K& k) {
    { std::hash<K>{}(k) } -> std::convertible_to<size_t>;
    { k.clientId() } -> std::convertible_to<std::string_view>;
};

template <typename K, typename M>
class TimeAckManager final : public RetryManager<K, M> {
    static_assert(RetryKey<K>, "the key must hash, compare and offer clientId()");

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
        if (task == nullptr)
            return false;
        std::shared_ptr<Task> replaced;
        {
            Shard& shard = shardOf(task->getK());
            std::lock_guard lock(shard.mutex);
            auto it = shard.tasks.find(task->getK());
            if (it != shard.tasks.end()) {
                if (count_.load() >= maxUnConfirmMessageSize_)
                    return false;
                replaced = std::exchange(it->second, task);
            } else {
                if (!reserve())
                    return false;
                shard.tasks.emplace(task->getK(), task);
            }
        }
        if (replaced != nullptr)
            replaced->cancel();
        task->arm(*timer_);
        return true;
    }

    std::optional<M> cancelRetry(const K& key) override {
        std::shared_ptr<Task> task;
        {
            Shard& shard = shardOf(key);
            std::lock_guard lock(shard.mutex);
            auto it = shard.tasks.find(key);
            if (it == shard.tasks.end())
                return std::nullopt;
            task = std::move(it->second);
            shard.tasks.erase(it);
            count_.fetch_sub(1);
        }
        task->cancel();
        return task->getM();
    }

    bool checkOverLimit() const override { return count_.load() >= maxUnConfirmMessageSize_; }

    void retry(Task& task) override {
        if (retryAccepter_)
            retryAccepter_(task);
    }

    bool isPending(const K& key) const override {
        const Shard& shard = shardOf(key);
        std::lock_guard lock(shard.mutex);
        return shard.tasks.contains(key);
    }

    size_t cancelAllOf(std::string_view clientId) override {
        std::vector<std::shared_ptr<Task>> taken;
        {
            Shard& shard = shardOf(clientId);
            std::lock_guard lock(shard.mutex);
            for (auto it = shard.tasks.begin(); it != shard.tasks.end();) {
                if (std::string_view(it->first.clientId()) == clientId) {
                    taken.push_back(std::move(it->second));
                    it = shard.tasks.erase(it);
                    count_.fetch_sub(1);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& task : taken)
            task->cancel();
        return taken.size();
    }

    bool isRecorded(const Task& task) const override {
        const Shard& shard = shardOf(task.getK());
        std::lock_guard lock(shard.mutex);
        auto it = shard.tasks.find(task.getK());
        return it != shard.tasks.end() && it->second.get() == &task;
    }

    void removeFinished(const Task& task) override {
        Shard& shard = shardOf(task.getK());
        std::lock_guard lock(shard.mutex);
        auto it = shard.tasks.find(task.getK());
        if (it != shard.tasks.end() && it->second.get() == &task) {
            shard.tasks.erase(it);
            count_.fetch_sub(1);
        }
    }

    // The window count: tasks recorded (equal to mapSize() whenever no call is running).
    int32_t recordedCount() const { return count_.load(); }
    // The number of entries in the map, counted shard by shard.
    size_t mapSize() const {
        size_t n = 0;
        for (const Shard& shard : shards_) {
            std::lock_guard lock(shard.mutex);
            n += shard.tasks.size();
        }
        return n;
    }
    int32_t maxUnConfirmMessageSize() const { return maxUnConfirmMessageSize_; }
    HashedWheelTimer& timer() { return *timer_; }

private:
    // Keys of one client share a shard, so cancelAllOf looks at one shard only.
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<K, std::shared_ptr<Task>> tasks;
    };
    static constexpr size_t kShards = 64;

    Shard& shardOf(std::string_view clientId) {
        return shards_[std::hash<std::string_view>{}(clientId) % kShards];
    }
    Shard& shardOf(const K& key) { return shardOf(std::string_view(key.clientId())); }
    const Shard& shardOf(const K& key) const {
        return shards_[std::hash<std::string_view>{}(std::string_view(key.clientId())) % kShards];
    }

    // Takes one place in the window, or fails when it is full.
    bool reserve() {
        int32_t current = count_.load();
        do {
            if (current >= maxUnConfirmMessageSize_)
                return false;
        } while (!count_.compare_exchange_weak(current, current + 1));
        return true;
    }

    const int32_t maxUnConfirmMessageSize_;
    const RetryAccepter<K, M> retryAccepter_;
    std::array<Shard, kShards> shards_;
    std::atomic<int32_t> count_{0};
    const std::shared_ptr<HashedWheelTimer> timer_;
};

}  // namespace halvik
