#pragma once
// The bottom of every connection's stream stack: the TCP socket, plus bytes that
// an earlier layer read past its end (served before the socket is read again),
// plus the time of the last completed socket read (for read-idle detection).

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <utility>

namespace halvik::net::detail {

class RawStream;

// Completion of one socket read: stamps the read time, then runs the caller's
// handler. Associated executor, allocator and cancellation slot are the handler's.
template <typename Handler>
struct ReadStamp {
    RawStream* stream;
    Handler handler;
    void operator()(boost::system::error_code ec, size_t n);
};

class RawStream {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using next_layer_type = socket_type;
    using lowest_layer_type = socket_type::lowest_layer_type;

    explicit RawStream(socket_type socket)
        : socket_(std::move(socket)), lastRead_(std::chrono::steady_clock::now()) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    socket_type& socket() { return socket_; }
    next_layer_type& next_layer() { return socket_; }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }

    // Bytes to hand to the next reader before the socket is read again.
    void pushFront(std::span<const uint8_t> bytes) {
        auto dst = prefix_.prepare(bytes.size());
        boost::asio::buffer_copy(dst, boost::asio::buffer(bytes.data(), bytes.size()));
        prefix_.commit(bytes.size());
    }
    // The bytes pushed in front and not yet handed on; dropPrefix() lets go of them.
    std::span<const uint8_t> prefix() const {
        auto data = prefix_.data();
        return {static_cast<const uint8_t*>(data.data()), data.size()};
    }
    void dropPrefix() {
        prefix_.consume(prefix_.size());
        prefix_.shrink_to_fit();
    }
    std::chrono::steady_clock::time_point lastRead() const { return lastRead_; }
    void stampRead() { lastRead_ = std::chrono::steady_clock::now(); }

    template <typename MutableBufferSequence, typename ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, size_t)>(
            [this](auto handler, const MutableBufferSequence& bufs) {
                using H = decltype(handler);
                if (prefix_.size() > 0) {
                    const size_t n = boost::asio::buffer_copy(bufs, prefix_.data());
                    prefix_.consume(n);
                    if (prefix_.size() == 0)
                        prefix_.shrink_to_fit();
                    // Completes as if by post, never inside the initiating call.
                    boost::asio::post(socket_.get_executor(),
                                      boost::beast::bind_front_handler(
                                          std::move(handler), boost::system::error_code{}, n));
                    return;
                }
                socket_.async_read_some(bufs, ReadStamp<H>{this, std::move(handler)});
            },
            token, buffers);
    }

    template <typename ConstBufferSequence, typename WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return socket_.async_write_some(buffers, std::forward<WriteToken>(token));
    }

private:
    socket_type socket_;
    boost::beast::flat_buffer prefix_;
    std::chrono::steady_clock::time_point lastRead_;
};

template <typename Handler>
void ReadStamp<Handler>::operator()(boost::system::error_code ec, size_t n) {
    if (!ec && n > 0)
        stream->stampRead();
    std::move(handler)(ec, n);
}

// WebSocket closing leaves the TCP socket alone: the connection half-closes it and
// reads it to its end itself, within its own time bounds.
inline void teardown(boost::beast::role_type, RawStream&, boost::beast::error_code& ec) {
    ec = {};
}

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type, RawStream& stream, TeardownHandler&& handler) {
    boost::asio::post(stream.get_executor(),
                      boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler),
                                                       boost::beast::error_code{}));
}

}  // namespace halvik::net::detail

template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct boost::asio::associator<Associator, halvik::net::detail::ReadStamp<Handler>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        const halvik::net::detail::ReadStamp<Handler>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler);
    }
    static auto get(const halvik::net::detail::ReadStamp<Handler>& h,
                    const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
        return Associator<Handler, DefaultCandidate>::get(h.handler, c);
    }
};
