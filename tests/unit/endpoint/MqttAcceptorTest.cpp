// The listener: labels, identifiers, transport settings, start lines, TLS
// set-up failure, and real clients (mosquitto, paho over WebSocket) served by a
// tiny processor over loopback.

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "EndpointFixture.h"
#include "halvik/endpoint/MqttAcceptor.h"

namespace halvik::test {
namespace {

// A loopback listener. The path is set even for plain MQTT, and it matches the one the paho script
// asks for.
config::MqttConfig listener(int port, bool websocket = false,
                            std::optional<config::SslConfig> ssl = std::nullopt) {
    config::MqttConfig::Fields f;
    f.host = "127.0.0.1";
    f.port = port;
    f.maxMessageSize = 65536;
    f.connectTimeout = 5000;
    f.useWebsocket = websocket;
    f.websocketPath = "/mqtt";
    f.ssl = std::move(ssl);
    f.retrySize = 10;
    f.retryInterval = 2000;
    return config::MqttConfig(f);
}

config::SslConfig sslConfig(std::string crt, std::string key) {
    config::SslConfig::Fields f;
    f.crt = std::move(crt);
    f.key = std::move(key);
    return config::SslConfig(f);
}

// A port that is free on loopback right now.
int freePort() {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes on return, which releases the
    // port for the listener under test.
    boost::asio::ip::tcp::acceptor a(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Every label is padded to five characters, so start lines of different protocols align.
TEST(MqttAcceptorTest, ProtocolLabels) {
    const auto tls = sslConfig("c.pem", "k.pem");
    EXPECT_EQ(MqttAcceptor::getProtocolDesc(listener(1)), "mqtt ");
    EXPECT_EQ(MqttAcceptor::getProtocolDesc(listener(1, false, tls)), "mqtts");
    EXPECT_EQ(MqttAcceptor::getProtocolDesc(listener(1, true)), "ws   ");
    EXPECT_EQ(MqttAcceptor::getProtocolDesc(listener(1, true, tls)), "wss  ");
}

TEST(MqttAcceptorTest, IdIsARandomVersion4Uuid) {
    // The third group must begin with 4, the UUID version, and the fourth with 8, 9, a or b, the
    // variant bits.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = MqttAcceptor::randomUuid();
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
        seen.insert(id);
    }
    // A set drops duplicates, so 50 entries mean that 50 calls gave 50 different values.
    EXPECT_EQ(seen.size(), 50u);
    FakeContext context;
    MqttAcceptor acceptor(context, listener(1));
    // Two reads agree: the identifier belongs to the acceptor and is not drawn anew on each call.
    EXPECT_EQ(acceptor.id(), acceptor.id());
    EXPECT_TRUE(std::regex_match(acceptor.id(), uuid));
}

TEST(MqttAcceptorTest, ListenerOptionsCarryTheConfiguration) {
    // fields() gives a modifiable set of values, from which a changed configuration is built; the
    // nested TLS settings are altered the same way.
    config::MqttConfig::Fields f = listener(8883, true, sslConfig("c.pem", "k.pem")).fields();
    f.proxy = true;
    f.websocketPath = "/ws";
    config::SslConfig::Fields s = f.ssl->fields();
    s.ca = "ca.pem";
    f.ssl = config::SslConfig(s);
    const net::ListenerOptions o = MqttAcceptor::listenerOptions(config::MqttConfig(f));
    EXPECT_EQ(o.host, "127.0.0.1");  // the bind address
    EXPECT_EQ(o.port, 8883);
    // Fatal, because the next lines dereference o.tls.
    ASSERT_TRUE(o.tls);
    EXPECT_EQ(o.tls->crt, "c.pem");
    EXPECT_EQ(o.tls->key, "k.pem");
    EXPECT_EQ(o.tls->ca, "ca.pem");
    EXPECT_TRUE(o.websocket);
    EXPECT_EQ(o.websocketPath, "/ws");
    EXPECT_TRUE(o.proxy);
}

// Waits until the logger holds a line that satisfies pred.
template <typename Pred>
bool waitForLine(const RecordingLogger& logger, Pred pred) {
    // Polls up to 500 times with 10 ms between tries, about five seconds, because lines can be
    // logged by other threads after the client has finished.
    for (int i = 0; i < 500; ++i) {
        for (const LogLine& l : logger.lines()) {
            if (pred(l))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A failed bind is reported by a log line alone: the stream gets no error and boundPort() stays 0.
// The second listener speaks WebSocket, so its line can be told apart by the label.
TEST(MqttAcceptorTest, StartLinesAndASecondListenerOnTheSamePort) {
    FakeContext context;
    const int port = freePort();
    MqttAcceptor first(context, listener(port));
    MqttAcceptor second(context, listener(port, true));
    int errors = 0;
    StreamObserver<EndpointPtr> observer{[](EndpointPtr) {}, [&](std::exception_ptr) { ++errors; },
                                         [] {}};
    first.accept(observer);
    second.accept(observer);
    const std::string p = std::to_string(port);
    // The label brings its own padding and one more blank follows, hence two blanks after mqtt and
    // four after ws.
    const std::vector<LogLine> expected{
        {"INFO", "mqtt  start success host：127.0.0.1 port: " + p},
        {"SEVERE", "ws    start error host：127.0.0.1 port: " + p + " (Address already in use)"},
    };
    EXPECT_EQ(context.logger_.lines(), expected);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(first.boundPort(), port);
    EXPECT_EQ(second.boundPort(), 0);
}

// The opposite of a failed bind: missing certificate files raise one error on the stream and log
// nothing.
TEST(MqttAcceptorTest, TlsSetUpFailureGoesToTheStreamWithoutAStartLine) {
    FakeContext context;
    MqttAcceptor acceptor(
        context, listener(freePort(), false, sslConfig("no-such-cert.pem", "no-such-key.pem")));
    int errors = 0;
    acceptor.accept({[](EndpointPtr) {}, [&](std::exception_ptr) { ++errors; }, [] {}});
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(context.logger_.lines().empty());
    EXPECT_EQ(acceptor.boundPort(), 0);
}

// ---- real clients -----------------------------------------------------------------

// Just enough of a broker: accepts every CONNECT, answers PINGREQ, SUBSCRIBE (then
// sends one message on the first filter), PUBLISH QoS 1 and DISCONNECT.
class TinyBroker {
public:
    explicit TinyBroker(FakeContext& context) : context_(context) {}

    // The callback captures this, so the broker must outlive every acceptor that holds the
    // observer.
    StreamObserver<EndpointPtr> observer() {
        return {[this](EndpointPtr ep) { attach(ep); }, [](std::exception_ptr) {}, [] {}};
    }

    // Atomic because the test thread reads the counters while callbacks may run on other threads.
    // The first counts connections, the second CONNECT packets, the third identifiers the server
    // had to supply.
    std::atomic<int> endpoints{0};
    std::atomic<int> connects{0};
    std::atomic<int> assigned{0};

private:
    void attach(const EndpointPtr& ep) {
        ++endpoints;
        // A strong pointer in the callback would let the endpoint keep itself alive through its
        // own observer. With a weak one, a packet that arrives after the endpoint is gone is
        // ignored.
        std::weak_ptr<Endpoint> weak = ep;
        ep->receive({[this, weak](PacketPtr p) {
                         if (auto live = weak.lock())
                             handle(live, p);
                     },
                     [](std::exception_ptr) {}, [] {}});
    }

    void handle(const EndpointPtr& ep, const PacketPtr& p) {
        switch (p->kind()) {
            case PacketKind::Connect: {
                ++connects;
                ep->setConnected(true);
                ep->setClosed(false);
                ep->readIdle(0, {});
                auto props = codec::MqttProperties::create();
                if (ep->session().assignedClientId()) {
                    ++assigned;
                    props->addString(codec::prop::kAssignedClientIdentifier, ep->getClientId());
                }
                context_.registry_.registry(ep);
                ep->writeConnectAck(0, props);
                break;
            }
            case PacketKind::Ping:
                ep->writePong();
                break;
            case PacketKind::Subscribe: {
                auto s = packetAs<SubscribePacket>(p);
                std::vector<int32_t> codes;
                for (const auto& t : s->subscribeTopics())
                    codes.push_back(t.qos());
                ep->writeSubAck(s->messageId(), codes, s->getMqttProperties());
                if (s->subscribeTopics().empty())
                    break;
                const int32_t qos = s->subscribeTopics()[0].qos();
                auto payload = std::make_shared<const halvik::Bytes>(halvik::Bytes{'h', 'i'});
                ep->writeMessage(std::make_shared<PublishPacket>(
                    ep, qos ? 1 : 0, s->subscribeTopics()[0].topic(), qos, payload, false, false,
                    qos > 0, 0, std::nullopt));
                break;
            }
            case PacketKind::Publish: {
                auto m = packetAs<PublishPacket>(p);
                if (m->getQos() == 1)
                    ep->writePublishAck(m->messageId(), 0, nullptr);
                break;
            }
            case PacketKind::PublishAck:
                context_.retry_.cancelRetry(RetryMessage(ep->getClientId(), 0, p->messageId()));
                break;
            case PacketKind::Disconnect:
                ep->close();
                break;
            default:
                break;
        }
    }

    FakeContext& context_;
};

// Runs a shell command, returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {-1, out};
    char buf[512];
    // fread returns 0 at the end of the output, which ends the loop; a short block is appended
    // with its true length.
    while (size_t n = fread(buf, 1, sizeof buf, pipe))
        out.append(buf, n);
    // pclose waits for the command and returns a wait status, from which the exit code has to be
    // extracted.
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool haveTool(const std::string& path) {
    return std::filesystem::exists(path);
}

class ClientsTest : public ::testing::Test {
protected:
    void start(bool websocket) {
        port_ = freePort();
        acceptor_ = std::make_unique<MqttAcceptor>(context_, listener(port_, websocket));
        acceptor_->accept(broker_.observer());
        // A fatal failure here leaves start() only; the calling test goes on.
        ASSERT_EQ(acceptor_->boundPort(), port_);
    }
    ~ClientsTest() override {
        // acceptor_ is null when a test skipped before start(). Otherwise it is stopped while the
        // broker and context it uses still exist.
        if (acceptor_)
            acceptor_->stop();
    }

    bool logged(const std::string& prefix) {
        // rfind with position 0 matches only at the very start of the text, so it is a prefix
        // test.
        return waitForLine(context_.logger_,
                           [&](const LogLine& l) { return l.text.rfind(prefix, 0) == 0; });
    }

    FakeContext context_;
    TinyBroker broker_{context_};
    // Declared after the context and the broker, so it is destroyed before both.
    std::unique_ptr<MqttAcceptor> acceptor_;
    int port_ = 0;
};

TEST_F(ClientsTest, MosquittoClientsOnMqtt311And5) {
    if (!haveTool("/usr/bin/mosquitto_pub") || !haveTool("/usr/bin/mosquitto_sub")) {
        GTEST_SKIP() << "mosquitto clients not installed";
    }
    start(false);
    const std::string target = " -h 127.0.0.1 -p " + std::to_string(port_);
    for (std::string version : {"mqttv311", "mqttv5"}) {
        SCOPED_TRACE(version);
        // With -q 1 the publisher waits for its PUBACK, so status 0 shows that the acknowledgement
        // arrived. timeout turns a hanging client into a non-zero status.
        auto [pubStatus, pubOut] = run("timeout 20 mosquitto_pub -V " + version + target +
                                       " -i pub-" + version + " -q 1 -t a/b -m hello 2>&1");
        EXPECT_EQ(pubStatus, 0) << pubOut;
        // -C 1 makes the subscriber exit after one message, the one the broker sends on
        // subscribing.
        auto [subStatus, subOut] = run("timeout 20 mosquitto_sub -V " + version + target +
                                       " -i sub-" + version + " -q 1 -t a/b -C 1 2>&1");
        EXPECT_EQ(subStatus, 0) << subOut;
        EXPECT_EQ(subOut, "hi\n");
        EXPECT_TRUE(logged("write pub ack success  pub-" + version + " /127.0.0.1 "));
        // The fields after the address are QoS 1, packet identifier 1 and the payload in hex: 6869
        // is "hi".
        EXPECT_TRUE(logged("write pub success  sub-" + version + " /127.0.0.1 qos1 1 6869 "));
    }
    // Two protocol versions with one publisher and one subscriber each: 2 × 2 = 4.
    EXPECT_EQ(broker_.connects.load(), 4);
}

// paho over WebSocket: PINGREQ/PINGRESP, and an MQTT 5 CONNECT without an
// identifier that gets one assigned.
constexpr const char* kPahoScript = R"PY(
import sys, threading
import paho.mqtt.client as mqtt
from paho.mqtt.properties import Properties
from paho.mqtt.packettypes import PacketTypes

port = int(sys.argv[1])
done = threading.Event()
result = {}

def on_connect(client, userdata, flags, rc, properties=None):
    result["rc"] = rc
    ids = getattr(properties, "AssignedClientIdentifier", None) if properties else None
    result["assigned"] = ids
    client.subscribe("ws/t", qos=0)

def on_message(client, userdata, msg):
    result["payload"] = msg.payload
    done.set()

c = mqtt.Client(client_id="", transport="websockets", protocol=mqtt.MQTTv5)
c.ws_set_options(path="/mqtt")
c.on_connect = on_connect
c.on_message = on_message
c.connect("127.0.0.1", port, keepalive=1)
c.loop_start()
ok = done.wait(15)
# Stay a little longer than the keep-alive so that a PINGREQ goes out.
threading.Event().wait(2.5)
c.disconnect()
c.loop_stop()
print("rc=%s assigned=%s payload=%s" % (result.get("rc"), result.get("assigned"),
                                        result.get("payload")))
sys.exit(0 if ok else 1)
)PY";

TEST_F(ClientsTest, PahoOverWebSocketGetsAnAssignedIdentifier) {
    if (!haveTool("/usr/bin/python3"))
        GTEST_SKIP() << "no /usr/bin/python3";
    start(true);
    // Process id and port together keep parallel runs out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("halvik-ws-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    std::filesystem::create_directories(dir);
    const auto script = dir / "paho_ws.py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python reads it.
    std::ofstream(script) << kPahoScript;
    auto [status, out] = run("timeout 30 /usr/bin/python3 " + script.string() + " " +
                             std::to_string(port_) + " 2>&1");
    // Removed before any check, so the directory is gone whether the test skips, fails or passes.
    std::filesystem::remove_all(dir);
    // A Python without the paho package is a reason to skip, not a failure.
    if (out.find("No module named") != std::string::npos)
        GTEST_SKIP() << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rc=Success"), std::string::npos) << out;
    EXPECT_NE(out.find("assigned=halvik-"), std::string::npos) << out;
    EXPECT_NE(out.find("payload=b'hi'"), std::string::npos) << out;
    EXPECT_EQ(broker_.assigned.load(), 1);
    // The script uses a keep-alive of 1 s and lingers for 2.5 s, so a PINGREQ must have been
    // answered. The line names the assigned identifier.
    EXPECT_TRUE(logged("write pong success  halvik-"));
}

}  // namespace
}  // namespace halvik::test
