#include "halvik/proxy/HAProxyHandler.h"

namespace halvik::proxy {

std::string utf8Text(std::span<const uint8_t> s) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t b = s[i];
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        size_t len = 0;
        uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0)
                lo = 0xA0;
            if (b == 0xED)
                hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0)
                lo = 0x90;
            if (b == 0xF4)
                hi = 0x8F;  // nothing above U+10FFFF
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < len && i + k < s.size(); ++k) {
            const uint8_t c = s[i + k];
            const uint8_t min = k == 1 ? lo : 0x80;
            const uint8_t max = k == 1 ? hi : 0xBF;
            if (c < min || c > max)
                break;
        }
        if (k == len) {
            out.append(reinterpret_cast<const char*>(s.data() + i), len);
        } else {
            out += kReplacement;  // the maximal subpart so far counts as one error
        }
        i += k;
    }
    return out;
}

ProxyMessage HAProxyHandler::decode(const ProxyHeader& header) {
    ProxyMessage message;
    message.setSourceAddress(header.sourceAddress);
    message.setDestinationAddress(header.destinationAddress);
    for (const Tlv& tlv : header.tlvs) {
        switch (tlv.type) {
            case kTlvSsl:
                message.setSsl(utf8Text(tlv.value));
                break;
            case kTlvSslCn:
                message.setSslCn(utf8Text(tlv.value));
                break;
            case kTlvSslVersion:
                message.setSslVersion(utf8Text(tlv.value));
                break;
            default:
                break;
        }
    }
    return message;
}

}  // namespace halvik::proxy
