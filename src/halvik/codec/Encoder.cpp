/*
 * Turns MQTT messages into wire packets appended to a byte vector. Every encode overload leads to
 * encodeOne, which asks firstByte for the type and flags, measures the body with a Counter, grows
 * the vector by the exact size and fills it through a Writer. The body templates and their field
 * helpers serve both sinks, so size and content come from the same code. Whatever cannot be
 * represented is refused during firstByte or the counting pass, before the vector is touched.
 */
#include "halvik/codec/Encoder.h"

#include <cstring>
#include <string_view>

#include "halvik/codec/FrameDecoder.h"

namespace halvik::codec {

namespace {

// Each byte carries seven bits: 127 takes one byte, 128 takes two and 16,384 takes three. Larger
// values than four bytes can hold still give 4, so callers must check the limit separately.
size_t varIntSize(uint32_t v) {
    if (v < 128)
        return 1;
    if (v < 16'384)
        return 2;
    if (v < 2'097'152)
        return 3;
    return 4;
}

// Each body is written twice through the same code: once into a Counter for the
// remaining length and the checks, once into a Writer over the reserved space.
class Counter {
public:
    void u8(uint8_t) { n_ += 1; }
    void u16(uint16_t) { n_ += 2; }
    void u32(uint32_t) { n_ += 4; }
    // An oversized value only marks the pass as failed; counting goes on and the result is judged
    // at the end.
    void varInt(uint32_t v) {
        if (v > kMaxRemainingLength)
            ok_ = false;
        n_ += varIntSize(v);
    }
    void bytes(const uint8_t*, size_t k) { n_ += k; }
    // The failure sticks. A helper that fails returns early, but the body that called it may carry
    // on, so size() means nothing unless ok() is true.
    void fail() { ok_ = false; }

    size_t size() const { return n_; }
    bool ok() const { return ok_; }

private:
    size_t n_ = 0;
    bool ok_ = true;
};

// Writes without bounds checks, so the space behind the pointer must be at least what a Counter
// measured for the same calls.
class Writer {
public:
    explicit Writer(uint8_t* p) : p_(p) {}
    void u8(uint8_t v) { *p_++ = v; }
    void u16(uint16_t v) {
        *p_++ = static_cast<uint8_t>(v >> 8);
        *p_++ = static_cast<uint8_t>(v);
    }
    // Most significant byte first, as MQTT requires. The shift is a signed int so that the loop
    // can end when it drops below 0.
    void u32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            *p_++ = static_cast<uint8_t>(v >> s);
    }
    // Low seven bits go first, with the top bit set while more follow: 321 leaves 65 and a rest of
    // 2, giving 0xC1 0x02. The do loop makes 0 come out as one byte.
    void varInt(uint32_t v) {
        do {
            uint8_t b = v & 0x7F;
            v >>= 7;
            if (v)
                b |= 0x80;
            *p_++ = b;
        } while (v);
    }
    // An empty field may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    void bytes(const uint8_t* d, size_t k) {
        if (k)
            std::memcpy(p_, d, k);
        p_ += k;
    }
    void fail() {}  // the Counter pass has refused anything that would fail here

private:
    uint8_t* p_;
};

// The limit is in bytes, not characters, because the length prefix has two bytes.
template <typename S>
void str(S& s, std::string_view v) {
    if (v.size() > 0xFFFF)
        return s.fail();
    s.u16(static_cast<uint16_t>(v.size()));
    s.bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size());
}

// A null pointer is written like an empty value, as a length of 0 with nothing after it.
template <typename S>
void bin(S& s, const SharedBytes& b) {
    const size_t n = b ? b->size() : 0;
    if (n > 0xFFFF)
        return s.fail();
    s.u16(static_cast<uint16_t>(n));
    if (n)
        s.bytes(b->data(), n);
}

// The range is tested before the cast, which would otherwise turn 70,000 into the valid-looking
// identifier 4,464.
template <typename S>
void packetId(S& s, int32_t id) {
    if (id < 0 || id > 0xFFFF)
        return s.fail();
    s.u16(static_cast<uint16_t>(id));
}

// Writes identifier and value of each property in list order, without the length in front. A value
// whose variant alternative does not match the identifier's type is refused.
template <typename S>
void propertyList(S& s, const MqttProperties& props) {
    for (const auto& p : props.items()) {
        const auto type = propertyType(p.id);
        // Without a known type there is no way to tell how wide the value is on the wire.
        if (!type)
            return s.fail();
        s.u8(p.id);
        // Null when the value is not an integer, which each integer case below has to test before
        // using it.
        const auto* n = std::get_if<uint32_t>(&p.value);
        switch (*type) {
            case PropertyType::Byte:
                // The range check keeps the cast from cutting a value short: 300 would go out as
                // 44.
                if (!n || *n > 0xFF)
                    return s.fail();
                s.u8(static_cast<uint8_t>(*n));
                break;
            case PropertyType::TwoByteInteger:
                if (!n || *n > 0xFFFF)
                    return s.fail();
                s.u16(static_cast<uint16_t>(*n));
                break;
            case PropertyType::FourByteInteger:
                if (!n)
                    return s.fail();
                s.u32(*n);
                break;
            case PropertyType::VariableByteInteger:
                if (!n || *n > kMaxRemainingLength)
                    return s.fail();
                s.varInt(*n);
                break;
            case PropertyType::Utf8String: {
                const auto* v = std::get_if<std::string>(&p.value);
                if (!v)
                    return s.fail();
                str(s, *v);
                break;
            }
            case PropertyType::BinaryData: {
                const auto* v = std::get_if<SharedBytes>(&p.value);
                if (!v)
                    return s.fail();
                bin(s, *v);
                break;
            }
            case PropertyType::Utf8StringPair: {
                const auto* v = std::get_if<StringPair>(&p.value);
                if (!v)
                    return s.fail();
                str(s, v->first);
                str(s, v->second);
                break;
            }
        }
    }
}

// A missing list and an empty one are equivalent for every message.
bool noProperties(const PropertiesPtr& p) {
    return !p || p->isEmpty();
}

// Property length followed by the properties.
template <typename S>
void properties(S& s, const PropertiesPtr& p) {
    // The length field is still needed when there are no properties, so one zero byte stands for
    // the whole block.
    if (noProperties(p))
        return s.u8(0);
    // The length precedes the content, so the list is measured first with a Counter of its own.
    // One User Property of "a" and "b" counts 1 + 3 + 3 = 7. This happens in both passes over the
    // body, which means a list is walked four times per packet.
    Counter c;
    propertyList(c, *p);
    // The local Counter's failure must be passed on, or the outer pass would accept the packet.
    if (!c.ok())
        return s.fail();
    s.varInt(static_cast<uint32_t>(c.size()));
    propertyList(s, *p);
}

bool isV5(MqttVersion v) {
    return v == MqttVersion::MQTT_5;
}

// ---- First byte and body of each type -------------------------------------------

uint8_t typeBits(MessageType t) {
    // The packet type sits in the upper four bits, leaving the lower four for flags: type 3
    // becomes 0x30.
    return static_cast<uint8_t>(static_cast<uint8_t>(t) << 4);
}

// The firstByte overloads return false for a message that has no valid first byte, and encodeOne
// then stops before measuring anything.
bool firstByte(const ConnectMessage&, MqttVersion, uint8_t& b) {
    b = typeBits(MessageType::CONNECT);
    return true;
}

// CONNECT follows the version stored in the message, not the one passed to encode, because this
// packet is what announces the version.
template <typename S>
void body(S& s, const ConnectMessage& m, MqttVersion) {
    const bool v5 = isV5(m.version);
    switch (m.version) {
        case MqttVersion::MQTT_3_1:
            str(s, "MQIsdp");
            s.u8(3);
            break;
        case MqttVersion::MQTT_3_1_1:
            str(s, "MQTT");
            s.u8(4);
            break;
        case MqttVersion::MQTT_5:
            str(s, "MQTT");
            s.u8(5);
            break;
    }
    // A larger value would spill into neighbouring flags: 4 shifted by three is 0x20, the will
    // retain bit.
    if (m.willQos > 2)
        return s.fail();
    // A clean session with a QoS 1 will and a username gives 0x02 + 0x04 + 0x08 + 0x80 = 0x8E. The
    // receiver uses these bits to know which fields follow, so the conditions below must test the
    // same flags.
    s.u8(static_cast<uint8_t>((m.cleanSession ? 0x02 : 0) | (m.willFlag ? 0x04 : 0) |
                              (m.willQos << 3) | (m.willRetain ? 0x20 : 0) |
                              (m.passwordFlag ? 0x40 : 0) | (m.usernameFlag ? 0x80 : 0)));
    s.u16(m.keepAlive);
    if (v5)
        properties(s, m.properties);
    str(s, m.clientId);
    if (m.willFlag) {
        if (v5)
            properties(s, m.willProperties);
        str(s, m.willTopic);
        bin(s, m.willPayload);
    }
    // The flag decides, not the content: a username that is set but empty still writes its two
    // length bytes.
    if (m.usernameFlag)
        str(s, m.username);
    if (m.passwordFlag)
        bin(s, m.password);
}

bool firstByte(const ConnAckMessage&, MqttVersion, uint8_t& b) {
    b = typeBits(MessageType::CONNACK);
    return true;
}

template <typename S>
void body(S& s, const ConnAckMessage& m, MqttVersion v) {
    s.u8(m.sessionPresent ? 1 : 0);
    // The code goes out as given in every version; nothing here translates between MQTT 5 and
    // older codes.
    s.u8(m.reasonCode);
    if (isV5(v))
        properties(s, m.properties);
}

// QoS is limited to two bits: a value of 4 shifted by one would set the dup bit. QoS 1 with dup
// and retain adds 0x0B to the type.
bool firstByte(const PublishMessage& m, MqttVersion, uint8_t& b) {
    if (m.qos > 2)
        return false;
    b = static_cast<uint8_t>(typeBits(MessageType::PUBLISH) | (m.dup ? 0x08 : 0) | (m.qos << 1) |
                             (m.retain ? 0x01 : 0));
    return true;
}

template <typename S>
void body(S& s, const PublishMessage& m, MqttVersion v) {
    str(s, m.topic);
    // MQTT gives a QoS 0 publish no identifier, so a packetId set on such a message is ignored.
    if (m.qos > 0)
        packetId(s, m.packetId);
    if (isV5(v))
        properties(s, m.properties);
    // The payload has no length of its own; it runs to the end of the packet, so it must be
    // written last.
    if (m.payload)
        s.bytes(m.payload->data(), m.payload->size());
}

// One message type serves four packets. MQTT fixes the flags of PUBREL at 0x02 and those of the
// other three at 0, and any other type is refused.
bool firstByte(const PubAckMessage& m, MqttVersion, uint8_t& b) {
    switch (m.type) {
        case MessageType::PUBACK:
        case MessageType::PUBREC:
        case MessageType::PUBCOMP:
            b = typeBits(m.type);
            return true;
        case MessageType::PUBREL:
            b = typeBits(m.type) | 0x02;
            return true;
        default:
            return false;
    }
}

// Before MQTT 5 the body is just the two identifier bytes. MQTT 5 allows the same short form for
// reason 0 without properties; another reason alone makes three bytes, and properties bring the
// reason code with them even when it is 0.
template <typename S>
void body(S& s, const PubAckMessage& m, MqttVersion v) {
    packetId(s, m.packetId);
    if (!isV5(v))
        return;
    const bool none = noProperties(m.properties);
    if (m.reasonCode == 0 && none)
        return;
    s.u8(m.reasonCode);
    if (!none)
        properties(s, m.properties);
}

bool firstByte(const SubscribeMessage&, MqttVersion, uint8_t& b) {
    // The 0x02 flag bits are mandatory for SUBSCRIBE; a receiver treats other values as malformed.
    b = typeBits(MessageType::SUBSCRIBE) | 0x02;
    return true;
}

template <typename S>
void body(S& s, const SubscribeMessage& m, MqttVersion v) {
    packetId(s, m.packetId);
    const bool v5 = isV5(v);
    if (v5)
        properties(s, m.properties);
    for (const auto& sub : m.subscriptions) {
        str(s, sub.filter);
        // Before MQTT 5 only the two QoS bits exist and the rest are reserved, so the newer
        // options are dropped.
        s.u8(v5 ? sub.options() : static_cast<uint8_t>(sub.qos & 0x03));
    }
}

bool firstByte(const SubAckMessage&, MqttVersion, uint8_t& b) {
    b = typeBits(MessageType::SUBACK);
    return true;
}

template <typename S>
void body(S& s, const SubAckMessage& m, MqttVersion v) {
    packetId(s, m.packetId);
    if (isV5(v))
        properties(s, m.properties);
    // One byte per code and no count; the receiver derives the number from the remaining length.
    s.bytes(m.reasonCodes.data(), m.reasonCodes.size());
}

bool firstByte(const UnsubscribeMessage&, MqttVersion, uint8_t& b) {
    b = typeBits(MessageType::UNSUBSCRIBE) | 0x02;
    return true;
}

template <typename S>
void body(S& s, const UnsubscribeMessage& m, MqttVersion v) {
    packetId(s, m.packetId);
    if (isV5(v))
        properties(s, m.properties);
    // Filters follow each other with only their own length prefixes, up to the end of the packet.
    for (const auto& f : m.filters)
        str(s, f);
}

bool firstByte(const UnsubAckMessage&, MqttVersion, uint8_t& b) {
    b = typeBits(MessageType::UNSUBACK);
    return true;
}

template <typename S>
void body(S& s, const UnsubAckMessage& m, MqttVersion v) {
    packetId(s, m.packetId);
    // Older versions acknowledge with the identifier alone, so any reason codes in the message are
    // left out.
    if (!isV5(v))
        return;
    properties(s, m.properties);
    s.bytes(m.reasonCodes.data(), m.reasonCodes.size());
}

bool firstByte(const PingReqMessage&, MqttVersion, uint8_t& b) {
    b = typeBits(MessageType::PINGREQ);
    return true;
}

// An empty body yields a two-byte packet: the first byte and a remaining length of 0.
template <typename S>
void body(S&, const PingReqMessage&, MqttVersion) {}

bool firstByte(const PingRespMessage&, MqttVersion, uint8_t& b) {
    b = typeBits(MessageType::PINGRESP);
    return true;
}

template <typename S>
void body(S&, const PingRespMessage&, MqttVersion) {}

bool firstByte(const DisconnectMessage&, MqttVersion, uint8_t& b) {
    b = typeBits(MessageType::DISCONNECT);
    return true;
}

// DISCONNECT: nothing for reason 0 without properties, else the reason code and,
// when there are any, the properties.
template <typename S>
void body(S& s, const DisconnectMessage& m, MqttVersion v) {
    // DISCONNECT has no body before MQTT 5, so reason and properties are dropped, not refused.
    if (!isV5(v))
        return;
    const bool none = noProperties(m.properties);
    if (m.reasonCode == 0 && none)
        return;
    s.u8(m.reasonCode);
    if (!none)
        properties(s, m.properties);
}

// Refused below MQTT 5, where this packet type does not exist.
bool firstByte(const AuthMessage&, MqttVersion v, uint8_t& b) {
    b = typeBits(MessageType::AUTH);
    return isV5(v);
}

// AUTH omits the property length only together with the reason code.
template <typename S>
void body(S& s, const AuthMessage& m, MqttVersion) {  // AUTH is MQTT 5 only (firstByte)
    // With a nonzero reason and no properties this writes two bytes, the reason and a zero length,
    // where DISCONNECT writes only one.
    if (m.reasonCode == 0 && noProperties(m.properties))
        return;
    s.u8(m.reasonCode);
    properties(s, m.properties);
}

// Appends one packet to out. Every refusal comes before the resize, so on false the vector is
// exactly as it was.
template <typename M>
bool encodeOne(const M& m, MqttVersion v, std::vector<uint8_t>& out) {
    uint8_t first;
    if (!firstByte(m, v, first))
        return false;
    Counter c;
    body(c, m, v);
    // The size limit also makes the cast to 32 bits below lossless.
    if (!c.ok() || c.size() > kMaxRemainingLength)
        return false;
    const auto length = static_cast<uint32_t>(c.size());
    // Packets already in the vector stay in front of this one. A body of 200 bytes adds 1 + 2 +
    // 200 = 203 bytes.
    const size_t start = out.size();
    out.resize(start + 1 + varIntSize(length) + length);
    // The pointer is taken after the resize, which may have moved the storage.
    Writer w(out.data() + start);
    w.u8(first);
    w.varInt(length);
    // Must produce exactly the bytes counted above, so a body may depend only on the message and
    // the version, never on which sink it was given.
    body(w, m, v);
    return true;
}

}  // namespace

// The variant's current alternative selects the firstByte and body overloads at compile time; a
// new message type needs both.
bool encode(const MqttMessage& m, MqttVersion v, std::vector<uint8_t>& out) {
    return std::visit([&](const auto& msg) { return encodeOne(msg, v, out); }, m);
}

// The typed overloads let a caller encode a concrete message without first wrapping it in the
// variant; the result is the same.
bool encode(const ConnectMessage& m, MqttVersion v, std::vector<uint8_t>& out) {
    return encodeOne(m, v, out);
}
bool encode(const ConnAckMessage& m, MqttVersion v, std::vector<uint8_t>& out) {
    return encodeOne(m, v, out);
}
bool encode(const PublishMessage& m, MqttVersion v, std::vector<uint8_t>& out) {
    return encodeOne(m, v, out);
}
bool encode(const PubAckMessage& m, MqttVersion v, std::vector<uint8_t>& out) {
    return encodeOne(m, v, out);
}
bool encode(const SubscribeMessage& m, MqttVersion v, std::vector<uint8_t>& out) {
    return encodeOne(m, v, out);
}
bool encode(const SubAckMessage& m, MqttVersion v, std::vector<uint8_t>& out) {
    return encodeOne(m, v, out);
}
bool encode(const UnsubscribeMessage& m, MqttVersion v, std::vector<uint8_t>& out) {
    return encodeOne(m, v, out);
}
bool encode(const UnsubAckMessage& m, MqttVersion v, std::vector<uint8_t>& out) {
    return encodeOne(m, v, out);
}
bool encode(const PingReqMessage& m, MqttVersion v, std::vector<uint8_t>& out) {
    return encodeOne(m, v, out);
}
bool encode(const PingRespMessage& m, MqttVersion v, std::vector<uint8_t>& out) {
    return encodeOne(m, v, out);
}
bool encode(const DisconnectMessage& m, MqttVersion v, std::vector<uint8_t>& out) {
    return encodeOne(m, v, out);
}
bool encode(const AuthMessage& m, MqttVersion v, std::vector<uint8_t>& out) {
    return encodeOne(m, v, out);
}

}  // namespace halvik::codec
