// Decode and encode throughput of one PUBLISH (QoS 1, 64-byte and 4 KiB payloads)
// in the MQTT 3.1.1 and MQTT 5 forms.

#include <benchmark/benchmark.h>

#include <vector>

#include "halvik/codec/Codec.h"

using namespace halvik::codec;

namespace {

// Only 5 selects MQTT 5; other values, including the 4 used at registration, give MQTT 3.1.1. In
// CONNECT, 3.1.1 carries protocol level 4.
MqttVersion versionOf(int64_t arg) {
    return arg == 5 ? MqttVersion::MQTT_5 : MqttVersion::MQTT_3_1_1;
}

PublishMessage samplePublish(size_t payloadSize) {
    PublishMessage p;
    p.qos = 1;
    p.packetId = 4711;
    p.topic = "sensors/building-7/floor-3/room-12/temperature";
    p.payload = std::make_shared<const halvik::Bytes>(payloadSize, 0x5A);
    return p;
}

// The packet is encoded once before the loop, so encoding stays out of the timing. Each iteration
// feeds one whole packet and takes one result, which pairs the calls one to one.
void BM_DecodePublish(benchmark::State& state) {
    const auto v = versionOf(state.range(1));
    std::vector<uint8_t> wire;
    encode(samplePublish(static_cast<size_t>(state.range(0))), v, wire);
    FrameDecoder decoder(1 << 20, v);
    for (auto _ : state) {
        decoder.feed(wire);
        DecodeResult r = decoder.next();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
    state.SetItemsProcessed(state.iterations());
    state.counters["packet_bytes"] = static_cast<double>(wire.size());
}

void BM_EncodePublish(benchmark::State& state) {
    const auto v = versionOf(state.range(1));
    const PublishMessage p = samplePublish(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out;
    size_t size = 0;
    for (auto _ : state) {
        // clear() keeps the vector's capacity, so later iterations can reuse the memory gained in
        // the first.
        out.clear();
        encode(p, v, out);
        size = out.size();
        // Exposing the buffer and then clobbering memory makes the compiler treat the encoded
        // bytes as observed, so it cannot drop the writes.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.SetItemsProcessed(state.iterations());
    state.counters["packet_bytes"] = static_cast<double>(size);
}

}  // namespace

// ArgsProduct gives four runs, 64/4, 64/5, 4096/4 and 4096/5; range(0) is the payload size and
// range(1) the version.
BENCHMARK(BM_DecodePublish)->ArgNames({"payload", "mqtt"})->ArgsProduct({{64, 4096}, {4, 5}});
BENCHMARK(BM_EncodePublish)->ArgNames({"payload", "mqtt"})->ArgsProduct({{64, 4096}, {4, 5}});
