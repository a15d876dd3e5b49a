/*
 * Implements the endpoint and copy-writer interfaces in memory. Each packet write becomes one line
 * of text such as "PUBACK 7 0", appended through record() to a list that a test reads with
 * written(). PUBLISH writes also keep their property group, and copies from an outbound session
 * their identifier. State that the code under test sets, such as flags, will and topics, is simply
 * stored and handed back. Nothing checks closed or connected before recording, so writes made
 * after a close still show up.
 */
#pragma once
// A stand-in endpoint for unit tests: records what is written, no connection.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "halvik/api/Endpoint.h"
#include "halvik/endpoint/MqttClientSession.h"
#include "halvik/endpoint/MqttQos2Hold.h"
#include "halvik/endpoint/MqttSessionGuard.h"
#include "halvik/sched/SerialTasks.h"

namespace halvik::test {

// One non-recursive mutex guards the topics, the outbound session and the recorded lists. record()
// takes it itself, so no method may call record() while holding it.
class FakeEndpoint : public Endpoint, public CopyWriter {
public:
    explicit FakeEndpoint(std::string clientId = "c1", bool mqtt5 = false)
        : clientId_(std::move(clientId)), mqtt5_(mqtt5) {
        // The session starts clean; a test of persistent sessions has to change this through
        // session().
        session_.setCleanSession(true);
    }

    void receive(StreamObserver<PacketPtr>) override {}
    bool isClosed() const override { return closed_; }
    void close() override { closed_ = true; }
    // Callbacks are only stored. Neither close() nor setClosed() runs them, so a test that needs
    // their effect calls the entries of closeCallbacks_ itself.
    void onClose(std::function<void()> cb) override { closeCallbacks_.push_back(std::move(cb)); }
    // Keeps the period and drops the callback; no timer ever fires.
    void readIdle(int64_t periodMs, std::function<void()>) override { idlePeriod_ = periodMs; }
    bool connected() const override { return connected_; }
    void setConnected(bool c) override { connected_ = c; }
    void setClosed(bool c) override { closed_ = c; }
    int32_t getCloseCode() const override { return closeCode_; }
    void setCloseCode(int32_t c) override { closeCode_ = c; }
    std::optional<WillMessage> getWillMessage() const override { return will_; }
    void setWillMessage(std::optional<WillMessage> w) override { will_ = std::move(w); }
    std::string getClientId() const override { return clientId_; }
    std::string getClientIp() const override { return clientIp_; }
    // config_ starts null and is not owned: a test must point it at a config that outlives its use
    // here. The same holds for tasks_ and packetTasks().
    const config::MqttConfig& getMqttConfig() const override { return *config_; }
    bool isMqtt5() const override { return mqtt5_; }
    MqttClientSession& session() override { return session_; }
    std::vector<SubscribeTopic> getSubscribeTopics() const override {
        std::lock_guard lock(mutex_);
        return topics_;
    }
    void addSubscribeTopic(const SubscribeTopic& t) override {
        std::lock_guard lock(mutex_);
        topics_.push_back(t);
    }
    void removeSubscribeTopic(const SubscribeTopic& t) override {
        std::lock_guard lock(mutex_);
        // Removes every equal entry, while adding does not filter duplicates: a topic added twice
        // is gone after one removal.
        std::erase(topics_, t);
    }
    SerialTasks& packetTasks() override { return *tasks_; }
    OutboundSessionPtr outbound() const override {
        std::lock_guard lock(mutex_);
        return outbound_;
    }
    void setOutbound(OutboundSessionPtr session) override {
        std::lock_guard lock(mutex_);
        // The previous session moves into the parameter, which is destroyed after the lock is
        // released, so its cleanup never runs under mutex_.
        outbound_.swap(session);
    }
    Qos2Hold::Result cacheQos2Message(const std::shared_ptr<PublishPacket>& p) override {
        auto hold = session_.qos2Hold();
        // A session without a hold is treated like a full one: the result is OverCount and the
        // endpoint closes. No DISCONNECT line is recorded on this path.
        auto result = hold ? hold->hold(p) : Qos2Hold::Result::OverCount;
        if (result == Qos2Hold::Result::OverCount || result == Qos2Hold::Result::OverBytes)
            closed_ = true;
        return result;
    }
    std::shared_ptr<PublishPacket> removeQos2Message(int32_t id) override {
        auto hold = session_.qos2Hold();
        return hold ? hold->release(id) : nullptr;
    }

    // "CONNACK <code>", with " present" when it says Session Present 1.
    void writeConnectAck(uint8_t code, codec::PropertiesPtr, bool present) override {
        record("CONNACK " + std::to_string(code) + (present ? " present" : ""));
    }
    void writeMessage(const std::shared_ptr<PublishPacket>& p) override {
        {
            // This inner scope frees the mutex before record() locks it again.
            std::lock_guard lock(mutex_);
            pairs_.push_back(p->getPair());
        }
        record("PUBLISH " + p->getTopic() + " q" + std::to_string(p->getQos()) +
               (p->isDup() ? " dup" : ""));
    }
    CopyWriter& copyWriter() override { return *this; }
    // A copy from the outbound session: "PUBLISH <topic> q<qos>", with " dup" for a
    // resend; its identifier goes to ids(). Expired copies are not written.
    CopyResult writeCopy(Publication& pub, int32_t qos, int32_t id, bool dup) override {
        // An expired copy returns before any list changes, so it leaves no trace in written(),
        // pairs() or ids().
        if (pub.packet().remainingExpiry(nowMillis()) == 0u)
            return CopyResult::Expired;
        {
            std::lock_guard lock(mutex_);
            pairs_.push_back(pub.packet().getPair());
            // Only copies add an identifier, while writeMessage() adds to pairs_ too. After one
            // message and one copy, pairs() has two entries and ids() one, so their indexes need
            // not match.
            ids_.push_back(id);
        }
        // QoS and DUP come from the arguments, not the packet: topic a/b with qos 1 and dup set
        // gives "PUBLISH a/b q1 dup".
        record("PUBLISH " + pub.packet().getTopic() + " q" + std::to_string(qos) +
               (dup ? " dup" : ""));
        return CopyResult::Sent;
    }
    void wakeOutput() override {}
    // Writes are recorded at once, so there is never a backlog and wakeOutput() has nothing to do.
    bool outputBacklogged() const override { return false; }
    void closeWithReason(uint8_t reason) override {
        // Recorded whatever the protocol version, with the reason in decimal: 0x8E gives
        // "DISCONNECT 142".
        record("DISCONNECT " + std::to_string(reason));
        closed_ = true;
    }
    // The packet identifiers of the copies written, in order.
    std::vector<int32_t> ids() const {
        std::lock_guard lock(mutex_);
        return ids_;
    }
    void writePublishAck(int32_t id, uint8_t reason, codec::PropertiesPtr) override {
        record("PUBACK " + std::to_string(id) + " " + std::to_string(reason));
    }
    void writePublishRec(const std::shared_ptr<PublishRecPacket>& p) override {
        record("PUBREC " + std::to_string(p->messageId()));
    }
    void writePublishRel(const std::shared_ptr<PublishRelPacket>& p) override {
        record("PUBREL " + std::to_string(p->messageId()));
    }
    void writePublishComp(const PublishCompPacket& p) override {
        record("PUBCOMP " + std::to_string(p.messageId()));
    }
    void writeSubAck(int32_t id, const std::vector<int32_t>& codes, codec::PropertiesPtr) override {
        // Codes follow the identifier in order: id 5 with codes 1 and 128 gives "SUBACK 5 1 128";
        // with no codes, just "SUBACK 5".
        std::string s = "SUBACK " + std::to_string(id);
        for (int32_t c : codes)
            s += " " + std::to_string(c);
        record(s);
    }
    void writeUnsubAck(int32_t id, const std::vector<int32_t>& codes,
                       codec::PropertiesPtr) override {
        std::string s = "UNSUBACK " + std::to_string(id);
        for (int32_t c : codes)
            s += " " + std::to_string(c);
        record(s);
    }
    void writePong() override { record("PINGRESP"); }

    // The property groups of the PUBLISH packets written, in order. (The packets
    // themselves name this endpoint, so holding them would keep it alive.)
    std::vector<std::optional<PublishPair>> pairs() const {
        std::lock_guard lock(mutex_);
        return pairs_;
    }
    std::vector<std::string> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }

    // Tests can reach these fields directly. Only the two flags are atomic; the others have no
    // lock, so they must not change while another thread uses them.
    std::string clientId_;
    std::string clientIp_ = "/127.0.0.1";
    bool mqtt5_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> closed_{false};
    int32_t closeCode_ = 0;
    int64_t idlePeriod_ = 0;
    std::optional<WillMessage> will_;
    const config::MqttConfig* config_ = nullptr;
    SerialTasks* tasks_ = nullptr;
    std::vector<std::function<void()>> closeCallbacks_;

private:
    void record(std::string s) {
        std::lock_guard lock(mutex_);
        written_.push_back(std::move(s));
    }
    mutable std::mutex mutex_;
    std::vector<SubscribeTopic> topics_;
    std::vector<std::string> written_;
    std::vector<int32_t> ids_;
    OutboundSessionPtr outbound_;
    std::vector<std::optional<PublishPair>> pairs_;
    // Must stay declared before session_, which is constructed from it and destroyed first.
    MqttSessionGuard guard_;
    MqttClientSession session_{guard_, std::make_shared<MqttQos2Hold>(100, 16 * 1024 * 1024)};
};

}  // namespace halvik::test
