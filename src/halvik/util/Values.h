#pragma once
// Helpers for the node's value types: the 31-fold hash, the text-hash over
// UTF-16 code units, and the "Name[a=1, b=null]" text form.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvik {

using Bytes = std::vector<uint8_t>;
// Byte arrays whose equality is identity: two arrays with the same bytes differ.
using SharedBytes = std::shared_ptr<const Bytes>;

// Hash of a text as the sum s[0]*31^(n-1) + ... + s[n-1] over its UTF-16 code
// units (the text is UTF-8; invalid bytes count as U+FFFD). 32-bit wrap-around.
int32_t textHash(std::string_view utf8);

// h = 31*h + v, in 32-bit two's-complement arithmetic.
constexpr int32_t hashFold(int32_t h, int32_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(h) * 31u + static_cast<uint32_t>(v));
}

// Lower-case hexadecimal, two digits per byte; empty for no bytes.
std::string hexText(const SharedBytes& bytes);

// Milliseconds since the Unix epoch.
int64_t nowMillis();

// Identity hash of a pointer-like value (only agreement with equality matters).
int32_t identityHash(const void* p);

// Identity text of a pointer-like value, e.g. "Bytes@7f12a0c0"; absent prints null.
std::string identityText(const char* kind, const void* p);

// Builds "Name[a=1, b=x]". Each field() call appends one component.
class TextForm {
public:
    explicit TextForm(std::string_view name);
    TextForm& field(std::string_view name, std::string_view value);
    std::string str() const { return out_ + "]"; }

private:
    std::string out_;
    bool first_ = true;
};

// Text of single values in the node's text form.
inline std::string toText(bool b) {
    return b ? "true" : "false";
}
inline std::string toText(int8_t v) {
    return std::to_string(static_cast<int>(v));
}
inline std::string toText(int32_t v) {
    return std::to_string(v);
}
inline std::string toText(int64_t v) {
    return std::to_string(v);
}
inline std::string toText(const std::string& s) {
    return s;
}
inline std::string toText(const std::optional<std::string>& s) {
    return s ? *s : "null";
}
inline std::string toText(const std::optional<int32_t>& v) {
    return v ? std::to_string(*v) : "null";
}
std::string toText(const SharedBytes& b);

template <typename T>
concept HasToString = requires(const T& t) {
    { t.toString() } -> std::convertible_to<std::string>;
};

template <HasToString T>
std::string toText(const T& v) {
    return v.toString();
}
template <HasToString T>
std::string toText(const std::optional<T>& v) {
    return v ? v->toString() : "null";
}
template <HasToString T>
std::string toText(const std::shared_ptr<T>& v) {
    return v ? v->toString() : "null";
}
template <typename A, typename B>
std::string toText(const std::pair<A, B>& p) {
    // A user property prints as "(name, value)".
    return "(" + toText(p.first) + ", " + toText(p.second) + ")";
}
template <typename T>
std::string toText(const std::vector<T>& list) {
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i)
            s += ", ";
        s += toText(list[i]);
    }
    return s + "]";
}
template <typename K, typename V>
std::string toText(const std::map<K, V>& m) {
    std::string s = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first)
            s += ", ";
        first = false;
        s += toText(k) + "=" + toText(v);
    }
    return s + "}";
}

// Hashes of single components, for hashFold.
inline int32_t hashOf(bool b) {
    return b ? 1231 : 1237;
}
inline int32_t hashOf(int8_t v) {
    return v;
}
inline int32_t hashOf(int32_t v) {
    return v;
}
inline int32_t hashOf(int64_t v) {
    return static_cast<int32_t>(static_cast<uint64_t>(v) ^ (static_cast<uint64_t>(v) >> 32));
}
inline int32_t hashOf(const std::string& s) {
    return textHash(s);
}
inline int32_t hashOf(const std::optional<std::string>& s) {
    return s ? textHash(*s) : 0;
}
inline int32_t hashOf(const std::optional<int32_t>& v) {
    return v ? *v : 0;
}
inline int32_t hashOf(const SharedBytes& b) {
    return identityHash(b.get());
}

template <typename T>
concept HasHashCode = requires(const T& t) {
    { t.hashCode() } -> std::convertible_to<int32_t>;
};
template <HasHashCode T>
int32_t hashOf(const T& v) {
    return v.hashCode();
}
template <HasHashCode T>
int32_t hashOf(const std::optional<T>& v) {
    return v ? v->hashCode() : 0;
}
template <HasHashCode T>
int32_t hashOf(const std::shared_ptr<T>& v) {
    return v ? v->hashCode() : 0;
}
template <typename A, typename B>
int32_t hashOf(const std::pair<A, B>& p) {
    return hashOf(p.first) ^ hashOf(p.second);
}
template <typename T>
int32_t hashOf(const std::vector<T>& list) {
    int32_t h = 1;
    for (const auto& e : list)
        h = hashFold(h, hashOf(e));
    return h;
}

template <typename K, typename V>
int32_t hashOf(const std::map<K, V>& m) {
    int32_t h = 0;
    for (const auto& [k, v] : m)
        h += hashOf(k) ^ hashOf(v);
    return h;
}

// Folds the components in order, from 0: h = 31*h + hash(component).
template <typename... Ts>
int32_t hashAll(const Ts&... vs) {
    int32_t h = 0;
    ((h = hashFold(h, hashOf(vs))), ...);
    return h;
}

}  // namespace halvik

// std::hash for every value type that offers hashCode().
template <halvik::HasHashCode T>
struct std::hash<T> {
    size_t operator()(const T& v) const noexcept { return static_cast<size_t>(v.hashCode()); }
};
