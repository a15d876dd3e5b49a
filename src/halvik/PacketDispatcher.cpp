#include "halvik/PacketDispatcher.h"

#include "halvik/Endpoint.h"
#include "halvik/sched/SerialTasks.h"

namespace halvik {

namespace {

bool isGated(PacketKind kind) {
    return kind != PacketKind::Connect && kind != PacketKind::Disconnect &&
           kind != PacketKind::Close;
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
            unit = processor_.processPublish(packetAs<PublishPacket>(packet));
            break;
        case PacketKind::Subscribe:
            unit = processor_.processSubscribe(packetAs<SubscribePacket>(packet));
            break;
        case PacketKind::Connect:
            unit = processor_.processConnect(packetAs<ConnectPacket>(packet));
            break;
        case PacketKind::Disconnect:
            unit = processor_.processDisconnect(packetAs<DisconnectPacket>(packet));
            break;
        case PacketKind::PublishAck:
            unit = processor_.processPublishAck(packetAs<PublishAckPacket>(packet));
            break;
        case PacketKind::Auth:
            unit = processor_.processAuth(packetAs<AuthPacket>(packet));
            break;
        case PacketKind::Unsubscribe:
            unit = processor_.processUnSubscribe(packetAs<UnsubscribePacket>(packet));
            break;
        case PacketKind::PublishRel:
            unit = processor_.processPublishRel(packetAs<PublishRelPacket>(packet));
            break;
        case PacketKind::PublishRec:
            unit = processor_.processPublishRec(packetAs<PublishRecPacket>(packet));
            break;
        case PacketKind::PublishComp:
            unit = processor_.processPublishComp(packetAs<PublishCompPacket>(packet));
            break;
        case PacketKind::Ping:
            unit = processor_.processPing(packetAs<PingPacket>(packet));
            break;
        case PacketKind::Close:
            unit = processor_.processClose(packetAs<ClosePacket>(packet));
            break;
    }
    if (unit)
        unit();
}

}  // namespace halvik
