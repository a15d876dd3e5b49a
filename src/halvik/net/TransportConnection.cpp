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

// Read buffer of TLS/WebSocket connections and of the PROXY phase.
constexpr size_t kReadChunk = 8 * 1024;
// Read buffer that each event-loop thread lends to its plain TCP connections.
constexpr size_t kLoopReadBuffer = 32 * 1024;
// An idle connection keeps at most this much output buffer capacity.
constexpr size_t kKeepOutputCapacity = 1024;
// Upgrade request limits: request line, header block, body.
constexpr size_t kHttpLineLimit = 4096;
constexpr size_t kHttpHeaderLimit = 8192;
constexpr size_t kHttpBodyLimit = 65536;
constexpr size_t kWebSocketPayloadLimit = 65536;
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

// The event-loop thread's read buffer, made on first use.
std::span<uint8_t> loopReadBuffer() {
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (!buffer)
        buffer = std::make_unique<uint8_t[]>(kLoopReadBuffer);
    return {buffer.get(), kLoopReadBuffer};
}

// Lets go of a vector's memory once it holds more than an idle connection keeps.
template <typename T>
void release(std::vector<T>& v) {
    v.clear();
    if (v.capacity() * sizeof(T) > kKeepOutputCapacity)
        std::vector<T>().swap(v);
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
      acceptedAt_(Clock::now()),
      timer_(strand_) {
    if (settings_->tls)
        tls_ = std::make_unique<Tls>(raw_, *settings_->tls);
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
        handshakeTimer_ = std::make_unique<asio::steady_timer>(strand_);
        handshakeTimer_->expires_after(settings_->handshakeTimeout);
        handshakeTimer_->async_wait([self = shared_from_this()](error_code ec) {
            if (!ec && !self->closed_ && self->phase_ != Phase::Mqtt)
                self->doClose();
        });
    }
    if (settings_->proxy) {
        phase_ = Phase::Proxy;
        proxyParser_ = std::make_unique<proxy::ProxyParser>();
        readBuffer_.resize(kReadChunk);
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
        std::lock_guard lock(mutex_);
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
    httpBuffer_ =
        std::make_unique<beast::flat_buffer>(kHttpHeaderLimit + kHttpBodyLimit + kHttpLineLimit);
    httpParser_ = std::make_unique<http::request_parser<http::string_body>>();
    httpParser_->header_limit(kHttpHeaderLimit);
    httpParser_->body_limit(kHttpBodyLimit);
    auto handler = [self = shared_from_this()](error_code ec, size_t) { self->onHttpRead(ec); };
    if (tls_)
        http::async_read(*tls_, *httpBuffer_, *httpParser_, std::move(handler));
    else
        http::async_read(raw_, *httpBuffer_, *httpParser_, std::move(handler));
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
    if (httpBuffer_->size() != 0)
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
        self->httpBuffer_.reset();
        self->enterMqtt();
    });
}

void TransportConnection::respondAndClose(http::status status) {
    httpResponse_ = std::make_unique<http::response<http::empty_body>>(status, 11);
    httpResponse_->keep_alive(false);
    httpResponse_->content_length(0);
    auto handler = [self = shared_from_this()](error_code, size_t) { self->doClose(); };
    if (tls_)
        http::async_write(*tls_, *httpResponse_, std::move(handler));
    else
        http::async_write(raw_, *httpResponse_, std::move(handler));
}

void TransportConnection::enterMqtt() {
    if (handshakeTimer_) {
        handshakeTimer_->cancel();
        handshakeTimer_.reset();
    }
    phase_ = Phase::Mqtt;
    if (layered()) {
        readBuffer_.resize(kReadChunk);
    } else {
        // Plain TCP reads only when the socket is readable, into the loop's buffer.
        std::vector<uint8_t>().swap(readBuffer_);
        error_code ec;
        raw_.socket().non_blocking(true, ec);
        if (ec)
            return doClose();
    }
    flush();
    readMqtt();
}

void TransportConnection::readMqtt() {
    if (phase_ != Phase::Mqtt || closing_ || paused_ || reading_)
        return;
    if (!layered())
        return readSocket();
    reading_ = true;
    auto handler = [self = shared_from_this()](error_code ec, size_t n) {
        self->onMqttRead(ec, n);
    };
    auto buffer = asio::buffer(readBuffer_);
    if (wss_)
        wss_->async_read_some(buffer, std::move(handler));
    else if (ws_)
        ws_->async_read_some(buffer, std::move(handler));
    else
        tls_->async_read_some(buffer, std::move(handler));
}

void TransportConnection::readSocket() {
    // Bytes that followed a PROXY header come first.
    if (auto prefix = raw_.prefix(); !prefix.empty()) {
        deliver(prefix);
        raw_.dropPrefix();
        if (closing_ || paused_)
            return;
    }
    const std::span<uint8_t> buffer = loopReadBuffer();
    error_code ec;
    const size_t n = raw_.socket().read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        return awaitReadable();
    if (ec)
        return doClose();
    raw_.stampRead();
    deliver(buffer.first(n));
    if (closing_ || paused_)
        return;
    if (n < buffer.size())
        return awaitReadable();  // the socket is drained: wait for more
    // More may be waiting: read again after the handlers already queued.
    reading_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        self->reading_ = false;
        if (!self->closed_)
            self->readMqtt();
    });
}

void TransportConnection::awaitReadable() {
    reading_ = true;
    raw_.socket().async_wait(asio::ip::tcp::socket::wait_read,
                             [self = shared_from_this()](error_code ec) {
                                 self->reading_ = false;
                                 if (self->closed_)
                                     return;
                                 if (ec)
                                     return self->doClose();
                                 self->readMqtt();
                             });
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
    deliver(std::span<const uint8_t>(readBuffer_.data(), n));
    readMqtt();
}

void TransportConnection::deliver(std::span<const uint8_t> bytes) {
    if (!bytes.empty() && !closing_ && receiver_)
        receiver_(bytes);
}

void TransportConnection::pauseReading() {
    asio::post(strand_, [self = shared_from_this()] { self->doPause(); });
}

void TransportConnection::resumeReading() {
    asio::post(strand_, [self = shared_from_this()] { self->doResume(); });
}

void TransportConnection::doPause() {
    if (paused_ || closed_)
        return;
    paused_ = true;
    pausedSince_ = Clock::now();
}

void TransportConnection::doResume() {
    if (!paused_ || closed_)
        return;
    paused_ = false;
    // The paused time does not count as idle: move the start of the period on by
    // the part of the pause that lies after it.
    const auto now = Clock::now();
    const auto from = std::max(idleSince_, raw_.lastRead());
    idleSince_ = from + (now - std::max(pausedSince_, from));
    if (idleAction_)
        armTimer();
    if (held_ > 0) {
        const size_t n = held_;
        held_ = 0;
        deliver(std::span<const uint8_t>(readBuffer_.data(), n));
    }
    readMqtt();
}

void TransportConnection::send(std::shared_ptr<const std::vector<uint8_t>> bytes,
                               std::function<void(bool)> done) {
    if (bytes)
        return sendBytes(*bytes, std::move(done));
    refused_.fetch_add(1);
    if (done)
        done(false);
}

void TransportConnection::sendBytes(std::span<const uint8_t> bytes,
                                    std::function<void(bool)> done) {
    if (sendHeld(bytes, std::move(done)))
        wake();
}

void TransportConnection::wake() {
    asio::post(strand_, [self = shared_from_this()] { self->flush(); });
}

bool TransportConnection::sendHeld(std::span<const uint8_t> bytes, std::function<void(bool)> done) {
    bool first = false;
    bool overflow = false;
    bool accepted = false;
    {
        const size_t n = bytes.size();
        std::lock_guard lock(outMutex_);
        if (closing_.load()) {
            // refused below
        } else if (queued_.load() + n > kHardOutputLimit) {
            // Nothing more is taken from now on, from any thread.
            closing_.store(true);
            overflow = true;
        } else {
            collecting_.bytes.insert(collecting_.bytes.end(), bytes.begin(), bytes.end());
            if (done || ws_ || wss_)
                collecting_.entries.push_back(Entry{n, std::move(done)});
            queued_.fetch_add(n);
            first = !flushing_;
            flushing_ = true;
            accepted = true;
        }
    }
    // One wake-up per batch: later sends join the batch until the strand takes it.
    if (accepted)
        return first;
    refused_.fetch_add(1);
    if (overflow)
        asio::post(strand_, [self = shared_from_this()] { self->doClose(); });
    if (done)
        done(false);
    return false;
}

void TransportConnection::flush() {
    if (phase_ != Phase::Mqtt || closed_ || !writing_.empty())
        return;  // enterMqtt, or the end of the running write, flushes
    {
        std::lock_guard lock(outMutex_);
        if (collecting_.empty()) {
            flushing_ = false;
            release(collecting_.bytes);
            release(collecting_.entries);
            release(writing_.bytes);
            release(writing_.entries);
            return;
        }
        std::swap(collecting_, writing_);
    }
    if (ws_ || wss_) {
        frame_ = 0;
        frameOffset_ = 0;
        return writeFrame();
    }
    auto handler = [self = shared_from_this()](error_code ec, size_t) { self->onBatchWritten(ec); };
    auto buffer = asio::buffer(writing_.bytes);
    if (tls_)
        asio::async_write(*tls_, buffer, std::move(handler));
    else
        asio::async_write(raw_, buffer, std::move(handler));
}

void TransportConnection::onBatchWritten(error_code ec) {
    queued_.fetch_sub(writing_.bytes.size());
    if (ec)
        doClose();
    finishBatch(0, !ec);
}

void TransportConnection::writeFrame() {
    // Each send is one binary frame.
    const Entry& e = writing_.entries[frame_];
    auto buffer = asio::buffer(writing_.bytes.data() + frameOffset_, e.size);
    auto handler = [self = shared_from_this()](error_code ec, size_t) { self->onFrameWritten(ec); };
    if (wss_)
        wss_->async_write(buffer, std::move(handler));
    else
        ws_->async_write(buffer, std::move(handler));
}

void TransportConnection::onFrameWritten(error_code ec) {
    Entry& e = writing_.entries[frame_];
    if (ec) {
        queued_.fetch_sub(writing_.bytes.size() - frameOffset_);
        doClose();
        return finishBatch(frame_, false);
    }
    queued_.fetch_sub(e.size);
    frameOffset_ += e.size;
    ++frame_;
    if (auto done = std::move(e.done))
        done(true);
    if (frame_ < writing_.entries.size())
        return writeFrame();
    finishBatch(frame_, true);
}

void TransportConnection::finishBatch(size_t from, bool ok) {
    // Callbacks may send: their bytes join the next batch.
    for (size_t i = from; i < writing_.entries.size(); ++i)
        if (auto done = std::move(writing_.entries[i].done))
            done(ok);
    writing_.bytes.clear();
    writing_.entries.clear();
    if (ok)
        flush();
}

void TransportConnection::readIdle(int64_t periodMs, std::function<void()> action) {
    // Dispatch: called on the strand, the old detector is gone before this returns.
    asio::dispatch(strand_, [self = shared_from_this(), periodMs, a = std::move(action)]() mutable {
        self->doReadIdle(periodMs, std::move(a));
    });
}

void TransportConnection::doReadIdle(int64_t periodMs, std::function<void()> action) {
    idleAction_.reset();
    idlePeriodMs_ = 0;
    if (!closed_ && periodMs > 0 && action) {
        idlePeriodMs_ = periodMs;
        idleAction_ = std::make_shared<std::function<void()>>(std::move(action));
        idleSince_ = Clock::now();
    }
    armTimer();
}

void TransportConnection::deadline(int64_t periodMs, std::function<void()> action) {
    asio::dispatch(strand_, [self = shared_from_this(), periodMs, a = std::move(action)]() mutable {
        self->doDeadline(periodMs, std::move(a));
    });
}

void TransportConnection::doDeadline(int64_t periodMs, std::function<void()> action) {
    deadlineAction_.reset();
    if (!closed_ && periodMs > 0 && action) {
        deadlineAction_ = std::make_shared<std::function<void()>>(std::move(action));
        deadlineAt_ = acceptedAt_ + std::chrono::milliseconds(periodMs);
    }
    armTimer();
}

void TransportConnection::armTimer() {
    if (closed_)
        return;
    std::optional<Clock::time_point> due;
    if (deadlineAction_)
        due = deadlineAt_;
    if (idleAction_ && !paused_) {
        const auto idleDue =
            std::max(raw_.lastRead(), idleSince_) + std::chrono::milliseconds(idlePeriodMs_);
        due = due ? std::min(*due, idleDue) : idleDue;
    }
    // Re-arming cancels the wait in progress; its handler sees operation_aborted.
    if (!due) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(*due);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->onTimer(ec); });
}

void TransportConnection::onTimer(error_code ec) {
    if (ec == asio::error::operation_aborted || closed_)
        return;
    const auto now = Clock::now();
    if (deadlineAction_ && now >= deadlineAt_) {
        auto action = std::move(deadlineAction_);
        (*action)();
        if (closed_)
            return;
    }
    if (idleAction_ && !paused_) {
        const auto due =
            std::max(raw_.lastRead(), idleSince_) + std::chrono::milliseconds(idlePeriodMs_);
        if (now >= due) {
            // A whole period without a read: fire, and count the next period from now.
            idleSince_ = now;
            auto action = idleAction_;  // the action may replace the detector
            (*action)();
            if (closed_)
                return;
        }
    }
    armTimer();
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
    if (handshakeTimer_)
        handshakeTimer_->cancel();
    timer_.cancel();
    idleAction_.reset();
    deadlineAction_.reset();
    error_code ec;
    raw_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    raw_.socket().close(ec);
    // Collected bytes fail now; the batch being written fails when its write completes.
    Batch pending;
    {
        std::lock_guard lock(outMutex_);
        std::swap(pending, collecting_);
        flushing_ = true;  // nothing is posted any more
    }
    queued_.fetch_sub(pending.bytes.size());
    for (auto& e : pending.entries)
        if (e.done)
            e.done(false);
    // Drop what may hold the owner, so that no cycle outlives the connection.
    receiver_ = nullptr;
    if (auto r = registry_.lock())
        r->remove(this);

    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        closeDone_ = true;
        callbacks.swap(closeCallbacks_);
    }
    for (auto& cb : callbacks)
        if (cb)
            cb();
}

void TransportConnection::onClose(std::function<void()> cb) {
    std::unique_lock lock(mutex_);
    if (closeDone_) {
        lock.unlock();
        if (cb)
            cb();
        return;
    }
    closeCallbacks_.push_back(std::move(cb));
}

std::shared_ptr<const ProxyMessage> TransportConnection::proxyMessage() const {
    std::lock_guard lock(mutex_);
    return proxyMessage_;
}

}  // namespace halvik::net::detail
