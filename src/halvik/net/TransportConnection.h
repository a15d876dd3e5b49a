#pragma once
// The Connection of one accepted socket: lets its HandshakeChain run the PROXY
// header, TLS handshake and WebSocket upgrade (as configured), then pumps MQTT
// bytes over the top of its StreamStack. All of its state but the atomics and the
// mutex-guarded slots lives on its strand.
//
// Output: send() appends to one collecting buffer under a mutex from any thread and
// wakes the strand only when no flush is posted or running; the strand then swaps
// the collected bytes out and writes them with one call (one frame per send on
// WebSocket). Input on plain TCP: the socket is read, once readable, into a buffer
// of the event-loop thread, so an idle connection keeps no read buffer.
//
// Closing: the connection is closed for its owner at once (sends refused, close
// callbacks run), while its socket goes through the close: the batch being written
// completes; each layer still open is closed in turn (the WebSocket Close frame and
// the peer's answer, then TLS close_notify); the socket is half-closed and what the
// peer still sends is read and dropped until its end of file, so that no reset
// destroys the last bytes sent. Each step ends within the listener's close wait,
// the discard also after kDrainLimit bytes. A failed socket and the server's stop
// close the socket at once.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>

#include "halvik/net/Connection.h"
#include "halvik/net/ConnectionSet.h"
#include "halvik/net/HandshakeChain.h"
#include "halvik/net/StreamStack.h"
#include "halvik/sched/HandlerArena.h"

namespace halvik::net::detail {

class TransportConnection final : public Connection,
                                  public std::enable_shared_from_this<TransportConnection>,
                                  private HandshakeOwner {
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
    void sendBytes(std::span<const uint8_t> bytes, std::function<void(bool ok)> done) override;
    bool sendHeld(std::span<const uint8_t> bytes, std::function<void(bool ok)> done) override;
    void wake() override;
    void onOutputDrained(std::function<void()> handler) override;
    size_t queuedBytes() const override { return queued_.load(); }
    void close() override;
    bool isActive() const override { return !closing_.load(); }
    void onClose(std::function<void()> cb) override;
    std::string clientAddress() const override { return clientAddress_; }
    std::shared_ptr<const ProxyMessage> proxyMessage() const override;
    void readIdle(int64_t periodMs, std::function<void()> action) override;
    void deadline(int64_t periodMs, std::function<void()> action) override;
    void pauseReading() override;
    void resumeReading() override;
    boost::asio::any_io_executor executor() const override { return strand_; }

    // Sends refused since the start: while closing, or at the hard output bound.
    uint64_t refusedSends() const { return refused_.load(); }
    // Closes the socket without the closing steps, also cutting short a close under
    // way (the server's stop).
    void abort();

    // What the discard after the half-close reads at most before it closes.
    static constexpr size_t kDrainLimit = 256 * 1024;

private:
    enum class Phase { Created, Handshake, Mqtt, Closed };
    // How a close treats the socket.
    enum class Ending {
        Graceful,   // close each layer still open (Close frame, close_notify), then discard
        HalfClose,  // half-close and discard only (hand-shake unfinished, the peer's end)
        Abort,      // close the socket now: it failed, or the server stops
    };
    // Where the socket is in its close.
    enum class CloseStep { Open, Writing, Exchange, Drain, Done };
    // One send's share of a batch: its size (for WebSocket frames) and its callback.
    struct Entry {
        size_t size = 0;
        std::function<void(bool)> done;
    };
    struct Batch {
        std::vector<uint8_t> bytes;
        std::vector<Entry> entries;
        bool empty() const { return bytes.empty() && entries.empty(); }
    };

    // HandshakeOwner
    std::shared_ptr<void> holdDuringHandshake() override { return shared_from_this(); }
    bool handshakeAbandoned() const override { return closed_; }
    void onProxyHeader(std::shared_ptr<const ProxyMessage> message) override;
    void onHandshakeDone() override;
    void onHandshakeFailed() override { doClose(Ending::HalfClose); }

    void doStart();
    void readMqtt();
    void readSocket();
    void awaitReadable();
    void onMqttRead(boost::system::error_code ec, size_t n);
    void deliver(std::span<const uint8_t> bytes);
    void flush();
    void writeNext();
    void onBatchWritten(boost::system::error_code ec);
    void onFrameWritten(boost::system::error_code ec);
    void finishBatch(size_t from, bool ok);
    void doReadIdle(int64_t periodMs, std::function<void()> action);
    void doDeadline(int64_t periodMs, std::function<void()> action);
    void doPause();
    void doResume();
    void armTimer();
    void onTimer(boost::system::error_code ec);
    void doClose(Ending ending = Ending::Graceful);
    Ending endingOfReadError(boost::system::error_code ec);
    void armCloseTimer();
    void closeExchange();
    void startDrain();
    void drainSome();
    void closeSocket();

    // Declared first so that the io_context outlives every socket and timer here.
    std::shared_ptr<boost::asio::io_context> ioc_;
    Strand strand_;
    std::shared_ptr<const ListenerSettings> settings_;
    std::weak_ptr<ConnectionSet> registry_;
    StreamStack stack_;
    HandshakeChain handshake_;
    // Sends are cut into frames (WebSocket); fixed at construction.
    const bool framed_;
    const std::string clientAddress_;
    const std::chrono::steady_clock::time_point acceptedAt_;

    std::function<void(std::span<const uint8_t>)> receiver_;
    Phase phase_ = Phase::Created;
    bool closed_ = false;
    Ending ending_ = Ending::Graceful;
    CloseStep closeStep_ = CloseStep::Open;
    bool webSocketClosed_ = false;  // the Close frames have been exchanged or given up
    bool tlsClosed_ = false;        // close_notify has been sent
    uint64_t closeTimerGeneration_ = 0;
    size_t drained_ = 0;
    std::atomic<bool> closing_{false};

    std::shared_ptr<const ProxyMessage> proxyMessage_;  // under mutex_

    // Read buffer of TLS/WebSocket reads; empty otherwise.
    std::vector<uint8_t> readBuffer_;
    bool reading_ = false;
    bool paused_ = false;
    size_t held_ = 0;  // bytes read while paused (TLS/WebSocket), delivered on resume

    // Output, collected from any thread under outMutex_.
    std::mutex outMutex_;
    Batch collecting_;
    bool flushing_ = false;  // a flush is posted or a batch is being written
    std::atomic<size_t> queued_{0};
    HandlerArenaRef wakeMemory_;  // of wake()
    std::atomic<uint64_t> refused_{0};
    // Output on the strand: the batch being written, and the next WebSocket frame.
    Batch writing_;
    size_t frame_ = 0;
    size_t frameOffset_ = 0;

    // One timer serves the deadline and the read-idle detector, then the close steps.
    boost::asio::steady_timer timer_;
    std::shared_ptr<std::function<void()>> deadlineAction_;
    std::chrono::steady_clock::time_point deadlineAt_;
    int64_t idlePeriodMs_ = 0;
    std::shared_ptr<std::function<void()>> idleAction_;
    std::chrono::steady_clock::time_point idleSince_;
    std::chrono::steady_clock::time_point pausedSince_;

    std::function<void()> onDrained_;    // set before the first send, then read only
    std::atomic<bool> overSoft_{false};  // the output passed kSoftOutputLimit
    bool closeDone_ = false;             // under mutex_
    mutable std::mutex mutex_;           // close callbacks and the PROXY message
    std::vector<std::function<void()>> closeCallbacks_;
};

}  // namespace halvik::net::detail
