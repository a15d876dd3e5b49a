#pragma once
// The Connection of one accepted socket: runs PROXY header, TLS handshake and
// WebSocket upgrade in that order (as configured), then moves MQTT bytes. All of
// its state but the atomics and the two mutex-guarded slots lives on its strand.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "halvik/net/Connection.h"
#include "halvik/net/RawStream.h"
#include "halvik/proxy/ProxyParser.h"

namespace halvik::net::detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// What every connection of one listener shares.
struct ListenerSettings {
    std::shared_ptr<boost::asio::ssl::context> tls;  // null: no TLS
    bool websocket = false;
    std::string websocketPath;
    bool proxy = false;
    std::chrono::milliseconds handshakeTimeout{10000};
};

class TransportConnection;

// The listener's open connections, for stop(); connections remove themselves.
class ConnectionSet {
public:
    void add(const std::shared_ptr<TransportConnection>& c);
    void remove(const TransportConnection* c);
    std::vector<std::shared_ptr<TransportConnection>> snapshot();

private:
    std::mutex mutex_;
    std::unordered_map<const TransportConnection*, std::weak_ptr<TransportConnection>> map_;
};

class TransportConnection final : public Connection,
                                  public std::enable_shared_from_this<TransportConnection> {
public:
    TransportConnection(std::shared_ptr<boost::asio::io_context> ioc, Strand strand,
                        boost::asio::ip::tcp::socket socket,
                        std::shared_ptr<const ListenerSettings> settings,
                        std::weak_ptr<ConnectionSet> registry);
    ~TransportConnection() override;

    void setReceiver(std::function<void(std::span<const uint8_t>)> onBytes) override;
    void start() override;
    void send(std::shared_ptr<const std::vector<uint8_t>> bytes,
              std::function<void(bool ok)> done) override;
    size_t queuedBytes() const override { return queued_.load(); }
    void close() override;
    bool isActive() const override { return !closing_.load(); }
    void onClose(std::function<void()> cb) override;
    std::string clientAddress() const override { return clientAddress_; }
    std::shared_ptr<const ProxyMessage> proxyMessage() const override;
    void readIdle(int64_t periodMs, std::function<void()> action) override;
    void pauseReading() override;
    void resumeReading() override;
    boost::asio::any_io_executor executor() const override { return strand_; }

private:
    enum class Phase { Created, Proxy, Tls, Http, Upgrade, Mqtt, Closed };
    struct Pending {
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        std::function<void(bool)> done;
    };
    using Tls = boost::asio::ssl::stream<RawStream&>;
    using Ws = boost::beast::websocket::stream<RawStream&>;
    using Wss = boost::beast::websocket::stream<Tls&>;

    void doStart();
    void readProxy();
    void onProxyRead(boost::system::error_code ec, size_t n);
    void startTls();
    void startHttp();
    void onHttpRead(boost::system::error_code ec);
    void respondAndClose(boost::beast::http::status status);
    template <typename WsStream>
    void acceptUpgrade(WsStream& ws);
    void enterMqtt();
    void readMqtt();
    void onMqttRead(boost::system::error_code ec, size_t n);
    void deliver(size_t n);
    void enqueue(Pending p);
    void startWriting();
    void onWritten(boost::system::error_code ec);
    void doReadIdle(int64_t periodMs, std::function<void()> action);
    void armIdle(std::chrono::steady_clock::time_point at);
    void onIdleTimer(uint64_t generation);
    void doClose();

    // Declared first so that the io_context outlives every socket and timer here.
    std::shared_ptr<boost::asio::io_context> ioc_;
    Strand strand_;
    std::shared_ptr<const ListenerSettings> settings_;
    std::weak_ptr<ConnectionSet> registry_;
    RawStream raw_;
    std::optional<Tls> tls_;
    std::optional<Ws> ws_;
    std::optional<Wss> wss_;
    const std::string clientAddress_;

    std::function<void(std::span<const uint8_t>)> receiver_;
    Phase phase_ = Phase::Created;
    bool closed_ = false;
    std::atomic<bool> closing_{false};

    std::optional<proxy::ProxyParser> proxyParser_;
    mutable std::mutex proxyMutex_;
    std::shared_ptr<const ProxyMessage> proxyMessage_;

    boost::asio::steady_timer handshakeTimer_;
    boost::beast::flat_buffer httpBuffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> httpParser_;
    std::optional<boost::beast::http::response<boost::beast::http::empty_body>> httpResponse_;

    std::vector<uint8_t> readBuffer_;
    bool reading_ = false;
    bool paused_ = false;
    size_t held_ = 0;  // bytes read while paused, delivered on resume

    std::deque<Pending> queue_;
    std::vector<Pending> inFlight_;
    std::vector<boost::asio::const_buffer> writeBuffers_;
    bool writing_ = false;
    std::atomic<size_t> queued_{0};

    boost::asio::steady_timer idleTimer_;
    int64_t idlePeriodMs_ = 0;
    std::shared_ptr<std::function<void()>> idleAction_;
    std::chrono::steady_clock::time_point idleSince_;
    uint64_t idleGeneration_ = 0;

    std::mutex closeMutex_;
    bool closeDone_ = false;
    std::vector<std::function<void()>> closeCallbacks_;
};

}  // namespace halvik::net::detail
