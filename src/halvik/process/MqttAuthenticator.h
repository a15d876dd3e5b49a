#pragma once
// The node's authenticator, asked by the processor for each CONNECT.

#include <optional>
#include <string>

#include "halvik/api/Authenticator.h"
#include "halvik/util/Values.h"

namespace halvik {

// Admits every client: the node has no user database.
class MqttAuthenticator final : public Authenticator {
public:
    bool auth(const std::string&, const std::optional<std::string>&, const SharedBytes&) override {
        return true;
    }
};

}  // namespace halvik
