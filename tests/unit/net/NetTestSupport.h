#pragma once
// Loopback test helpers: a client event loop whose operations are awaited with a
// time limit, a TransportServer that records its connections, receivers that echo
// or answer MQTT packets, and test certificates made with the openssl command.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvik/net/TransportServer.h"

namespace halvik::net::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline constexpr auto kWait = 5s;  // upper bound for anything the tests wait for

inline Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
inline std::shared_ptr<const Bytes> shared(Bytes b) {
    return std::make_shared<const Bytes>(std::move(b));
}

// Polls cond until it holds or kWait passes.
inline bool eventually(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return cond();
}

// How a client operation ended.
struct Outcome {
    boost::system::error_code ec;
    size_t n = 0;
};

// Completion handler of every client operation: records (error, bytes) only, so no
// exception object is shared between threads.
struct Recorder {
    std::shared_ptr<std::promise<Outcome>> promise;
    void operator()(boost::system::error_code ec) const { promise->set_value({ec, 0}); }
    void operator()(boost::system::error_code ec, size_t n) const { promise->set_value({ec, n}); }
    template <typename T>
    void operator()(boost::system::error_code ec, const T&) const {
        promise->set_value({ec, 0});
    }
};

// The test's client side: one io_context on its own thread.
class ClientLoop {
public:
    ClientLoop() : work_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
    ~ClientLoop() { halt(); }

    asio::io_context& ioc() { return ioc_; }

    // Starts an operation on the loop thread with a handler that records its error
    // (and byte count), and waits for it. start is called as start(handler).
    template <typename Start>
    Outcome run(Start&& start) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        asio::post(ioc_, [promise, start = std::forward<Start>(start)]() mutable {
            start(Recorder{promise});
        });
        return await(std::move(future));
    }

    // Like run, but a failed operation fails the test; returns the byte count.
    template <typename Start>
    size_t must(Start&& start) {
        Outcome o = run(std::forward<Start>(start));
        if (o.ec)
            throw std::runtime_error("client operation failed: " + o.ec.message());
        return o.n;
    }

    template <typename T>
    T await(std::future<T> f) {
        if (f.wait_for(kWait) != std::future_status::ready) {
            halt();
            throw std::runtime_error("client operation timed out");
        }
        return f.get();
    }

private:
    void halt() {
        work_.reset();
        ioc_.stop();
        if (thread_.joinable())
            thread_.join();
    }

    asio::io_context ioc_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
};

// Echoes every chunk it receives.
inline void echo(const std::shared_ptr<Connection>& c) {
    std::weak_ptr<Connection> weak = c;
    c->setReceiver([weak](std::span<const uint8_t> b) {
        if (auto self = weak.lock())
            self->send(shared(Bytes(b.begin(), b.end())), nullptr);
    });
    c->start();
}

// Answers MQTT packets by type: CONNECT with CONNACK 20 02 00 00, PINGREQ with
// PINGRESP D0 00; DISCONNECT closes; everything else is ignored.
class MqttAnswerer {
public:
    static void attach(const std::shared_ptr<Connection>& c) {
        auto state = std::make_shared<MqttAnswerer>();
        std::weak_ptr<Connection> weak = c;
        c->setReceiver([state, weak](std::span<const uint8_t> b) {
            if (auto self = weak.lock())
                state->feed(*self, b);
        });
        c->start();
    }

    void feed(Connection& c, std::span<const uint8_t> bytes) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        for (;;) {
            size_t length = 0, at = 1;
            bool complete = false;
            for (int shift = 0; at < buffer_.size() && at <= 4; shift += 7) {
                const uint8_t b = buffer_[at++];
                length |= size_t{b & 0x7Fu} << shift;
                if (!(b & 0x80)) {
                    complete = true;
                    break;
                }
            }
            if (!complete || buffer_.size() < at + length)
                return;
            const uint8_t type = buffer_[0] & 0xF0;
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(at + length));
            if (type == 0x10)
                c.send(shared({0x20, 0x02, 0x00, 0x00}), nullptr);
            if (type == 0xC0)
                c.send(shared({0xD0, 0x00}), nullptr);
            if (type == 0xE0)
                c.close();
        }
    }

private:
    Bytes buffer_;
};

// A listener on a free loopback port that keeps every connection it was handed.
class TestServer {
public:
    using Setup = std::function<void(const std::shared_ptr<Connection>&)>;

    explicit TestServer(ListenerOptions options, Setup setup = echo)
        : setup_(std::move(setup)),
          server_(std::make_unique<TransportServer>(withLoopback(std::move(options)),
                                                    [this](std::shared_ptr<Connection> c) {
                                                        {
                                                            std::lock_guard lock(mutex_);
                                                            connections_.push_back(c);
                                                        }
                                                        cv_.notify_all();
                                                        setup_(c);
                                                    })) {
        result_ = server_->bind();
    }
    ~TestServer() { server_->stop(); }

    const BindResult& result() const { return result_; }
    uint16_t port() const { return server_->boundPort(); }
    tcp::endpoint endpoint() const {
        return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port());
    }
    TransportServer& server() { return *server_; }

    // The index-th accepted connection (waits for it).
    std::shared_ptr<Connection> connection(size_t index = 0) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, kWait, [&] { return connections_.size() > index; }))
            throw std::runtime_error("no connection accepted");
        return connections_[index];
    }
    size_t connectionCount() {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }

private:
    static ListenerOptions withLoopback(ListenerOptions o) {
        if (!o.host)
            o.host = "127.0.0.1";
        if (o.threads == 0)
            o.threads = 2;
        return o;
    }

    Setup setup_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::unique_ptr<TransportServer> server_;
    BindResult result_;
};

// Bytes a receiver got, safe to read from the test thread.
class Collected {
public:
    void attach(const std::shared_ptr<Connection>& c, bool startNow = true) {
        c->setReceiver([this](std::span<const uint8_t> b) { add(b); });
        if (startNow)
            c->start();
    }
    void add(std::span<const uint8_t> b) {
        std::lock_guard lock(mutex_);
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        ++chunks_;
    }
    Bytes bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    size_t size() {
        std::lock_guard lock(mutex_);
        return bytes_.size();
    }
    bool waitFor(size_t n) {
        return eventually([&] { return size() >= n; });
    }

private:
    std::mutex mutex_;
    Bytes bytes_;
    size_t chunks_ = 0;
};

// CA, server certificate (127.0.0.1, ::1, localhost) and client certificate
// (CN client-1), made once per test program in a temporary directory.
class TestCerts {
public:
    static const TestCerts& get();
    std::string dir, ca, serverCrt, serverKey, clientCrt, clientKey;
    bool ok = false;

private:
    TestCerts();
};

// Blocks until the peer closes: true when the stream reports end of file or reset.
template <typename Stream>
bool closedByPeer(ClientLoop& loop, Stream& s) {
    std::array<char, 256> buf;
    for (int i = 0; i < 1000; ++i) {
        if (loop.run([&](auto h) { s.async_read_some(asio::buffer(buf), h); }).ec)
            return true;
    }
    return false;
}

}  // namespace halvik::net::test

namespace halvik::net::test {

// A receive buffer size other than 0 is fixed before the connect, so that the kernel
// does not grow it (on loopback it may otherwise take tens of MiB the client never read).
inline tcp::socket connectTo(ClientLoop& loop, const tcp::endpoint& ep, int receiveBuffer = 0) {
    tcp::socket s(loop.ioc());
    if (receiveBuffer > 0) {
        s.open(ep.protocol());
        s.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    }
    loop.must([&](auto h) { s.async_connect(ep, h); });
    return s;
}

template <typename Stream>
void writeAll(ClientLoop& loop, Stream& s, const Bytes& b) {
    loop.must([&](auto h) { asio::async_write(s, asio::buffer(b), h); });
}

template <typename Stream>
Bytes readExactly(ClientLoop& loop, Stream& s, size_t n) {
    Bytes b(n);
    loop.must([&](auto h) { asio::async_read(s, asio::buffer(b), h); });
    return b;
}

// Everything the peer sends until it closes (bounded).
template <typename Stream>
std::string readUntilClosed(ClientLoop& loop, Stream& s) {
    std::string out;
    std::array<char, 4096> buf;
    for (int i = 0; i < 1000; ++i) {
        auto r = loop.run([&](auto h) { s.async_read_some(asio::buffer(buf), h); });
        out.append(buf.data(), r.n);
        if (r.ec)
            break;
    }
    return out;
}

// A minimal MQTT 3.1.1 CONNECT (client id empty) and PINGREQ.
inline Bytes mqttConnect() {
    return {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00, 0x00};
}
inline Bytes mqttPingReq() {
    return {0xC0, 0x00};
}

}  // namespace halvik::net::test
