#pragma once
// One listener: an io_context pool of its own, the accept loop and, per
// accepted socket, a Connection running the configured transport chain.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "halvik/net/Connection.h"

namespace halvik::net {

struct TlsOptions {
    std::string crt;                // PEM certificate chain file
    std::string key;                // PEM private key file
    std::optional<std::string> ca;  // PEM CA file: client certificates required and verified
};

struct ListenerOptions {
    // "0.0.0.0", "::" or absent: all interfaces (dual-stack when IPv6 is available);
    // any other value binds that address only.
    std::optional<std::string> host;
    int port = 0;  // 0: an ephemeral port, see boundPort()
    std::optional<TlsOptions> tls;
    bool websocket = false;
    std::string websocketPath = "/mqtt";
    bool proxy = false;  // every connection starts with a PROXY v1 or v2 header
    int threads = 0;     // 0: one per processor
    // PROXY header, TLS handshake and WebSocket upgrade must be done within this time.
    int handshakeTimeoutMs = 10000;
    // Closing a connection: the write under way, the WebSocket Close exchange, the TLS
    // close_notify exchange and the discard after the half-close each end within this.
    int closeWaitMs = 1000;
    // A connection that failed for a reason the listener's log should show (a TLS
    // handshake that fails on what the client sent; not a client that just left):
    // called with that reason on a pool thread.
    std::function<void(const std::string& reason)> onFailure;
};

struct BindResult {
    enum class Stage {
        None,        // success
        TlsContext,  // the TLS context could not be built; nothing was bound
        Bind,        // resolving, opening, binding or listening failed
    };
    Stage stage = Stage::None;
    std::error_code error;
    std::string message;

    bool ok() const { return stage == Stage::None; }
    explicit operator bool() const { return ok(); }
};

class TransportServer {
public:
    // onConnection runs on the new connection's strand before any byte is read; the
    // callee sets the receiver and calls start().
    TransportServer(ListenerOptions options,
                    std::function<void(std::shared_ptr<Connection>)> onConnection);
    ~TransportServer();
    TransportServer(const TransportServer&) = delete;
    TransportServer& operator=(const TransportServer&) = delete;

    // Builds the TLS context, binds, listens and starts the pool and the accept loop.
    // Never throws; call once.
    BindResult bind();
    uint16_t boundPort() const;
    boost::asio::ip::tcp::endpoint localEndpoint() const;

    // Stops accepting, closes every connection's socket at once (also one whose close
    // is under way) and joins the pool: the listener's part of the node's stop, and of
    // the destructor. Idempotent; not from a pool thread. Connection objects may
    // outlive the server (they keep its io_context), but nothing they are asked to do
    // afterwards runs.
    void stop();

    // Handlers that threw on a pool thread; each ended only itself. A debug build
    // asserts on the first one unless expectFailures() was called.
    uint64_t failedCallbacks() const;
    void expectFailures();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace halvik::net
