#pragma once
// The layers one connection's bytes pass through, bottom up: the TCP socket, TLS
// where configured, WebSocket where configured. The kind of stack is chosen once,
// at construction; each operation visits the layer it needs, so code that reads
// or writes is written once for all four kinds (plain, TLS, WebSocket, WebSocket
// over TLS).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "halvik/net/RawStream.h"

namespace halvik::net::detail {

// WebSocket closing over TLS leaves TLS alone as well: the connection sends the
// close_notify itself, within its own time bound (Beast would wait for the peer's
// without one, inside a read when the peer closes first).
inline void teardown(boost::beast::role_type, boost::asio::ssl::stream<RawStream&>&,
                     boost::beast::error_code& ec) {
    ec = {};
}

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type, boost::asio::ssl::stream<RawStream&>& stream,
                    TeardownHandler&& handler) {
    boost::asio::post(stream.get_executor(),
                      boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler),
                                                       boost::beast::error_code{}));
}

class StreamStack {
public:
    using Tls = boost::asio::ssl::stream<RawStream&>;
    using Ws = boost::beast::websocket::stream<RawStream&>;
    using Wss = boost::beast::websocket::stream<Tls&>;

    // Whether S moves messages (WebSocket frames) rather than a byte stream.
    template <typename S>
    static constexpr bool kFramed =
        std::is_same_v<std::remove_cvref_t<S>, Ws> || std::is_same_v<std::remove_cvref_t<S>, Wss>;

    // tls null: no TLS layer.
    StreamStack(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls, bool websocket)
        : raw_(std::move(socket)) {
        if (tls)
            tls_ = std::make_unique<Tls>(raw_, *tls);
        if (websocket && tls_)
            top_ = &ws_.emplace<Wss>(*tls_);
        else if (websocket)
            top_ = &ws_.emplace<Ws>(raw_);
        else if (tls_)
            top_ = tls_.get();
        else
            top_ = &raw_;
    }
    // The layers refer to each other by address.
    StreamStack(const StreamStack&) = delete;
    StreamStack& operator=(const StreamStack&) = delete;

    RawStream& raw() { return raw_; }
    Tls* tls() { return tls_.get(); }
    bool websocket() const { return ws_.index() != 0; }
    // Neither TLS nor WebSocket: MQTT bytes come straight from the socket.
    bool plain() const { return std::holds_alternative<RawStream*>(top_); }

    // f(stream) on the byte stream under any WebSocket: TLS, else the raw stream.
    template <typename F>
    decltype(auto) withBytes(F&& f) {
        if (tls_)
            return f(*tls_);
        return f(raw_);
    }
    // f(stream) on the top of the stack, where the MQTT bytes travel.
    template <typename F>
    decltype(auto) withTop(F&& f) {
        return std::visit([&](auto* s) -> decltype(auto) { return f(*s); }, top_);
    }
    // f(stream) on the WebSocket layer; nothing without one.
    template <typename F>
    void withWebSocket(F&& f) {
        withTop([&](auto& s) {
            if constexpr (kFramed<decltype(s)>)
                f(s);
        });
    }
    // The last frame read was a text frame.
    bool gotText() {
        return withTop([](auto& s) {
            if constexpr (kFramed<decltype(s)>)
                return s.got_text();
            else
                return false;
        });
    }

private:
    // Declared bottom up, so that each layer goes before the one it stands on.
    RawStream raw_;
    std::unique_ptr<Tls> tls_;
    std::variant<std::monostate, Ws, Wss> ws_;
    std::variant<RawStream*, Tls*, Ws*, Wss*> top_;
};

}  // namespace halvik::net::detail
