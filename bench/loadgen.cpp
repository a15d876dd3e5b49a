// Halvik load generator: MQTT 3.1.1 publishers and subscribers on loopback that
// drive the broker's publish path and report throughput and end-to-end latency.
//
// Each publisher thread publishes as fast as the socket takes it (QoS 1 keeps a
// bounded window of unacknowledged messages), or at a steady rate with --rate.
// Each payload starts with the steady clock time of its encoding, so subscribers
// on this machine measure latency. Two other modes: --idle N holds N connected
// clients and reports the broker's resident memory per connection; --retained N
// stores N retained messages and times their delivery to a new "#" subscriber.
// With --broker-pid the broker's CPU time over the measured window is reported.
// The packets are written by hand: the client side stays cheap and separate from
// the broker's own codec.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace halvik::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxDuration = 120;
constexpr size_t kBatchBytes = 16 * 1024;  // bytes of PUBLISH packets per send()
// Set as both the send and receive timeout of a socket, so a blocked thread wakes about five times
// a second to look at its deadline or the stop flag.
constexpr auto kSocketTimeout = std::chrono::milliseconds(200);
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
constexpr auto kAckGrace = std::chrono::seconds(2);           // QoS 1 acks after the end
constexpr auto kDrainQuiet = std::chrono::milliseconds(500);  // subscribers idle: done
constexpr auto kDrainMax = std::chrono::seconds(5);

enum class Fanout { Direct, Wildcard };

// Filled by parse(), which also replaces topics = 0; the publisher and subscriber take remainders
// by topics and rely on it being at least 1.
struct Options {
    std::string host = "127.0.0.1";
    int port = 1883;
    int publishers = 1;
    int subscribers = 1;
    int topics = 0;  // 0: max(publishers, subscribers)
    int qos = 0;
    int payload = 64;
    int duration = 10;
    int window = 100;
    int rate = 0;      // messages per second per publisher; 0: as fast as possible
    int idle = 0;      // > 0: idle-connection mode with this many clients
    int retained = 0;  // > 0: retained-delivery mode with this many messages
    int brokerPid = 0;
    Fanout fanout = Fanout::Direct;
};

// Publishers and direct subscribers both build names here, so they agree. The number is a single
// topic level, which is what lets the wildcard filter "halvik/bench/+" match.
std::string topicName(int i) {
    return "halvik/bench/" + std::to_string(i);
}

// ---- packets ------------------------------------------------------------------

void putLength(std::vector<uint8_t>& out, size_t n) {
    // MQTT's variable-length integer: seven bits per byte, lowest first, with the top bit set
    // while more follow. 321 gives 321 % 128 = 65, written as 0xC1, then 2, written as 0x02. The
    // do loop makes 0 still produce one byte.
    do {
        uint8_t b = n % 128;
        n /= 128;
        out.push_back(n > 0 ? (b | 0x80) : b);
    } while (n > 0);
}

// High byte first, as MQTT requires: 300 becomes 0x01 0x2C. Bits above the low 16 are dropped, so
// callers must stay at or below 65535.
void putU16(std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

void putString(std::vector<uint8_t>& out, const std::string& s) {
    putU16(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// The length field precedes the body and its own size varies, so callers build the body first and
// hand it over complete.
void putPacket(std::vector<uint8_t>& out, uint8_t first, const std::vector<uint8_t>& body) {
    out.push_back(first);
    putLength(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

// The body is 12 bytes plus the client id. "halvik-lg-pub-0" has 15 characters, so the remaining
// length is 27 and the packet takes 29 bytes.
std::vector<uint8_t> connectPacket(const std::string& clientId) {
    std::vector<uint8_t> body;
    putString(body, "MQTT");
    body.push_back(4);     // MQTT 3.1.1
    body.push_back(0x02);  // clean session
    putU16(body, 0);       // no keep-alive: the run is short and always busy
    putString(body, clientId);
    std::vector<uint8_t> out;
    putPacket(out, 0x10, body);
    return out;
}

// The packet id can be fixed at 1 because each connection sends just one SUBSCRIBE. The low bits
// of 0x82 are the flag value 2 that MQTT demands for this packet type.
std::vector<uint8_t> subscribePacket(const std::string& filter, int qos) {
    std::vector<uint8_t> body;
    putU16(body, 1);
    putString(body, filter);
    body.push_back(static_cast<uint8_t>(qos));
    std::vector<uint8_t> out;
    putPacket(out, 0x82, body);
    return out;
}

// Appends one PUBLISH whose payload starts with the current steady clock time.
void putPublish(std::vector<uint8_t>& out, const std::string& topic, int qos, uint16_t id,
                size_t payload) {
    // The QoS sits in bits 1 and 2, so QoS 0 gives 0x30 and QoS 1 gives 0x32. DUP and retain stay
    // clear; runRetained sets retain afterwards.
    out.push_back(static_cast<uint8_t>(0x30 | (qos << 1)));
    // The length is computed up front so the packet can go straight into the batch without a
    // temporary body. With topic "halvik/bench/0", QoS 1 and 64 bytes of payload it is 2 + 14 + 2
    // + 64 = 82.
    putLength(out, 2 + topic.size() + (qos > 0 ? 2 : 0) + payload);
    putString(out, topic);
    if (qos > 0)
        putU16(out, id);
    // The stamp is written lowest byte first and subscriber() reads it back in that order. It
    // takes 8 bytes, so payload must be at least 8 or the filler size below would wrap; parse()
    // enforces that minimum.
    const auto now = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(now >> (8 * i)));
    out.insert(out.end(), payload - 8, 'x');
}

// The body is a view into the reader's buffer. It stays valid until the next space() call, which
// may move or reallocate the bytes.
struct Frame {
    uint8_t first;
    std::span<const uint8_t> body;
};

// Splits a byte stream into MQTT frames.
class FrameReader {
public:
    // Room for the next read: at least 16 KiB after the bytes held.
    std::span<uint8_t> space() {
        // With nothing left to return, both positions go back to the front, which frees the whole
        // buffer without copying.
        if (start_ == end_)
            start_ = end_ = 0;
        if (buf_.size() - end_ < 16 * 1024) {
            // An incomplete frame is moved to the front to reuse the space of frames already
            // returned. The ranges may overlap, hence memmove.
            if (start_ > 0)
                std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
            // Still too little room means the held bytes nearly fill the buffer. Growing it lets a
            // frame larger than the current buffer arrive in full.
            if (buf_.size() - end_ < 16 * 1024)
                buf_.resize(std::max<size_t>(64 * 1024, 2 * buf_.size()));
        }
        return {buf_.data() + end_, buf_.size() - end_};
    }
    // Call after writing into the span from space(), with n no larger than that span.
    void commit(size_t n) { end_ += n; }

    // The next whole frame, if one is buffered.
    std::optional<Frame> next() {
        // Decodes the length from the byte after the type. For 0x30 0xC1 0x02 the length is 65 + 2
        // * 128 = 321 and the body starts at offset 3, so the whole frame takes 324 bytes.
        const size_t avail = end_ - start_;
        size_t length = 0;
        size_t pos = 1;
        for (int shift = 0;; shift += 7, ++pos) {
            // The length field has at most four bytes, at offsets 1 to 4. When it is not complete
            // yet, start_ is untouched, so the next call decodes again from the same frame start.
            if (pos >= avail || pos > 4)
                return std::nullopt;
            const uint8_t b = buf_[start_ + pos];
            length |= static_cast<size_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0)
                break;
        }
        ++pos;
        if (avail < pos + length)
            return std::nullopt;
        Frame f{buf_[start_], {buf_.data() + start_ + pos, length}};
        // This only moves the position; the bytes stay in place, so the returned view remains
        // readable while the caller drains further frames.
        start_ += pos + length;
        return f;
    }

private:
    std::vector<uint8_t> buf_;
    size_t start_ = 0;  // first byte not yet returned
    size_t end_ = 0;    // end of the bytes read
};

// ---- sockets ------------------------------------------------------------------

bool isLoopback(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Owns one file descriptor and closes it on destruction. Copying is disabled because two owners
// would close the same descriptor. Call open() once per object, before any transfer.
class Socket {
public:
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool open(const Options& o) {
        addrinfo hints{};
        // Numeric host and port keep getaddrinfo from doing a name lookup, so it adds no delay and
        // no network traffic.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &list) != 0)
            return false;
        // Uses the first address returned. If connect fails, fd_ stays set and the destructor
        // closes it.
        fd_ = ::socket(list->ai_family, SOCK_STREAM, 0);
        const bool ok = fd_ >= 0 && ::connect(fd_, list->ai_addr, list->ai_addrlen) == 0;
        freeaddrinfo(list);
        if (!ok)
            return false;
        // Without TCP_NODELAY, small packets and acknowledgements could wait in the kernel to be
        // merged, and that wait would show up in the measured latency.
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Seconds are fixed at 0, so kSocketTimeout must stay below one second; 200 ms becomes
        // 200,000 microseconds.
        timeval tv{0, std::chrono::microseconds(kSocketTimeout).count()};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return true;
    }

    // Sends everything unless the connection fails or `until` passes.
    bool sendAll(std::span<const uint8_t> bytes, Clock::time_point until) {
        // A send may take just part of the bytes, so the span shrinks until it is empty. The
        // deadline is checked after a timeout or an interrupted call, not after progress. An empty
        // span succeeds at once.
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the whole process.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes = bytes.subspan(static_cast<size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && Clock::now() < until) {
                continue;
            } else {
                return false;
            }
        }
        return true;
    }

    // Reads what is there into `reader`: > 0 bytes read, 0 timed out (or nothing
    // waiting when `wait` is false), < 0 closed or failed.
    ssize_t receive(FrameReader& reader, bool wait) {
        // The new bytes go behind whatever partial frame the reader holds. Calling space()
        // invalidates earlier Frame bodies, so callers drain next() before they receive again.
        auto space = reader.space();
        const ssize_t n = ::recv(fd_, space.data(), space.size(), wait ? 0 : MSG_DONTWAIT);
        reader.commit(n > 0 ? static_cast<size_t>(n) : 0);
        if (n > 0)
            return n;
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        // Reached on a real error and also when recv returns 0, which means the peer closed the
        // connection.
        return -1;
    }

    // Reads exactly `out.size()` bytes unless the connection fails or `until` passes.
    bool receiveExact(std::span<uint8_t> out, Clock::time_point until) {
        // Takes no byte beyond the requested ones and needs no FrameReader, so runIdle can hold
        // many clients without a buffer for each.
        while (!out.empty()) {
            const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
            if (n > 0) {
                out = out.subspan(static_cast<size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && Clock::now() < until) {
                continue;
            } else {
                return false;
            }
        }
        return true;
    }

private:
    int fd_ = -1;
};

// Reads until a frame of packet type `type` arrives; its body, or nothing.
std::optional<std::vector<uint8_t>> awaitFrame(Socket& s, FrameReader& reader, uint8_t type) {
    // Frames of other types that arrive first are discarded. The body is copied so that it
    // outlives the reader's buffer, and frames behind the awaited one stay in the reader for the
    // caller.
    const auto until = Clock::now() + kHandshakeTimeout;
    while (Clock::now() < until) {
        while (auto f = reader.next()) {
            if ((f->first >> 4) == type)
                return std::vector<uint8_t>(f->body.begin(), f->body.end());
        }
        if (s.receive(reader, true) < 0)
            return std::nullopt;
    }
    return std::nullopt;
}

bool handshake(Socket& s, FrameReader& reader, const Options& o, const std::string& clientId) {
    // Opens the socket, sends CONNECT and waits for CONNACK, type 2. The reader must be the one
    // the caller goes on using, since it may already hold bytes that followed the CONNACK.
    if (!s.open(o) || !s.sendAll(connectPacket(clientId), Clock::now() + kHandshakeTimeout))
        return false;
    auto connack = awaitFrame(s, reader, 2);
    // The CONNACK body has two bytes, the session flag and the return code; code 0 means accepted.
    return connack && connack->size() == 2 && (*connack)[1] == 0;
}

// ---- latency histogram ----------------------------------------------------------

// Log-linear buckets over nanoseconds: 32 per power of two (about 3% resolution).
class Histogram {
public:
    void add(uint64_t ns) {
        ++counts_[index(ns)];
        ++total_;
        max_ = std::max(max_, ns);
    }
    // Each subscriber thread fills its own histogram and main merges them after the join, so
    // adding a sample needs no lock.
    void merge(const Histogram& o) {
        for (size_t i = 0; i < counts_.size(); ++i)
            counts_[i] += o.counts_[i];
        total_ += o.total_;
        max_ = std::max(max_, o.max_);
    }
    uint64_t total() const { return total_; }
    uint64_t max() const { return max_; }
    // The lower edge of the bucket holding quantile q.
    uint64_t quantile(double q) const {
        // The rank is rounded: for q = 0.5 and 5 samples it is 3, the third smallest. A rank of 0
        // is raised to 1, so empty leading buckets are passed over. With no samples the loop finds
        // nothing and the result is max_, which is 0.
        const auto rank = static_cast<uint64_t>(q * static_cast<double>(total_) + 0.5);
        uint64_t seen = 0;
        for (size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen >= std::max<uint64_t>(rank, 1))
                return lowerEdge(i);
        }
        return max_;
    }

private:
    static constexpr size_t kSub = 32;
    static constexpr int kSubBits = 5;

    // Values below 32 get a bucket each. Above that, the highest bit picks the group and the next
    // five bits the bucket in it. For 1000, e is 9, so the group starts at 5 * 32 = 160; 1000 >> 4
    // is 62, whose low five bits are 30, giving bucket 190.
    static size_t index(uint64_t v) {
        if (v < kSub)
            return v;
        const int e = static_cast<int>(std::bit_width(v)) - 1;
        return static_cast<size_t>(e - kSubBits + 1) * kSub + ((v >> (e - kSubBits)) & (kSub - 1));
    }
    // Inverse of index(), up to the width of a bucket. For 190, e is 5 + 5 - 1 = 9 and the edge is
    // (32 + 30) << 4 = 992, so that bucket covers 992 to 1007. The two functions must change
    // together.
    static uint64_t lowerEdge(size_t i) {
        if (i < kSub)
            return i;
        const int e = static_cast<int>(i / kSub) + kSubBits - 1;
        return (kSub + i % kSub) << (e - kSubBits);
    }

    // The largest 64-bit value has e = 63 and lands in bucket 59 * 32 + 31 = 1919, so the 2048
    // entries need no bounds check.
    std::array<uint64_t, 64 * kSub> counts_{};
    uint64_t total_ = 0;
    uint64_t max_ = 0;
};

// ---- the broker's resources ----------------------------------------------------

// CPU seconds (user + system) of a process so far; 0 without a process.
double cpuSeconds(int pid) {
    if (pid <= 0)
        return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name is in parentheses and may itself hold spaces or parentheses, so fields are
    // counted from the last ')'. A missing process leaves the line empty and ends here with 0.
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos)
        return 0;
    // After the command name: state is field 3, utime and stime are fields 14 and 15.
    const char* p = line.c_str() + paren + 1;
    unsigned long long field[15] = {};
    // The state field is a letter, so strtoull consumes nothing there and the loop skips to the
    // next space instead. Without that step it would stay on the letter for the remaining fields.
    for (int i = 3; i <= 15; ++i) {
        while (*p == ' ')
            ++p;
        char* end = nullptr;
        field[i - 1] = std::strtoull(p, &end, 10);
        p = end && end != p ? end : p + std::strcspn(p, " ");
    }
    // Fields are numbered from 1 and the array from 0, so 13 and 14 hold utime and stime. Both
    // count clock ticks: 250 ticks at 100 per second are 2.5 seconds.
    return static_cast<double>(field[13] + field[14]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of a process in KiB; 0 without a process.
long rssKib(int pid) {
    if (pid <= 0)
        return 0;
    // The VmRSS line gives the figure in kB after padding, which strtol skips. If the file or the
    // line is absent, the result is 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// Percent of one core that the broker used between two readings.
double cpuPercent(double before, double after, Clock::duration wall) {
    // A broker busy on several cores can exceed 100: 3 CPU seconds over 2 seconds of wall time is
    // 150. A zero interval gives 0 instead of a division by zero.
    const double secs = std::chrono::duration<double>(wall).count();
    return secs > 0 ? 100.0 * (after - before) / secs : 0;
}

// ---- the run ------------------------------------------------------------------

struct Run {
    Options o;
    // Each client raises this once, whether its setup succeeded or not, so main's wait ends even
    // when clients fail.
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};  // subscribers: drained, finish
    // A running total that main polls during the drain to see whether messages still arrive. The
    // reported figures come from the per-thread results instead.
    std::atomic<uint64_t> delivered{0};
    // Set by main before `go`; subscribers read the end while running.
    std::atomic<Clock::rep> startNs{0};
    std::atomic<Clock::rep> endNs{0};

    Clock::time_point start() const { return Clock::time_point(Clock::duration(startNs.load())); }
    Clock::time_point end() const { return Clock::time_point(Clock::duration(endNs.load())); }
};

struct PublisherResult {
    uint64_t sent = 0;
    uint64_t acked = 0;
    // Messages sent per topic index, which main multiplies by the subscribers on that topic to get
    // the expected deliveries.
    std::vector<uint64_t> perTopic;
};

struct SubscriberResult {
    uint64_t received = 0;
    uint64_t inWindow = 0;  // received before the publishers' end
    uint64_t dup = 0;       // redeliveries (DUP flag set)
    Histogram latency;
};

void waitForGo(const Run& run) {
    // main stores the start and end times before it sets go, so once go is seen both are ready to
    // read. Sleeping until the shared start makes the publishers begin together.
    while (!run.go.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_until(run.start());
}

// Connects, waits for the common start, then alternates between filling a batch, sending it and
// collecting acknowledgements until the end time. The result is written without locks, so main
// must read it after the join.
void publisher(Run& run, int index, PublisherResult& r) {
    const Options& o = run.o;
    Socket s;
    FrameReader reader;
    if (!handshake(s, reader, o, "halvik-lg-pub-" + std::to_string(index))) {
        // failed goes up before ready, because main looks at failed once ready has reached its
        // full count.
        ++run.failed;
        ++run.ready;
        return;
    }
    std::vector<std::string> topics;
    for (int t = 0; t < o.topics; ++t)
        topics.push_back(topicName(t));
    r.perTopic.assign(static_cast<size_t>(o.topics), 0);
    ++run.ready;
    waitForGo(run);

    // The k-th message of publisher j goes to topic (j + k * P) % topics.
    size_t topic = static_cast<size_t>(index % o.topics);
    // Stepping by the publisher count spreads the publishers over the topics. With 3 publishers
    // and 4 topics, publisher 1 visits topics 1, 0, 3, 2 and then starts over.
    const size_t stride = static_cast<size_t>(o.publishers % o.topics);
    uint16_t id = 0;
    uint64_t inFlight = 0;
    std::vector<uint8_t> batch;
    // The fill loop tests the size before adding a packet, so the last one may pass kBatchBytes.
    // The extra room holds that packet's payload, topic and header, so the batch does not
    // reallocate.
    batch.reserve(kBatchBytes + static_cast<size_t>(o.payload) + 256);
    // Takes in what one read delivers and counts PUBACKs, type 4, without matching packet ids.
    // False means the connection is gone, which ends the publish loop.
    auto readAcks = [&](bool wait) {
        if (s.receive(reader, wait) < 0)
            return false;
        while (auto f = reader.next()) {
            if ((f->first >> 4) == 4 && inFlight > 0) {
                --inFlight;
                ++r.acked;
            }
        }
        return true;
    };
    const auto start = run.start();
    const auto end = run.end();
    uint64_t paced = 0;
    while (Clock::now() < end) {
        batch.clear();
        if (o.rate > 0) {  // one message at its due time
            // Due times are counted from the start and not from the previous send, so delays don't
            // add up. At a rate of 300 the third message has paced = 2 and is due after 6,666,666
            // ns. A publisher that is late doesn't sleep and catches up.
            const auto due = start + std::chrono::nanoseconds(paced * 1'000'000'000ULL /
                                                              static_cast<uint64_t>(o.rate));
            if (due >= end)
                break;
            std::this_thread::sleep_until(due);
            ++paced;
        }
        // QoS 0 fills up to the batch size, while QoS 1 also stops when the window is full. With a
        // rate set, the break below limits the batch to one message.
        while (batch.size() < kBatchBytes && (o.qos == 0 || inFlight < uint64_t(o.window))) {
            // Runs from 1 to 65535 and wraps to 1, because MQTT forbids packet id 0. QoS 0 packets
            // advance it too but don't carry it.
            id = id == 65535 ? 1 : id + 1;
            putPublish(batch, topics[topic], o.qos, id, static_cast<size_t>(o.payload));
            ++r.perTopic[topic];
            ++r.sent;
            if (o.qos > 0)
                ++inFlight;
            topic = (topic + stride) % topics.size();
            if (o.rate > 0)
                break;
        }
        if (!batch.empty() && !s.sendAll(batch, end + kAckGrace))
            break;
        // Blocks for acknowledgements only when the window is full and nothing more could be sent.
        // Otherwise it takes what has already arrived and goes on publishing.
        if (o.qos > 0 && !readAcks(inFlight >= uint64_t(o.window)))
            break;
    }
    // Acknowledgements for the last batches may still be on their way at the end time. This waits
    // for them for up to kAckGrace or until none are outstanding.
    const auto until = Clock::now() + kAckGrace;
    while (inFlight > 0 && Clock::now() < until && readAcks(true)) {
    }
    const uint8_t disconnect[] = {0xE0, 0x00};
    s.sendAll(disconnect, Clock::now() + kSocketTimeout);
}

// Subscribes, then reads, measures and acknowledges until main sets stop. It starts reading
// without waiting for go, since main starts the publishers after the subscriptions are in place.
void subscriber(Run& run, int index, SubscriberResult& r) {
    const Options& o = run.o;
    Socket s;
    FrameReader reader;
    const std::string filter =
        o.fanout == Fanout::Wildcard ? "halvik/bench/+" : topicName(index % o.topics);
    bool ok = handshake(s, reader, o, "halvik-lg-sub-" + std::to_string(index)) &&
              s.sendAll(subscribePacket(filter, o.qos), Clock::now() + kHandshakeTimeout);
    if (ok) {
        auto suback = awaitFrame(s, reader, 9);
        // The SUBACK body is the two-byte packet id and one return code. Codes 0 and 1 are the
        // granted QoS; a refusal is 0x80 and fails the test.
        ok = suback && suback->size() == 3 && (*suback)[2] <= 1;
    }
    ++run.ready;
    if (!ok) {
        ++run.failed;
        return;
    }
    std::vector<uint8_t> acks;
    // The flag is tested between reads, and a read with no data returns after the socket timeout,
    // so an idle subscriber notices stop within about 200 ms.
    while (!run.stop.load()) {
        const ssize_t n = s.receive(reader, true);
        if (n < 0)
            break;
        if (n == 0)
            continue;
        // One clock reading serves all frames of this read, taken before parsing so that the
        // parsing time doesn't count as latency.
        const auto now = Clock::now();
        const auto nowNs = static_cast<uint64_t>(now.time_since_epoch().count());
        uint64_t got = 0;
        acks.clear();
        while (auto f = reader.next()) {
            // Skips other packet types and bodies too short for the topic length, which is read
            // next.
            if ((f->first >> 4) != 3 || f->body.size() < 2)
                continue;
            const int qos = (f->first >> 1) & 3;
            r.dup += (f->first >> 3) & 1;
            // Offset just past the topic. A 14-byte topic gives at = 16; with QoS 1 the packet id
            // takes two more bytes and the payload starts at 18.
            const size_t at = 2 + ((size_t(f->body[0]) << 8) | f->body[1]);
            const size_t payload = at + (qos > 0 ? 2 : 0);
            if (f->body.size() < payload + 8)
                continue;
            if (qos > 0) {
                // A PUBACK is four bytes and repeats the packet id as received. They are collected
                // and sent together after the read, which saves a system call per message.
                acks.insert(acks.end(), {0x40, 0x02, f->body[at], f->body[at + 1]});
            }
            uint64_t stamp = 0;
            for (int i = 0; i < 8; ++i)
                stamp |= uint64_t(f->body[payload + size_t(i)]) << (8 * i);
            // The difference is unsigned, so a stamp later than the reading would wrap to a huge
            // value; it counts as 0 instead.
            r.latency.add(nowNs > stamp ? nowNs - stamp : 0);
            ++got;
        }
        r.received += got;
        // The arrival time decides, so messages that come in during the drain count as received
        // but not towards the delivery rate.
        if (now <= run.end())
            r.inWindow += got;
        // Relaxed order is enough because main only watches the number change and reads no other
        // data on the strength of it.
        run.delivered.fetch_add(got, std::memory_order_relaxed);
        if (!acks.empty() && !s.sendAll(acks, Clock::now() + kAckGrace))
            break;
    }
}

// ---- idle connections -------------------------------------------------------------

// Connects o.idle clients that then stay silent, and reports the growth of the
// broker's resident memory once they are all accepted.
int runIdle(const Options& o) {
    constexpr auto kSettle = std::chrono::seconds(1);
    // Read before the first connection, so the later difference covers the clients' share. Without
    // a broker pid both readings are 0 and so is the growth.
    const long before = rssKib(o.brokerPid);
    // Holding the sockets here keeps the connections open until the function returns. A client
    // that fails is not added, and its socket closes at once.
    std::vector<std::unique_ptr<Socket>> clients;
    clients.reserve(static_cast<size_t>(o.idle));
    int failed = 0;
    const auto start = Clock::now();
    for (int i = 0; i < o.idle; ++i) {
        auto s = std::make_unique<Socket>();
        const auto until = Clock::now() + kHandshakeTimeout;
        // An MQTT 3.1.1 CONNACK is exactly four bytes: 0x20, the length 2, the session flag and
        // the return code. The checks below look at the type and the code.
        std::array<uint8_t, 4> connack{};
        if (!s->open(o) ||
            !s->sendAll(connectPacket("halvik-lg-idle-" + std::to_string(i)), until) ||
            !s->receiveExact(connack, until) || connack[0] != 0x20 || connack[3] != 0) {
            ++failed;
            continue;
        }
        clients.push_back(std::move(s));
    }
    const auto connected = Clock::now();
    std::this_thread::sleep_for(kSettle);
    // Taken after a settling pause, so the broker can finish its work for the last clients. A
    // growth of 50,000 KiB over 10,000 clients is reported as 5.00 per connection.
    const long after = rssKib(o.brokerPid);
    const size_t n = clients.size();
    std::printf(
        "connections=%zu failed=%d connect_s=%.2f rss_before_kib=%ld rss_after_kib=%ld "
        "kib_per_connection=%.2f\n",
        n, failed, std::chrono::duration<double>(connected - start).count(), before, after,
        n > 0 ? static_cast<double>(after - before) / static_cast<double>(n) : 0.0);
    return failed == 0 ? 0 : 1;
}

// ---- retained delivery ----------------------------------------------------------

// Stores o.retained retained messages (QoS 1, each acknowledged), then times a new
// subscriber to "#" from its SUBSCRIBE to the last retained copy.
int runRetained(const Options& o) {
    constexpr auto kStoreTimeout = std::chrono::seconds(60);
    constexpr auto kQuiet = std::chrono::seconds(2);
    const auto n = static_cast<uint64_t>(o.retained);
    {
        // The inner scope closes the publisher's connection before the subscriber connects, so it
        // plays no part in the timed section.
        Socket s;
        FrameReader reader;
        if (!handshake(s, reader, o, "halvik-lg-ret-pub")) {
            std::fprintf(stderr, "loadgen: retained publisher failed to connect\n");
            return 1;
        }
        const auto until = Clock::now() + kStoreTimeout;
        uint64_t sent = 0, acked = 0;
        std::vector<uint8_t> batch;
        while (acked < n && Clock::now() < until) {
            batch.clear();
            // Fills the window: at most o.window messages are unacknowledged at a time. Once
            // everything has been sent, the batch stays empty and the loop just waits for
            // acknowledgements.
            while (sent < n && sent - acked < uint64_t(o.window)) {
                // Maps 0 to id 1, 65534 to 65535 and 65535 back to 1, so id 0 never occurs. The
                // window is at most 10000, so ids in flight don't repeat.
                const auto id = static_cast<uint16_t>(sent % 65535 + 1);
                const size_t at = batch.size();
                putPublish(batch, "halvik/bench/r/" + std::to_string(sent), 1, id,
                           static_cast<size_t>(o.payload));
                // The batch holds several packets, so the position noted before the append finds
                // this one's first byte. Setting the bit turns 0x32 into 0x33.
                batch[at] |= 0x01;  // retain
                ++sent;
            }
            if (!batch.empty() && !s.sendAll(batch, until))
                break;
            if (s.receive(reader, true) < 0)
                break;
            while (auto f = reader.next())
                acked += (f->first >> 4) == 4 ? 1 : 0;
        }
        // The delivery test needs the full set stored, so a shortfall ends the run here with an
        // error.
        if (acked < n) {
            std::fprintf(stderr, "loadgen: %llu of %llu retained messages acknowledged\n",
                         static_cast<unsigned long long>(acked),
                         static_cast<unsigned long long>(n));
            return 1;
        }
        const uint8_t disconnect[] = {0xE0, 0x00};
        s.sendAll(disconnect, Clock::now() + kSocketTimeout);
    }
    Socket s;
    FrameReader reader;
    if (!handshake(s, reader, o, "halvik-lg-ret-sub")) {
        std::fprintf(stderr, "loadgen: retained subscriber failed to connect\n");
        return 1;
    }
    // Read after the handshake, so the cost of connecting is left out of the broker's CPU figure.
    const double cpu0 = cpuSeconds(o.brokerPid);
    const auto start = Clock::now();
    // Subscribing with QoS 0 means the deliveries need no acknowledgement, so this client just
    // reads.
    if (!s.sendAll(subscribePacket("#", 0), start + kHandshakeTimeout))
        return 1;
    uint64_t got = 0;
    auto last = start;
    const auto until = start + kStoreTimeout;
    // Ends when the expected number has arrived, when the overall time is up or when no retained
    // copy has come for kQuiet.
    while (got < n && Clock::now() < until && Clock::now() - last < kQuiet) {
        const ssize_t r = s.receive(reader, true);
        if (r < 0)
            break;
        while (auto f = reader.next()) {
            // Copies sent because of a new subscription have the retain bit set, while messages
            // forwarded live have it clear. The SUBACK is passed over here as well.
            if ((f->first >> 4) == 3 && (f->first & 0x01)) {
                ++got;
                last = Clock::now();
            }
        }
    }
    const double cpu1 = cpuSeconds(o.brokerPid);
    // The time runs to the last copy and not to the end of the loop, so a quiet wait at the end
    // doesn't lower the rate.
    const double secs = std::chrono::duration<double>(last - start).count();
    std::printf(
        "retained=%llu delivered=%llu expected=%llu dup=0 seconds=%.3f "
        "delivered_per_s=%.0f broker_cpu_pct=%.0f\n",
        static_cast<unsigned long long>(n), static_cast<unsigned long long>(got),
        static_cast<unsigned long long>(n), secs, secs > 0 ? static_cast<double>(got) / secs : 0.0,
        cpuPercent(cpu0, cpu1, last - start));
    return 0;
}

// ---- command line -------------------------------------------------------------

void usage() {
    std::fprintf(stderr,
                 "usage: loadgen [--host 127.0.0.1] [--port 1883] [--publishers 1] "
                 "[--subscribers 1]\n"
                 "               [--topics max(P,S)] [--qos 0|1] [--payload 64] [--duration 10]\n"
                 "               [--window 100] [--fanout direct|wildcard] [--rate msgs/s]\n"
                 "               [--broker-pid PID] [--idle N] [--retained N]\n"
                 "direct: subscriber i takes topic i %% topics; wildcard: every subscriber takes "
                 "all topics.\n"
                 "Publisher j sends its k-th message to topic (j + k*P) %% topics.\n"
                 "--rate: messages per second per publisher (0: as fast as possible).\n"
                 "--idle N: connect N silent clients, report the broker's RSS per connection.\n"
                 "--retained N: store N retained messages, time their delivery to \"#\".\n"
                 "--broker-pid: the broker process whose CPU and memory are read.\n");
}

// The whole text must be a number within the limits: "10x" and an empty string fail. Values too
// big for long are clamped by strtol and then fail the range test. On failure out keeps its value.
bool parseInt(const char* text, int lo, int hi, int& out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < lo || v > hi)
        return false;
    out = static_cast<int>(v);
    return true;
}

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    struct IntFlag {
        const char* name;
        int* value;
        int lo;
        int hi;
    };
    // Each row points at a member of the local o, so a match writes the value in place. The lower
    // limits protect later code, such as 8 for the payload's time stamp.
    const IntFlag ints[] = {
        {"--port", &o.port, 1, 65535},
        {"--publishers", &o.publishers, 1, 256},
        {"--subscribers", &o.subscribers, 0, 1000},
        {"--topics", &o.topics, 1, 100000},
        {"--qos", &o.qos, 0, 1},
        {"--payload", &o.payload, 8, 60000},
        {"--duration", &o.duration, 1, kMaxDuration},
        {"--window", &o.window, 1, 10000},
        {"--rate", &o.rate, 0, 1000000},
        {"--broker-pid", &o.brokerPid, 0, 1 << 30},
        {"--idle", &o.idle, 0, 60000},
        {"--retained", &o.retained, 0, 1000000},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Each option takes a value, so a flag in last place is rejected like a help request, and
        // main prints the usage.
        if (flag == "--help" || flag == "-h" || i + 1 >= argc)
            return std::nullopt;
        const char* value = argv[++i];
        if (flag == "--host") {
            o.host = value;
            continue;
        }
        if (flag == "--fanout") {
            const std::string f = value;
            if (f != "direct" && f != "wildcard")
                return std::nullopt;
            o.fanout = f == "direct" ? Fanout::Direct : Fanout::Wildcard;
            continue;
        }
        auto it = std::find_if(std::begin(ints), std::end(ints),
                               [&](const IntFlag& f) { return flag == f.name; });
        if (it == std::end(ints) || !parseInt(value, it->lo, it->hi, *it->value)) {
            std::fprintf(stderr, "loadgen: bad option %s %s\n", flag.c_str(), value);
            return std::nullopt;
        }
    }
    if (!isLoopback(o.host)) {
        std::fprintf(stderr, "loadgen: %s is not a loopback address (127.0.0.0/8 or ::1)\n",
                     o.host.c_str());
        return std::nullopt;
    }
    // Publishers number at least 1, so topics ends up at least 1 even with no subscribers.
    if (o.topics == 0)
        o.topics = std::max(o.publishers, o.subscribers);
    return o;
}

int main(int argc, char** argv) {
    auto parsed = parse(argc, argv);
    if (!parsed) {
        usage();
        return 2;
    }
    // A hard stop in case the broker stalls: the run always ends by itself.
    alarm(static_cast<unsigned>(parsed->duration) + 180);
    // Idle mode is tested first, so it takes precedence when both modes are given.
    if (parsed->idle > 0)
        return runIdle(*parsed);
    if (parsed->retained > 0)
        return runRetained(*parsed);

    Run run;
    run.o = *parsed;
    const Options& o = run.o;
    // Sized before the threads start and not resized afterwards, because each thread holds a
    // reference to its own element. Separate elements need no lock, and main reads them after the
    // joins.
    std::vector<SubscriberResult> subs(static_cast<size_t>(o.subscribers));
    std::vector<PublisherResult> pubs(static_cast<size_t>(o.publishers));
    std::vector<std::thread> subThreads;
    std::vector<std::thread> pubThreads;
    // Subscribers come first and main waits until they are ready, so the publishers' first
    // messages don't arrive before the subscriptions.
    for (int i = 0; i < o.subscribers; ++i)
        subThreads.emplace_back(subscriber, std::ref(run), i, std::ref(subs[size_t(i)]));
    while (run.ready.load() < o.subscribers)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < o.publishers; ++i)
        pubThreads.emplace_back(publisher, std::ref(run), i, std::ref(pubs[size_t(i)]));
    while (run.ready.load() < o.subscribers + o.publishers)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A failed client ends the run before it starts: publishers return at once.
    const auto start = Clock::now() + std::chrono::milliseconds(50);
    // When failures were counted, the end equals the start, so the publish loops end without a
    // message. Publishers still need go to be set, since those that connected are waiting for it.
    const auto end = run.failed.load() == 0 ? start + std::chrono::seconds(o.duration) : start;
    run.startNs = start.time_since_epoch().count();
    run.endNs = end.time_since_epoch().count();
    run.go = true;
    std::this_thread::sleep_until(start);
    // The two CPU readings enclose exactly the publishing window, so neither connecting nor
    // draining counts.
    const double cpu0 = cpuSeconds(o.brokerPid);
    std::this_thread::sleep_until(end);
    const double cpu1 = cpuSeconds(o.brokerPid);
    for (auto& t : pubThreads)
        t.join();

    // Let the subscribers drain what is still on its way, until they go quiet.
    const auto drainUntil = Clock::now() + kDrainMax;
    uint64_t last = run.delivered.load();
    auto quietSince = Clock::now();
    // Each new delivery restarts the quiet period, so the drain ends after 500 ms without one, or
    // after 5 seconds at most.
    while (Clock::now() < drainUntil && Clock::now() - quietSince < kDrainQuiet) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const uint64_t now = run.delivered.load();
        if (now != last) {
            last = now;
            quietSince = Clock::now();
        }
    }
    run.stop = true;
    for (auto& t : subThreads)
        t.join();

    if (run.failed.load() > 0) {
        std::fprintf(stderr, "loadgen: %d client(s) failed to connect or subscribe to %s:%d\n",
                     run.failed.load(), o.host.c_str(), o.port);
        return 1;
    }

    // Deliveries expected from what was sent: the subscribers on each topic.
    std::vector<uint64_t> subsOnTopic(static_cast<size_t>(o.topics), 0);
    // In direct mode, 5 subscribers on 2 topics give counts of 3 and 2; with the wildcard both
    // topics get 5.
    for (int i = 0; i < o.subscribers; ++i) {
        if (o.fanout == Fanout::Wildcard) {
            for (auto& n : subsOnTopic)
                ++n;
        } else {
            ++subsOnTopic[size_t(i % o.topics)];
        }
    }
    uint64_t sent = 0, acked = 0, expected = 0, received = 0, inWindow = 0, dup = 0;
    for (const auto& p : pubs) {
        sent += p.sent;
        acked += p.acked;
        // 100 messages on a topic with 3 subscribers add 300. A publisher that failed has an empty
        // perTopic and adds nothing.
        for (size_t t = 0; t < p.perTopic.size(); ++t)
            expected += p.perTopic[t] * subsOnTopic[t];
    }
    Histogram latency;
    for (const auto& s : subs) {
        received += s.received;
        inWindow += s.inWindow;
        dup += s.dup;
        latency.merge(s.latency);
    }
    // Rates use the configured duration. The delivery rate divides inWindow, whereas the delivered
    // count also includes what came in during the drain, so the two need not agree.
    const double secs = o.duration;
    auto us = [](uint64_t ns) { return static_cast<double>(ns) / 1000.0; };
    std::printf(
        "publishers=%d subscribers=%d topics=%d qos=%d payload=%d fanout=%s duration=%d "
        "published=%llu acked=%llu published_per_s=%.0f delivered=%llu expected=%llu dup=%llu "
        "delivered_per_s=%.0f p50_us=%.1f p99_us=%.1f max_us=%.1f broker_cpu_pct=%.0f\n",
        o.publishers, o.subscribers, o.topics, o.qos, o.payload,
        o.fanout == Fanout::Direct ? "direct" : "wildcard", o.duration,
        static_cast<unsigned long long>(sent), static_cast<unsigned long long>(acked),
        static_cast<double>(sent) / secs, static_cast<unsigned long long>(received),
        static_cast<unsigned long long>(expected), static_cast<unsigned long long>(dup),
        static_cast<double>(inWindow) / secs, us(latency.quantile(0.50)),
        us(latency.quantile(0.99)), us(latency.max()), cpuPercent(cpu0, cpu1, end - start));
    return 0;
}

}  // namespace
}  // namespace halvik::bench

// The program's entry point must be in the global namespace, so it forwards to the main inside the
// bench namespace and returns its exit code.
int main(int argc, char** argv) {
    return halvik::bench::main(argc, argv);
}
