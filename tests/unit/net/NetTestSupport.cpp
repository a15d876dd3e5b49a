/*
 * Makes a throwaway CA, server certificate and client certificate with the openssl command and
 * removes them when the test program ends. The first get() runs the constructor, which creates a
 * temporary directory, notes its path for the clean-up and issues the CA before the two
 * certificates it signs. ok becomes true only when all commands succeed, so tests can check it and
 * skip.
 */
#include "NetTestSupport.h"

#include <cstdlib>
#include <fstream>

namespace halvik::net::test {
namespace {

bool sh(const std::string& dir, const std::string& command) {
    // The commands name their files relative to dir, hence the cd in the same shell line.
    const std::string line = "cd '" + dir + "' && " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

std::string& certDir() {
    static std::string dir;
    return dir;
}

// Removes the certificate directory, if one was made, when the test program ends.
class CertsCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        std::error_code ec;
        if (!certDir().empty())
            std::filesystem::remove_all(certDir(), ec);
    }
};

::testing::Environment* const kCleanup = ::testing::AddGlobalTestEnvironment(new CertsCleanup);

}  // namespace

TestCerts::TestCerts() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvik-net-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return;
    dir = pattern;
    // Noted before openssl runs, so the directory is removed even when a command fails halfway.
    certDir() = dir;
    ca = dir + "/ca.pem";
    serverCrt = dir + "/server.pem";
    serverKey = dir + "/server.key";
    clientCrt = dir + "/client.pem";
    clientKey = dir + "/client.key";
    // The temporary stream closes at the end of the statement, so the text is on file before
    // openssl reads it.
    std::ofstream(dir + "/server.ext") << "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n";
    std::ofstream(dir + "/client.ext") << "extendedKeyUsage=clientAuth\n";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ok = sh(dir, "openssl req -x509 " + ec +
                     " -keyout ca.key -out ca.pem -days 2 -subj /CN=HalvikTestCA"
                     " -addext basicConstraints=critical,CA:TRUE"
                     " -addext keyUsage=critical,keyCertSign,cRLSign") &&
         sh(dir, "openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=localhost") &&
         sh(dir,
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -out server.pem -days 2 -extfile server.ext") &&
         sh(dir, "openssl req " + ec + " -keyout client.key -out client.csr -subj /CN=client-1") &&
         sh(dir,
            "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -out client.pem -days 2 -extfile client.ext");
}

const TestCerts& TestCerts::get() {
    // Built once, on first use; a failed attempt is kept and not tried again.
    static const TestCerts certs;
    return certs;
}

}  // namespace halvik::net::test
