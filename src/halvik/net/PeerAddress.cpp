#include "halvik/net/PeerAddress.h"

#include "halvik/proxy/AddressText.h"

namespace halvik::net {

std::string peerAddressText(const boost::asio::ip::address& address) {
    namespace ip = boost::asio::ip;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        const auto b = ip::make_address_v4(ip::v4_mapped, address.to_v6()).to_bytes();
        return "/" + proxy::ipv4Text(b);
    }
    if (address.is_v4())
        return "/" + proxy::ipv4Text(address.to_v4().to_bytes());
    const ip::address_v6 v6 = address.to_v6();
    // A nonzero scope id goes inside the brackets: scope 2 on fe80::1 ends the text in "%2]".
    std::string text = "/[" + proxy::ipv6Text(v6.to_bytes());
    if (v6.scope_id() != 0)
        text += "%" + std::to_string(v6.scope_id());
    return text + "]";
}

}  // namespace halvik::net
