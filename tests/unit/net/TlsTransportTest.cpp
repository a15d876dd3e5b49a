// TLS listeners: server certificate, required client certificates, a context
// that cannot be built, and a PROXY header in clear ahead of the handshake.
#include <atomic>
#include <functional>
#include <mutex>

#include "NetTestSupport.h"

namespace halvik::net::test {
namespace {

namespace ssl = asio::ssl;

// Runs real TLS handshakes over loopback between a listener and Boost.Asio clients, both set up
// from one shared certificate set. tlsListener builds the server's options and clientContext the
// matching client side. In most tests echoOverTls then drives handshake, write and read, and hands
// back the first error, so EXPECT_FALSE on its result means the whole round trip worked. Client
// operations run on the ClientLoop thread while the server calls back from its own threads, so
// tests wait with eventually before judging the server's side.
class TlsTransport : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so the bodies use the certificate paths
    // without checking them again.
    void SetUp() override {
        if (!certs().ok)
            GTEST_SKIP() << "the openssl command could not make test certificates";
    }
    static const TestCerts& certs() { return TestCerts::get(); }

    static ListenerOptions tlsListener(bool requireClientCert) {
        ListenerOptions o;
        o.tls = TlsOptions{certs().serverCrt, certs().serverKey, std::nullopt};
        // The CA is the only difference between the two kinds of listener: with it set, a client
        // without a certificate is turned away.
        if (requireClientCert)
            o.tls->ca = certs().ca;
        return o;
    }

    // A client that trusts the test CA and checks the server's name 127.0.0.1.
    static std::unique_ptr<ssl::context> clientContext(bool withCert) {
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        ctx->load_verify_file(certs().ca);
        ctx->set_verify_mode(ssl::verify_peer);
        // A server certificate that fails the chain or name check fails the client's handshake, so
        // each successful echo also proves that the listener presented the right certificate.
        ctx->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
        if (withCert) {
            ctx->use_certificate_chain_file(certs().clientCrt);
            ctx->use_private_key_file(certs().clientKey, ssl::context::pem);
        }
        return ctx;
    }
};

// Handshake, one echo round trip; the error of the first step that failed.
template <typename Stream>
boost::system::error_code echoOverTls(ClientLoop& loop, Stream& tls) {
    if (auto ec = loop.run([&](auto h) { tls.async_handshake(ssl::stream_base::client, h); }).ec)
        return ec;
    // The explicit length 4 leaves out the literal's terminating null, so exactly the four bytes
    // read back below are sent.
    if (auto ec = loop.run([&](auto h) { asio::async_write(tls, asio::buffer("ping", 4), h); }).ec)
        return ec;
    std::array<char, 4> back{};
    if (auto ec = loop.run([&](auto h) { asio::async_read(tls, asio::buffer(back), h); }).ec)
        return ec;
    EXPECT_EQ(std::string(back.data(), 4), "ping");
    return {};
}

TEST_F(TlsTransport, ServesClientsWithoutCertificatesWhenNoCaIsSet) {
    TestServer server(tlsListener(false));
    ASSERT_TRUE(server.result()) << server.result().message;
    ClientLoop loop;
    // A client that holds a certificate must get through as well, although this listener has no CA
    // to check it against.
    for (bool withCert : {false, true}) {
        auto ctx = clientContext(withCert);
        ssl::stream<tcp::socket> tls(connectTo(loop, server.endpoint()), *ctx);
        EXPECT_FALSE(echoOverTls(loop, tls)) << "client certificate: " << withCert;
    }
}

TEST_F(TlsTransport, CaRequiresAClientCertificate) {
    Collected refused;
    std::atomic<int> accepted{0};
    TestServer server(tlsListener(true), [&](const std::shared_ptr<Connection>& c) {
        // The post-increment yields 0 for the first connection, which echoes, and 1 for the
        // second, which only collects. The first client finishes its round trip before the second
        // connects, so the order is fixed.
        if (accepted++ == 0)
            echo(c);
        else
            refused.attach(c);
    });
    ASSERT_TRUE(server.result()) << server.result().message;
    ClientLoop loop;
    {
        auto ctx = clientContext(true);
        ssl::stream<tcp::socket> tls(connectTo(loop, server.endpoint()), *ctx);
        EXPECT_FALSE(echoOverTls(loop, tls));
    }
    auto ctx = clientContext(false);
    ssl::stream<tcp::socket> tls(connectTo(loop, server.endpoint()), *ctx);
    // With TLS 1.3 the client learns of the refusal only when it reads.
    EXPECT_TRUE(echoOverTls(loop, tls));
    // Index 1 is the client without a certificate: a connection is recorded when it is handed
    // over, even if its handshake then fails.
    auto c = server.connection(1);
    EXPECT_TRUE(eventually([&] { return !c->isActive(); }));
    // Checked only after the connection has ended, since an empty collection before that would
    // prove nothing. The client's "ping" must never reach the receiver.
    EXPECT_EQ(refused.size(), 0u);
}

TEST_F(TlsTransport, TlsOneDotOneIsRefused) {
    Collected got;
    TestServer server(tlsListener(false),
                      [&](const std::shared_ptr<Connection>& c) { got.attach(c); });
    ClientLoop loop;
    auto ctx = clientContext(false);
    // Let the client offer TLS 1.0 and 1.1 only; OpenSSL needs security level 0 for them.
    SSL_CTX_set_security_level(ctx->native_handle(), 0);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_1_VERSION);
    ssl::stream<tcp::socket> tls(connectTo(loop, server.endpoint()), *ctx);
    auto ec = loop.run([&](auto h) { tls.async_handshake(ssl::stream_base::client, h); }).ec;
    EXPECT_TRUE(ec);
    EXPECT_TRUE(eventually([&] { return !server.connection()->isActive(); }));
    EXPECT_EQ(got.size(), 0u);
}

TEST_F(TlsTransport, ContextThatCannotBeBuiltFailsBeforeBinding) {
    struct Case {
        const char* name;
        TlsOptions tls;
    };
    const std::string missing = certs().dir + "/missing.pem";
    const Case cases[] = {
        {"missing chain", {missing, certs().serverKey, std::nullopt}},
        {"missing key", {certs().serverCrt, missing, std::nullopt}},
        {"missing CA", {certs().serverCrt, certs().serverKey, missing}},
        {"key of another certificate", {certs().serverCrt, certs().clientKey, std::nullopt}},
        {"key file as chain", {certs().serverKey, certs().serverKey, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListenerOptions o;
        o.host = "127.0.0.1";
        o.tls = c.tls;
        // TransportServer is used directly because TestServer binds in its constructor; this also
        // means the loopback host has to be set by hand above.
        TransportServer server(o, echo);
        BindResult r = server.bind();
        EXPECT_FALSE(r);
        EXPECT_EQ(r.stage, BindResult::Stage::TlsContext);
        EXPECT_TRUE(r.error);
        EXPECT_FALSE(r.message.empty());
        // Port 0 shows that the failure came before a listening socket was bound.
        EXPECT_EQ(server.boundPort(), 0);
    }
}

TEST_F(TlsTransport, ProxyHeaderInClearAheadOfTheHandshake) {
    ListenerOptions o = tlsListener(false);
    o.proxy = true;
    TestServer server(o);
    ClientLoop loop;
    auto ctx = clientContext(false);
    ssl::stream<tcp::socket> tls(connectTo(loop, server.endpoint()), *ctx);
    // Writing to next_layer goes around the TLS stream, so the header travels in clear. It must be
    // complete before the handshake starts, or the ClientHello would come first.
    writeAll(loop, tls.next_layer(), bytesOf("PROXY TCP6 2001:db8::7 2001:db8::1 4000 8883\r\n"));
    EXPECT_FALSE(echoOverTls(loop, tls));
    auto m = server.connection()->proxyMessage();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getSourceAddress(), "2001:db8::7");
}

// Sends prefix and the first write (the ClientHello) in one gather write, so the
// server reads header and handshake bytes together.
class PrefixFirstWrite {
public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    // Keeps only a reference, so the socket must outlive this object and the TLS stream that holds
    // it.
    PrefixFirstWrite(tcp::socket& s, Bytes prefix) : s_(s), prefix_(std::move(prefix)) {}
    executor_type get_executor() { return s_.get_executor(); }
    lowest_layer_type& lowest_layer() { return s_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return s_.lowest_layer(); }

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& b, Token&& t) {
        return s_.async_read_some(b, std::forward<Token>(t));
    }

    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& b, Token&& t) {
        return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
            [this](auto handler, const Buffers& buffers) {
                // Once the prefix has gone out, every later write passes straight through.
                if (prefix_.empty())
                    return s_.async_write_some(buffers, std::move(handler));
                // These buffers only point at the bytes, so prefix_ must stay unchanged until the
                // write completes; it is cleared in the completion handler.
                std::vector<asio::const_buffer> all{asio::buffer(prefix_)};
                for (auto it = asio::buffer_sequence_begin(buffers);
                     it != asio::buffer_sequence_end(buffers); ++it)
                    all.push_back(*it);
                asio::async_write(
                    s_, all,
                    [this, h = std::move(handler)](boost::system::error_code ec, size_t n) mutable {
                        const size_t p = prefix_.size();
                        prefix_.clear();
                        // The TLS layer must hear only about its own bytes. With the 36-byte
                        // header below and a 300-byte hello, n is 336 and 300 is reported; a write
                        // that fails inside the prefix reports 0.
                        std::move(h)(ec, n > p ? n - p : 0);
                    });
            },
            t, b);
    }

private:
    tcp::socket& s_;
    Bytes prefix_;
};

TEST_F(TlsTransport, ProxyHeaderAndClientHelloInOneSegment) {
    ListenerOptions o = tlsListener(true);
    o.proxy = true;
    TestServer server(o);
    ClientLoop loop;
    auto ctx = clientContext(true);
    // Declared before the stream so that it is destroyed after it.
    tcp::socket socket = connectTo(loop, server.endpoint());
    ssl::stream<PrefixFirstWrite> tls(
        PrefixFirstWrite(socket, bytesOf("PROXY TCP4 192.0.2.1 192.0.2.2 1 2\r\n")), *ctx);
    EXPECT_FALSE(echoOverTls(loop, tls));
    auto m = server.connection()->proxyMessage();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getSourceAddress(), "192.0.2.1");
}

TEST_F(TlsTransport, FailedHandshakeIsReportedWithTheTlsReason) {
    struct Case {
        const char* name;
        bool requireClientCert;
        std::function<void(ClientLoop&, tcp::socket)> client;
        const char* reason;  // in the report; null: no report
    };
    const Case cases[] = {
        {"plain MQTT client", false,
         [](ClientLoop& loop, tcp::socket s) {
             writeAll(loop, s, mqttConnect());
             EXPECT_TRUE(closedByPeer(loop, s));
         },
         "wrong version number"},
        {"no client certificate", true,
         [](ClientLoop& loop, tcp::socket s) {
             auto ctx = clientContext(false);
             ssl::stream<tcp::socket> tls(std::move(s), *ctx);
             echoOverTls(loop, tls);
             // Waits for the server to close first, so that the failure it reports is the missing
             // certificate and not a client that left early.
             closedByPeer(loop, tls.next_layer());
         },
         "peer did not return a certificate"},
        {"client that leaves before its hello", false,
         [](ClientLoop&, tcp::socket s) { s.close(); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::vector<std::string> reports;
        ListenerOptions o = tlsListener(c.requireClientCert);
        o.onFailure = [&](const std::string& reason) {
            std::lock_guard lock(mutex);
            reports.push_back(reason);
        };
        TestServer server(o);
        ClientLoop loop;
        c.client(loop, connectTo(loop, server.endpoint()));
        auto conn = server.connection();
        EXPECT_TRUE(eventually([&] { return !conn->isActive(); }));
        // Declared after the server, so the lock is released before the server is stopped at the
        // end of the round.
        std::lock_guard lock(mutex);
        if (!c.reason) {
            EXPECT_TRUE(reports.empty()) << reports.front();
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        // rfind with position 0 matches only at the start, making this a prefix check.
        EXPECT_EQ(reports[0].rfind("TLS handshake from /127.0.0.1: ", 0), 0u) << reports[0];
        EXPECT_NE(reports[0].find(c.reason), std::string::npos) << reports[0];
    }
}

TEST_F(TlsTransport, StalledHandshakeTimesOut) {
    ListenerOptions o = tlsListener(false);
    // Far below the 5 s limit of a client read, which would otherwise throw and fail the test.
    o.handshakeTimeoutMs = 150;
    TestServer server(o);
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());  // never says hello
    EXPECT_TRUE(closedByPeer(loop, s));
}

}  // namespace
}  // namespace halvik::net::test
