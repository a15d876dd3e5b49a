/*
 * Takes an accepted connection through its opening steps in fixed order: PROXY header, TLS
 * handshake, HTTP upgrade to WebSocket, skipping those that are not configured. Each step starts
 * an asynchronous operation, and its completion handler starts the next one, until finish()
 * reports success to the owner; a failure goes to onHandshakeFailed() instead. One timer covers
 * all the steps together. Pending handlers hold what holdDuringHandshake() returned, and those
 * that would carry the chain on first ask handshakeAbandoned() and stop there if it is true.
 */
#include "halvik/net/HandshakeChain.h"

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <optional>
#include <string_view>

#include "halvik/net/PeerAddress.h"
#include "halvik/proxy/HAProxyHandler.h"
#include "halvik/proxy/ProxyParser.h"

namespace halvik::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// Read buffer of the PROXY step.
constexpr size_t kProxyReadChunk = 8 * 1024;
// Upgrade request limits: request line, header block, body.
constexpr size_t kHttpLineLimit = 4096;
constexpr size_t kHttpHeaderLimit = 8192;
constexpr size_t kHttpBodyLimit = 65536;
constexpr size_t kWebSocketPayloadLimit = 65536;
constexpr std::array<std::string_view, 3> kSubprotocols = {"mqtt", "mqttv3.1", "mqttv3.1.1"};

// Strips spaces and tabs at both ends, the optional white space HTTP allows around list items.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The first subprotocol the client offers that the node speaks; empty for none.
std::string chooseSubprotocol(const http::request<http::string_body>& req) {
    // The header may occur several times, and each may hold a comma-separated list. The client's
    // order decides, not that of kSubprotocols: "foo, mqttv3.1, mqtt" yields "mqttv3.1". The
    // comparison is exact, including case.
    auto [it, end] = req.equal_range(http::field::sec_websocket_protocol);
    for (; it != end; ++it) {
        std::string_view list = it->value();
        while (!list.empty()) {
            const size_t comma = list.find(',');
            // Without a comma, find() gives npos and substr takes the whole rest as the last item.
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

// Exists only while the PROXY header is being read, so an established connection does not keep the
// 8 KiB buffer.
struct HandshakeChain::ProxyStep {
    proxy::ProxyParser parser;
    std::array<uint8_t, kProxyReadChunk> buffer;
};

struct HandshakeChain::HttpStep {
    // The argument is the most the buffer may grow to, 8192 + 65536 + 4096 = 77824 bytes, not an
    // initial allocation.
    beast::flat_buffer buffer{kHttpHeaderLimit + kHttpBodyLimit + kHttpLineLimit};
    http::request_parser<http::string_body> parser;
    // Kept here because async_write uses the response until its handler runs; a local variable in
    // respondAndClose() would be gone by then.
    std::optional<http::response<http::empty_body>> response;
};

HandshakeChain::HandshakeChain(HandshakeOwner& owner, const Strand& strand, StreamStack& stack,
                               const ListenerSettings& settings)
    : owner_(owner), strand_(strand), stack_(stack), settings_(settings) {}

// Defined here because destroying the steps needs their complete types, which only this file has.
HandshakeChain::~HandshakeChain() = default;

void HandshakeChain::start() {
    if (settings_.proxy || settings_.tls || settings_.websocket) {
        // PROXY header, TLS handshake and upgrade must all be done within this time.
        timer_ = std::make_unique<asio::steady_timer>(strand_);
        timer_->expires_after(settings_.handshakeTimeout);
        timer_->async_wait([this, keep = owner_.holdDuringHandshake()](error_code ec) {
            // cancel() cannot recall a wait that has already expired and whose handler is queued;
            // that handler still gets no error, so done_ is what keeps it from failing a finished
            // handshake.
            if (!ec && !done_ && !owner_.handshakeAbandoned())
                owner_.onHandshakeFailed();
        });
    }
    if (settings_.proxy) {
        proxy_ = std::make_unique<ProxyStep>();
        readProxy();
    } else {
        startTls();
    }
}

// Ends only the wait for the timer. Reads and handshakes still pending finish through their own
// handlers.
void HandshakeChain::stop() {
    if (timer_)
        timer_->cancel();
}

void HandshakeChain::readProxy() {
    stack_.raw().async_read_some(asio::buffer(proxy_->buffer),
                                 [this, keep = owner_.holdDuringHandshake()](
                                     error_code ec, size_t n) { onProxyRead(ec, n); });
}

void HandshakeChain::onProxyRead(error_code ec, size_t n) {
    if (owner_.handshakeAbandoned())
        return;
    if (ec)
        return owner_.onHandshakeFailed();
    proxy::ParseResult r = proxy_->parser.feed(std::span<const uint8_t>(proxy_->buffer.data(), n));
    switch (r.status) {
        // The next read overwrites the buffer from its start, so the parser itself has to retain
        // what it needs of a partial header.
        case proxy::ParseStatus::NeedMore:
            readProxy();
            return;
        case proxy::ParseStatus::Invalid:
            owner_.onHandshakeFailed();
            return;
        case proxy::ParseStatus::Done:
            break;
    }
    owner_.onProxyHeader(
        std::make_shared<const ProxyMessage>(proxy::HAProxyHandler::decode(r.header)));
    // What followed the header belongs to the next layer.
    stack_.raw().pushFront(
        std::span<const uint8_t>(proxy_->buffer.data() + r.consumed, n - r.consumed));
    // Must follow pushFront(), whose span points into this buffer. With 120 bytes read and 28
    // consumed, 92 bytes were handed on.
    proxy_.reset();
    startTls();
}

void HandshakeChain::startTls() {
    StreamStack::Tls* tls = stack_.tls();
    if (!tls)
        return startHttp();
    tls->async_handshake(asio::ssl::stream_base::server,
                         [this, keep = owner_.holdDuringHandshake()](error_code ec) {
                             if (owner_.handshakeAbandoned())
                                 return;
                             if (ec) {
                                 reportTlsFailure(ec);
                                 return owner_.onHandshakeFailed();
                             }
                             startHttp();
                         });
}

void HandshakeChain::reportTlsFailure(error_code ec) {
    // A client that closed or reset the connection has nothing to be told about.
    if (!settings_.onFailure || ec == asio::error::eof ||
        ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
        ec == asio::error::broken_pipe || ec == asio::error::operation_aborted)
        return;
    // The overload with an error code does not throw when the socket is no longer connected; the
    // message is then built from a default endpoint.
    error_code ignored;
    const auto peer = stack_.raw().socket().remote_endpoint(ignored);
    settings_.onFailure("TLS handshake from " + peerAddressText(peer.address()) + ": " +
                        ec.message());
}

void HandshakeChain::startHttp() {
    // Without WebSocket the MQTT bytes follow directly, and the handshake is complete here.
    if (!stack_.websocket())
        return finish();
    http_ = std::make_unique<HttpStep>();
    http_->parser.header_limit(kHttpHeaderLimit);
    http_->parser.body_limit(kHttpBodyLimit);
    stack_.withBytes([this](auto& s) {
        http::async_read(
            s, http_->buffer, http_->parser,
            [this, keep = owner_.holdDuringHandshake()](error_code ec, size_t) { onHttpRead(ec); });
    });
}

void HandshakeChain::onHttpRead(error_code ec) {
    if (owner_.handshakeAbandoned())
        return;
    // Errors that a well-formed HTTP answer can explain get one: 413 for the body, 431 for the
    // header block or a full buffer, 400 for bad syntax. Any other error, such as a lost
    // connection, fails without an answer.
    if (ec == http::error::body_limit)
        return respondAndClose(http::status::payload_too_large);
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return respondAndClose(http::status::request_header_fields_too_large);
    if (ec == http::error::bad_target || ec == http::error::bad_method ||
        ec == http::error::bad_version || ec == http::error::bad_field ||
        ec == http::error::bad_value || ec == http::error::bad_line_ending)
        return respondAndClose(http::status::bad_request);
    if (ec)
        return owner_.onHandshakeFailed();

    const auto& req = http_->parser.get();
    // Length of the request line without its line ending: the 9 is the space and "HTTP/1.1". "GET
    // /mqtt HTTP/1.1" counts 3 + 1 + 5 + 9 = 18. With GET, a target of 4083 bytes just fits.
    if (req.method_string().size() + 1 + req.target().size() + 9 > kHttpLineLimit)
        return respondAndClose(http::status::uri_too_long);
    // The whole target is compared, query included: with the path "/mqtt", a request for
    // "/mqtt?x=1" gets 404.
    if (req.target() != settings_.websocketPath)
        return respondAndClose(http::status::not_found);
    // A client sends nothing more until the upgrade is answered.
    if (http_->buffer.size() != 0)
        return owner_.onHandshakeFailed();

    stack_.withWebSocket([this](auto& ws) { acceptUpgrade(ws); });
}

template <typename WsStream>
void HandshakeChain::acceptUpgrade(WsStream& ws) {
    // No Beast timeouts: timer_ bounds the upgrade, and a Beast timer left armed by
    // a failed upgrade would keep the pool busy after the close.
    ws.set_option(websocket::permessage_deflate{});  // no extensions
    // Limits a whole inbound message, summed over its frames; a longer one makes the read fail.
    ws.read_message_max(kWebSocketPayloadLimit);
    ws.auto_fragment(false);  // one frame per send
    // Must be set before async_accept(), which applies it to the answer. The subprotocol is chosen
    // now and copied into the lambda. When none matches, the upgrade still goes ahead, only
    // without that header.
    ws.set_option(websocket::stream_base::decorator(
        [proto = chooseSubprotocol(http_->parser.get())](websocket::response_type& res) {
            res.set(http::field::server, "Halvik");
            if (!proto.empty())
                res.set(http::field::sec_websocket_protocol, proto);
        }));
    ws.async_accept(http_->parser.get(),
                    [this, keep = owner_.holdDuringHandshake(), &ws](error_code ec) {
                        if (owner_.handshakeAbandoned())
                            return;
                        if (ec)
                            return owner_.onHandshakeFailed();
                        // Outbound messages are marked binary, as MQTT over WebSocket requires;
                        // Beast's default is text.
                        ws.binary(true);
                        // The request and its buffer have served their purpose once the upgrade is
                        // answered, so they are freed before the connection goes into use.
                        http_.reset();
                        finish();
                    });
}

// Sends an empty HTTP/1.1 answer (11 is Beast's notation for the version) that announces the
// close. The result of the write is ignored, since the handshake has failed whether or not the
// client receives it.
void HandshakeChain::respondAndClose(http::status status) {
    auto& response = http_->response.emplace(status, 11);
    response.keep_alive(false);
    response.content_length(0);
    stack_.withBytes([this, &response](auto& s) {
        http::async_write(s, response,
                          [this, keep = owner_.holdDuringHandshake()](error_code, size_t) {
                              owner_.onHandshakeFailed();
                          });
    });
}

void HandshakeChain::finish() {
    // Set before the owner is told, so that a timer handler already queued finds the handshake
    // done and does nothing.
    done_ = true;
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    owner_.onHandshakeDone();
}

}  // namespace halvik::net::detail
