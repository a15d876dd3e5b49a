#pragma once
// One accepted client connection as the layers above see it: the inbound MQTT
// byte stream (after PROXY header, TLS and WebSocket, where configured) and a
// bounded queue of outbound byte buffers. It knows nothing about MQTT packets.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "halvik/proxy/ProxyMessage.h"

namespace halvik::net {

// Over this many queued outbound bytes the endpoint drops QoS 0 copies.
inline constexpr size_t kSoftOutputLimit = 8 * 1024 * 1024;
// Over this many queued outbound bytes the connection closes itself.
inline constexpr size_t kHardOutputLimit = 64 * 1024 * 1024;

// Shared (std::shared_ptr); every member is safe to call from any thread.
class Connection {
public:
    virtual ~Connection() = default;

    // Inbound MQTT bytes, in order, on the connection's strand. Set before start().
    virtual void setReceiver(std::function<void(std::span<const uint8_t>)> onBytes) = 0;
    // Begins the transport chain and reading; called once by the owner.
    virtual void start() = 0;

    // Queues bytes to send; bytes of one thread go out in the order sent. done(ok)
    // runs on the strand once they are written (true) or when the connection failed
    // or closed first (false). A send that is refused because the connection is
    // closing, or because it would take the queue past kHardOutputLimit (which also
    // closes the connection), sends nothing and runs done(false) at once on the
    // calling thread.
    virtual void send(std::shared_ptr<const std::vector<uint8_t>> bytes,
                      std::function<void(bool ok)> done) = 0;
    // As send(), for bytes that the call copies before it returns.
    virtual void sendBytes(std::span<const uint8_t> bytes, std::function<void(bool ok)> done) {
        send(std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end()),
             std::move(done));
    }
    // As sendBytes(), but the event loop is not woken for these bytes: true when the
    // caller must call wake() for them (later, once for any number of such sends).
    // They may leave before that wake, with any flush that runs meanwhile (the end of
    // the hand-shake, or of a running write).
    virtual bool sendHeld(std::span<const uint8_t> bytes, std::function<void(bool ok)> done) {
        sendBytes(bytes, std::move(done));
        return false;
    }
    // Has the event loop take the bytes that sendHeld() left waiting.
    virtual void wake() {}
    // Set once, before the first send: called on the connection's executor when its
    // unsent output, having passed kSoftOutputLimit, is back at or below it.
    virtual void onOutputDrained(std::function<void()> handler) { (void)handler; }
    // Bytes accepted by send() and not yet written; never above kHardOutputLimit.
    virtual size_t queuedBytes() const = 0;

    // Closes the connection; idempotent. From here on sends are refused and the close
    // callbacks run; the bytes being written still go out, then (where the transport
    // has them) the WebSocket Close frame or the TLS close_notify, and the socket is
    // half-closed and read to its end for a short, bounded time before it closes.
    virtual void close() = 0;
    // Open and not closing.
    virtual bool isActive() const = 0;
    // cb runs once after the connection has closed, whatever closed it; at once on the
    // calling thread when it has closed already. Every call adds one callback.
    virtual void onClose(std::function<void()> cb) = 0;

    // The peer host: "/192.0.2.7" (also for IPv4-mapped IPv6 peers) or
    // "/[2001:db8:0:0:0:0:0:1]"; no port.
    virtual std::string clientAddress() const = 0;
    // The PROXY header data, once parsed on a listener with "proxy"; null otherwise.
    virtual std::shared_ptr<const ProxyMessage> proxyMessage() const = 0;

    // Replaces the read-idle detector: action runs on the strand each time a whole
    // period passes without a read from the socket; every read starts the period
    // again. periodMs <= 0 switches detection off.
    virtual void readIdle(int64_t periodMs, std::function<void()> action) = 0;

    // Replaces the deadline: action runs once on the strand when periodMs have passed
    // since the connection was accepted, whatever was read meanwhile. periodMs <= 0
    // removes the deadline.
    virtual void deadline(int64_t periodMs, std::function<void()> action) = 0;

    // Inbound back-pressure: no further reads from the socket until resumeReading().
    // Time spent paused does not count towards the read-idle period.
    virtual void pauseReading() = 0;
    virtual void resumeReading() = 0;

    // The connection's strand.
    virtual boost::asio::any_io_executor executor() const = 0;
};

}  // namespace halvik::net
