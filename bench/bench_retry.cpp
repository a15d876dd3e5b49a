// Retransmission bookkeeping: one doRetry and its cancelRetry (a delivery and its ack)
// per iteration, on the node's timer (one-second ticks, 2048 slots), from one and from
// eight threads.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "halvik/retry/RetryMessage.h"
#include "halvik/retry/TimeAckManager.h"

namespace {

using Packet = std::shared_ptr<int>;
using Manager = halvik::TimeAckManager<halvik::RetryMessage, Packet>;
using Task = halvik::RetryTask<halvik::RetryMessage, Packet>;

Manager& manager() {
    static Manager instance(std::chrono::seconds(1), 2048, 1 << 30, [](Task&) {});
    return instance;
}

void BM_DoRetryCancelRetry(benchmark::State& state) {
    Manager& m = manager();
    const std::string client = "client-" + std::to_string(state.thread_index());
    const Packet packet = std::make_shared<int>(0);
    int32_t id = 0;
    for (auto _ : state) {
        id = id % 65535 + 1;
        halvik::RetryMessage key(client, 0, id);
        m.doRetry(std::make_shared<Task>(m, key, packet, 10, 20));
        benchmark::DoNotOptimize(m.cancelRetry(key));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DoRetryCancelRetry)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
