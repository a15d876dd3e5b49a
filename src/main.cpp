// Halvik entry point: builds the node, starts it and runs until killed.
// Command-line arguments are ignored.

#include <condition_variable>
#include <csignal>
#include <mutex>

#include "halvik/MqttContext.h"

namespace halvik {

struct NodeStarter {
    static int main() {
        // A reader of standard error that goes away must not end the node: the
        // line is lost and later lines are still tried. Sockets send without
        // signals already.
        std::signal(SIGPIPE, SIG_IGN);
        MqttContext context;
        auto stream = context.start();
        stream(StreamObserver<PacketPtr>{});
        // The scheduler threads serve the node; this thread only waits.
        std::mutex m;
        std::condition_variable forever;
        std::unique_lock lock(m);
        forever.wait(lock, [] { return false; });
        return 0;
    }
};

}  // namespace halvik

int main() {
    return halvik::NodeStarter::main();
}
