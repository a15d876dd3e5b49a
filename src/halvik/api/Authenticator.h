#pragma once
// Decides whether a CONNECT is admitted.

#include <optional>
#include <string>

#include "halvik/util/Values.h"

namespace halvik {

class Authenticator {
public:
    virtual ~Authenticator() = default;
    virtual bool auth(const std::string& clientId, const std::optional<std::string>& username,
                      const SharedBytes& password) = 0;
};

}  // namespace halvik
