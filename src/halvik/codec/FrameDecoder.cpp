#include "halvik/codec/FrameDecoder.h"

#include <algorithm>

namespace halvik::codec {

using K = DecodeErrorKind;

namespace {
// A buffer grown past this by one large packet is given back once empty.
constexpr size_t kKeepCapacity = 64 * 1024;
}  // namespace

FrameDecoder::FrameDecoder(uint32_t maxMessageSize, Peer peer)
    : maxMessageSize_(maxMessageSize), peer_(peer) {}

FrameDecoder::FrameDecoder(uint32_t maxMessageSize, MqttVersion form, Peer peer)
    : maxMessageSize_(maxMessageSize), form_(form), peer_(peer) {}

void FrameDecoder::feed(std::span<const uint8_t> bytes) {
    if (stopped_ || bytes.empty())
        return;
    // Walk the packet boundaries: bodies are skipped whole, header bytes are read
    // one by one so that a length over the limit stops the intake at its header.
    size_t pos = 0;
    const size_t n = bytes.size();
    while (pos < n) {
        if (bodyLeft_ > 0) {
            const size_t take = std::min<size_t>(bodyLeft_, n - pos);
            pos += take;
            bodyLeft_ -= static_cast<uint32_t>(take);
            continue;
        }
        const uint8_t b = bytes[pos++];
        if (headerBytes_ == 0) {
            headerBytes_ = 1;
            lengthValue_ = 0;
            continue;
        }
        lengthValue_ |= uint32_t{b & 0x7Fu} << (7 * (headerBytes_ - 1));
        ++headerBytes_;
        if (b & 0x80) {
            if (headerBytes_ == 5) {
                stopped_ = true;  // a fifth length byte: next() reports it
                break;
            }
            continue;
        }
        headerBytes_ = 0;
        if (lengthValue_ > maxMessageSize_) {
            stopped_ = true;  // next() reports it once it reaches this header
            break;
        }
        bodyLeft_ = lengthValue_;
    }

    if (offset_ > 0 && offset_ * 2 >= buf_.size()) {
        // Most of the buffer is decoded already: move the unread tail to the front.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pos));
}

DecodeResult FrameDecoder::fail(DecodeError e) {
    failed_ = true;
    stopped_ = true;
    std::vector<uint8_t>().swap(buf_);
    offset_ = 0;
    return e;
}

DecodeResult FrameDecoder::next() {
    if (failed_)
        return NeedMore{};
    const size_t avail = buf_.size() - offset_;
    if (avail == 0)
        return NeedMore{};
    const uint8_t* p = buf_.data() + offset_;
    const uint8_t first = p[0];
    const uint8_t typeNibble = first >> 4;
    auto error = [&](const char* why, DecodeErrorKind kind) {
        DecodeError e{kind, why, std::nullopt};
        if (typeNibble != 0)
            e.type = static_cast<MessageType>(typeNibble);
        return fail(std::move(e));
    };

    // Header checks come before waiting for the body.
    if (const char* why = checkFirstByte(first, form_))
        return error(why, K::Malformed);
    uint32_t length = 0;
    size_t headerLen = 1;
    for (;;) {
        if (headerLen >= avail)
            return NeedMore{};
        const uint8_t b = p[headerLen];
        length |= uint32_t{b & 0x7Fu} << (7 * (headerLen - 1));
        ++headerLen;
        if (!(b & 0x80)) {
            if (headerLen > 2 && b == 0)
                return error(reason::kVarIntNotShortest, K::Malformed);
            break;
        }
        if (headerLen == 5)
            return error(reason::kRemainingLengthTooLong, K::Malformed);
    }
    if (length > maxMessageSize_)
        return error(reason::kPacketTooLarge, K::PacketTooLarge);
    if (avail - headerLen < length)
        return NeedMore{};

    std::optional<MqttVersion> connectVersion;
    DecodeResult result = decodeBody(first, {p + headerLen, length}, form_, &connectVersion, peer_);
    offset_ += headerLen + length;
    if (connectVersion) {
        version_ = connectVersion;
        form_ = *connectVersion;
    }
    if (auto* e = std::get_if<DecodeError>(&result))
        return fail(std::move(*e));
    if (offset_ == buf_.size()) {
        offset_ = 0;
        if (buf_.capacity() > kKeepCapacity)
            std::vector<uint8_t>().swap(buf_);
        else
            buf_.clear();
    }
    return result;
}

}  // namespace halvik::codec
