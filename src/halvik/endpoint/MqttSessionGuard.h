#pragma once
// The node's session guard: a reader-writer lock and a flag. A change holds the lock
// shared; retire() takes it exclusively, so it waits for the change that is running,
// and no change gets in after it.

#include <mutex>
#include <shared_mutex>

#include "halvik/api/Session.h"

namespace halvik {

class MqttSessionGuard final : public SessionGuard {
public:
    Entry enter() override {
        Entry lock(mutex_);
        if (retired_)
            lock.unlock();
        return lock;
    }
    void retire() override {
        std::unique_lock lock(mutex_);
        retired_ = true;
    }
    bool retired() const override {
        std::shared_lock lock(mutex_);
        return retired_;
    }

private:
    mutable std::shared_mutex mutex_;
    bool retired_ = false;
};

}  // namespace halvik
