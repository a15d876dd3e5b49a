#pragma once
// One network listener: binds its transport server when accepted and emits one
// endpoint per accepted connection, created before any byte is read.

#include <memory>
#include <mutex>
#include <string>

#include "halvik/api/Context.h"
#include "halvik/api/EndpointAcceptor.h"
#include "halvik/config/InitConfig.h"
#include "halvik/net/TransportServer.h"

namespace halvik {

class MqttAcceptor final : public EndpointAcceptor {
public:
    MqttAcceptor(Context& context, config::MqttConfig config);
    ~MqttAcceptor() override;
    MqttAcceptor(const MqttAcceptor&) = delete;
    MqttAcceptor& operator=(const MqttAcceptor&) = delete;

    // A random version-4 UUID, fixed at construction.
    const std::string& id() const override { return id_; }
    // Builds and binds the server; each accepted connection's endpoint reaches
    // observer.onNext, on the listener thread that accepted it (so calls for different
    // connections may run at once). A TLS set-up failure goes to onError; a bind
    // failure is logged. Call once.
    void accept(StreamObserver<EndpointPtr> observer) override;

    // The bound port, 0 before a successful bind.
    uint16_t boundPort() const;
    // Stops accepting and closes every connection, whose close handling (and will)
    // is still queued as a packet task. The node's stop (on SIGTERM or SIGINT) calls
    // it before the packet scheduler stops; so does the destructor.
    void stop();

    // "mqtt ", "mqtts", "ws   " or "wss  ".
    static std::string getProtocolDesc(const config::MqttConfig& config);
    // The transport settings of a listener configuration.
    static net::ListenerOptions listenerOptions(const config::MqttConfig& config);

    // Text form of a random version-4 UUID.
    static std::string randomUuid();

private:
    void onConnection(const StreamObserver<EndpointPtr>& observer,
                      const std::shared_ptr<net::Connection>& connection);

    Context& context_;
    const std::shared_ptr<const config::MqttConfig> config_;
    const std::string id_;

    std::mutex mutex_;  // guards the server's creation
    std::unique_ptr<net::TransportServer> disposableServer_;
};

}  // namespace halvik
