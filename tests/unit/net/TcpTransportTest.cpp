// Plain TCP transport: echo, addresses, binding, close handling, the output
// bound, read-idle detection and inbound back-pressure.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>

#include "NetTestSupport.h"
#include "halvik/net/PeerAddress.h"

namespace halvik::net::test {
namespace {

TEST(PeerAddress, TextOfIpv4MappedAndIpv6Peers) {
    struct Case {
        const char* address;
        const char* text;
    };
    // The text starts with a slash, an IPv4-mapped address is shown as IPv4, and IPv6 stands in
    // brackets without "::". In 2001:db8::1 three groups are given, so five zero groups fill it up
    // to eight. A scope such as %2 stays inside the brackets.
    const Case cases[] = {
        {"192.0.2.7", "/192.0.2.7"},
        {"127.0.0.1", "/127.0.0.1"},
        {"::ffff:192.0.2.7", "/192.0.2.7"},
        {"2001:db8::1", "/[2001:db8:0:0:0:0:0:1]"},
        {"::1", "/[0:0:0:0:0:0:0:1]"},
        {"fe80::a:b0:c00:d000", "/[fe80:0:0:0:a:b0:c00:d000]"},
        {"fe80::1%2", "/[fe80:0:0:0:0:0:0:1%2]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(peerAddressText(asio::ip::make_address(c.address)), c.text);
}

TEST(TcpTransport, EchoesInOrderAndReportsThePeer) {
    // With no setup given, the server echoes; host and thread count are filled in by TestServer.
    TestServer server({});
    ASSERT_TRUE(server.result()) << server.result().message;
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    writeAll(loop, s, bytesOf("hello"));
    EXPECT_EQ(readExactly(loop, s, 5), bytesOf("hello"));

    // A megabyte in one write comes back whole and in order over many reads.
    Bytes big(1 << 20);
    // i * 7 alone would repeat every 256 bytes and hide a lost or swapped block. i / 251 shifts
    // the pattern: byte 0 is 0, but byte 256 is 1792 + 1, which is 1 after the cast.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7 + i / 251);
    // The server keeps reading while its echo queues up, so one write then one read is safe.
    writeAll(loop, s, big);
    Bytes back = readExactly(loop, s, big.size());
    EXPECT_EQ(back, big);

    auto c = server.connection();
    EXPECT_EQ(c->clientAddress(), "/127.0.0.1");
    EXPECT_EQ(c->proxyMessage(), nullptr);
    EXPECT_TRUE(c->isActive());
    EXPECT_TRUE(c->executor());
}

TEST(TcpTransport, WildcardHostIsDualStackAndMapsIpv4Peers) {
    ListenerOptions o;
    o.host = "0.0.0.0";
    TestServer server(o);
    ASSERT_TRUE(server.result()) << server.result().message;
    ClientLoop loop;
    // 127.0.0.2 is loopback too; an IPv4 peer on the IPv6 socket reads as IPv4.
    tcp::socket s(loop.ioc());
    // Opened and bound by hand because connectTo() leaves the source address to the system, and
    // the test needs a peer other than 127.0.0.1.
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    loop.must([&](auto h) {
        s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), h);
    });
    writeAll(loop, s, bytesOf("x"));
    EXPECT_EQ(readExactly(loop, s, 1), bytesOf("x"));
    EXPECT_EQ(server.connection()->clientAddress(), "/127.0.0.2");

    // Finds out whether this machine has IPv6 loopback by binding ::1 on a free port. If opening
    // or binding fails, ec is set and the IPv6 half is passed over.
    asio::ip::tcp::socket probe(loop.ioc());
    boost::system::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec)
        probe.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
    if (!ec) {
        auto s6 = connectTo(loop, tcp::endpoint(asio::ip::make_address("::1"), server.port()));
        writeAll(loop, s6, bytesOf("y"));
        EXPECT_EQ(readExactly(loop, s6, 1), bytesOf("y"));
        // Index 1, since the IPv4 client above was accepted first.
        EXPECT_EQ(server.connection(1)->clientAddress(), "/[0:0:0:0:0:0:0:1]");
    }
}

TEST(TcpTransport, Ipv6LoopbackHost) {
    ListenerOptions o;
    o.host = "::1";
    TestServer server(o);
    // A host without IPv6 is no failure of the transport, so the test is skipped there.
    if (!server.result())
        GTEST_SKIP() << "::1 cannot be bound: " << server.result().message;
    EXPECT_EQ(server.server().localEndpoint().address(), asio::ip::make_address("::1"));
    ClientLoop loop;
    auto s = connectTo(loop, tcp::endpoint(asio::ip::make_address("::1"), server.port()));
    writeAll(loop, s, bytesOf("v6"));
    EXPECT_EQ(readExactly(loop, s, 2), bytesOf("v6"));
    EXPECT_EQ(server.connection()->clientAddress(), "/[0:0:0:0:0:0:0:1]");
}

TEST(TcpTransport, SpecificHostBindsThatAddressOnly) {
    TestServer server({});  // host 127.0.0.1
    ASSERT_TRUE(server.result());
    EXPECT_EQ(server.server().localEndpoint().address(), asio::ip::make_address("127.0.0.1"));
    ClientLoop loop;
    tcp::socket s(loop.ioc());
    auto ec = loop.run([&](auto h) {
                      s.async_connect(
                          tcp::endpoint(asio::ip::make_address("127.0.0.2"), server.port()), h);
                  })
                  .ec;
    EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(TcpTransport, SecondListenerOnTheSamePortFails) {
    ListenerOptions wildcard;
    wildcard.host = "0.0.0.0";
    TestServer first(wildcard);
    ASSERT_TRUE(first.result());
    // A wildcard listener occupies the port for the specific address too, so both hosts have to
    // fail.
    for (const char* host : {"0.0.0.0", "127.0.0.1"}) {
        ListenerOptions o;
        o.host = host;
        o.port = first.port();
        TransportServer second(o, echo);
        BindResult r = second.bind();
        EXPECT_FALSE(r) << host;
        EXPECT_EQ(r.stage, BindResult::Stage::Bind);
        EXPECT_TRUE(r.error == std::errc::address_in_use) << r.error.message();
        // The message has to name the port, so that a failed start can be traced to its listener.
        EXPECT_NE(r.message.find(std::to_string(first.port())), std::string::npos) << r.message;
    }
    // The first one keeps working.
    ClientLoop loop;
    auto s = connectTo(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), first.port()));
    writeAll(loop, s, bytesOf("ok"));
    EXPECT_EQ(readExactly(loop, s, 2), bytesOf("ok"));
}

TEST(TcpTransport, OnCloseRunsOnceForEachCallback) {
    TestServer server({});
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    auto c = server.connection();
    // Atomic because the server's threads count while the test thread reads.
    std::atomic<int> first{0}, second{0};
    c->onClose([&] { ++first; });
    // A second registration adds to the first and does not replace it.
    c->onClose([&] { ++second; });
    s.close();  // the peer goes away
    ASSERT_TRUE(eventually([&] { return first == 1 && second == 1; }));
    EXPECT_FALSE(c->isActive());
    // Closing again must not run the callbacks a second time; the short sleep further down gives a
    // wrong extra run time to show.
    c->close();
    c->close();
    // Registered after the close: runs at once, on this thread.
    int late = 0;
    // late can be a plain int because the callback has finished when onClose() returns.
    c->onClose([&] { ++late; });
    EXPECT_EQ(late, 1);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(TcpTransport, CloseFromTheServerSideEndsTheStream) {
    TestServer server({});
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    auto c = server.connection();
    std::atomic<int> closes{0};
    c->onClose([&] { ++closes; });
    c->close();
    EXPECT_FALSE(c->isActive());  // closing from the moment close() is called
    EXPECT_TRUE(closedByPeer(loop, s));
    EXPECT_TRUE(eventually([&] { return closes == 1; }));
}

TEST(TcpTransport, SendCompletionsAndSendAfterClose) {
    // Starts the connection without a receiver; this test only looks at output.
    TestServer server({}, [](const std::shared_ptr<Connection>& c) { c->start(); });
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    auto c = server.connection();

    std::mutex m;
    std::vector<std::pair<int, bool>> done;
    // Sends "a", "b" and "c" as separate buffers. i is captured by value because a completion may
    // run after the loop has moved on.
    for (int i = 0; i < 3; ++i)
        c->send(shared(bytesOf(std::string(1, static_cast<char>('a' + i)))), [&, i](bool ok) {
            std::lock_guard lock(m);
            done.emplace_back(i, ok);
        });
    EXPECT_EQ(readExactly(loop, s, 3), bytesOf("abc"));
    // Completions can trail the bytes the client has read, so the test waits for them, and takes
    // the lock because they come from another thread.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return done.size() == 3;
    }));
    // Completions have to arrive in the order of the sends.
    EXPECT_EQ(done, (std::vector<std::pair<int, bool>>{{0, true}, {1, true}, {2, true}}));
    EXPECT_TRUE(eventually([&] { return c->queuedBytes() == 0; }));

    c->close();
    std::promise<bool> after;
    c->send(shared(bytesOf("late")), [&](bool ok) { after.set_value(ok); });
    // A send after close still has to report, with false. await() limits the wait, so a lost
    // completion fails the test and does not hang it.
    EXPECT_FALSE(loop.await(after.get_future()));
    // A refused send must leave nothing in the count.
    EXPECT_EQ(c->queuedBytes(), 0u);
    EXPECT_TRUE(closedByPeer(loop, s));
}

TEST(TcpTransport, OutputOverTheHardLimitClosesTheConnection) {
    TestServer server({}, [](const std::shared_ptr<Connection>& c) { c->start(); });
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());  // never reads
    auto c = server.connection();
    std::atomic<int> closes{0}, failed{0}, completed{0};
    c->onClose([&] { ++closes; });
    auto chunk = shared(Bytes(1 << 20, 0x55));  // one buffer, queued many times
    // The kernel takes some megabytes off the queue; keep sending until the bound trips.
    int sends = 0;
    // The second condition ends the loop after four times the limit's worth of chunks, so a bound
    // that does not work fails the checks below and does not loop forever.
    while (c->isActive() && sends < 4 * static_cast<int>(kHardOutputLimit / chunk->size())) {
        ++sends;
        c->send(chunk, [&](bool ok) {
            ++completed;
            if (!ok)
                ++failed;
        });
    }
    EXPECT_FALSE(c->isActive());
    // Sending exactly the limit is still allowed; it takes more than that, plus what the kernel
    // took, to close the connection.
    EXPECT_GT(sends, static_cast<int>(kHardOutputLimit / chunk->size()));
    // Each send completes once, whether its bytes went out or were dropped. Waiting for all of
    // them also matters because the callbacks refer to local counters.
    ASSERT_TRUE(eventually([&] { return closes == 1 && completed == sends; }));
    EXPECT_GT(failed, 0);
    EXPECT_EQ(c->queuedBytes(), 0u);
}

TEST(TcpTransport, ReadIdleFiresEachPeriodAndReadsPostponeIt) {
    TestServer server({});
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    auto c = server.connection();
    std::atomic<int> fired{0};
    // The 900 ms of traffic below are longer than this period, so a detector that ignored reads
    // would fire. The 30 ms gaps leave a wide margin against false alarms.
    c->readIdle(600, [&] { ++fired; });
    // Reads every 30 ms for 900 ms: no whole period passes without one, with room
    // for a loaded machine.
    for (int i = 0; i < 30; ++i) {
        writeAll(loop, s, bytesOf("."));
        // Getting the echo back proves that the server has read the byte, so each round counts as
        // a read.
        readExactly(loop, s, 1);
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(fired, 0);
    // Silence: it fires again and again.
    EXPECT_TRUE(eventually([&] { return fired >= 2; }));
    EXPECT_TRUE(c->isActive());  // the action decides; the detector closes nothing
}

TEST(TcpTransport, ReadIdleIsReplacedAndSwitchedOff) {
    TestServer server({});
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    auto c = server.connection();
    std::atomic<int> a{0}, b{0}, off{0};
    // This shorter period would fire first if it were still alive, so a staying at 0 shows that
    // the next call replaced it.
    c->readIdle(40, [&] { ++a; });
    c->readIdle(60, [&] { ++b; });
    ASSERT_TRUE(eventually([&] { return b >= 2; }));
    EXPECT_EQ(a, 0);

    c->readIdle(40, [&] { ++off; });
    // A period of 0 switches detection off, including the one set just before.
    c->readIdle(0, [&] { ++off; });
    const int bNow = b;
    // Long enough for six periods of 40 ms or four of 60 ms, so a leftover timer would show.
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(off, 0);
    EXPECT_EQ(b, bNow);

    // The action may replace its own detector.
    std::atomic<int> self{0};
    // The action holds the connection weakly; a shared pointer stored inside the connection would
    // keep it alive for good. On its second run it switches itself off with -1, which works like
    // 0. The 250 ms that follow have room for eight periods, so a count of exactly 2 shows that it
    // stopped.
    c->readIdle(30, [&, weak = std::weak_ptr<Connection>(c)] {
        if (++self == 2)
            if (auto cc = weak.lock())
                cc->readIdle(-1, nullptr);
    });
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(self, 2);
}

TEST(TcpTransport, PausedTimeDoesNotCountAsIdle) {
    TestServer server({});
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    auto c = server.connection();
    std::atomic<int> fired{0};
    c->readIdle(200, [&] { ++fired; });
    // The 500 ms below are two and a half periods, so a timer that kept counting through the pause
    // would have fired.
    c->pauseReading();
    // Paused for over one and a half periods, and more: no idle time-out.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(c->isActive());
    // Once resumed, silence counts again.
    c->resumeReading();
    // Shows that the pause only held the detector back and did not remove it.
    EXPECT_TRUE(eventually([&] { return fired >= 1; }));
    // The connection still reads after its pause.
    writeAll(loop, s, bytesOf("z"));
    EXPECT_EQ(readExactly(loop, s, 1), bytesOf("z"));
}

TEST(TcpTransport, DeadlineCountsFromTheAcceptWhateverIsRead) {
    // Declared before the server because the deadline callbacks refer to it from the server's
    // threads.
    std::atomic<int> expired{0};
    TestServer server({}, [&](const std::shared_ptr<Connection>& c) {
        std::weak_ptr<Connection> weak = c;
        // Set before start(), so it covers the connection from the beginning. The weak pointer
        // keeps the stored callback from owning its own connection.
        c->deadline(300, [&, weak] {
            ++expired;
            if (auto cc = weak.lock())
                cc->close();
        });
        // Discards the input, so nothing is sent back and only the deadline can end the
        // connection.
        c->setReceiver([](std::span<const uint8_t>) {});
        c->start();
    });
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    // One byte every 20 ms would keep any idle timer from firing; the deadline
    // closes the connection all the same, long before the bytes run out.
    int sent = 0;
    // A write may fail once the server has closed, so the error is kept and ends the loop. Its 250
    // rounds of 20 ms would take 5 s, against a deadline of 300 ms.
    boost::system::error_code ec;
    for (; sent < 250 && !ec; ++sent) {
        ec = loop.run([&](auto h) {
                     asio::async_write(s, asio::buffer(mqttConnect().data() + sent % 14, 1), h);
                 })
                 .ec;
        std::this_thread::sleep_for(20ms);
        if (!server.connection()->isActive())
            break;
    }
    EXPECT_LT(sent, 250);
    EXPECT_EQ(expired, 1);
    EXPECT_TRUE(closedByPeer(loop, s));

    // A deadline removed in time never fires; a new one still counts from the accept.
    auto s2 = connectTo(loop, server.endpoint());
    auto c2 = server.connection(1);
    // The setup gave this connection a 300 ms deadline too; 0 removes it, and the 450 ms wait goes
    // well past that time.
    c2->deadline(0, nullptr);
    std::this_thread::sleep_for(450ms);
    EXPECT_TRUE(c2->isActive());
    EXPECT_EQ(expired, 1);
    std::atomic<int> late{0};
    c2->deadline(100, [&] { ++late; });  // already past: fires at once
    EXPECT_TRUE(eventually([&] { return late == 1; }));
}

TEST(TcpTransport, PauseHoldsBytesUntilResume) {
    Collected got;
    TestServer server({}, [&](const std::shared_ptr<Connection>& c) {
        // Has to come before attach(), which starts the connection.
        c->pauseReading();
        got.attach(c);
    });
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    auto c = server.connection();
    writeAll(loop, s, bytesOf("abc"));
    // Nothing signals that bytes are being held, so the test allows time for a wrong delivery
    // before it checks.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(got.size(), 0u);
    c->resumeReading();
    ASSERT_TRUE(got.waitFor(3));
    EXPECT_EQ(got.bytes(), bytesOf("abc"));

    c->pauseReading();
    std::this_thread::sleep_for(20ms);
    writeAll(loop, s, bytesOf("def"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(got.size(), 3u);
    c->resumeReading();
    ASSERT_TRUE(got.waitFor(6));
    EXPECT_EQ(got.bytes(), bytesOf("abcdef"));
}

TEST(TcpTransport, PauseFromTheReceiverStopsFurtherDelivery) {
    Collected got;
    TestServer server({}, [&](const std::shared_ptr<Connection>& c) {
        std::weak_ptr<Connection> weak = c;
        c->setReceiver([&, weak](std::span<const uint8_t> b) {
            got.add(b);
            // Runs inside the delivery itself, so each chunk pauses the connection again and a
            // resume lets through only the next one.
            if (auto cc = weak.lock())
                cc->pauseReading();
        });
        c->start();
    });
    ClientLoop loop;
    auto s = connectTo(loop, server.endpoint());
    auto c = server.connection();
    writeAll(loop, s, bytesOf("1"));
    ASSERT_TRUE(got.waitFor(1));
    writeAll(loop, s, bytesOf("2"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(got.bytes(), bytesOf("1"));
    c->resumeReading();
    ASSERT_TRUE(got.waitFor(2));
    EXPECT_EQ(got.bytes(), bytesOf("12"));
}

// Names of this process's threads.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    // Linux lists one directory per thread here, and its comm file holds the thread's name.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    // The directory order is not fixed; sorting lets callers compare with a written list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TcpTransport, ThrowingHandlerEndsOnlyItselfAndIsCounted) {
    ListenerOptions o;
    o.threads = 1;  // the one pool thread has to outlive the failure
    std::atomic<int> accepted{0};
    TestServer server(o, [&](const std::shared_ptr<Connection>& c) {
        // The counter is 0 only for the first connection, so that setup throws and later ones echo
        // as usual.
        if (accepted++ == 0)
            throw std::runtime_error("setup failed");
        echo(c);
    });
    ASSERT_TRUE(server.result()) << server.result().message;
    server.server().expectFailures();
    ClientLoop loop;
    auto first = connectTo(loop, server.endpoint());
    ASSERT_TRUE(eventually([&] { return server.server().failedCallbacks() == 1; }));

    // With a single pool thread, this echo works only if that thread survived the exception.
    auto second = connectTo(loop, server.endpoint());
    writeAll(loop, second, bytesOf("ok"));
    EXPECT_EQ(readExactly(loop, second, 2), bytesOf("ok"));
    EXPECT_EQ(server.server().failedCallbacks(), 1u);
}

TEST(TcpTransport, PoolThreadsAreNamedAndJoined) {
    // Keeps the names that start with the pool's prefix; the test's own threads are left out.
    auto halvik = [] {
        std::vector<std::string> out;
        for (auto& n : threadNames())
            if (n.rfind("Halvik-", 0) == 0)
                out.push_back(n);
        return out;
    };
    // A joined thread can linger in /proc for a moment after its join.
    ASSERT_TRUE(eventually([&] { return halvik().empty(); }));
    {
        ListenerOptions o;
        o.threads = 3;
        TestServer server(o);
        // Each thread names itself as it starts.
        const std::vector<std::string> expected = {"Halvik-1", "Halvik-2", "Halvik-3"};
        EXPECT_TRUE(eventually([&] { return halvik() == expected; }));
    }
    EXPECT_TRUE(eventually([&] { return halvik().empty(); }));
    ListenerOptions all;
    all.threads = 0;
    // Built directly because TestServer would turn 0 threads into 2, while here 0 stands for one
    // thread per processor.
    TransportServer server(all, echo);
    ASSERT_TRUE(server.bind());
    // hardware_concurrency() may return 0 when the number is unknown; at least one thread is
    // expected then.
    const size_t processors = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_TRUE(eventually([&] { return halvik().size() == processors; }));
}

TEST(TcpTransport, StopClosesConnections) {
    auto server = std::make_unique<TestServer>(ListenerOptions{});
    ClientLoop loop;
    auto s = connectTo(loop, server->endpoint());
    auto c = server->connection();
    std::atomic<int> closes{0};
    c->onClose([&] { ++closes; });
    server->server().stop();
    // Checked without waiting: stop() returns only after the close callbacks have run.
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(closedByPeer(loop, s));
    // A new client has to be turned away as well, so run() is used and an error is expected.
    tcp::socket again(loop.ioc());
    auto ec = loop.run([&](auto h) { again.async_connect(server->endpoint(), h); }).ec;
    EXPECT_TRUE(ec);
    // The destructor calls stop() a second time, so stopping has to be repeatable. c is still held
    // here and outlives the server.
    server.reset();
    // The connection outlives its server safely; sends just fail.
    EXPECT_FALSE(c->isActive());
}

}  // namespace
}  // namespace halvik::net::test
