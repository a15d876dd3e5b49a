#pragma once
// The PROXY protocol data of one connection: the real client's and server's
// addresses and the TLS values a load balancer reported, as text.

#include <optional>
#include <string>
#include <utility>

namespace halvik {

class ProxyMessage {
public:
    ProxyMessage() = default;

    const std::optional<std::string>& getSourceAddress() const { return sourceAddress_; }
    const std::optional<std::string>& getDestinationAddress() const { return destinationAddress_; }
    const std::optional<std::string>& getSsl() const { return ssl_; }
    const std::optional<std::string>& getSslCn() const { return sslCn_; }
    const std::optional<std::string>& getSslVersion() const { return sslVersion_; }

    void setSourceAddress(std::optional<std::string> v) { sourceAddress_ = std::move(v); }
    void setDestinationAddress(std::optional<std::string> v) { destinationAddress_ = std::move(v); }
    void setSsl(std::optional<std::string> v) { ssl_ = std::move(v); }
    void setSslCn(std::optional<std::string> v) { sslCn_ = std::move(v); }
    void setSslVersion(std::optional<std::string> v) { sslVersion_ = std::move(v); }

    // "ProxyMessage[sourceAddress=..., destinationAddress=..., ssl=..., sslCn=..., sslVersion=...]"
    std::string toString() const;

private:
    std::optional<std::string> sourceAddress_;
    std::optional<std::string> destinationAddress_;
    std::optional<std::string> ssl_;
    std::optional<std::string> sslCn_;
    std::optional<std::string> sslVersion_;
};

}  // namespace halvik
