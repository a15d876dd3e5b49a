// libFuzzer entry point on the node's packet path without sockets: client byte
// streams on up to four fake connections attached to the node's own composition
// (MqttContext: MqttEndpoint's intake, the dispatcher, the processor, the endpoint
// and topic registries, retained store, retransmission manager and its resend
// callback). All of it runs on this thread (a manual packet pool, a manual
// retransmission timer, no listener), so an input always runs the same way, and
// everything is torn down at the end of each input.
//
// Input: byte 0 picks the settings (bit 0: 128-byte packet limit, bit 1: no
// wildcard filters, bit 2: no shared filters, bits 3-4: the in-flight window).
// Then steps, each a control byte c for connection c & 3 and action (c >> 2) & 7:
//   0-3  a length byte n, then n bytes from the client; a closed connection is
//        replaced by a new one first
//   4    the client closes the connection
//   5    the clock moves on by (c >> 5) + 1 seconds (retransmissions)
//   6    the connection's read-idle time-out fires
//   7    its connect deadline fires
// After each step all queued work runs until none is left. Then every
// connection's output must decode as server packets of its version, start with
// its one CONNACK, end at a refusal or DISCONNECT, hold no partial packet, and
// send no PUBLISH over an MQTT 5 client's Maximum Packet Size. Once every client
// has gone, no endpoint is left registered.
// With FUZZ_ENDPOINT_TRACE set, each packet the node writes is printed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "halvik/MqttContext.h"
#include "halvik/codec/FrameDecoder.h"
#include "halvik/codec/MqttProperties.h"
#include "halvik/config/InitConfig.h"
#include "halvik/endpoint/MqttEndpointRegistry.h"
#include "halvik/log/Logger.h"
#include "halvik/retry/HashedWheelTimer.h"
#include "halvik/sched/EventPool.h"
#include "support/FakeConnection.h"

using namespace halvik;
using codec::MessageType;
using codec::MqttVersion;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_endpoint: %s\n", what.c_str());
    std::abort();
}

// Fills every line, as a real logger would, and keeps none.
class DiscardingLogger final : public log::Logger {
public:
    void printInfo(std::string) override {}
    void printError(std::string, log::LogCause cause) override { (void)cause.describe(); }
    void printInfoSync(std::string) override {}
    bool enabled(log::Level) const override { return true; }
};

config::MqttConfig listenerOf(uint8_t settings) {
    config::MqttConfig::Fields f;
    f.host = "127.0.0.1";
    f.port = 1883;
    f.maxMessageSize = (settings & 1) ? 128 : 65536;
    f.connectTimeout = 3000;
    f.maxQosLevel = 2;
    f.supportWildcardSubscribe = !(settings & 2);
    f.supportShareSubscribe = !(settings & 4);
    f.retrySize = 3;
    f.retryInterval = 1;
    return config::MqttConfig(f);
}

config::InitConfig nodeConfigOf(uint8_t settings) {
    static constexpr int32_t kWindows[] = {100, 1, 2, 16};
    config::SystemConfig::Fields s;
    s.shareStrategy = Strategy::HASH;  // the random one would make runs differ
    s.maxRetainExpiryInterval = 3600;
    s.unConfirmFlightWindowSize = kWindows[(settings >> 3) & 3];
    config::InitConfig::Fields f;
    f.mqtt = std::vector<config::MqttConfig>{listenerOf(settings)};
    f.system = config::SystemConfig(s);
    return config::InitConfig(f);
}

// The node, all driven from this thread. Members end in reverse order: the node
// first, then what it points into (the logger, the timer, the connections' loop).
class Node {
public:
    explicit Node(uint8_t settings)
        : config_(nodeConfigOf(settings)),
          listener_(std::make_shared<const config::MqttConfig>(config_.mqtt()->front())),
          timer_(HashedWheelTimer::createManual(std::chrono::seconds(1), 64)),
          context_(MqttContext::Options{.manualScheduler = true, .retryTimer = timer_}) {
        context_.start(config_, logger_);  // the stream stays unsubscribed: no listener
    }

    boost::asio::io_context& io() { return io_; }
    const std::shared_ptr<const config::MqttConfig>& listener() const { return listener_; }
    void attach(const std::shared_ptr<test::FakeConnection>& connection) {
        context_.attach(connection, listener_);
    }
    void advance(int seconds) { timer_->advance(std::chrono::seconds(seconds)); }
    size_t registered() {
        return dynamic_cast<MqttEndpointRegistry&>(context_.getChannelRegistry()).size();
    }

    // Runs the connections' handlers and the packet tasks until neither has work.
    void drain() {
        for (int round = 0; round < 1000; ++round) {
            io_.restart();
            if (io_.poll() + context_.getScheduler().runPending() == 0)
                return;
        }
        fail("queued work does not settle");
    }

private:
    boost::asio::io_context io_;
    config::InitConfig config_;
    std::shared_ptr<const config::MqttConfig> listener_;
    DiscardingLogger logger_;
    std::shared_ptr<HashedWheelTimer> timer_;
    MqttContext context_;
};

// One client connection: its endpoint on a fake connection, the client's bytes
// read again to learn the connection's version, and the node's output checked
// packet by packet.
class Client {
public:
    Client(Node& node, int index)
        : index_(index),
          conn_(std::make_shared<test::FakeConnection>(
              node.io(), "/127.0.0.1:" + std::to_string(40000 + index))),
          mirror_(static_cast<uint32_t>(node.listener()->maxMessageSize())) {
        conn_->onSend = [this](const test::Bytes& bytes) {
            out_.insert(out_.end(), bytes.begin(), bytes.end());
        };
        node.attach(conn_);
    }
    ~Client() { conn_->onSend = nullptr; }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    test::FakeConnection& connection() { return *conn_; }
    bool open() const { return conn_->isActive(); }

    void clientSends(std::span<const uint8_t> bytes) {
        if (!version_ && !mirror_.failed()) {
            mirror_.feed(bytes);
            while (!version_) {
                codec::DecodeResult r = mirror_.next();
                const auto* m = std::get_if<codec::MqttMessage>(&r);
                if (!m)
                    break;
                const auto* connect = std::get_if<codec::ConnectMessage>(m);
                if (connect && connect->version == MqttVersion::MQTT_5 && connect->properties)
                    maxPacketSize_ = static_cast<uint32_t>(
                        connect->properties->getInt(codec::prop::kMaximumPacketSize).value_or(0));
                version_ = mirror_.version();
            }
            version_ = mirror_.version();
        }
        conn_->deliver(test::Bytes(bytes.begin(), bytes.end()));
    }

    // Checks what the node has written since the last check.
    void checkOutput() {
        if (out_.empty())
            return;
        if (!output_) {
            // Refusals before the version is known take the 3.1.1 form.
            form_ = version_.value_or(MqttVersion::MQTT_3_1_1);
            output_.emplace(codec::kMaxRemainingLength, form_, codec::Peer::Server);
        }
        output_->feed(out_);
        out_.clear();
        for (size_t held = output_->buffered();;) {
            codec::DecodeResult r = output_->next();
            if (std::holds_alternative<codec::NeedMore>(r))
                break;
            if (auto* e = std::get_if<codec::DecodeError>(&r))
                fail("the node's output does not decode: " + e->toString());
            const size_t size = held - output_->buffered();
            held = output_->buffered();
            const auto& m = std::get<codec::MqttMessage>(r);
            if (maxPacketSize_ != 0 && size > maxPacketSize_ &&
                std::holds_alternative<codec::PublishMessage>(m))
                fail("a PUBLISH over the client's Maximum Packet Size: " + codec::toString(m));
            check(m);
        }
        if (output_->buffered() != 0)
            fail("a partial packet was written");
    }

private:
    void check(const codec::MqttMessage& m) {
        static const bool trace = std::getenv("FUZZ_ENDPOINT_TRACE") != nullptr;
        if (trace)
            std::fprintf(stderr, "%d < %s\n", index_, codec::toString(m).c_str());
        const MessageType type = codec::messageType(m);
        if (ended_)
            fail("a packet after the connection's last word: " + codec::toString(m));
        if (!connAcked_ && type != MessageType::CONNACK)
            fail("a packet before the CONNACK: " + codec::toString(m));
        switch (type) {
            case MessageType::CONNACK:
                if (connAcked_)
                    fail("a second CONNACK");
                connAcked_ = true;
                ended_ = std::get<codec::ConnAckMessage>(m).reasonCode != 0;
                break;
            case MessageType::DISCONNECT:
            case MessageType::AUTH:
                if (form_ != MqttVersion::MQTT_5)
                    fail("an MQTT 5 packet on an MQTT 3 connection: " + codec::toString(m));
                ended_ = type == MessageType::DISCONNECT;
                break;
            case MessageType::CONNECT:
            case MessageType::SUBSCRIBE:
            case MessageType::UNSUBSCRIBE:
            case MessageType::PINGREQ:
                fail("a client packet from the node: " + codec::toString(m));
            default:
                break;
        }
    }

    int index_;
    std::shared_ptr<test::FakeConnection> conn_;
    codec::FrameDecoder mirror_;
    std::optional<MqttVersion> version_;
    uint32_t maxPacketSize_ = 0;  // the client's MQTT 5 Maximum Packet Size; 0: none
    test::Bytes out_;
    std::optional<codec::FrameDecoder> output_;
    MqttVersion form_ = MqttVersion::MQTT_3_1_1;
    bool connAcked_ = false;
    bool ended_ = false;
};

constexpr int kClients = 4;

class Run {
public:
    explicit Run(uint8_t settings) : node_(settings) {}

    // Runs one step from the input; returns the bytes it used.
    size_t step(std::span<const uint8_t> in) {
        const uint8_t c = in[0];
        const int index = c & 3;
        auto& client = clients_[index];
        size_t used = 1;
        switch ((c >> 2) & 7) {
            case 4:
                if (client)
                    client->connection().close();
                break;
            case 5:
                node_.advance((c >> 5) + 1);
                break;
            case 6:
                if (client)
                    client->connection().fireIdle();
                break;
            case 7:
                if (client)
                    client->connection().fireDeadline();
                break;
            default: {
                const size_t n = in.size() > 1 ? std::min<size_t>(in[1], in.size() - 2) : 0;
                used = 2 + n;
                if (!client || !client->open())
                    client = std::make_unique<Client>(node_, index);
                client->clientSends(in.subspan(std::min<size_t>(2, in.size()), n));
                break;
            }
        }
        node_.drain();
        check();
        return std::min(used, in.size());
    }

    // Every client goes away; what remains must settle.
    void finish() {
        for (auto& client : clients_)
            if (client)
                client->connection().close();
        node_.drain();
        check();
        if (node_.registered() != 0)
            fail("an endpoint stays registered after its connection closed");
    }

private:
    void check() {
        for (auto& client : clients_)
            if (client)
                client->checkOutput();
    }

    Node node_;
    std::unique_ptr<Client> clients_[kClients];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    Run run(data[0]);
    std::span<const uint8_t> in(data + 1, size - 1);
    while (!in.empty())
        in = in.subspan(run.step(in));
    run.finish();
    return 0;
}
