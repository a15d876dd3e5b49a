#pragma once
// Reading the fields of one packet body: the cursor that records the first
// failure with its kind, and the MQTT 5 property block with the rules of each
// packet type. Internal to the codec.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "halvik/codec/FrameDecoder.h"
#include "halvik/codec/MqttProperties.h"
#include "halvik/codec/Utf8.h"

namespace halvik::codec {

// The property sets MQTT 5 defines, one per packet type (and the will).
enum class PropContext {
    Connect,
    Will,
    ConnAck,
    Publish,
    Ack,
    Subscribe,
    SubAck,
    Unsubscribe,
    UnsubAck,
    Disconnect,
    Auth
};

// A cursor over one packet body; the first failure is kept with its kind.
class BodyReader {
public:
    explicit BodyReader(std::span<const uint8_t> d) : d_(d) {}

    size_t left() const { return d_.size() - pos_; }
    bool ok() const { return reason_ == nullptr; }
    const char* reason() const { return reason_; }
    DecodeErrorKind kind() const { return kind_; }

    // Records the first failure only.
    bool fail(const char* r, DecodeErrorKind kind = DecodeErrorKind::Malformed) {
        if (!reason_) {
            reason_ = r;
            kind_ = kind;
        }
        return false;
    }

    bool u8(uint8_t& v) {
        if (left() < 1)
            return fail(reason::kTruncated);
        v = d_[pos_++];
        return true;
    }
    bool u16(uint16_t& v) {
        if (left() < 2)
            return fail(reason::kTruncated);
        v = static_cast<uint16_t>((d_[pos_] << 8) | d_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        if (left() < 4)
            return fail(reason::kTruncated);
        v = (uint32_t{d_[pos_]} << 24) | (uint32_t{d_[pos_ + 1]} << 16) |
            (uint32_t{d_[pos_ + 2]} << 8) | uint32_t{d_[pos_ + 3]};
        pos_ += 4;
        return true;
    }
    bool varInt(uint32_t& v) {
        v = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b;
            if (!u8(b))
                return false;
            v |= uint32_t{b & 0x7Fu} << (7 * i);
            if (!(b & 0x80))
                // A last byte of 0 after the first means a longer form than needed.
                return (i == 0 || b != 0) || fail(reason::kVarIntNotShortest);
        }
        return fail(reason::kVarIntTooLong);
    }
    // A length-prefixed field, not interpreted.
    bool raw(std::span<const uint8_t>& out) {
        uint16_t n;
        if (!u16(n))
            return false;
        return take(n, out);
    }
    bool take(size_t n, std::span<const uint8_t>& out) {
        if (left() < n)
            return fail(reason::kTruncated);
        out = d_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    std::span<const uint8_t> rest() {
        auto r = d_.subspan(pos_);
        pos_ = d_.size();
        return r;
    }
    bool string(std::string& out) {
        std::span<const uint8_t> s;
        if (!raw(s))
            return false;
        std::string_view sv(reinterpret_cast<const char*>(s.data()), s.size());
        switch (checkMqttUtf8(sv)) {
            case Utf8Check::Ok:
                break;
            case Utf8Check::IllFormed:
                return fail(reason::kInvalidUtf8);
            case Utf8Check::NullCharacter:
                return fail(reason::kNullCharacter);
        }
        out.assign(sv);
        return true;
    }
    bool binary(SharedBytes& out) {
        std::span<const uint8_t> s;
        if (!raw(s))
            return false;
        out = std::make_shared<const Bytes>(s.begin(), s.end());
        return true;
    }
    // A packet identifier where the standard forbids 0.
    bool packetId(int32_t& out) {
        uint16_t v;
        if (!u16(v))
            return false;
        if (v == 0)
            return fail(reason::kPacketIdZero);
        out = v;
        return true;
    }
    bool end() { return left() == 0 || fail(reason::kTrailingBytes); }

private:
    std::span<const uint8_t> d_;
    size_t pos_ = 0;
    const char* reason_ = nullptr;
    DecodeErrorKind kind_ = DecodeErrorKind::Malformed;
};

// Reads a property length and the block it covers into `out`, checking each
// property against the rules of `ctx`.
bool readProperties(BodyReader& r, PropContext ctx, PropertiesPtr& out);

}  // namespace halvik::codec
