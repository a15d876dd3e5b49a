/*
 * Copies the addresses and three kinds of TLV value out of a parsed header, repairing the text as
 * UTF-8, so the message holds no view into the header's bytes.
 */
#include "halvik/proxy/HAProxyHandler.h"

#include "halvik/util/Utf8.h"

namespace halvik::proxy {

std::string utf8Text(std::span<const uint8_t> s) {
    return replaceIllFormedUtf8(s);
}

ProxyMessage HAProxyHandler::decode(const ProxyHeader& header) {
    ProxyMessage message;
    message.setSourceAddress(header.sourceAddress);
    message.setDestinationAddress(header.destinationAddress);
    // The parser lists SSL sub-TLVs in this same flat list, so one pass finds them.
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
