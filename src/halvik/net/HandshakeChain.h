#pragma once
// The hand-shake chain of one connection: PROXY header, TLS handshake, WebSocket
// upgrade, each only where configured and in that order. Each step hands the bytes
// it read past its end to the next one (through RawStream); the whole chain runs
// within the listener's hand-shake time. Runs on the connection's strand.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "halvik/net/StreamStack.h"
#include "halvik/proxy/ProxyMessage.h"

namespace halvik::net::detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// What every connection of one listener shares.
struct ListenerSettings {
    std::shared_ptr<boost::asio::ssl::context> tls;  // null: no TLS
    bool websocket = false;
    std::string websocketPath;
    bool proxy = false;
    std::chrono::milliseconds handshakeTimeout{10000};
    // Each step of a close (see TransportConnection.h) ends within this.
    std::chrono::milliseconds closeWait{1000};
    std::function<void(const std::string& reason)> onFailure;  // may be empty
};

// What the chain reports to the connection that runs it. Called on the strand.
class HandshakeOwner {
public:
    // Keeps the owner, and with it the chain and its streams, alive while a step waits.
    virtual std::shared_ptr<void> holdDuringHandshake() = 0;
    // The connection closed meanwhile: a completing step does nothing more.
    virtual bool handshakeAbandoned() const = 0;
    virtual void onProxyHeader(std::shared_ptr<const ProxyMessage> message) = 0;
    // Every configured step is done; MQTT bytes follow on the top of the stack.
    virtual void onHandshakeDone() = 0;
    // A step failed or the time ran out: the connection closes.
    virtual void onHandshakeFailed() = 0;

protected:
    ~HandshakeOwner() = default;
};

class HandshakeChain {
public:
    // The strand, the stack and the settings outlive the chain.
    HandshakeChain(HandshakeOwner& owner, const Strand& strand, StreamStack& stack,
                   const ListenerSettings& settings);
    ~HandshakeChain();

    // Runs the configured steps; with none, reports done before it returns.
    void start();
    // The connection closes: no time-out any more.
    void stop();

private:
    void readProxy();
    void onProxyRead(boost::system::error_code ec, size_t n);
    void startTls();
    void reportTlsFailure(boost::system::error_code ec);
    void startHttp();
    void onHttpRead(boost::system::error_code ec);
    void respondAndClose(boost::beast::http::status status);
    template <typename WsStream>
    void acceptUpgrade(WsStream& ws);
    void finish();

    HandshakeOwner& owner_;
    const Strand& strand_;
    StreamStack& stack_;
    const ListenerSettings& settings_;
    bool done_ = false;

    // Each step's state exists only while that step runs.
    struct ProxyStep;
    struct HttpStep;
    std::unique_ptr<boost::asio::steady_timer> timer_;
    std::unique_ptr<ProxyStep> proxy_;
    std::unique_ptr<HttpStep> http_;
};

}  // namespace halvik::net::detail
