// The outbound side of a connection under load: sends from several threads at
// once, a close while a batch is collected or being written, and floods past the
// hard output bound.
#include <atomic>
#include <map>

#include "NetTestSupport.h"
#include "halvik/net/TransportConnection.h"

namespace halvik::net::test {
namespace {

// Server whose connections are started and otherwise left alone.
void startOnly(const std::shared_ptr<Connection>& c) {
    c->start();
}

// Reads what the server had sent until the stream ends: true when it ends.
bool drainedToTheEnd(ClientLoop& loop, tcp::socket& s) {
    std::vector<char> buf(1 << 16);
    for (int i = 0; i < 4096; ++i)
        if (loop.run([&](auto h) { s.async_read_some(asio::buffer(buf), h); }).ec)
            return true;
    return false;
}

// One record of a writer: writer number, then its sequence number, little-endian.
Bytes record(uint8_t writer, uint32_t seq, size_t size) {
    Bytes b(std::max<size_t>(size, 5), 0xEE);
    b[0] = writer;
    for (int i = 0; i < 4; ++i)
        b[1 + i] = static_cast<uint8_t>(seq >> (8 * i));
    return b;
}

// Output past the soft bound is reported back once it has drained, so that a sender
// holding copies back for it goes on at once; output that stays under it is not.
TEST(ConnectionOutput, OutputPastTheSoftBoundIsReportedOnceDrained) {
    TestServer server({}, startOnly);
    ClientLoop loop;
    // A small fixed receive buffer: the kernel holds at most a few MiB the client has
    // not read, far less than the bound, however loaded the machine is.
    auto s = connectTo(loop, server.endpoint(), 64 * 1024);
    auto c = server.connection();
    std::atomic<int> drained{0};
    c->onOutputDrained([&] { ++drained; });

    c->send(shared(Bytes(1000, 0x22)), nullptr);
    EXPECT_EQ(readExactly(loop, s, 1000).size(), 1000u);
    // The client reads nothing while more than the bound is queued.
    constexpr size_t kChunk = 64 * 1024;
    // Three times the bound: the socket buffers hold a few MiB of it.
    const size_t chunks = 3 * kSoftOutputLimit / kChunk;
    for (size_t i = 0; i < chunks; ++i)
        c->send(shared(Bytes(kChunk, 0x33)), nullptr);
    EXPECT_EQ(drained, 0);
    EXPECT_EQ(readExactly(loop, s, chunks * kChunk).size(), chunks * kChunk);
    ASSERT_TRUE(eventually([&] { return drained == 1; }));
    c->send(shared(Bytes(1000, 0x44)), nullptr);
    EXPECT_EQ(readExactly(loop, s, 1000).size(), 1000u);
    EXPECT_EQ(drained, 1);
}

TEST(ConnectionOutput, ConcurrentWritersKeepEachWritersOrder) {
    TestServer server({}, startOnly);
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    auto c = server.connection();

    // Records of varied sizes, so that batches cut through them anywhere.
    constexpr int kWriters = 4;
    constexpr uint32_t kRecords = 3000;
    auto sizeOf = [](uint32_t seq) { return 5 + (seq * 37) % 300; };
    std::atomic<int> ok{0}, failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (uint32_t i = 0; i < kRecords; ++i)
                c->send(shared(record(static_cast<uint8_t>(w), i, sizeOf(i))),
                        i % 3 == 0
                            ? std::function<void(bool)>([&](bool good) { ++(good ? ok : failed); })
                            : nullptr);
        });

    size_t total = 0;
    for (uint32_t i = 0; i < kRecords; ++i)
        total += std::max<size_t>(sizeOf(i), 5);
    Bytes got = readExactly(loop, s, total * kWriters);
    for (auto& t : writers)
        t.join();

    // Every writer's records arrive whole and in its order.
    std::map<uint8_t, uint32_t> next;
    for (size_t at = 0; at < got.size();) {
        const uint8_t w = got[at];
        ASSERT_LT(w, kWriters) << "at " << at;
        uint32_t seq = 0;
        for (int i = 0; i < 4; ++i)
            seq |= uint32_t{got[at + 1 + i]} << (8 * i);
        ASSERT_EQ(seq, next[w]) << "writer " << int{w} << " at " << at;
        ++next[w];
        at += std::max<size_t>(sizeOf(seq), 5);
    }
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(next[static_cast<uint8_t>(w)], kRecords);
    const int withCallback = kWriters * static_cast<int>((kRecords + 2) / 3);
    EXPECT_TRUE(eventually([&] { return ok == withCallback; }));
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(eventually([&] { return c->queuedBytes() == 0; }));
}

TEST(ConnectionOutput, CloseWithOutputPendingFailsEveryCallbackAndKeepsNothing) {
    TestServer server({}, startOnly);
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());  // never reads
    auto c = server.connection();

    // Enough that one batch is stuck in the socket while later sends collect.
    auto chunk = shared(Bytes(256 * 1024, 0x42));
    auto token = std::make_shared<int>(0);  // held by every callback
    std::atomic<int> ok{0}, failed{0};
    constexpr int kSends = 96;  // 24 MiB: more than the kernel buffers take
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < kSends / 3; ++i)
                c->send(chunk, [&, token](bool good) { ++(good ? ok : failed); });
        });
    for (auto& t : writers)
        t.join();
    EXPECT_GT(c->queuedBytes(), 0u);
    c->close();
    // Each callback runs once; those not written report false.
    ASSERT_TRUE(eventually([&] { return ok + failed == kSends; }));
    EXPECT_GT(failed, 0);
    EXPECT_EQ(c->queuedBytes(), 0u);
    // No callback (nor the payload) is kept once the connection has closed.
    EXPECT_TRUE(eventually([&] { return token.use_count() == 1; }));
    EXPECT_EQ(chunk.use_count(), 1);
    EXPECT_TRUE(drainedToTheEnd(loop, s));
}

TEST(ConnectionOutput, FloodPastTheHardBoundIsRefusedAtOnce) {
    TestServer server({}, startOnly);
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());  // never reads
    auto c = server.connection();
    std::atomic<int> closes{0};
    c->onClose([&] { ++closes; });

    // Writers keep sending well past the bound; the queue never holds more than it.
    auto chunk = shared(Bytes(512 * 1024, 0x55));
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 3 * static_cast<int>(kHardOutputLimit / (512 * 1024)) / kWriters;
    std::atomic<size_t> peak{0};
    std::atomic<int> refusedInline{0}, accepted{0}, callbacks{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < kPerWriter; ++i) {
                c->send(chunk, [&, self = std::this_thread::get_id()](bool good) {
                    ++callbacks;
                    // A refusal runs its callback at once, on the sender's thread.
                    if (!good && std::this_thread::get_id() == self)
                        ++refusedInline;
                });
                size_t q = c->queuedBytes(), p = peak.load();
                while (q > p && !peak.compare_exchange_weak(p, q)) {
                }
            }
        });
    for (auto& t : writers)
        t.join();
    EXPECT_LE(peak.load(), kHardOutputLimit);
    EXPECT_FALSE(c->isActive());
    EXPECT_GT(refusedInline, 0);
    auto* transport = dynamic_cast<detail::TransportConnection*>(c.get());
    ASSERT_NE(transport, nullptr);
    EXPECT_GE(transport->refusedSends(), static_cast<uint64_t>(refusedInline));
    ASSERT_TRUE(eventually([&] { return closes == 1 && callbacks == kWriters * kPerWriter; }));
    EXPECT_EQ(c->queuedBytes(), 0u);
    EXPECT_TRUE(drainedToTheEnd(loop, s));
}

TEST(ConnectionOutput, HeldSendsGoOutInOrderOnceWoken) {
    TestServer server({}, startOnly);
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    auto c = server.connection();
    std::atomic<int> ok{0};
    auto count = [&](bool good) { ok += good ? 1 : 100; };

    // Only the first send of a batch asks for a wake; later ones, held or not, join it.
    EXPECT_TRUE(c->sendHeld(Bytes{1, 2}, count));
    EXPECT_FALSE(c->sendHeld(Bytes{3}, count));
    c->send(shared(Bytes{4, 5}), count);
    EXPECT_FALSE(c->sendHeld(Bytes{6}, nullptr));
    c->wake();
    EXPECT_EQ(readExactly(loop, s, 6), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(eventually([&] { return ok == 3 && c->queuedBytes() == 0; }));

    // Once the batch is written, the next held send starts a new one.
    EXPECT_TRUE(eventually([&] {
        if (!c->sendHeld(Bytes{7}, count))
            return false;
        c->wake();
        return true;
    }));
    Bytes rest = readExactly(loop, s, 1);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), 7);
}

// A held send may go out before its wake: the end of the hand-shake, or of a
// running write, takes whatever was collected. So the close must come while
// nothing else would flush: once the hand-shake is over (a byte the client sent
// has arrived), or while it still waits (a PROXY header that never comes).
TEST(ConnectionOutput, CloseWhileAWakeIsHeldFailsTheHeldSends) {
    for (const bool handshakeDone : {true, false}) {
        SCOPED_TRACE(handshakeDone ? "after the hand-shake" : "during the hand-shake");
        ListenerOptions options;
        options.proxy = !handshakeDone;
        Collected got;
        TestServer server(options, [&](const std::shared_ptr<Connection>& c) { got.attach(c); });
        ClientLoop loop;
        auto s = connectTo(loop, server.endpoint());
        auto c = server.connection();
        if (handshakeDone) {
            writeAll(loop, s, Bytes{0x01});
            ASSERT_TRUE(got.waitFor(1));
        }
        auto token = std::make_shared<int>(0);
        std::atomic<int> ok{0}, failed{0};
        ASSERT_TRUE(
            c->sendHeld(Bytes(1000, 0x11), [&, token](bool good) { ++(good ? ok : failed); }));
        c->close();
        ASSERT_TRUE(eventually([&] { return failed == 1; })) << "ok " << ok;
        c->wake();  // late: finds the connection closed and does nothing
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(c->queuedBytes(), 0u);
        EXPECT_TRUE(eventually([&] { return token.use_count() == 1; }));
        // Refused once closed, whether held or not.
        EXPECT_FALSE(c->sendHeld(Bytes{1}, [&](bool good) { ++(good ? ok : failed); }));
        EXPECT_EQ(failed, 2);
        EXPECT_EQ(readUntilClosed(loop, s), "");  // nothing of the held send was written
    }
}

}  // namespace
}  // namespace halvik::net::test
