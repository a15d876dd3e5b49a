#include "halvik/topic/RetainSweeper.h"

#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "halvik/topic/RetainStore.h"
#include "halvik/util/Values.h"

namespace halvik {

// Shared with the pending wait, which may outlive the sweeper by a cancelled run.
struct RetainSweeper::State {
    State(boost::asio::any_io_executor executor, RetainStore& swept,
          std::chrono::milliseconds every)
        : timer(std::move(executor)), store(swept), period(every) {}

    std::mutex mutex;  // guards everything below; held for a whole sweep
    boost::asio::steady_timer timer;
    RetainStore& store;
    const std::chrono::milliseconds period;
    bool stopped = false;
    uint64_t sweeps = 0;
};

RetainSweeper::RetainSweeper(boost::asio::any_io_executor executor, RetainStore& store,
                             std::chrono::milliseconds period)
    : state_(std::make_shared<State>(std::move(executor), store, period)) {
    std::lock_guard lock(state_->mutex);
    arm(state_);
}

RetainSweeper::~RetainSweeper() {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->timer.cancel();
}

uint64_t RetainSweeper::sweeps() const {
    std::lock_guard lock(state_->mutex);
    return state_->sweeps;
}

// Called with the state's mutex held.
void RetainSweeper::arm(const std::shared_ptr<State>& state) {
    state->timer.expires_after(state->period);
    state->timer.async_wait([state](const boost::system::error_code& error) {
        std::lock_guard lock(state->mutex);
        if (error || state->stopped)
            return;
        state->store.removeExpired(nowMillis());
        ++state->sweeps;
        arm(state);
    });
}

}  // namespace halvik
