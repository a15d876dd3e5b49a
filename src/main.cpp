// Halvik entry point: builds the node, starts it and runs until SIGTERM or
// SIGINT, then stops it in order. Command-line arguments are ignored.
//
// Exit status: 0 after a stop by signal (or with no listener configured, once
// stopped); 1 when listeners were configured and none of them opened; 2 when
// "mqtt.json" exists but cannot be used (before any listener or log is set up).

#include <pthread.h>

#include <csignal>

#include "halvik/MemoryTrimmer.h"
#include "halvik/MqttContext.h"
#include "halvik/log/Logger.h"

namespace halvik {

struct NodeStarter {
    static int main() {
        // A reader of standard error that goes away must not end the node: the
        // line is lost and later lines are still tried. Sockets send without
        // signals already.
        std::signal(SIGPIPE, SIG_IGN);
        // Blocked before any thread starts, so every thread inherits the mask
        // and only the sigwait below takes the stop signals.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGTERM);
        sigaddset(&stopSignals, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        MemoryTrimmer::fixAllocatorThresholds();

        MqttContext context;
        auto stream = context.start();
        if (!stream)
            return 2;
        stream(StreamObserver<PacketPtr>{});

        const MqttContext::ListenerCount listeners = context.waitListeners();
        if (listeners.configured > 0 && listeners.opened == 0) {
            context.getLogger().printError("no listener opened, stopping");
            context.stop();
            return 1;
        }

        int received = 0;
        sigwait(&stopSignals, &received);
        context.getLogger().printInfo(received == SIGINT ? "SIGINT received, stopping"
                                                         : "SIGTERM received, stopping");
        context.stop();
        return 0;
    }
};

}  // namespace halvik

int main() {
    return halvik::NodeStarter::main();
}
