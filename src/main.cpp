// Halvik entry point: builds the node, starts it and runs until killed.
// Command-line arguments are ignored.

#include <condition_variable>
#include <mutex>

#include "halvik/MqttContext.h"

namespace halvik {

struct NodeStarter {
    static int main() {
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
