#pragma once
// The client address text of a peer: "/192.0.2.7" for IPv4 (IPv4-mapped IPv6
// included), "/[2001:db8:0:0:0:0:0:1]" for IPv6; no port.

#include <boost/asio/ip/address.hpp>
#include <string>

namespace halvik::net {

std::string peerAddressText(const boost::asio::ip::address& address);

}  // namespace halvik::net
