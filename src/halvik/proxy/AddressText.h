#pragma once
// Numeric address texts: IPv4 as a dotted quad, IPv6 as eight lower-case hex
// groups without leading zeros and without "::" shortening (2001:db8:0:0:0:0:0:1).

#include <cstdint>
#include <span>
#include <string>

namespace halvik::proxy {

std::string ipv4Text(std::span<const uint8_t, 4> address);
std::string ipv6Text(std::span<const uint8_t, 16> address);

}  // namespace halvik::proxy
