// Inbound back-pressure on every layered stack (TLS, WebSocket, WebSocket over
// TLS): bytes read while paused are held, not lost, and reach the receiver in
// order on resume.
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "NetTestSupport.h"

namespace halvik::net::test {
namespace {

namespace ssl = asio::ssl;
namespace websocket = boost::beast::websocket;

enum class Kind { Tls, WebSocket, WebSocketOverTls };

// A connected client of one kind, hand-shake done; send() writes one chunk (one
// binary frame on WebSocket).
class LayeredClient {
public:
    virtual ~LayeredClient() = default;
    virtual void send(const Bytes& b) = 0;
};

// Client for the kind that carries a plain byte stream, TLS over TCP. stream() is open to
// connect() because the TLS handshake has to be done before the first send().
template <typename Stream>
class ByteClient final : public LayeredClient {
public:
    // Forwarding moves the connected socket into the stream while clientTls_ stays an lvalue, as
    // the constructor of ssl::stream needs it.
    template <typename... Args>
    explicit ByteClient(ClientLoop& loop, Args&&... args)
        : loop_(loop), s_(std::forward<Args>(args)...) {}
    Stream& stream() { return s_; }
    void send(const Bytes& b) override {
        // must() blocks until the write has ended, so a buffer that only points at b stays valid
        // for the whole operation.
        loop_.must([&](auto h) { asio::async_write(s_, asio::buffer(b), h); });
    }

private:
    ClientLoop& loop_;
    Stream s_;
};

template <typename Ws>
class FrameClient final : public LayeredClient {
public:
    template <typename... Args>
    explicit FrameClient(ClientLoop& loop, Args&&... args)
        : loop_(loop), ws_(std::forward<Args>(args)...) {}
    Ws& stream() { return ws_; }
    // Runs the HTTP upgrade. The layers below have to be ready first: TCP connected and, over TLS,
    // that handshake done too.
    void upgrade() {
        websocket::response_type res;
        loop_.must([&](auto h) { ws_.async_handshake(res, "127.0.0.1", "/mqtt", h); });
        // Beast writes text messages unless told otherwise; this switches the later sends to
        // binary.
        ws_.binary(true);
    }
    void send(const Bytes& b) override {
        loop_.must([&](auto h) { ws_.async_write(asio::buffer(b), h); });
    }

private:
    ClientLoop& loop_;
    Ws ws_;
};

struct Case {
    const char* name;
    Kind kind;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class LayeredTransport : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        // Only the plain WebSocket kind can run without certificates. A skip in SetUp() also keeps
        // the test body from running.
        if (GetParam().kind != Kind::WebSocket && !TestCerts::get().ok)
            GTEST_SKIP() << "no test certificates";
    }

    // The two layers are chosen independently: Tls sets only tls, WebSocket sets only websocket,
    // and WebSocketOverTls passes both conditions and sets both.
    ListenerOptions listener() const {
        ListenerOptions o;
        o.websocket = GetParam().kind != Kind::Tls;
        if (GetParam().kind != Kind::WebSocket) {
            const auto& certs = TestCerts::get();
            o.tls = TlsOptions{certs.serverCrt, certs.serverKey, std::nullopt};
        }
        return o;
    }

    std::unique_ptr<LayeredClient> connect(ClientLoop& loop, const tcp::endpoint& ep) {
        auto tlsHandshake = [&](auto& tls) {
            loop.must([&](auto h) { tls.async_handshake(ssl::stream_base::client, h); });
        };
        switch (GetParam().kind) {
            case Kind::Tls: {
                auto c = std::make_unique<ByteClient<ssl::stream<tcp::socket>>>(
                    loop, connectTo(loop, ep), clientTls_);
                tlsHandshake(c->stream());
                return c;
            }
            case Kind::WebSocket: {
                auto c = std::make_unique<FrameClient<websocket::stream<tcp::socket>>>(
                    loop, connectTo(loop, ep));
                c->upgrade();
                return c;
            }
            case Kind::WebSocketOverTls: {
                auto c = std::make_unique<FrameClient<websocket::stream<ssl::stream<tcp::socket>>>>(
                    loop, connectTo(loop, ep), clientTls_);
                // next_layer() is the TLS stream under the WebSocket. Its handshake comes first
                // because the upgrade request already travels encrypted.
                tlsHandshake(c->stream().next_layer());
                c->upgrade();
                return c;
            }
        }
        return nullptr;
    }

private:
    ssl::context clientTls_{ssl::context::tls_client};
};

TEST_P(LayeredTransport, BytesReadWhilePausedArriveOnResume) {
    // Declared before the server, so it is destroyed after it: the receiver refers to got until
    // the server has stopped.
    Collected got;
    TestServer server(listener(), [&](const std::shared_ptr<Connection>& c) {
        // The pause has to come before attach(), which starts the connection and with it the
        // reading.
        c->pauseReading();
        got.attach(c);
    });
    ASSERT_TRUE(server.result()) << server.result().message;
    ClientLoop loop;
    auto client = connect(loop, server.endpoint());
    auto c = server.connection();

    // Paused before the first read: nothing is read until resume.
    client->send(bytesOf("abc"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(got.size(), 0u);
    c->resumeReading();
    ASSERT_TRUE(got.waitFor(3));

    // Paused with a read in flight: what it reads is held until resume.
    c->pauseReading();
    // The pause comes from the test thread; this wait gives it time to take effect before new
    // bytes arrive.
    std::this_thread::sleep_for(20ms);
    client->send(bytesOf("def"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(got.size(), 3u);
    c->resumeReading();
    ASSERT_TRUE(got.waitFor(6));

    // Reading goes on after the held bytes.
    client->send(bytesOf("ghi"));
    ASSERT_TRUE(got.waitFor(9));
    // waitFor() looks at the count alone; comparing the content also catches held bytes that came
    // twice or out of order.
    EXPECT_EQ(got.bytes(), bytesOf("abcdefghi"));
    EXPECT_TRUE(c->isActive());
}

INSTANTIATE_TEST_SUITE_P(Kinds, LayeredTransport,
                         ::testing::Values(Case{"Tls", Kind::Tls},
                                           Case{"WebSocket", Kind::WebSocket},
                                           Case{"WebSocketOverTls", Kind::WebSocketOverTls}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace halvik::net::test
