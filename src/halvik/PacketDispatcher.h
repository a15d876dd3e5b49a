#pragma once
// Turns every packet into one task of its connection: tasks of one connection
// run in arrival order, connections in parallel. A packet of a connection whose
// CONNECT has not been accepted is dropped when its task starts, except
// CONNECT, DISCONNECT and the close event.

#include "halvik/api/Processor.h"
#include "halvik/packet/Packet.h"

namespace halvik {

class PacketDispatcher {
public:
    explicit PacketDispatcher(Processor& processor) : processor_(processor) {}

    // Queues the packet's task and returns at once.
    void accept(const PacketPtr& packet);

    // Runs one packet's task on the calling thread (the body of a queued task).
    void run(const PacketPtr& packet);

private:
    Processor& processor_;
};

}  // namespace halvik
