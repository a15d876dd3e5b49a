// Lifetimes of retained messages taken from "maxRetainExpiryInterval" at the ends of
// its range, through the processor of a real context.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <limits>

#include "halvik/MqttContext.h"
#include "halvik/config/InitConfig.h"
#include "halvik/process/MqttProcessor.h"
#include "halvik/sched/SerialTasks.h"
#include "halvik/topic/RetainStore.h"
#include "support/FakeEndpoint.h"
#include "support/TempDir.h"

namespace halvik {
namespace {

class RetainLifetimeTest : public ::testing::TestWithParam<int64_t> {
protected:
    RetainLifetimeTest() {
        std::ofstream(dir_ / "mqtt.json")
            << R"({"mqtt":[],"system":{"maxRetainExpiryInterval":)" << GetParam()
            << R"(},"log":{"level":"warn","persisted":false}})";
        context_.start(dir_.path());
        listener_ = config::InitConfig::defaultConfig().mqtt()->front();
    }

    std::shared_ptr<test::FakeEndpoint> connect(const std::string& id) {
        auto ep = std::make_shared<test::FakeEndpoint>(id);
        ep->tasks_ = &tasks_;
        ep->config_ = &listener_;
        context_.getProcessor().processConnect(std::make_shared<ConnectPacket>(
            ep, std::nullopt, std::nullopt, true, codec::MqttVersion::MQTT_3_1_1, 60, 0,
            std::nullopt, nullptr, std::nullopt))();
        return ep;
    }

    EventPool pool_{"test", 1, nullptr};
    SerialTasks tasks_{pool_.executor()};
    test::TempDir dir_;
    MqttContext context_;
    config::MqttConfig listener_;
};

// A lifetime of many years in seconds must not wrap into the past when made
// milliseconds: the message is stored, kept by a sweep and handed to a new subscriber.
TEST_P(RetainLifetimeTest, HugeIntervalKeepsTheMessage) {
    auto pub = connect("pub");
    context_.getProcessor().processPublish(
        std::make_shared<PublishPacket>(pub, 1, "r/t", 0, std::make_shared<const Bytes>(Bytes{7}),
                                        true, false, false, 0, std::nullopt))();
    ASSERT_EQ(context_.getRetainStore().get("r/t").size(), 1u);
    EXPECT_EQ(context_.getRetainStore().removeExpired(nowMillis() + 1000), 0u);

    auto sub = connect("sub");
    context_.getProcessor().processSubscribe(std::make_shared<SubscribePacket>(
        sub, 1, std::vector<SubscribeTopic>{{"sub", "r/t", 0, false}}, 0, std::nullopt))();
    std::promise<void> sent;  // the subscriber's session has handed the copy on
    sub->outbound()->post([&] { sent.set_value(); });
    sent.get_future().wait();
    const auto written = sub->written();
    EXPECT_EQ(std::count(written.begin(), written.end(), "PUBLISH r/t q0"), 1);
}

INSTANTIATE_TEST_SUITE_P(Intervals, RetainLifetimeTest,
                         ::testing::Values(std::numeric_limits<int64_t>::max(),
                                           std::numeric_limits<int64_t>::max() / 1000 + 1,
                                           int64_t{315'360'000'000}));  // 10,000 years

}  // namespace
}  // namespace halvik
