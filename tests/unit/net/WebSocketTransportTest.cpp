// WebSocket listeners: upgrade on the exact path, subprotocols, binary frames
// both ways, continuation frames, limits, text frames, and WebSocket over TLS
// and behind a PROXY header.
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "NetTestSupport.h"

namespace halvik::net::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

// Drives WebSocket listeners with two kinds of client. A Beast stream goes through handshake,
// writeMessage and readMessage where the connection should work; raw sockets send the text from
// upgradeRequest where the request must be refused, cut short or joined to other bytes. Server
// behaviour is checked through the replies, the Connection and the bytes a Collected receiver got.
// The upgrade has to finish before any message is sent, and over TLS the TLS handshake has to come
// before the upgrade.
ListenerOptions wsListener() {
    ListenerOptions o;
    o.websocket = true;
    return o;
}

// Each extra header must bring its own \r\n, because the \r\n added last is the blank line that
// ends the header block.
std::string upgradeRequest(const std::string& path, const std::string& extraHeaders = "") {
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: mqtt\r\n" +
           extraHeaders + "\r\n";
}

// A Beast client, upgraded on /mqtt, offering the given subprotocols.
template <typename Ws>
websocket::response_type handshake(ClientLoop& loop, Ws& ws, const std::string& protocols = "mqtt",
                                   const std::string& path = "/mqtt") {
    // The decorator runs later, when Beast builds the request, so it captures protocols by value.
    // An empty string leaves the header out altogether instead of sending it empty.
    ws.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
        if (!protocols.empty())
            req.set(http::field::sec_websocket_protocol, protocols);
    }));
    websocket::response_type res;
    loop.must([&](auto h) { ws.async_handshake(res, "127.0.0.1", path, h); });
    // Beast sends text frames unless told otherwise, and the setting lasts for later messages. A
    // test that wants text must switch after this call.
    ws.binary(true);
    return res;
}

template <typename Ws>
Bytes readMessage(ClientLoop& loop, Ws& ws) {
    beast::flat_buffer b;
    // async_read gathers a whole message, however many frames it came in, so one call stands for
    // one message.
    loop.must([&](auto h) { ws.async_read(b, h); });
    auto data = b.cdata();
    const auto* p = static_cast<const uint8_t*>(data.data());
    // Copies the bytes out, since the buffer ends with this function.
    return Bytes(p, p + data.size());
}

template <typename Ws>
void writeMessage(ClientLoop& loop, Ws& ws, const Bytes& b) {
    loop.must([&](auto h) { ws.async_write(asio::buffer(b), h); });
}

TEST(WebSocketTransport, BinaryFramesBothWays) {
    TestServer server(wsListener());
    ASSERT_TRUE(server.result()) << server.result().message;
    ClientLoop loop;
    websocket::stream<tcp::socket> ws(connectTo(loop, server.endpoint()));
    auto res = handshake(loop, ws);
    EXPECT_EQ(res.result(), http::status::switching_protocols);
    // Beast returns an empty string for a header that is absent, so this checks that no extension
    // was agreed.
    EXPECT_EQ(res[http::field::sec_websocket_extensions], "");
    writeMessage(loop, ws, bytesOf("hello"));
    EXPECT_EQ(readMessage(loop, ws), bytesOf("hello"));
    EXPECT_TRUE(ws.got_binary());
    EXPECT_EQ(server.connection()->clientAddress(), "/127.0.0.1");
}

TEST(WebSocketTransport, EverySendIsOneFrameInEachSendersOrder) {
    TestServer server(wsListener(), [](const std::shared_ptr<Connection>& c) { c->start(); });
    ClientLoop loop;
    websocket::stream<tcp::socket> ws(connectTo(loop, server.endpoint()));
    handshake(loop, ws);
    auto c = server.connection();
    // The client's upgrade may be done before the server's connection reports itself active, so
    // wait before sending on it.
    ASSERT_TRUE(eventually([&] { return c->isActive(); }));
    // Three threads send at once; sends batch up behind the frame being written.
    constexpr int kWriters = 3;
    // Lengths run from 2 to 51 and then start again, so 400 sends go through the cycle eight
    // times. Neighbouring sends of one writer always differ in length, which exposes a lost,
    // swapped or merged frame.
    constexpr int kEach = 400;
    std::atomic<int> ok{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            // Every byte of a payload is the writer's number: writer 2 at i = 51 sends three bytes
            // of value 2.
            for (int i = 0; i < kEach; ++i)
                c->send(shared(Bytes(2 + i % 50, static_cast<uint8_t>(w))), [&](bool good) {
                    if (good)
                        ++ok;
                });
        });
    // Holds the index of the next send expected from each writer. Writers may interleave freely;
    // only the order within one writer is checked.
    std::vector<int> next(kWriters, 0);
    // Reads while the writers are still sending, and joins them only after the last frame.
    for (int m = 0; m < kWriters * kEach; ++m) {
        Bytes frame = readMessage(loop, ws);
        ASSERT_FALSE(frame.empty());
        const int w = frame[0];
        ASSERT_LT(w, kWriters);
        // One frame holds exactly one send: its length tells which of the writer's it is.
        ASSERT_EQ(frame, Bytes(2 + next[w] % 50, static_cast<uint8_t>(w))) << "frame " << m;
        ++next[w];
    }
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(next, std::vector<int>(kWriters, kEach));
    // Completion callbacks may run after the client has read the last frame. Waiting for all 1200
    // also keeps ok alive until the last one has used it.
    EXPECT_TRUE(eventually([&] { return ok == kWriters * kEach; }));
}

TEST(WebSocketTransport, AnswersTheFirstOfferedSubprotocolItSpeaks) {
    struct Case {
        const char* offered;
        const char* answered;
    };
    // The order of the client's list decides, not a preference of the server: "mqttv3.1.1,mqtt"
    // gives mqttv3.1.1. Unknown names are skipped, and names are case-sensitive, so "MQTT, foo"
    // matches nothing. An empty answer means that the upgrade succeeded without a subprotocol
    // header.
    const Case cases[] = {
        {"mqtt", "mqtt"},
        {"foo, mqttv3.1", "mqttv3.1"},
        {"mqttv3.1.1,mqtt", "mqttv3.1.1"},
        {"MQTT, foo", ""},
        {"", ""},
    };
    TestServer server(wsListener());
    ClientLoop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        websocket::stream<tcp::socket> ws(connectTo(loop, server.endpoint()));
        auto res = handshake(loop, ws, c.offered);
        EXPECT_EQ(res[http::field::sec_websocket_protocol], c.answered);
    }
}

TEST(WebSocketTransport, ContinuationFramesReachTheReceiverAsOneStream) {
    Collected got;
    TestServer server(wsListener(), [&](const std::shared_ptr<Connection>& c) { got.attach(c); });
    ClientLoop loop;
    websocket::stream<tcp::socket> ws(connectTo(loop, server.endpoint()));
    handshake(loop, ws);
    const Bytes packet = mqttConnect();
    // The first argument is the fin flag. False leaves the message open, so the next two writes
    // become continuation frames, and the cuts after 3 and 8 bytes fall inside the packet.
    loop.must([&](auto h) { ws.async_write_some(false, asio::buffer(packet.data(), 3), h); });
    loop.must([&](auto h) { ws.async_write_some(false, asio::buffer(packet.data() + 3, 5), h); });
    loop.must([&](auto h) {
        ws.async_write_some(true, asio::buffer(packet.data() + 8, packet.size() - 8), h);
    });
    ASSERT_TRUE(got.waitFor(packet.size()));
    EXPECT_EQ(got.bytes(), packet);
}

TEST(WebSocketTransport, TwoPacketsInOneFrameAndOneFramePerSend) {
    TestServer server(wsListener(), MqttAnswerer::attach);
    ClientLoop loop;
    websocket::stream<tcp::socket> ws(connectTo(loop, server.endpoint()));
    handshake(loop, ws);
    Bytes both = mqttConnect();
    for (uint8_t b : mqttPingReq())
        both.push_back(b);
    writeMessage(loop, ws, both);
    // Each read takes one message, so answers joined in a single frame would already fail the
    // first comparison.
    EXPECT_EQ(readMessage(loop, ws), (Bytes{0x20, 0x02, 0x00, 0x00}));
    EXPECT_EQ(readMessage(loop, ws), (Bytes{0xD0, 0x00}));
}

TEST(WebSocketTransport, TextFrameClosesTheConnection) {
    Collected got;
    TestServer server(wsListener(), [&](const std::shared_ptr<Connection>& c) { got.attach(c); });
    ClientLoop loop;
    websocket::stream<tcp::socket> ws(connectTo(loop, server.endpoint()));
    handshake(loop, ws);
    // Must follow handshake, which sets the stream to binary.
    ws.text(true);
    writeMessage(loop, ws, bytesOf("{\"hello\":1}"));
    beast::flat_buffer b;
    // run is used where an error is expected, since it hands the error back to the test.
    EXPECT_TRUE(loop.run([&](auto h) { ws.async_read(b, h); }).ec);
    EXPECT_TRUE(eventually([&] { return !server.connection()->isActive(); }));
    EXPECT_EQ(got.size(), 0u);
}

TEST(WebSocketTransport, MessageOverTheLimitIsRefused) {
    Collected got;
    TestServer server(wsListener(), [&](const std::shared_ptr<Connection>& c) { got.attach(c); });
    ClientLoop loop;
    {
        websocket::stream<tcp::socket> ws(connectTo(loop, server.endpoint()));
        handshake(loop, ws);
        // Exactly 65536 bytes must still pass. Beast splits the message into several frames here,
        // so the limit is met by their sum.
        writeMessage(loop, ws, Bytes(65536, 0x30));
        ASSERT_TRUE(got.waitFor(65536));
    }
    websocket::stream<tcp::socket> ws(connectTo(loop, server.endpoint()));
    handshake(loop, ws);
    // Without this Beast would send the message in smaller frames, and no single header would
    // announce 65537 bytes.
    ws.auto_fragment(false);  // one frame, refused on its header
    // The server may close before the whole frame is written.
    const Bytes tooBig(65537, 0x30);
    (void)loop.run([&](auto h) { ws.async_write(asio::buffer(tooBig), h); });
    beast::flat_buffer b;
    EXPECT_TRUE(loop.run([&](auto h) { ws.async_read(b, h); }).ec);
    EXPECT_TRUE(eventually([&] { return !server.connection(1)->isActive(); }));
    // Both connections feed the same collector, so an unchanged total shows that nothing of the
    // second message was delivered.
    EXPECT_EQ(got.size(), 65536u);
}

TEST(WebSocketTransport, OtherPathsGet404AndAreClosed) {
    TestServer server(wsListener());
    ClientLoop loop;
    // The path is compared as a whole and with case: a trailing slash, a longer path or a query
    // string is enough to miss.
    for (const char* path : {"/", "/mqtt/", "/mqtt/extra", "/mqttx", "/mqtt?x=1", "/MQTT"}) {
        SCOPED_TRACE(path);
        auto s = connectTo(loop, server.endpoint());
        writeAll(loop, s, bytesOf(upgradeRequest(path)));
        // The status line up to the end of the reason is 22 characters. readUntilClosed also needs
        // the server to close after answering.
        EXPECT_EQ(readUntilClosed(loop, s).substr(0, 22), "HTTP/1.1 404 Not Found");
    }
}

TEST(WebSocketTransport, RequestLimits) {
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    // Each request breaks one limit and stays within those checked before it. The long request
    // line has 10 + 4100 + 9 = 4119 bytes, over 4096 while the whole header block stays under
    // 8192. It gets 414 and not 404 despite its query, so length is judged before path. The body
    // case sends no body at all, so the announced length alone is refused.
    const Case cases[] = {
        {"header block over 8192 bytes",
         upgradeRequest("/mqtt", "X-Pad: " + std::string(8200, 'a') + "\r\n"), "HTTP/1.1 431"},
        {"request line over 4096 bytes", upgradeRequest("/mqtt?" + std::string(4100, 'q')),
         "HTTP/1.1 414"},
        {"body over 65536 bytes", upgradeRequest("/mqtt", "Content-Length: 70000\r\n"),
         "HTTP/1.1 413"},
        {"not an upgrade", "GET /mqtt HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
    };
    TestServer server(wsListener());
    ClientLoop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = connectTo(loop, server.endpoint());
        writeAll(loop, s, bytesOf(c.request));
        EXPECT_EQ(readUntilClosed(loop, s).substr(0, 12), c.status);
    }
}

TEST(WebSocketTransport, StalledUpgradeTimesOut) {
    ListenerOptions o = wsListener();
    o.handshakeTimeoutMs = 150;
    TestServer server(o);
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    // The blank line that would end the headers is missing, so the server keeps waiting until the
    // 150 ms run out.
    writeAll(loop, s, bytesOf("GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    EXPECT_TRUE(closedByPeer(loop, s));
}

TEST(WebSocketTransport, BehindAProxyHeaderInTheSameSegment) {
    ListenerOptions o = wsListener();
    o.proxy = true;
    TestServer server(o);
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    // A single write hands over both parts, so the server must keep the bytes read beyond the
    // PROXY line and use them as the start of the HTTP request.
    writeAll(
        loop, s,
        bytesOf("PROXY TCP4 203.0.113.9 198.51.100.1 51000 8083\r\n" + upgradeRequest("/mqtt")));
    // Reads just the 12 characters up to the status code. An upgraded connection stays open, so
    // reading until it closes would not end.
    std::array<char, 12> status{};
    loop.must([&](auto h) { asio::async_read(s, asio::buffer(status), h); });
    EXPECT_EQ(std::string(status.data(), status.size()), "HTTP/1.1 101");
    auto m = server.connection()->proxyMessage();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getSourceAddress(), "203.0.113.9");

    // And with a Beast client once the header has gone ahead.
    websocket::stream<tcp::socket> ws(connectTo(loop, server.endpoint()));
    // Goes to the socket below the WebSocket stream, and before handshake, because the listener
    // expects the PROXY line first.
    writeAll(loop, ws.next_layer(), bytesOf("PROXY UNKNOWN\r\n"));
    handshake(loop, ws);
    writeMessage(loop, ws, bytesOf("via proxy"));
    EXPECT_EQ(readMessage(loop, ws), bytesOf("via proxy"));
}

TEST(WebSocketTransport, OverTls) {
    const auto& certs = TestCerts::get();
    if (!certs.ok)
        GTEST_SKIP() << "no test certificates";
    ListenerOptions o = wsListener();
    // Setting the CA makes a client certificate mandatory, so the client context below loads one.
    o.tls = TlsOptions{certs.serverCrt, certs.serverKey, certs.ca};
    TestServer server(o, MqttAnswerer::attach);
    ClientLoop loop;
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file(certs.ca);
    ctx.set_verify_mode(ssl::verify_peer);
    ctx.use_certificate_chain_file(certs.clientCrt);
    ctx.use_private_key_file(certs.clientKey, ssl::context::pem);
    websocket::stream<ssl::stream<tcp::socket>> ws(connectTo(loop, server.endpoint()), ctx);
    // The inner TLS handshake has to be complete first, since the upgrade request travels through
    // it.
    loop.must([&](auto h) { ws.next_layer().async_handshake(ssl::stream_base::client, h); });
    auto res = handshake(loop, ws, "mqttv3.1");
    EXPECT_EQ(res[http::field::sec_websocket_protocol], "mqttv3.1");
    writeMessage(loop, ws, mqttConnect());
    EXPECT_EQ(readMessage(loop, ws), (Bytes{0x20, 0x02, 0x00, 0x00}));
    writeMessage(loop, ws, mqttPingReq());
    EXPECT_EQ(readMessage(loop, ws), (Bytes{0xD0, 0x00}));

    // A wrong path over TLS is answered in TLS too.
    websocket::stream<ssl::stream<tcp::socket>> other(connectTo(loop, server.endpoint()), ctx);
    loop.must([&](auto h) { other.next_layer().async_handshake(ssl::stream_base::client, h); });
    // An empty decorator adds nothing, so this request carries no subprotocol; the path alone is
    // wrong.
    other.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    websocket::response_type notFound;
    EXPECT_TRUE(
        loop.run([&](auto h) { other.async_handshake(notFound, "127.0.0.1", "/ws", h); }).ec);
    EXPECT_EQ(notFound.result(), http::status::not_found);
}

}  // namespace
}  // namespace halvik::net::test
