#pragma once
// The packet processor: one operation per packet kind, each returning a unit
// of work that does nothing until it is run.

#include "halvik/api/Async.h"
#include "halvik/packet/Packet.h"

namespace halvik {

class Processor {
public:
    virtual ~Processor() = default;
    virtual Deferred processConnect(std::shared_ptr<ConnectPacket> packet) = 0;
    virtual Deferred processPublish(std::shared_ptr<PublishPacket> packet) = 0;
    virtual Deferred processPublishAck(std::shared_ptr<PublishAckPacket> packet) = 0;
    virtual Deferred processPublishRec(std::shared_ptr<PublishRecPacket> packet) = 0;
    virtual Deferred processPublishRel(std::shared_ptr<PublishRelPacket> packet) = 0;
    virtual Deferred processPublishComp(std::shared_ptr<PublishCompPacket> packet) = 0;
    virtual Deferred processSubscribe(std::shared_ptr<SubscribePacket> packet) = 0;
    virtual Deferred processUnSubscribe(std::shared_ptr<UnsubscribePacket> packet) = 0;
    virtual Deferred processPing(std::shared_ptr<PingPacket> packet) = 0;
    virtual Deferred processDisconnect(std::shared_ptr<DisconnectPacket> packet) = 0;
    virtual Deferred processAuth(std::shared_ptr<AuthPacket> packet) = 0;
    virtual Deferred processClose(std::shared_ptr<ClosePacket> packet) = 0;
};

}  // namespace halvik
