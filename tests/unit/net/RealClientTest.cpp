// Real MQTT clients against a TransportServer whose receiver answers CONNECT
// with CONNACK: reaching CONNACK proves the transport for that client.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "NetTestSupport.h"

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn so that the
// child gets the same environment.
extern char** environ;

namespace halvik::net::test {
namespace {

// Runs a program with its output discarded; its exit code, or -1 when it had to
// be killed after the time limit or could not be started.
int runProcess(std::vector<std::string> args, std::chrono::milliseconds limit = 10s) {
    // args is taken by value, so these pointers lead to writable strings that live until the
    // function returns.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // The argument array has to end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child only; the test's own output stays where it is.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs. Once it has ended, the same call
    // collects it and fills status.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            // A killed child still has to be collected, or it would stay behind as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Death by a signal counts as -1 too, so a crashed client cannot pass for exit code 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool executable(const char* path) {
    return access(path, X_OK) == 0;
}

// Full paths are needed because posix_spawn, unlike posix_spawnp, does not search PATH.
constexpr const char* kMosquittoPub = "/usr/bin/mosquitto_pub";
constexpr const char* kPython = "/usr/bin/python3";

// Connects with paho over WebSocket (and TLS when ca is given); exit 0 on CONNACK 0.
constexpr const char* kPahoScript = R"(
import sys
import paho.mqtt.client as mqtt
port, ca = int(sys.argv[1]), sys.argv[2]
c = mqtt.Client(client_id="paho-ws", transport="websockets")
c.ws_set_options(path="/mqtt")
if ca:
    c.tls_set(ca_certs=ca)
result = []
def on_connect(client, userdata, flags, rc):
    result.append(rc)
    client.disconnect()
c.on_connect = on_connect
c.connect("127.0.0.1", port, keepalive=10)
for _ in range(50):
    c.loop(timeout=0.1)
    if result:
        break
sys.exit(0 if result == [0] else 1)
)";

TEST(RealClient, MosquittoPubOverTcpAndTls) {
    if (!executable(kMosquittoPub))
        GTEST_SKIP() << "mosquitto_pub not installed";
    TestServer plain({}, MqttAnswerer::attach);
    // The publish uses the default QoS 0, which expects no reply, so a receiver that answers
    // CONNECT and ignores PUBLISH is enough for exit code 0.
    EXPECT_EQ(runProcess({kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(plain.port()),
                          "-V", "mqttv311", "-t", "halvik/test", "-m", "hello"}),
              0);

    const auto& certs = TestCerts::get();
    // The plain TCP part has already been checked here; only the TLS part is left out.
    if (!certs.ok)
        GTEST_SKIP() << "no test certificates";
    ListenerOptions o;
    // The third field names the CA for client certificates; the two runs below differ only in
    // whether the client presents one.
    o.tls = TlsOptions{certs.serverCrt, certs.serverKey, certs.ca};
    TestServer tls(o, MqttAnswerer::attach);
    // The client checks the server against the test CA and the address it dialled, which the
    // certificate lists as IP:127.0.0.1.
    EXPECT_EQ(runProcess({kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(tls.port()),
                          "--cafile", certs.ca, "--cert", certs.clientCrt, "--key", certs.clientKey,
                          "-V", "mqttv311", "-t", "halvik/test", "-m", "hello"}),
              0);
    // Without a client certificate the handshake is refused.
    EXPECT_NE(
        runProcess({kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(tls.port()), "--cafile",
                    certs.ca, "-V", "mqttv311", "-t", "halvik/test", "-m", "hello"}),
        0);
}

TEST(RealClient, PahoOverWebSocketAndSecureWebSocket) {
    // The import is tried in a child process first, so a missing Python module leads to a skip and
    // not to a failure.
    if (!executable(kPython) || runProcess({kPython, "-c", "import paho.mqtt.client"}) != 0)
        GTEST_SKIP() << "python3 with paho-mqtt not available";
    ListenerOptions ws;
    ws.websocket = true;
    TestServer plain(ws, MqttAnswerer::attach);
    // The script gives up after 50 rounds of at most 0.1 s, about 5 s, so it normally reports a
    // missing CONNACK itself before runProcess() kills it at 10 s.
    EXPECT_EQ(runProcess({kPython, "-c", kPahoScript, std::to_string(plain.port()), ""}), 0);

    const auto& certs = TestCerts::get();
    if (!certs.ok)
        GTEST_SKIP() << "no test certificates";
    // TestServer took its options by value, so adding TLS here leaves the plain server as it was.
    ws.tls = TlsOptions{certs.serverCrt, certs.serverKey, std::nullopt};
    TestServer secure(ws, MqttAnswerer::attach);
    EXPECT_EQ(runProcess({kPython, "-c", kPahoScript, std::to_string(secure.port()), certs.ca}), 0);
}

}  // namespace
}  // namespace halvik::net::test
