// Closing a connection from the node's side: the last bytes reach the client, a
// WebSocket client sees a Close frame and a TLS client a close_notify, what the
// client still sends is dropped rather than answered with a reset, and every step
// ends by itself when the client does not play along.
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "NetTestSupport.h"
#include "halvik/net/TransportConnection.h"

namespace halvik::net::test {
namespace {

namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Connections that send "bye" on their first input and close once it is written.
void sayByeAndClose(const std::shared_ptr<Connection>& c) {
    std::weak_ptr<Connection> weak = c;
    auto said = std::make_shared<bool>(false);
    c->setReceiver([weak, said](std::span<const uint8_t>) {
        auto self = weak.lock();
        if (!self || std::exchange(*said, true))
            return;
        self->send(shared(bytesOf("bye")), [weak](bool) {
            if (auto s = weak.lock())
                s->close();
        });
    });
    c->start();
}

// Writes 1 KiB chunks, total bytes in all; the first error, if any.
boost::system::error_code keepWriting(ClientLoop& loop, tcp::socket& s, size_t total) {
    const Bytes chunk(1024, 0x30);
    for (size_t sent = 0; sent < total; sent += chunk.size())
        if (auto ec = loop.run([&](auto h) { asio::async_write(s, asio::buffer(chunk), h); }).ec)
            return ec;
    return {};
}

TEST(CloseTransport, LastBytesSurviveWhatTheClientStillSends) {
    TestServer server({}, sayByeAndClose);
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    writeAll(loop, s, mqttPingReq());
    EXPECT_EQ(readExactly(loop, s, 3), bytesOf("bye"));
    // The node has closed; a client that goes on writing is not reset...
    EXPECT_FALSE(keepWriting(loop, s, 64 * 1024));
    // ...and reads the end of the stream once it is done.
    s.shutdown(tcp::socket::shutdown_send);
    std::array<char, 16> buf;
    auto r = loop.run([&](auto h) { s.async_read_some(asio::buffer(buf), h); });
    EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
}

TEST(CloseTransport, DiscardEndsAfterTheCloseWaitOrTheByteBound) {
    struct Case {
        const char* name;
        int closeWaitMs;
        std::chrono::milliseconds pause;  // between the client's writes
    };
    const Case cases[] = {
        {"a slow client that never closes", 200, 20ms},
        {"a client that sends more than the bound", 60000, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListenerOptions o;
        o.closeWaitMs = c.closeWaitMs;
        TestServer server(o, sayByeAndClose);
        ClientLoop loop;
        auto s = connectTo(loop, server.endpoint());
        writeAll(loop, s, mqttPingReq());
        EXPECT_EQ(readExactly(loop, s, 3), bytesOf("bye"));
        // Once the node stops reading, writes fail: it has closed for good.
        boost::system::error_code ec;
        const auto end = std::chrono::steady_clock::now() + kWait;
        size_t sent = 0;
        while (!ec && std::chrono::steady_clock::now() < end &&
               sent < 64 * detail::TransportConnection::kDrainLimit) {
            ec = keepWriting(loop, s, 16 * 1024);
            sent += 16 * 1024;
            std::this_thread::sleep_for(c.pause);
        }
        EXPECT_TRUE(ec) << "sent " << sent;
    }
}

TEST(CloseTransport, TlsClientReadsCloseNotify) {
    const auto& certs = TestCerts::get();
    if (!certs.ok)
        GTEST_SKIP() << "no test certificates";
    ListenerOptions o;
    o.tls = TlsOptions{certs.serverCrt, certs.serverKey, std::nullopt};
    o.closeWaitMs = 200;
    TestServer server(o, sayByeAndClose);
    ClientLoop loop;
    ssl::context ctx(ssl::context::tls_client);
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "client answers" : "client never answers");
        ssl::stream<tcp::socket> tls(connectTo(loop, server.endpoint()), ctx);
        loop.must([&](auto h) { tls.async_handshake(ssl::stream_base::client, h); });
        writeAll(loop, tls, mqttPingReq());
        EXPECT_EQ(readExactly(loop, tls, 3), bytesOf("bye"));
        // End of file, not a truncated stream: the close_notify came first.
        std::array<char, 16> buf;
        auto r = loop.run([&](auto h) { tls.async_read_some(asio::buffer(buf), h); });
        EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
        if (answer) {
            EXPECT_FALSE(loop.run([&](auto h) { tls.async_shutdown(h); }).ec);
        }
        // Either way the node closes the socket.
        EXPECT_TRUE(closedByPeer(loop, tls.next_layer()));
    }
}

// Over an open WebSocket: a PINGREQ, the node's "bye", then its Close frame (code
// 1000), which the client answers before the stream ends.
template <typename WebSocket>
void expectByeAndANormalClose(ClientLoop& loop, WebSocket& ws) {
    websocket::response_type res;
    loop.must([&](auto h) { ws.async_handshake(res, "127.0.0.1", "/mqtt", h); });
    ws.binary(true);
    loop.must([&](auto h) { ws.async_write(asio::buffer(mqttPingReq()), h); });
    beast::flat_buffer b;
    loop.must([&](auto h) { ws.async_read(b, h); });
    EXPECT_EQ(beast::buffers_to_string(b.data()), "bye");
    auto r = loop.run([&](auto h) { ws.async_read(b, h); });
    EXPECT_EQ(r.ec, websocket::error::closed) << r.ec.message();
    EXPECT_EQ(ws.reason().code, websocket::close_code::normal);
}

TEST(CloseTransport, WebSocketClientReadsACloseFrame) {
    TestServer server(
        [] {
            ListenerOptions o;
            o.websocket = true;
            return o;
        }(),
        sayByeAndClose);
    ClientLoop loop;
    websocket::stream<tcp::socket> ws(connectTo(loop, server.endpoint()));
    // The Beast client answers the Close frame and waits for the end of the stream.
    expectByeAndANormalClose(loop, ws);
}

TEST(CloseTransport, CloseFrameUnansweredStillEnds) {
    ListenerOptions o;
    o.websocket = true;
    o.closeWaitMs = 200;
    TestServer server(o, sayByeAndClose);
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    writeAll(loop, s,
             bytesOf("GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n"));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        Bytes one = readExactly(loop, s, 1);
        head.push_back(static_cast<char>(one[0]));
    }
    ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 101");
    // One masked binary frame holding a PINGREQ.
    writeAll(loop, s, Bytes{0x82, 0x82, 0, 0, 0, 0, 0xC0, 0x00});
    EXPECT_EQ(readExactly(loop, s, 5), (Bytes{0x82, 0x03, 'b', 'y', 'e'}));
    // Close frame, code 1000; the client never answers it.
    EXPECT_EQ(readExactly(loop, s, 4), (Bytes{0x88, 0x02, 0x03, 0xE8}));
    EXPECT_EQ(readUntilClosed(loop, s), "");
}

TEST(CloseTransport, WebSocketOverTlsSendsCloseFrameAndCloseNotify) {
    const auto& certs = TestCerts::get();
    if (!certs.ok)
        GTEST_SKIP() << "no test certificates";
    ListenerOptions o;
    o.websocket = true;
    o.tls = TlsOptions{certs.serverCrt, certs.serverKey, std::nullopt};
    TestServer server(o, sayByeAndClose);
    ClientLoop loop;
    ssl::context ctx(ssl::context::tls_client);
    websocket::stream<ssl::stream<tcp::socket>> ws(connectTo(loop, server.endpoint()), ctx);
    loop.must([&](auto h) { ws.next_layer().async_handshake(ssl::stream_base::client, h); });
    // Beast's client shuts TLS down after the Close frames: it fails on a stream
    // that ends without the node's close_notify.
    expectByeAndANormalClose(loop, ws);
}

TEST(CloseTransport, ClientThatClosesFirstIsAnswered) {
    // The client starts the closing exchange; Beast's client fails it unless the node
    // answers each layer: the Close frame, and close_notify under it.
    const auto& certs = TestCerts::get();
    if (!certs.ok)
        GTEST_SKIP() << "no test certificates";
    ssl::context ctx(ssl::context::tls_client);
    for (bool ws : {false, true}) {
        SCOPED_TRACE(ws ? "WebSocket over TLS" : "TLS");
        ListenerOptions o;
        o.websocket = ws;
        o.tls = TlsOptions{certs.serverCrt, certs.serverKey, std::nullopt};
        TestServer server(o);
        ClientLoop loop;
        if (ws) {
            websocket::stream<ssl::stream<tcp::socket>> s(connectTo(loop, server.endpoint()), ctx);
            loop.must([&](auto h) { s.next_layer().async_handshake(ssl::stream_base::client, h); });
            websocket::response_type res;
            loop.must([&](auto h) { s.async_handshake(res, "127.0.0.1", "/mqtt", h); });
            s.binary(true);
            loop.must([&](auto h) { s.async_write(asio::buffer(mqttPingReq()), h); });
            beast::flat_buffer b;
            loop.must([&](auto h) { s.async_read(b, h); });
            auto r = loop.run([&](auto h) { s.async_close(websocket::close_code::normal, h); });
            EXPECT_FALSE(r.ec) << r.ec.message();
            EXPECT_TRUE(closedByPeer(loop, s.next_layer().next_layer()));
        } else {
            ssl::stream<tcp::socket> s(connectTo(loop, server.endpoint()), ctx);
            loop.must([&](auto h) { s.async_handshake(ssl::stream_base::client, h); });
            writeAll(loop, s, mqttPingReq());
            EXPECT_EQ(readExactly(loop, s, 2), mqttPingReq());
            auto r = loop.run([&](auto h) { s.async_shutdown(h); });
            EXPECT_FALSE(r.ec) << r.ec.message();
            EXPECT_TRUE(closedByPeer(loop, s.next_layer()));
        }
    }
}

}  // namespace
}  // namespace halvik::net::test
