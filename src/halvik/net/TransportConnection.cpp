#include "halvik/net/TransportConnection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <optional>

#include "halvik/net/PeerAddress.h"

namespace halvik::net::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Read buffer of TLS/WebSocket connections.
constexpr size_t kReadChunk = 8 * 1024;
// Read buffer that each event-loop thread lends to its plain TCP connections.
constexpr size_t kLoopReadBuffer = 32 * 1024;
// An idle connection keeps at most this much output buffer capacity.
constexpr size_t kKeepOutputCapacity = 1024;

std::string peerText(asio::ip::tcp::socket& socket) {
    error_code ec;
    auto ep = socket.remote_endpoint(ec);
    return ec ? std::string() : peerAddressText(ep.address());
}

// The event-loop thread's read buffer, made on first use.
std::span<uint8_t> loopReadBuffer() {
    // One buffer can serve all plain connections of a thread because readSocket() reads and
    // delivers within one handler. The receiver must therefore not keep the span past its call.
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (!buffer)
        buffer = std::make_unique<uint8_t[]>(kLoopReadBuffer);
    return {buffer.get(), kLoopReadBuffer};
}

// Lets go of a vector's memory once it holds more than an idle connection keeps.
template <typename T>
void release(std::vector<T>& v) {
    v.clear();
    // clear() keeps the capacity; swapping with an empty vector frees it. A byte vector of
    // capacity 1000 stays, one of 1500 goes.
    if (v.capacity() * sizeof(T) > kKeepOutputCapacity)
        std::vector<T>().swap(v);
}

}  // namespace

// Members are initialised in declaration order, so settings_ must be declared before stack_, and
// strand_ and stack_ before handshake_.
TransportConnection::TransportConnection(std::shared_ptr<asio::io_context> ioc, Strand strand,
                                         asio::ip::tcp::socket socket,
                                         std::shared_ptr<const ListenerSettings> settings,
                                         std::weak_ptr<ConnectionSet> registry)
    : ioc_(std::move(ioc)),
      strand_(std::move(strand)),
      settings_(std::move(settings)),
      registry_(std::move(registry)),
      stack_(std::move(socket), settings_->tls.get(), settings_->websocket),
      handshake_(*this, strand_, stack_, *settings_),
      framed_(stack_.websocket()),
      clientAddress_(peerText(stack_.raw().socket())),
      acceptedAt_(Clock::now()),
      timer_(strand_) {}

// Covers a connection that did not go through doClose(); after one that did, erasing the absent
// entry does nothing.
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
    phase_ = Phase::Handshake;
    handshake_.start();
}

void TransportConnection::onProxyHeader(std::shared_ptr<const ProxyMessage> message) {
    std::lock_guard lock(mutex_);
    proxyMessage_ = std::move(message);
}

void TransportConnection::onHandshakeDone() {
    phase_ = Phase::Mqtt;
    if (!stack_.plain()) {
        readBuffer_.resize(kReadChunk);
    } else {
        // Plain TCP reads only when the socket is readable, into the loop's buffer.
        error_code ec;
        stack_.raw().socket().non_blocking(true, ec);
        if (ec)
            return doClose(Ending::Abort);
    }
    flush();
    readMqtt();
}

void TransportConnection::readMqtt() {
    // reading_ allows one read or wait at a time, so this may be called whenever reading might go
    // on.
    if (phase_ != Phase::Mqtt || closing_ || paused_ || reading_)
        return;
    if (stack_.plain())
        return readSocket();
    reading_ = true;
    stack_.withTop([this](auto& s) {
        s.async_read_some(
            asio::buffer(readBuffer_),
            [self = shared_from_this()](error_code ec, size_t n) { self->onMqttRead(ec, n); });
    });
}

void TransportConnection::readSocket() {
    // Bytes that followed a PROXY header come first.
    if (auto prefix = stack_.raw().prefix(); !prefix.empty()) {
        deliver(prefix);
        stack_.raw().dropPrefix();
        if (closing_ || paused_)
            return;
    }
    const std::span<uint8_t> buffer = loopReadBuffer();
    error_code ec;
    const size_t n =
        stack_.raw().socket().read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        return awaitReadable();
    if (ec == asio::error::eof)
        return doClose(Ending::HalfClose);  // the peer is done sending; it may still read
    if (ec)
        return doClose(Ending::Abort);
    stack_.raw().stampRead();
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
    stack_.raw().socket().async_wait(asio::ip::tcp::socket::wait_read,
                                     [self = shared_from_this()](error_code ec) {
                                         self->reading_ = false;
                                         if (self->closed_)
                                             return;
                                         if (ec)
                                             return self->doClose(Ending::Abort);
                                         self->readMqtt();
                                     });
}

void TransportConnection::onMqttRead(error_code ec, size_t n) {
    reading_ = false;
    if (closed_)
        return;
    if (ec)
        return doClose(endingOfReadError(ec));
    // MQTT travels in binary frames only.
    if (stack_.gotText())
        return doClose();
    if (paused_) {
        held_ = n;
        return;
    }
    deliver(std::span<const uint8_t>(readBuffer_.data(), n));
    readMqtt();
}

TransportConnection::Ending TransportConnection::endingOfReadError(error_code ec) {
    // The WebSocket layer has answered or sent a Close frame: under it, TLS is
    // still closed in turn.
    if (ec.category() == boost::beast::websocket::make_error_code({}).category()) {
        webSocketClosed_ = true;
        return Ending::Graceful;
    }
    // The peer's close_notify: answer it; no WebSocket Close can come back any more.
    if (ec == asio::error::eof && stack_.tls()) {
        webSocketClosed_ = true;
        return Ending::Graceful;
    }
    // The peer's stream ended: let the write under way finish.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        return Ending::HalfClose;
    return Ending::Abort;
}

void TransportConnection::deliver(std::span<const uint8_t> bytes) {
    if (!bytes.empty() && !closing_ && receiver_)
        receiver_(bytes);
}

// Pausing, resuming and waking hold the connection weakly: they mean nothing to a
// connection that is gone, and one posted to a loop that has already stopped (the
// node's stop drains packet tasks after the listeners) must not keep the connection,
// and through it the loop, alive for good.
void TransportConnection::pauseReading() {
    asio::post(strand_, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->doPause();
    });
}

void TransportConnection::resumeReading() {
    asio::post(strand_, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->doResume();
    });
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
    // With the last read at 40 s, the pause at 60 and now 100, from is 40 and idleSince_ becomes
    // 40 + (100 - 60) = 80: the 20 s before the pause still count. A read that completed during
    // the pause, at 70, gives 70 + 30 = 100, a fresh period.
    const auto from = std::max(idleSince_, stack_.raw().lastRead());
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
    // sendBytes() copies, so the pointer need not be kept. A null pointer counts as a refused
    // send.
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

void TransportConnection::onOutputDrained(std::function<void()> handler) {
    onDrained_ = std::move(handler);
}

void TransportConnection::wake() {
    // At most one wake-up is pending (the first send of a batch asks for it). It is made
    // on the sender's thread and freed on the loop's: a busy connection gives it its own
    // handler memory.
    wakeMemory_.post(strand_, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->flush();
    });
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
            // Marked before the bytes count, so whoever sees the output past the bound
            // is told when it is back.
            if (queued_.load() + n > kSoftOutputLimit)
                overSoft_.store(true);
            collecting_.bytes.insert(collecting_.bytes.end(), bytes.begin(), bytes.end());
            if (done || framed_)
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
        return;  // the end of the hand-shake, or of the running write, flushes
    {
        std::lock_guard lock(outMutex_);
        // The test and the clearing of flushing_ share one lock, so no send is stranded: a later
        // one finds flushing_ false and asks for a wake-up.
        if (collecting_.empty()) {
            flushing_ = false;
            release(collecting_.bytes);
            release(collecting_.entries);
            release(writing_.bytes);
            release(writing_.entries);
            return;
        }
        // Senders now append to the other batch, so the memory being written is not moved by a
        // growing vector. The swap also hands them the old capacity for reuse.
        std::swap(collecting_, writing_);
    }
    frame_ = 0;
    frameOffset_ = 0;
    writeNext();
}

void TransportConnection::writeNext() {
    stack_.withTop([this](auto& s) {
        auto self = shared_from_this();
        if constexpr (StreamStack::kFramed<decltype(s)>) {
            // Each send is one binary frame.
            const Entry& e = writing_.entries[frame_];
            // For sends of 10, 4 and 7 bytes, frame_ 2 starts at frameOffset_ 14 and is 7 bytes
            // long.
            s.async_write(asio::buffer(writing_.bytes.data() + frameOffset_, e.size),
                          [self](error_code ec, size_t) { self->onFrameWritten(ec); });
        } else {
            // The whole batch in one write.
            asio::async_write(s, asio::buffer(writing_.bytes),
                              [self](error_code ec, size_t) { self->onBatchWritten(ec); });
        }
    });
}

void TransportConnection::onBatchWritten(error_code ec) {
    queued_.fetch_sub(writing_.bytes.size());
    if (ec)
        doClose(Ending::Abort);
    finishBatch(0, !ec);
}

void TransportConnection::onFrameWritten(error_code ec) {
    Entry& e = writing_.entries[frame_];
    if (ec) {
        queued_.fetch_sub(writing_.bytes.size() - frameOffset_);
        doClose(Ending::Abort);
        return finishBatch(frame_, false);
    }
    queued_.fetch_sub(e.size);
    frameOffset_ += e.size;
    ++frame_;
    if (auto done = std::move(e.done))
        done(true);
    if (frame_ < writing_.entries.size())
        return writeNext();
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
    if (ok && onDrained_ && overSoft_.load() && queued_.load() <= kSoftOutputLimit &&
        overSoft_.exchange(false))
        onDrained_();
    // A close waited for this batch.
    if (closeStep_ == CloseStep::Writing)
        closeExchange();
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
        // Counting starts now, so a last read long ago does not fire the new detector at once.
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
        // Counted from acceptance: 30000 ms set 12 s after it leaves 18 s. A time already past
        // makes the timer expire at once.
        deadlineAt_ = acceptedAt_ + std::chrono::milliseconds(periodMs);
    }
    armTimer();
}

// One timer serves both the deadline and the idle detector, set to the earlier. Reads do not
// re-arm it; onTimer() works the due time out afresh. With a 60 s period armed at 0 and a read at
// 50, it wakes at 60, fires nothing and re-arms for 110.
void TransportConnection::armTimer() {
    if (closed_)
        return;
    std::optional<Clock::time_point> due;
    if (deadlineAction_)
        due = deadlineAt_;
    if (idleAction_ && !paused_) {
        const auto idleDue = std::max(stack_.raw().lastRead(), idleSince_) +
                             std::chrono::milliseconds(idlePeriodMs_);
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
    // An expiry already queued when the timer was re-armed comes without an error. The checks
    // against now below keep it from firing an action early.
    if (ec == asio::error::operation_aborted || closed_)
        return;
    const auto now = Clock::now();
    if (deadlineAction_ && now >= deadlineAt_) {
        // Moved out first, so that it runs once and may itself set a new deadline.
        auto action = std::move(deadlineAction_);
        (*action)();
        if (closed_)
            return;
    }
    if (idleAction_ && !paused_) {
        const auto due = std::max(stack_.raw().lastRead(), idleSince_) +
                         std::chrono::milliseconds(idlePeriodMs_);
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

// Sends are refused from here on, while the teardown waits its turn on the strand. Posting also
// lets the receiver call this: doClose() clears receiver_, which must not be destroyed while it
// runs.
void TransportConnection::close() {
    closing_.store(true);
    asio::post(strand_, [self = shared_from_this()] { self->doClose(); });
}

void TransportConnection::abort() {
    closing_.store(true);
    asio::post(strand_, [self = shared_from_this()] { self->doClose(Ending::Abort); });
}

void TransportConnection::doClose(Ending ending) {
    if (closed_) {
        // A close under way is cut short only by an abort.
        if (ending == Ending::Abort)
            closeSocket();
        return;
    }
    // Before the hand-shake is done there is no Close frame or close_notify to send.
    if (ending == Ending::Graceful && phase_ != Phase::Mqtt)
        ending = Ending::HalfClose;
    closed_ = true;
    closing_.store(true);
    phase_ = Phase::Closed;
    handshake_.stop();
    timer_.cancel();
    idleAction_.reset();
    deadlineAction_.reset();
    // Collected bytes fail now; the batch being written completes first.
    Batch pending;
    {
        std::lock_guard lock(outMutex_);
        std::swap(pending, collecting_);
        flushing_ = true;  // nothing is posted any more
    }
    queued_.fetch_sub(pending.bytes.size());
    // Drop what may hold the owner, so that no cycle outlives the connection.
    receiver_ = nullptr;

    ending_ = ending;
    if (ending == Ending::Abort) {
        closeSocket();
    } else if (writing_.empty()) {
        closeExchange();
    } else {
        closeStep_ = CloseStep::Writing;  // finishBatch goes on
        armCloseTimer();
    }

    for (auto& e : pending.entries)
        if (e.done)
            e.done(false);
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

void TransportConnection::armCloseTimer() {
    // Re-arming cancels the wait of the step before; a wait that had completed
    // already finds a newer generation.
    const uint64_t generation = ++closeTimerGeneration_;
    timer_.expires_after(settings_->closeWait);
    timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
        if (ec || generation != self->closeTimerGeneration_)
            return;
        switch (self->closeStep_) {
            case CloseStep::Exchange:
                // The peer does not answer: on to the layer below (the Close frame
                // went out, close_notify goes out under it), then the discard.
                return self->closeExchange();
            case CloseStep::Writing:  // the peer does not read
            case CloseStep::Drain:
                return self->closeSocket();
            case CloseStep::Open:
            case CloseStep::Done:
                return;
        }
    });
}

void TransportConnection::closeExchange() {
    closeStep_ = CloseStep::Exchange;
    // Each layer that is still open is closed in turn, top down.
    auto next = [self = shared_from_this()](error_code) {
        if (self->closeStep_ == CloseStep::Exchange)
            self->closeExchange();
    };
    if (ending_ == Ending::Graceful && stack_.websocket() && !webSocketClosed_) {
        webSocketClosed_ = true;
        armCloseTimer();
        // Close frame, then the peer's Close frame; data frames meanwhile are dropped.
        stack_.withWebSocket([&](auto& ws) {
            ws.async_close(boost::beast::websocket::close_code::normal, std::move(next));
        });
        return;
    }
    if (ending_ == Ending::Graceful && stack_.tls() && !tlsClosed_) {
        tlsClosed_ = true;
        armCloseTimer();
        // close_notify, then the peer's; it fails on data that comes first, and the
        // discard goes on.
        stack_.tls()->async_shutdown(std::move(next));
        return;
    }
    startDrain();
}

void TransportConnection::startDrain() {
    closeStep_ = CloseStep::Drain;
    auto& socket = stack_.raw().socket();
    error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (!ec)
        socket.non_blocking(true, ec);
    if (ec)
        return closeSocket();
    stack_.raw().dropPrefix();
    armCloseTimer();
    drainSome();
}

void TransportConnection::drainSome() {
    auto& socket = stack_.raw().socket();
    const std::span<uint8_t> buffer = loopReadBuffer();
    for (;;) {
        error_code ec;
        const size_t n = socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            socket.async_wait(asio::ip::tcp::socket::wait_read,
                              [self = shared_from_this()](error_code e) {
                                  if (self->closeStep_ != CloseStep::Drain)
                                      return;
                                  if (e)
                                      return self->closeSocket();
                                  self->drainSome();
                              });
            return;
        }
        drained_ += n;
        // End of file (the peer is done too), an error, or enough read.
        if (ec || drained_ >= kDrainLimit)
            return closeSocket();
    }
}

void TransportConnection::closeSocket() {
    if (closeStep_ == CloseStep::Done)
        return;
    closeStep_ = CloseStep::Done;
    ++closeTimerGeneration_;
    timer_.cancel();
    error_code ec;
    stack_.raw().socket().close(ec);
    if (auto r = registry_.lock())
        r->remove(this);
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
