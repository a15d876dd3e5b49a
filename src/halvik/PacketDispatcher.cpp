/*
 * Routes each packet to the processor method for its kind, on the task queue of the connection it
 * came from. accept() only queues; run() later drops packets that arrive outside a connected state
 * or from a connection that no longer owns its session, then calls the processor and runs the work
 * it returns. For session-changing kinds the session guard is held through both steps.
 */
#include "halvik/PacketDispatcher.h"

#include "halvik/api/Endpoint.h"
#include "halvik/sched/SerialTasks.h"

namespace halvik {

namespace {

// Connect has to pass because it comes before the connected state; Disconnect and Close pass so
// that an endpoint that never connected, or no longer is, can still be wound up.
bool isGated(PacketKind kind) {
    return kind != PacketKind::Connect && kind != PacketKind::Disconnect &&
           kind != PacketKind::Close;
}

// The packets that change the client's session or that the client's session answers:
// a taken-over connection's are dropped, so that only the newer connection's resends
// of its messages are delivered.
bool changesSession(PacketKind kind) {
    // A new kind falls to the default and runs without the session guard, so one that touches the
    // session must be added here.
    switch (kind) {
        case PacketKind::Publish:
        case PacketKind::Subscribe:
        case PacketKind::Unsubscribe:
        case PacketKind::PublishAck:
        case PacketKind::PublishRec:
        case PacketKind::PublishRel:
        case PacketKind::PublishComp:
            return true;
        default:
            return false;
    }
}

}  // namespace

void PacketDispatcher::accept(const PacketPtr& packet) {
    // The lambda holds its own copy of the pointer, since the caller's reference may be gone when
    // the task runs.
    packet->endpoint()->packetTasks().post([this, packet] { run(packet); });
}

void PacketDispatcher::run(const PacketPtr& packet) {
    // Tested when the task runs, not when it was queued. A Ping on an endpoint that isn't
    // connected is dropped without an answer.
    if (isGated(packet->kind()) && !packet->endpoint()->connected())
        return;
    // A connection that was taken over, or whose close was handled, changes no session
    // and publishes nothing.
    SessionGuard::Entry owner;
    if (changesSession(packet->kind())) {
        // Each kind that gets here is also gated, so connected() was true before session() is
        // used.
        owner = packet->endpoint()->session().sessionGuard().enter();
        if (!owner.owns_lock())
            return;
    }
    Deferred unit;
    // A kind without a case leaves unit empty and nothing runs. Each cast must match its case's
    // kind.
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
    // Runs while owner is still in scope, so a takeover can't slip in between the processor call
    // and this work.
    if (unit)
        unit();
}

}  // namespace halvik
