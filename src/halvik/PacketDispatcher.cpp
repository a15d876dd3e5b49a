#include "halvik/PacketDispatcher.h"

#include "halvik/Endpoint.h"
#include "halvik/sched/SerialTasks.h"

namespace halvik {

namespace {

bool isGated(PacketKind kind) {
    return kind != PacketKind::Connect && kind != PacketKind::Disconnect &&
           kind != PacketKind::Close;
}

template <typename P>
std::shared_ptr<P> as(const PacketPtr& p) {
    return std::static_pointer_cast<P>(p);
}

}  // namespace

void PacketDispatcher::accept(const PacketPtr& packet) {
    packet->endpoint()->packetTasks().post([this, packet] { run(packet); });
}

void PacketDispatcher::run(const PacketPtr& packet) {
    if (isGated(packet->kind()) && !packet->endpoint()->connected())
        return;
    Deferred unit;
    switch (packet->kind()) {
        case PacketKind::Publish:
            unit = processor_.processPublish(as<PublishPacket>(packet));
            break;
        case PacketKind::Subscribe:
            unit = processor_.processSubscribe(as<SubscribePacket>(packet));
            break;
        case PacketKind::Connect:
            unit = processor_.processConnect(as<ConnectPacket>(packet));
            break;
        case PacketKind::Disconnect:
            unit = processor_.processDisconnect(as<DisconnectPacket>(packet));
            break;
        case PacketKind::PublishAck:
            unit = processor_.processPublishAck(as<PublishAckPacket>(packet));
            break;
        case PacketKind::Auth:
            unit = processor_.processAuth(as<AuthPacket>(packet));
            break;
        case PacketKind::Unsubscribe:
            unit = processor_.processUnSubscribe(as<UnsubscribePacket>(packet));
            break;
        case PacketKind::PublishRel:
            unit = processor_.processPublishRel(as<PublishRelPacket>(packet));
            break;
        case PacketKind::PublishRec:
            unit = processor_.processPublishRec(as<PublishRecPacket>(packet));
            break;
        case PacketKind::PublishComp:
            unit = processor_.processPublishComp(as<PublishCompPacket>(packet));
            break;
        case PacketKind::Ping:
            unit = processor_.processPing(as<PingPacket>(packet));
            break;
        case PacketKind::Close:
            unit = processor_.processClose(as<ClosePacket>(packet));
            break;
    }
    if (unit)
        unit();
}

}  // namespace halvik
