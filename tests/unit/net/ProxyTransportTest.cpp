// PROXY header intake on plain TCP listeners.
#include <atomic>

#include "NetTestSupport.h"

namespace halvik::net::test {
namespace {

ListenerOptions proxyListener() {
    ListenerOptions o;
    o.proxy = true;
    return o;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Version 2 PROXY TCP4 203.0.113.9:51000 -> 198.51.100.1:1883 with an SSL TLV
// carrying the version TLS1.3 and the common name client-1.
Bytes v2Header() {
    // The lengths nest: 12 bytes of addresses and ports plus a 3-byte TLV head and its 25 bytes
    // make 40 (0x28). The 25 are 5 fixed bytes, 3 + 6 for the version and 3 + 8 for the name.
    // Changing a text means changing its own length and both outer ones. With the 16 bytes in
    // front, the header is 56 bytes long.
    return {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A,  // signature
            0x21, 0x11, 0x00, 0x28,                       // v2 PROXY, TCP over IPv4, 40 bytes
            203,  0,    113,  9,    198,  51,   100,  1,  // addresses
            0xC7, 0x38, 0x07, 0x5B,                       // ports
            0x20, 0x00, 0x19,                             // PP2_TYPE_SSL, 25 bytes
            0x01, 0x00, 0x00, 0x00, 0x00,                 // client SSL, verify ok
            0x21, 0x00, 0x06, 'T',  'L',  'S',  '1',  '.',  '3',               // SSL_VERSION
            0x22, 0x00, 0x08, 'c',  'l',  'i',  'e',  'n',  't',  '-',  '1'};  // SSL_CN
}

TEST(ProxyTransport, VersionOneHeaderAndDataInOneSegment) {
    TestServer server(proxyListener());
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    // Header and data go out in one write, so what follows the line end has to be kept and
    // delivered as data.
    writeAll(
        loop, s,
        cat({bytesOf("PROXY TCP4 203.0.113.9 198.51.100.1 51000 1883\r\n"), bytesOf("hello")}));
    EXPECT_EQ(readExactly(loop, s, 5), bytesOf("hello"));  // the header is not passed on
    // The echo has already come back, so the header has been parsed and its message can be checked
    // without waiting.
    auto c = server.connection();
    ASSERT_NE(c->proxyMessage(), nullptr);
    EXPECT_EQ(c->proxyMessage()->toString(),
              "ProxyMessage[sourceAddress=203.0.113.9, destinationAddress=198.51.100.1, ssl=null, "
              "sslCn=null, sslVersion=null]");
    EXPECT_EQ(c->clientAddress(), "/127.0.0.1");  // the socket's peer stays as it is
}

TEST(ProxyTransport, VersionTwoHeaderSplitAcrossSegments) {
    Collected got;
    TestServer server(proxyListener(),
                      [&](const std::shared_ptr<Connection>& c) { got.attach(c); });
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    // 56 header bytes and 14 of CONNECT make 70. The cut at 10 falls inside the 12-byte signature
    // and the cut at 50 inside the common name, after "cl"; the last piece holds the final 6
    // header bytes and the whole packet.
    const Bytes all = cat({v2Header(), mqttConnect()});
    // The connection is handed over on accept, before any header byte is sent, which lets the test
    // see proxyMessage() still null.
    auto c = server.connection();
    writeAll(loop, s, Bytes(all.begin(), all.begin() + 10));
    // Without a pause between the writes, TCP could join the pieces and the split would go
    // untested.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(c->proxyMessage(), nullptr);
    writeAll(loop, s, Bytes(all.begin() + 10, all.begin() + 50));
    std::this_thread::sleep_for(20ms);
    writeAll(loop, s, Bytes(all.begin() + 50, all.end()));
    ASSERT_TRUE(got.waitFor(mqttConnect().size()));
    EXPECT_EQ(got.bytes(), mqttConnect());
    auto m = c->proxyMessage();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getSourceAddress(), "203.0.113.9");
    EXPECT_EQ(m->getSslVersion(), "TLS1.3");
    EXPECT_EQ(m->getSslCn(), "client-1");
}

TEST(ProxyTransport, LocalCommandHasNoAddresses) {
    TestServer server(proxyListener());
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    // The length field after the signature and two more bytes is zero, so the data starts right at
    // byte 16.
    writeAll(loop, s,
             {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x20, 0x00,
              0x00, 0x00, 'o', 'k'});
    EXPECT_EQ(readExactly(loop, s, 2), bytesOf("ok"));
    auto m = server.connection()->proxyMessage();
    // A header without addresses still yields a message; null is what a connection has when no
    // header was read.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getSourceAddress(), std::nullopt);
    EXPECT_EQ(m->getDestinationAddress(), std::nullopt);
}

TEST(ProxyTransport, ConnectionWithoutAHeaderIsClosed) {
    Collected got;
    TestServer server(proxyListener(),
                      [&](const std::shared_ptr<Connection>& c) { got.attach(c); });
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    auto c = server.connection();
    std::atomic<int> closes{0};
    c->onClose([&] { ++closes; });
    // A CONNECT starts with 0x10, which begins neither the text form ("P") nor the binary one
    // (0x0D).
    writeAll(loop, s, mqttConnect());
    EXPECT_TRUE(closedByPeer(loop, s));
    EXPECT_TRUE(eventually([&] { return closes == 1; }));
    EXPECT_EQ(got.size(), 0u);
    EXPECT_EQ(c->proxyMessage(), nullptr);
}

TEST(ProxyTransport, IncompleteHeaderTimesOut) {
    ListenerOptions o = proxyListener();
    o.handshakeTimeoutMs = 150;
    TestServer server(o);
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    // A valid beginning of a header, so nothing is malformed and only the 150 ms limit can end the
    // wait. closedByPeer() itself gives up with an exception once a read takes longer than kWait.
    writeAll(loop, s, bytesOf("PROXY TCP4 "));
    EXPECT_TRUE(closedByPeer(loop, s));
    EXPECT_FALSE(server.connection()->isActive());
}

}  // namespace
}  // namespace halvik::net::test
