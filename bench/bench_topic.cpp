// Subscription search: 100,000 subscriptions over 1,000 filters, searched by topic name
// from one and from eight threads. Each name matches five filters (500 subscriptions).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "halvik/topic/MqttTopicRegistry.h"

namespace {

// Each name built below has the form site/S/dev/D/temp with S under kSites and D under kDevices,
// so it meets one filter of each of the five shapes in makeFilters(). Changing a constant or a
// shape changes the match count.
constexpr int kSites = 10;
constexpr int kDevices = 80;
constexpr int kSubscribersPerFilter = 100;

std::vector<std::string> makeFilters() {
    const std::vector<std::string> metrics = {"temp", "hum", "co2", "lux", "volt",
                                              "amp",  "rpm", "db",  "ph",  "flow"};
    std::vector<std::string> filters;
    // The counts per shape are 10 * 80 = 800 exact filters, 10 * 10 = 100 with a device wildcard,
    // 80 with a site wildcard, then 10 and 10 ending in "#": 1,000 in all.
    for (int s = 0; s < kSites; ++s) {
        for (int d = 0; d < kDevices; ++d) {
            filters.push_back("site/" + std::to_string(s) + "/dev/" + std::to_string(d) + "/temp");
        }
    }
    for (int s = 0; s < kSites; ++s) {
        for (const auto& m : metrics)
            filters.push_back("site/" + std::to_string(s) + "/dev/+/" + m);
    }
    for (int d = 0; d < kDevices; ++d)
        filters.push_back("site/+/dev/" + std::to_string(d) + "/temp");
    for (int s = 0; s < kSites; ++s)
        filters.push_back("site/" + std::to_string(s) + "/#");
    for (int s = 0; s < kSites; ++s)
        filters.push_back("+/" + std::to_string(s) + "/dev/#");
    return filters;
}

struct Index {
    Index() {
        const auto filters = makeFilters();
        int client = 0;
        for (const auto& f : filters) {
            for (int i = 0; i < kSubscribersPerFilter; ++i) {
                // The client number runs on across filters, from client-0 to client-99999, so no
                // two subscriptions share a client.
                registry.addTopicSubscribe(
                    f, halvik::SubscribeTopic("client-" + std::to_string(client++), f, 1, false));
            }
        }
        filterCount = filters.size();
        subscriptionCount = static_cast<size_t>(client);
        for (int i = 0; i < 1024; ++i) {
            // i = 13 gives site/3/dev/11/temp, as 13 * 7 = 91 and 91 % 80 = 11. The pairs repeat
            // after 80 names.
            names.push_back("site/" + std::to_string(i % kSites) + "/dev/" +
                            std::to_string((i * 7) % kDevices) + "/temp");
        }
    }
    halvik::MqttTopicRegistry registry;
    std::vector<std::string> names;
    size_t filterCount = 0;
    size_t subscriptionCount = 0;
};

Index& index() {
    // Built once, by the first thread to get here, while the others wait; this happens before the
    // timed loop.
    static Index instance;
    return instance;
}

void BM_SearchTopicSubscribe(benchmark::State& state) {
    Index& idx = index();
    // Threads start 131 names apart, so they don't search the same name in step.
    size_t i = static_cast<size_t>(state.thread_index()) * 131;
    size_t found = 0;
    // Reused from one search to the next, as the fan-out does.
    std::vector<halvik::SubscriptionPtr> result;
    for (auto _ : state) {
        result.clear();
        // The mask wraps the index and works only while names holds 1024 entries, a power of two.
        idx.registry.searchTopicSubscribe(idx.names[i++ & 1023], result);
        found += result.size();
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
    // Each thread reports its own average and kAvgThreads divides the sum by the thread count:
    // eight threads at 500 still show 500.
    state.counters["matches"] =
        benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()),
                           benchmark::Counter::kAvgThreads);
    state.counters["filters"] =
        benchmark::Counter(static_cast<double>(idx.filterCount), benchmark::Counter::kAvgThreads);
    state.counters["subscriptions"] = benchmark::Counter(static_cast<double>(idx.subscriptionCount),
                                                         benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_SearchTopicSubscribe)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
