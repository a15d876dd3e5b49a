#pragma once
// Turns a parsed PROXY header into the connection's ProxyMessage.

#include <cstdint>
#include <span>
#include <string>

#include "halvik/proxy/ProxyMessage.h"
#include "halvik/proxy/ProxyParser.h"

namespace halvik::proxy {

// UTF-8 text of bytes; each maximal ill-formed subsequence becomes U+FFFD.
std::string utf8Text(std::span<const uint8_t> bytes);

struct HAProxyHandler {
    // Addresses from the header (absent when it has none), and the values of the
    // SSL, SSL_CN and SSL_VERSION TLVs as text, the last TLV of a type winning.
    // Other TLV types and the ports are not kept.
    static ProxyMessage decode(const ProxyHeader& header);
};

}  // namespace halvik::proxy
