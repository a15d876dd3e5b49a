// The context's lifetime: it is destroyed while its listeners, connections,
// retransmission timer and packet schedulers are all busy. Under ASan this
// shows any part that outlives what it points to; everywhere it shows the
// order of the stop from outside. And the composition without threads that
// the endpoint fuzz target builds.

#include "halvik/MqttContext.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "halvik/config/InitConfig.h"
#include "halvik/endpoint/MqttEndpointRegistry.h"
#include "halvik/log/Logger.h"
#include "halvik/retry/HashedWheelTimer.h"
#include "halvik/sched/EventPool.h"
#include "support/FakeConnection.h"
#include "support/TempDir.h"

namespace halvik {
namespace {

// A blocking loopback client that reads whole packets (one-byte lengths).
class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{30, 0};  // a hang guard, not a measure
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }

    bool connected() const { return connected_; }
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The first byte of the next packet; -1 at the end of the stream.
    int readPacket() {
        unsigned char head[2];
        if (!readAll(head, 2))
            return -1;
        std::string body(head[1], '\0');
        if (!readAll(body.data(), body.size()))
            return -1;
        return head[0];
    }
    // True when the peer has closed: the stream ends (or is reset).
    bool closedByPeer() {
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    bool readAll(void* data, size_t size) {
        auto* p = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t n = ::recv(fd_, p, size, 0);
            if (n <= 0)
                return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

// Loopback ports that were free a moment ago, distinct from one another.
std::vector<uint16_t> freePorts(size_t count) {
    std::vector<int> held;
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
        held.push_back(fd);
        ports.push_back(ntohs(addr.sin_port));
    }
    for (int fd : held)
        ::close(fd);
    return ports;
}

std::string mqtt311Connect(const std::string& id) {
    std::string body = std::string("\x00\x04MQTT\x04\x02\x00\x3c", 10);
    body += static_cast<char>(0);
    body += static_cast<char>(id.size());
    body += id;
    return std::string(1, '\x10') + static_cast<char>(body.size()) + body;
}

TEST(MqttContextTest, DestroyedWhileListenersConnectionsAndTimerRun) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "logs");
    const std::vector<uint16_t> free = freePorts(2);
    std::ofstream(dir / "mqtt.json")
        << R"({"mqtt":[{"host":"127.0.0.1","port":)" << free[0] << R"(,"retryInterval":1},)"
        << R"({"host":"127.0.0.1","port":)" << free[1] << R"(,"useWebsocket":true}],)"
        << R"("system":{"shareStrategy":"RANDOM","unConfirmFlightWindowSize":100},)"
        << R"("log":{"level":"INFO","persisted":true}})";

    auto context = std::make_unique<MqttContext>();
    context->start(dir.path())(StreamObserver<PacketPtr>{});
    const auto count = context->waitListeners();
    ASSERT_EQ(count.configured, 2u);
    ASSERT_EQ(count.opened, 2u);
    const std::vector<uint16_t> ports = context->boundPorts();
    ASSERT_EQ(ports, free);

    // Subscribes to its own topic at QoS 1 and never acknowledges the copy, so
    // its resend stays pending on the timer.
    Client subscriber(ports[0]);
    ASSERT_TRUE(subscriber.connected());
    subscriber.send(mqtt311Connect("sub"));
    ASSERT_EQ(subscriber.readPacket(), 0x20);                          // CONNACK
    subscriber.send(std::string("\x82\x06\x00\x01\x00\x01t\x01", 8));  // SUBSCRIBE t, QoS 1
    ASSERT_EQ(subscriber.readPacket(), 0x90);                          // SUBACK
    subscriber.send(std::string("\x32\x06\x00\x01t\x00\x07x", 8));     // PUBLISH t, QoS 1, id 7
    int first = subscriber.readPacket(), second = subscriber.readPacket();
    EXPECT_TRUE((first == 0x40 && second == 0x32) || (first == 0x32 && second == 0x40))
        << first << " " << second;
    // A second connection, on the other listener, still waiting for its upgrade.
    Client idle(ports[1]);
    ASSERT_TRUE(idle.connected());

    context.reset();

    EXPECT_TRUE(subscriber.closedByPeer());
    EXPECT_TRUE(idle.closedByPeer());
    Client late(ports[0]);
    EXPECT_FALSE(late.connected());
    // The logger stopped last and wrote what was queued.
    const std::string log = test::readBytes(dir / "logs/Halvik-0.log");
    EXPECT_NE(log.find("mqtt  start success host：127.0.0.1 port: " + std::to_string(free[0])),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("read pub"), std::string::npos) << log;
}

TEST(MqttContextTest, StopIsIdempotentAndWakesWaitersAlsoBeforeSubscription) {
    test::TempDir dir;
    std::ofstream(dir / "mqtt.json") << R"({"mqtt":[{"host":"127.0.0.1","port":)" << freePorts(1)[0]
                                     << R"(}],"log":{"level":"warn","persisted":false}})";
    MqttContext context;
    context.start(dir.path());  // never subscribed: no listener is set up
    context.stop();
    EXPECT_EQ(context.waitListeners().opened, 0u);
    context.stop();
}

// A file that exists but cannot be used sets nothing up: no stream to subscribe,
// no logger (so no banner and no logs folder), and its one line on standard error.
TEST(MqttContextTest, UnusableFileGivesNoStreamAndSetsNothingUp) {
    test::TempDir dir;
    std::ofstream(dir / "mqtt.json") << R"({"mqtt":[{"port":1884}],"log":{"persisted":true,)"
                                     << R"("level":"INFO"},"system":{"retrySize":1}})";
    MqttContext context;
    testing::internal::CaptureStderr();
    const MqttContext::PacketStream stream = context.start(dir.path());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(stream);
    EXPECT_EQ(err, (dir / "mqtt.json").string() +
                       R"( is not usable: system: unknown key "retrySize")" + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
    context.stop();
    EXPECT_EQ(context.waitListeners().configured, 0u);
}

class QuietLogger final : public log::Logger {
public:
    void printInfo(std::string) override {}
    void printError(std::string, log::LogCause) override {}
    void printInfoSync(std::string) override {}
    bool enabled(log::Level) const override { return false; }
};

// The first byte of each packet in what the connection sent (one-byte lengths).
std::vector<int> packetHeads(const test::FakeConnection& connection) {
    test::Bytes all;
    for (const test::Bytes& write : connection.sent())
        all.insert(all.end(), write.begin(), write.end());
    std::vector<int> heads;
    for (size_t i = 0; i + 1 < all.size(); i += 2 + all[i + 1])
        heads.push_back(all[i]);
    return heads;
}

// No listener and no thread: the caller runs the packet pool, moves the
// retransmission timer and attaches its own connection. Its packets reach the real
// processor, and the node's resend callback repeats the PUBREC of a QoS 2 PUBLISH
// whose PUBREL does not come.
TEST(MqttContextTest, ManualContextCarriesAnAttachedConnectionOnTheCallersThread) {
    QuietLogger logger;
    auto timer = HashedWheelTimer::createManual(std::chrono::seconds(1), 8);
    MqttContext context(MqttContext::Options{.manualScheduler = true, .retryTimer = timer});
    context.start(config::InitConfig::defaultConfig(), logger);
    config::MqttConfig::Fields f;
    f.host = "127.0.0.1";
    f.maxMessageSize = 65536;
    f.connectTimeout = 3000;
    f.maxQosLevel = 2;
    f.retrySize = 3;
    f.retryInterval = 1;

    boost::asio::io_context io;
    auto connection = std::make_shared<test::FakeConnection>(io, "/127.0.0.1:40000");
    context.attach(connection, std::make_shared<const config::MqttConfig>(f));
    EXPECT_TRUE(connection->started_);
    auto run = [&] {
        for (int round = 0; round < 100; ++round) {
            io.restart();
            if (io.poll() + context.getScheduler().runPending() == 0)
                return;
        }
        ADD_FAILURE() << "queued work does not settle";
    };
    const std::string publish("\x34\x06\x00\x01t\x00\x07x", 8);  // PUBLISH t, QoS 2, id 7
    const std::string in = mqtt311Connect("c1") + publish;
    connection->deliver(test::Bytes(in.begin(), in.end()));
    run();
    EXPECT_EQ(packetHeads(*connection), (std::vector<int>{0x20, 0x50}));  // CONNACK, PUBREC

    timer->advance(std::chrono::seconds(2));
    run();
    const std::vector<int> heads = packetHeads(*connection);
    ASSERT_GE(heads.size(), 3u);
    EXPECT_EQ(heads[2], 0x50);
    EXPECT_EQ(context.getScheduler().startedThreads(), 0);

    connection->close();
    run();
    EXPECT_EQ(dynamic_cast<MqttEndpointRegistry&>(context.getChannelRegistry()).size(), 0u);
}

}  // namespace
}  // namespace halvik
