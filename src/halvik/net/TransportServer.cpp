/*
 * Binds a listening socket, accepts connections from it and spreads them round robin over a pool
 * of threads that each run one event loop. bind() prepares the TLS context and the settings shared
 * by the connections, opens the acceptor, starts the threads and posts the first doAccept(). From
 * then on doAccept() and onAccept() call each other on acceptStrand_, handing each accepted socket
 * to a TransportConnection that lives on its own strand. stop() undoes this in a fixed order:
 * acceptor first, then the open connections, then the loops and their threads.
 */
#include "halvik/net/TransportServer.h"

#include <openssl/ssl.h>
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <thread>

#include "halvik/net/TransportConnection.h"
#include "halvik/util/FailureCount.h"

namespace halvik::net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Bounds the retries at about 20 a second while accepting keeps failing.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

// The server's TLS context: chain + key, TLS 1.2 at least; with a CA file, client
// certificates are required and verified against it.
std::shared_ptr<ssl::context> buildTlsContext(const TlsOptions& o, BindResult& result) {
    // Fills in the result and returns null for the caller to pass on. The direct OpenSSL calls
    // give no error_code, so they pass an empty one, which becomes invalid_argument and leaves the
    // message without a reason part.
    auto fail = [&](error_code ec, const std::string& what) -> std::shared_ptr<ssl::context> {
        result.stage = BindResult::Stage::TlsContext;
        result.error = ec ? std::error_code(ec) : std::make_error_code(std::errc::invalid_argument);
        result.message = what + (ec ? ": " + ec.message() : std::string());
        return nullptr;
    };
    std::shared_ptr<ssl::context> ctx;
    try {
        // This constructor reports failure by throwing, unlike the later calls that fill ec; it is
        // caught here because bind() promises not to throw.
        ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    } catch (const boost::system::system_error& e) {
        return fail(e.code(), "TLS context");
    }
    error_code ec;
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::single_dh_use,
                     ec);
    if (ec)
        return fail(ec, "TLS options");
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
        return fail({}, "TLS minimum version");
    // Needed for session resumption once client certificates are verified.
    static constexpr unsigned char kSessionContext[] = "halvik";
    // The length leaves out the terminating zero: sizeof is 7, the id is 6 bytes.
    SSL_CTX_set_session_id_context(ctx->native_handle(), kSessionContext,
                                   sizeof(kSessionContext) - 1);
    ctx->use_certificate_chain_file(o.crt, ec);
    if (ec)
        return fail(ec, "TLS certificate chain " + o.crt);
    ctx->use_private_key_file(o.key, ssl::context::pem, ec);
    if (ec)
        return fail(ec, "TLS private key " + o.key);
    // Needs both files loaded, so it comes after the certificate and the key.
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        return fail({}, "TLS private key " + o.key + " does not match the certificate");
    if (o.ca) {
        // Sets what client certificates are verified against; the name list below is just what the
        // server tells clients it accepts.
        ctx->load_verify_file(*o.ca, ec);
        if (ec)
            return fail(ec, "TLS CA file " + *o.ca);
        // The context takes ownership of the list, so it is not freed here. If no names can be
        // read, verification still applies and no list is set.
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.ca->c_str()))
            SSL_CTX_set_client_CA_list(ctx->native_handle(), names);
        // With verify_peer alone, a client that presents no certificate would still be let in.
        ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
    } else {
        ctx->set_verify_mode(ssl::verify_none, ec);
    }
    if (ec)
        return fail(ec, "TLS verify mode");
    return ctx;
}

bool isWildcard(const std::optional<std::string>& host) {
    return !host || host->empty() || *host == "0.0.0.0" || *host == "::";
}

}  // namespace

// The state behind TransportServer. The pool's handlers capture a plain pointer to it, so it must
// outlive the threads, which the join in stop() ensures.
class TransportServer::Impl {
public:
    Impl(ListenerOptions options, std::function<void(std::shared_ptr<Connection>)> onConnection)
        : options_(std::move(options)),
          onConnection_(std::move(onConnection)),
          ioc_(std::make_shared<asio::io_context>(1)),
          acceptStrand_(asio::make_strand(ioc_->get_executor())),
          acceptor_(acceptStrand_),
          retryTimer_(acceptStrand_),
          connections_(std::make_shared<detail::ConnectionSet>()) {}

    // Joins the threads before any member is destroyed, as they still use failures_ and the accept
    // state.
    ~Impl() { stop(); }

    BindResult bind();
    void stop();
    tcp::endpoint local() const { return local_; }
    FailureCount& failures() { return failures_; }

private:
    BindResult bindFailure(error_code ec, const std::string& what);
    error_code openAndBind(const tcp::endpoint& ep, bool dualStack);
    void doAccept();
    void onAccept(error_code ec, tcp::socket socket, detail::Strand strand,
                  const std::shared_ptr<asio::io_context>& loop);

    ListenerOptions options_;
    std::function<void(std::shared_ptr<Connection>)> onConnection_;
    // One event loop per pool thread; connections are spread over them, so a
    // connection's handlers stay on one thread and the loops share no lock.
    // The first loop also runs the acceptor.
    std::shared_ptr<asio::io_context> ioc_;
    std::vector<std::shared_ptr<asio::io_context>> loops_;
    size_t nextLoop_ = 0;  // on acceptStrand_
    detail::Strand acceptStrand_;
    // Built on acceptStrand_, which is built on ioc_: members are initialised in declaration
    // order, so these must stay in this order.
    tcp::acceptor acceptor_;
    asio::steady_timer retryTimer_;
    std::shared_ptr<detail::ConnectionSet> connections_;
    std::shared_ptr<const detail::ListenerSettings> settings_;
    // Keeps run() from returning on a loop that has no connection yet.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    // Stored at bind time, so it can still be read once the acceptor is closed; its port is 0
    // until then.
    tcp::endpoint local_;
    bool accepting_ = false;  // on acceptStrand_
    // This flag and stopped_ belong to the caller of bind() and stop() and have no lock, so those
    // calls must not overlap.
    bool bound_ = false;
    bool stopped_ = false;
    FailureCount failures_{FailureKind::IoCallback};
};

// Closes the acceptor so that a failed bind holds no socket; bound_ stays false, so stop() then
// has nothing to wait for.
BindResult TransportServer::Impl::bindFailure(error_code ec, const std::string& what) {
    BindResult r;
    r.stage = BindResult::Stage::Bind;
    r.error = ec;
    r.message = what + ": " + ec.message();
    error_code ignored;
    acceptor_.close(ignored);
    return r;
}

error_code TransportServer::Impl::openAndBind(const tcp::endpoint& ep, bool dualStack) {
    error_code ec;
    // A second attempt finds the acceptor open from the first, and open() would refuse it. The
    // error of this close is overwritten by open().
    acceptor_.close(ec);
    acceptor_.open(ep.protocol(), ec);
    if (ec)
        return ec;
    // SO_REUSEADDR only: a port that another socket listens on still fails to bind.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec)
        return ec;
    // Must be set between open and bind, since it decides whether the bound address also takes
    // IPv4.
    if (dualStack)
        acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec)
        return ec;
    acceptor_.bind(ep, ec);
    return ec;
}

BindResult TransportServer::Impl::bind() {
    // A stopped server is refused too, as stop() does its work once.
    if (bound_ || stopped_) {
        BindResult r;
        r.stage = BindResult::Stage::Bind;
        r.error = std::make_error_code(std::errc::operation_not_permitted);
        r.message = "bind called twice";
        return r;
    }
    auto settings = std::make_shared<detail::ListenerSettings>();
    if (options_.tls) {
        BindResult r;
        settings->tls = buildTlsContext(*options_.tls, r);
        if (!settings->tls)
            return r;
    }
    settings->websocket = options_.websocket;
    settings->websocketPath = options_.websocketPath;
    settings->proxy = options_.proxy;
    settings->handshakeTimeout = std::chrono::milliseconds(options_.handshakeTimeoutMs);
    settings->closeWait = std::chrono::milliseconds(options_.closeWaitMs);
    settings->onFailure = options_.onFailure;
    // Const from here on, so connections on different loops can read it without a lock.
    settings_ = std::move(settings);

    // Checked before the cast, which would turn 70000 into port 4464.
    if (options_.port < 0 || options_.port > 65535)
        return bindFailure(make_error_code(asio::error::invalid_argument),
                           "port " + std::to_string(options_.port));
    const auto port = static_cast<uint16_t>(options_.port);
    const std::string where = "bind " + (options_.host ? *options_.host : std::string("0.0.0.0")) +
                              ":" + std::to_string(port);

    error_code ec;
    if (isWildcard(options_.host)) {
        // All interfaces: IPv6 with IPv4-mapped addresses where IPv6 exists, else IPv4.
        ec = openAndBind(tcp::endpoint(tcp::v6(), port), true);
        // These errors mean that IPv6 is missing here. Others, such as a port in use, are reported
        // rather than retried on IPv4 alone.
        if (ec == asio::error::address_family_not_supported ||
            ec == boost::system::errc::address_not_available ||
            ec == asio::error::no_protocol_option)
            ec = openAndBind(tcp::endpoint(tcp::v4(), port), false);
    } else {
        tcp::endpoint ep;
        auto address = asio::ip::make_address(*options_.host, ec);
        if (!ec) {
            ep = tcp::endpoint(address, port);
        } else {
            tcp::resolver resolver(*ioc_);
            // Blocks the calling thread and needs no running loop. It also replaces the error that
            // make_address left in ec.
            auto results =
                resolver.resolve(*options_.host, std::to_string(port),
                                 tcp::resolver::passive | tcp::resolver::numeric_service, ec);
            if (!ec && results.empty())
                ec = asio::error::host_not_found;
            // A name with several addresses is bound on the first one.
            if (!ec)
                ep = *results.begin();
        }
        if (!ec)
            ec = openAndBind(ep, false);
    }
    if (ec)
        return bindFailure(ec, where);
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return bindFailure(ec, where);
    // Asks the socket, because with port 0 the system has chosen the port.
    local_ = acceptor_.local_endpoint(ec);
    if (ec)
        return bindFailure(ec, where);

    bound_ = true;
    // hardware_concurrency() may return 0 when the count is unknown, hence the minimum of 1.
    unsigned n = options_.threads > 0 ? static_cast<unsigned>(options_.threads)
                                      : std::max(1u, std::thread::hardware_concurrency());
    loops_.push_back(ioc_);
    while (loops_.size() < n)
        loops_.push_back(std::make_shared<asio::io_context>(1));
    for (unsigned i = 0; i < n; ++i) {
        // The guard must exist before the thread starts, or run() could find no work and end the
        // thread at once.
        work_.emplace_back(loops_[i]->get_executor());
        threads_.emplace_back([this, ioc = loops_[i], name = "Halvik-" + std::to_string(i + 1)] {
            pthread_setname_np(pthread_self(), name.c_str());
            // A callback that throws must not take a pool thread with it.
            for (;;) {
                try {
                    // Returns normally once the guard is gone and no work is left. After an
                    // exception it may be called again without a restart, and goes on with the
                    // handlers still queued.
                    ioc->run();
                    return;
                } catch (...) {
                    failures_.record();
                }
            }
        });
    }
    // Posted because accepting_ and nextLoop_ are touched on this strand; loops_ is complete by
    // now and no longer changes.
    asio::post(acceptStrand_, [this] {
        accepting_ = true;
        doAccept();
    });
    return BindResult{};
}

void TransportServer::Impl::doAccept() {
    // With 4 loops the picks go 0, 1, 2, 3, 0. A failed accept uses up its turn as well.
    auto loop = loops_[nextLoop_++ % loops_.size()];
    auto strand = asio::make_strand(loop->get_executor());
    // The strand passed here becomes the executor of the new socket, while the handler itself runs
    // on acceptStrand_, the acceptor's own.
    acceptor_.async_accept(strand, [this, strand, loop](error_code ec, auto socket) {
        onAccept(ec, tcp::socket(std::move(socket)), strand, loop);
    });
}

void TransportServer::Impl::onAccept(error_code ec, tcp::socket socket, detail::Strand strand,
                                     const std::shared_ptr<asio::io_context>& loop) {
    // An accept may have completed just before stop() closed the acceptor; returning here drops
    // its socket.
    if (!accepting_)
        return;
    if (ec) {
        // Out of descriptors and the like: try again shortly rather than spin.
        retryTimer_.expires_after(kAcceptRetryDelay);
        retryTimer_.async_wait([this](error_code e) {
            // Cancelling does not reach a wait that has already expired with its handler queued,
            // so accepting_ is checked too.
            if (!e && accepting_)
                doAccept();
        });
        return;
    }
    error_code ignored;
    // Failing to set either option is no reason to refuse the connection.
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<detail::TransportConnection>(loop, strand, std::move(socket),
                                                              settings_, connections_);
    // Added before the next accept and on the strand stop() waits for, so its snapshot includes
    // this connection.
    connections_->add(conn);
    // Posted to the connection's strand so that a slow or throwing callback does not hold up the
    // accept loop; the capture keeps the connection alive until then.
    asio::post(strand, [this, conn] { onConnection_(conn); });
    doAccept();
}

void TransportServer::Impl::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    if (!bound_)
        return;
    std::promise<void> acceptorClosed;
    asio::post(acceptStrand_, [this, &acceptorClosed] {
        accepting_ = false;
        error_code ignored;
        acceptor_.close(ignored);
        retryTimer_.cancel();
        acceptorClosed.set_value();
    });
    // After this wait no further connection can be added, so the snapshot below is complete.
    // Called from a pool thread, it could wait for itself, here or in the join.
    acceptorClosed.get_future().wait();
    for (auto& c : connections_->snapshot())
        c->abort();
    // Must precede the joins: while the guards exist, run() does not return.
    work_.clear();
    for (auto& t : threads_)
        t.join();
    threads_.clear();
}

TransportServer::TransportServer(ListenerOptions options,
                                 std::function<void(std::shared_ptr<Connection>)> onConnection)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(onConnection))) {}

// Defined here because Impl is an incomplete type in the header.
TransportServer::~TransportServer() = default;

BindResult TransportServer::bind() {
    return impl_->bind();
}

uint16_t TransportServer::boundPort() const {
    return impl_->local().port();
}

tcp::endpoint TransportServer::localEndpoint() const {
    return impl_->local();
}

void TransportServer::stop() {
    impl_->stop();
}

uint64_t TransportServer::failedCallbacks() const {
    return impl_->failures().count();
}

void TransportServer::expectFailures() {
    impl_->failures().expect();
}

}  // namespace halvik::net
