/*
 * Turns one listener configuration into a bound transport server and each connection it accepts
 * into an endpoint. accept() derives the server's options from the configuration, binds, and keeps
 * the server only if that succeeds; a failed bind is logged, a failed TLS set-up goes to the
 * observer. From then on the server calls onConnection(), which hands the endpoint out before
 * reading starts. Endpoints share the one immutable configuration made at construction. stop()
 * acts on the kept server and does nothing without one.
 */
#include "halvik/endpoint/MqttAcceptor.h"

#include <random>
#include <stdexcept>

#include "halvik/util/Hex.h"

#include "halvik/endpoint/MqttEndpoint.h"
#include "halvik/log/Logger.h"

namespace halvik {

MqttAcceptor::MqttAcceptor(Context& context, config::MqttConfig config)
    : context_(context),
      config_(std::make_shared<const config::MqttConfig>(std::move(config))),
      id_(randomUuid()) {}

MqttAcceptor::~MqttAcceptor() {
    // Runs while context_ and config_ still exist: the server's connection callback reaches both
    // through this object.
    stop();
}

std::string MqttAcceptor::randomUuid() {
    std::random_device rd;
    uint8_t b[16];
    for (size_t i = 0; i < sizeof b; i += 4) {
        // One 32-bit draw fills four bytes, low byte first, so four draws make the 16.
        const uint32_t v = rd();
        for (size_t k = 0; k < 4; ++k)
            b[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    // Only the high nibble is replaced, so 0xAB becomes 0x4B; in byte 8 only the top two bits are,
    // so 0xFF becomes 0xBF.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < sizeof b; ++i) {
        // Gives the 8-4-4-4-12 grouping: 32 digits and four hyphens, the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        appendHex(text, std::span(&b[i], 1));
    }
    return text;
}

std::string MqttAcceptor::getProtocolDesc(const config::MqttConfig& config) {
    const bool tls = config.ssl().has_value();
    // Each label is padded to five characters, so the log lines align.
    if (config.useWebsocket())
        return tls ? "wss  " : "ws   ";
    return tls ? "mqtts" : "mqtt ";
}

net::ListenerOptions MqttAcceptor::listenerOptions(const config::MqttConfig& config) {
    net::ListenerOptions options;
    // "host" restricts the bind address; "0.0.0.0", "::" or none binds every interface.
    options.host = config.host();
    options.port = config.port();
    if (const auto& ssl = config.ssl()) {
        options.tls = net::TlsOptions{ssl->crt().value_or(""), ssl->key().value_or(""), ssl->ca()};
    }
    options.websocket = config.useWebsocket();
    options.websocketPath = config.websocketPath().value_or("/mqtt");
    options.proxy = config.proxy();
    return options;
}

void MqttAcceptor::accept(StreamObserver<EndpointPtr> observer) {
    std::unique_lock lock(mutex_);
    // Set only after a successful bind: a repeated call then drops its observer, while one after a
    // failure tries again.
    if (disposableServer_)
        return;
    // Fixed before the first connection can arrive; read without a lock from then on.
    auto shared = std::make_shared<const StreamObserver<EndpointPtr>>(std::move(observer));
    log::Logger& logger = context_.getLogger();
    net::ListenerOptions options = listenerOptions(*config_);
    // A connection's failure line names the listener as the start lines do.
    options.onFailure = [&logger,
                         where = log::fillPattern(" host：%s port: %d", config_->host(),
                                                  config_->port())](const std::string& reason) {
        logger.printError("mqtt accept error" + where + " (" + reason + ")", reason);
    };
    auto server = std::make_unique<net::TransportServer>(
        std::move(options), [this, shared](std::shared_ptr<net::Connection> connection) {
            onConnection(*shared, connection);
        });
    net::BindResult result = server->bind();
    const std::string label = getProtocolDesc(*config_);
    switch (result.stage) {
        case net::BindResult::Stage::None:
            disposableServer_ = std::move(server);
            logger.info("%s start success host：%s port: %d", label, config_->host(),
                        config_->port());
            return;
        case net::BindResult::Stage::Bind:
            // The line ends with the system's reason, since causes are not printed.
            if (logger.enabled(log::Level::Severe)) {
                logger.printError(log::fillPattern("%s start error host：%s port: %d", label,
                                                   config_->host(), config_->port()) +
                                      " (" + result.error.message() + ")",
                                  log::LogCause(result.message));
            }
            return;
        case net::BindResult::Stage::TlsContext:
            // The observer runs unlocked: mutex_ is not recursive, so an onError that called
            // accept() again would otherwise deadlock.
            lock.unlock();
            if (shared->onError)
                shared->onError(std::make_exception_ptr(std::runtime_error(result.message)));
            return;
    }
}

void MqttAcceptor::onConnection(const StreamObserver<EndpointPtr>& observer,
                                const std::shared_ptr<net::Connection>& connection) {
    // create() installs the endpoint's receiver and close handlers, and onNext can add its own,
    // before start() lets bytes in. The endpoint holds a reference to itself until the connection
    // closes, so it outlives this call even if the observer keeps nothing.
    auto endpoint = MqttEndpoint::create(context_, config_, connection);
    if (observer.onNext)
        observer.onNext(endpoint);
    connection->start();
}

uint16_t MqttAcceptor::boundPort() const {
    return disposableServer_ ? disposableServer_->boundPort() : 0;
}

void MqttAcceptor::stop() {
    // The server stays in place after stopping, so a later accept() returns at once instead of
    // binding anew.
    if (disposableServer_)
        disposableServer_->stop();
}

}  // namespace halvik
