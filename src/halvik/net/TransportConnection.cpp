#include "halvik/net/TransportConnection.h"

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <string_view>

#include "halvik/net/PeerAddress.h"
#include "halvik/proxy/HAProxyHandler.h"

namespace halvik::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadChunk = 8 * 1024;
// Upgrade request limits: request line, header block, body.
constexpr size_t kHttpLineLimit = 4096;
constexpr size_t kHttpHeaderLimit = 8192;
constexpr size_t kHttpBodyLimit = 65536;
constexpr size_t kWebSocketPayloadLimit = 65536;
// Buffers gathered into one socket write.
constexpr size_t kWriteBatch = 64;
constexpr std::array<std::string_view, 3> kSubprotocols = {"mqtt", "mqttv3.1", "mqttv3.1.1"};

std::string peerText(asio::ip::tcp::socket& socket) {
    error_code ec;
    auto ep = socket.remote_endpoint(ec);
    return ec ? std::string() : peerAddressText(ep.address());
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The first subprotocol the client offers that the node speaks; empty for none.
std::string chooseSubprotocol(const http::request<http::string_body>& req) {
    auto [it, end] = req.equal_range(http::field::sec_websocket_protocol);
    for (; it != end; ++it) {
        std::string_view list = it->value();
        while (!list.empty()) {
            const size_t comma = list.find(',');
            std::string_view item = trim(list.substr(0, comma));
            for (auto p : kSubprotocols)
                if (item == p)
                    return std::string(p);
            if (comma == std::string_view::npos)
                break;
            list.remove_prefix(comma + 1);
        }
    }
    return {};
}

}  // namespace

void ConnectionSet::add(const std::shared_ptr<TransportConnection>& c) {
    std::lock_guard lock(mutex_);
    map_.emplace(c.get(), c);
}

void ConnectionSet::remove(const TransportConnection* c) {
    std::lock_guard lock(mutex_);
    map_.erase(c);
}

std::vector<std::shared_ptr<TransportConnection>> ConnectionSet::snapshot() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<TransportConnection>> out;
    for (auto& [_, weak] : map_)
        if (auto c = weak.lock())
            out.push_back(std::move(c));
    return out;
}

TransportConnection::TransportConnection(std::shared_ptr<asio::io_context> ioc, Strand strand,
                                         asio::ip::tcp::socket socket,
                                         std::shared_ptr<const ListenerSettings> settings,
                                         std::weak_ptr<ConnectionSet> registry)
    : ioc_(std::move(ioc)),
      strand_(std::move(strand)),
      settings_(std::move(settings)),
      registry_(std::move(registry)),
      raw_(std::move(socket)),
      clientAddress_(peerText(raw_.socket())),
      handshakeTimer_(strand_),
      httpBuffer_(kHttpHeaderLimit + kHttpBodyLimit + kHttpLineLimit),
      readBuffer_(kReadChunk),
      idleTimer_(strand_) {
    if (settings_->tls)
        tls_.emplace(raw_, *settings_->tls);
    if (settings_->websocket) {
        if (tls_)
            wss_.emplace(*tls_);
        else
            ws_.emplace(raw_);
    }
}

TransportConnection::~TransportConnection() {
    if (auto r = registry_.lock())
        r->remove(this);
}

void TransportConnection::setReceiver(std::function<void(std::span<const uint8_t>)> onBytes) {
    receiver_ = std::move(onBytes);
}

void TransportConnection::start() {
    asio::post(strand_, [self = shared_from_this()] { self->doStart(); });
}

void TransportConnection::doStart() {
    if (phase_ != Phase::Created || closed_ || closing_)
        return;
    if (settings_->proxy || tls_ || settings_->websocket) {
        // PROXY header, TLS handshake and upgrade must all be done within this time.
        handshakeTimer_.expires_after(settings_->handshakeTimeout);
        handshakeTimer_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec && !self->closed_ && self->phase_ != Phase::Mqtt)
                self->doClose();
        });
    }
    if (settings_->proxy) {
        phase_ = Phase::Proxy;
        proxyParser_.emplace();
        readProxy();
    } else {
        startTls();
    }
}

void TransportConnection::readProxy() {
    raw_.async_read_some(
        asio::buffer(readBuffer_),
        [self = shared_from_this()](error_code ec, size_t n) { self->onProxyRead(ec, n); });
}

void TransportConnection::onProxyRead(error_code ec, size_t n) {
    if (closed_)
        return;
    if (ec)
        return doClose();
    proxy::ParseResult r = proxyParser_->feed(std::span<const uint8_t>(readBuffer_.data(), n));
    switch (r.status) {
        case proxy::ParseStatus::NeedMore:
            readProxy();
            return;
        case proxy::ParseStatus::Invalid:
            doClose();
            return;
        case proxy::ParseStatus::Done:
            break;
    }
    {
        auto message =
            std::make_shared<const ProxyMessage>(proxy::HAProxyHandler::decode(r.header));
        std::lock_guard lock(proxyMutex_);
        proxyMessage_ = std::move(message);
    }
    proxyParser_.reset();
    // What followed the header belongs to the next layer.
    raw_.pushFront(std::span<const uint8_t>(readBuffer_.data() + r.consumed, n - r.consumed));
    startTls();
}

void TransportConnection::startTls() {
    if (!tls_)
        return startHttp();
    phase_ = Phase::Tls;
    tls_->async_handshake(asio::ssl::stream_base::server,
                          [self = shared_from_this()](error_code ec) {
                              if (self->closed_)
                                  return;
                              if (ec)
                                  return self->doClose();
                              self->startHttp();
                          });
}

void TransportConnection::startHttp() {
    if (!settings_->websocket)
        return enterMqtt();
    phase_ = Phase::Http;
    httpParser_.emplace();
    httpParser_->header_limit(kHttpHeaderLimit);
    httpParser_->body_limit(kHttpBodyLimit);
    auto handler = [self = shared_from_this()](error_code ec, size_t) { self->onHttpRead(ec); };
    if (tls_)
        http::async_read(*tls_, httpBuffer_, *httpParser_, std::move(handler));
    else
        http::async_read(raw_, httpBuffer_, *httpParser_, std::move(handler));
}

void TransportConnection::onHttpRead(error_code ec) {
    if (closed_)
        return;
    if (ec == http::error::body_limit)
        return respondAndClose(http::status::payload_too_large);
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return respondAndClose(http::status::request_header_fields_too_large);
    if (ec == http::error::bad_target || ec == http::error::bad_method ||
        ec == http::error::bad_version || ec == http::error::bad_field ||
        ec == http::error::bad_value || ec == http::error::bad_line_ending)
        return respondAndClose(http::status::bad_request);
    if (ec)
        return doClose();

    const auto& req = httpParser_->get();
    if (req.method_string().size() + 1 + req.target().size() + 9 > kHttpLineLimit)
        return respondAndClose(http::status::uri_too_long);
    if (req.target() != settings_->websocketPath)
        return respondAndClose(http::status::not_found);
    // A client sends nothing more until the upgrade is answered.
    if (httpBuffer_.size() != 0)
        return doClose();

    phase_ = Phase::Upgrade;
    if (wss_)
        acceptUpgrade(*wss_);
    else
        acceptUpgrade(*ws_);
}

template <typename WsStream>
void TransportConnection::acceptUpgrade(WsStream& ws) {
    // No Beast timeouts: handshakeTimer_ bounds the upgrade, and a Beast timer left
    // armed by a failed upgrade would keep the pool busy after the close.
    ws.set_option(websocket::permessage_deflate{});  // no extensions
    ws.read_message_max(kWebSocketPayloadLimit);
    ws.auto_fragment(false);  // one frame per send
    ws.set_option(websocket::stream_base::decorator(
        [proto = chooseSubprotocol(httpParser_->get())](websocket::response_type& res) {
            res.set(http::field::server, "Halvik");
            if (!proto.empty())
                res.set(http::field::sec_websocket_protocol, proto);
        }));
    ws.async_accept(httpParser_->get(), [self = shared_from_this(), &ws](error_code ec) {
        if (self->closed_)
            return;
        if (ec)
            return self->doClose();
        ws.binary(true);
        self->httpParser_.reset();
        self->httpBuffer_.clear();
        self->httpBuffer_.shrink_to_fit();
        self->enterMqtt();
    });
}

void TransportConnection::respondAndClose(http::status status) {
    httpResponse_.emplace(status, 11);
    httpResponse_->keep_alive(false);
    httpResponse_->content_length(0);
    auto handler = [self = shared_from_this()](error_code, size_t) { self->doClose(); };
    if (tls_)
        http::async_write(*tls_, *httpResponse_, std::move(handler));
    else
        http::async_write(raw_, *httpResponse_, std::move(handler));
}

void TransportConnection::enterMqtt() {
    handshakeTimer_.cancel();
    phase_ = Phase::Mqtt;
    startWriting();
    readMqtt();
}

void TransportConnection::readMqtt() {
    if (phase_ != Phase::Mqtt || closing_ || paused_ || reading_)
        return;
    reading_ = true;
    auto handler = [self = shared_from_this()](error_code ec, size_t n) {
        self->onMqttRead(ec, n);
    };
    auto buffer = asio::buffer(readBuffer_);
    if (wss_)
        wss_->async_read_some(buffer, std::move(handler));
    else if (ws_)
        ws_->async_read_some(buffer, std::move(handler));
    else if (tls_)
        tls_->async_read_some(buffer, std::move(handler));
    else
        raw_.async_read_some(buffer, std::move(handler));
}

void TransportConnection::onMqttRead(error_code ec, size_t n) {
    reading_ = false;
    if (closed_)
        return;
    if (ec)
        return doClose();
    // MQTT travels in binary frames only.
    if ((wss_ && wss_->got_text()) || (ws_ && ws_->got_text()))
        return doClose();
    if (paused_) {
        held_ = n;
        return;
    }
    deliver(n);
    readMqtt();
}

void TransportConnection::deliver(size_t n) {
    if (n > 0 && !closing_ && receiver_)
        receiver_(std::span<const uint8_t>(readBuffer_.data(), n));
}

void TransportConnection::pauseReading() {
    asio::post(strand_, [self = shared_from_this()] { self->paused_ = true; });
}

void TransportConnection::resumeReading() {
    asio::post(strand_, [self = shared_from_this()] {
        if (!self->paused_ || self->closed_)
            return;
        self->paused_ = false;
        if (self->held_ > 0) {
            const size_t n = self->held_;
            self->held_ = 0;
            self->deliver(n);
        }
        self->readMqtt();
    });
}

void TransportConnection::send(std::shared_ptr<const std::vector<uint8_t>> bytes,
                               std::function<void(bool)> done) {
    const size_t n = bytes ? bytes->size() : 0;
    if (queued_.fetch_add(n) + n > kHardOutputLimit)
        close();
    asio::post(strand_, [self = shared_from_this(),
                         p = Pending{std::move(bytes), std::move(done)}]() mutable {
        self->enqueue(std::move(p));
    });
}

void TransportConnection::enqueue(Pending p) {
    if (closed_ || closing_ || !p.bytes) {
        queued_.fetch_sub(p.bytes ? p.bytes->size() : 0);
        if (p.done)
            p.done(false);
        return;
    }
    queue_.push_back(std::move(p));
    startWriting();
}

void TransportConnection::startWriting() {
    if (writing_ || phase_ != Phase::Mqtt || queue_.empty() || closing_)
        return;
    writing_ = true;
    auto handler = [self = shared_from_this()](error_code ec, size_t) { self->onWritten(ec); };
    if (ws_ || wss_) {
        // Each send is one binary frame.
        inFlight_.push_back(std::move(queue_.front()));
        queue_.pop_front();
        auto buffer = asio::buffer(*inFlight_.front().bytes);
        if (wss_)
            wss_->async_write(buffer, std::move(handler));
        else
            ws_->async_write(buffer, std::move(handler));
        return;
    }
    writeBuffers_.clear();
    while (!queue_.empty() && inFlight_.size() < kWriteBatch) {
        inFlight_.push_back(std::move(queue_.front()));
        queue_.pop_front();
        writeBuffers_.push_back(asio::buffer(*inFlight_.back().bytes));
    }
    if (tls_)
        asio::async_write(*tls_, writeBuffers_, std::move(handler));
    else
        asio::async_write(raw_, writeBuffers_, std::move(handler));
}

void TransportConnection::onWritten(error_code ec) {
    writing_ = false;
    std::vector<Pending> batch = std::move(inFlight_);
    inFlight_.clear();
    size_t total = 0;
    for (const auto& p : batch)
        total += p.bytes->size();
    queued_.fetch_sub(total);
    if (ec)
        doClose();
    for (auto& p : batch)
        if (p.done)
            p.done(!ec);
    if (!ec)
        startWriting();
}

void TransportConnection::readIdle(int64_t periodMs, std::function<void()> action) {
    // Dispatch: called on the strand, the old detector is gone before this returns.
    asio::dispatch(strand_, [self = shared_from_this(), periodMs, a = std::move(action)]() mutable {
        self->doReadIdle(periodMs, std::move(a));
    });
}

void TransportConnection::doReadIdle(int64_t periodMs, std::function<void()> action) {
    ++idleGeneration_;
    idleTimer_.cancel();
    idleAction_.reset();
    idlePeriodMs_ = 0;
    if (closed_ || periodMs <= 0 || !action)
        return;
    idlePeriodMs_ = periodMs;
    idleAction_ = std::make_shared<std::function<void()>>(std::move(action));
    idleSince_ = Clock::now();
    armIdle(idleSince_ + std::chrono::milliseconds(periodMs));
}

void TransportConnection::armIdle(Clock::time_point at) {
    idleTimer_.expires_at(at);
    idleTimer_.async_wait(
        [self = shared_from_this(), gen = idleGeneration_](error_code) { self->onIdleTimer(gen); });
}

void TransportConnection::onIdleTimer(uint64_t generation) {
    // A replaced or removed detector, or a closed connection: nothing to do.
    if (generation != idleGeneration_ || closed_ || !idleAction_)
        return;
    const auto period = std::chrono::milliseconds(idlePeriodMs_);
    const auto now = Clock::now();
    const auto deadline = std::max(raw_.lastRead(), idleSince_) + period;
    if (now < deadline)
        return armIdle(deadline);
    // A whole period without a read: fire, and count the next period from now.
    idleSince_ = now;
    armIdle(now + period);
    auto action = idleAction_;  // the action may replace the detector
    (*action)();
}

void TransportConnection::close() {
    closing_.store(true);
    asio::post(strand_, [self = shared_from_this()] { self->doClose(); });
}

void TransportConnection::doClose() {
    if (closed_)
        return;
    closed_ = true;
    closing_.store(true);
    phase_ = Phase::Closed;
    handshakeTimer_.cancel();
    ++idleGeneration_;
    idleTimer_.cancel();
    idleAction_.reset();
    error_code ec;
    raw_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    raw_.socket().close(ec);
    // Queued writes fail now; the one in flight fails when its write completes.
    std::deque<Pending> pending = std::move(queue_);
    queue_.clear();
    for (const auto& p : pending)
        queued_.fetch_sub(p.bytes->size());
    for (auto& p : pending)
        if (p.done)
            p.done(false);
    // Drop what may hold the owner, so that no cycle outlives the connection.
    receiver_ = nullptr;
    if (auto r = registry_.lock())
        r->remove(this);

    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(closeMutex_);
        closeDone_ = true;
        callbacks.swap(closeCallbacks_);
    }
    for (auto& cb : callbacks)
        if (cb)
            cb();
}

void TransportConnection::onClose(std::function<void()> cb) {
    std::unique_lock lock(closeMutex_);
    if (closeDone_) {
        lock.unlock();
        if (cb)
            cb();
        return;
    }
    closeCallbacks_.push_back(std::move(cb));
}

std::shared_ptr<const ProxyMessage> TransportConnection::proxyMessage() const {
    std::lock_guard lock(proxyMutex_);
    return proxyMessage_;
}

}  // namespace halvik::net::detail
