#pragma once
// Equality, hash and text form of a value record, derived from its components.
// A record D lists its components once:
//   static constexpr std::string_view kName = "AckPair";
//   static constexpr std::array<std::string_view, 2> kFields{"reason", "userProperty"};
//   auto tie() const { return std::tie(reason, userProperty); }
// and inherits Record<D> for operator==, hashCode() and toString().

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "halvik/util/Values.h"

namespace halvik {

// Components held by identity (endpoints, PROXY data) print and hash by address.
template <typename T>
requires(!HasToString<T>) std::string toText(const std::shared_ptr<T>& p) {
    return identityText("Object", p.get());
}
template <typename T>
requires(!HasHashCode<T>) int32_t hashOf(const std::shared_ptr<T>& p) {
    return identityHash(p.get());
}

template <typename D>
class Record {
public:
    friend bool operator==(const D& a, const D& b) { return a.tie() == b.tie(); }

    int32_t hashCode() const {
        return std::apply([](const auto&... c) { return hashAll(c...); }, self().tie());
    }

    std::string toString() const {
        TextForm form(D::kName);
        size_t i = 0;
        std::apply([&](const auto&... c) { ((form.field(D::kFields[i++], toText(c))), ...); },
                   self().tie());
        return form.str();
    }

private:
    const D& self() const { return static_cast<const D&>(*this); }
};

}  // namespace halvik
