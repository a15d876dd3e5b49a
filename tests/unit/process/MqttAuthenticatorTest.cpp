// The node's authenticator.

#include <gtest/gtest.h>

#include "halvik/process/MqttAuthenticator.h"

namespace halvik {
namespace {

TEST(Authenticator, AdmitsEveryClient) {
    MqttAuthenticator auth;
    EXPECT_TRUE(auth.auth("", std::nullopt, nullptr));
    EXPECT_TRUE(auth.auth("c1", "user", std::make_shared<const Bytes>(Bytes{1})));
}

}  // namespace
}  // namespace halvik
