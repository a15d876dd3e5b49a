/*
 * Turns JSON text into an InitConfig, or into a short reason why it cannot. parse() lets StrictDom
 * build a document from the parser's events, then has a Binder copy it into records.
 * Binder::root() starts a recursion: record() checks the keys and walks the field table, and
 * component(), overloaded by member type, binds one value and goes back to record() for nested
 * objects and listeners. The first failure ends the walk and leaves its reason in error_.
 */
#include "halvik/config/JsonReader.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "halvik/config/ConfigFields.h"
#include "halvik/config/FileText.h"
#include "halvik/config/StrictJsonDom.h"

namespace halvik::config {

namespace {

using detail::Json;
using detail::StrictDom;

// Binds the document to the records by exact key, walking the field tables.
// Each component starts as the base record's value (the built-in configuration
// or an empty one) and takes the file's value where the file gives one.
class Binder {
public:
    const std::string& error() const { return error_; }

    std::optional<InitConfig> root(const Json& doc, const InitConfig::Fields& base) {
        if (doc.is_null())
            return fail("the file holds null");
        if (!doc.is_object())
            return fail("the root value is not an object");
        InitConfig::Fields f;
        // The empty path stands for the root: messages then name the key alone, and nested paths
        // start without a dot.
        if (!record<InitConfig>(doc, "", base, f))
            return std::nullopt;
        return InitConfig(std::move(f));
    }

private:
    std::nullopt_t fail(std::string why) {
        error_ = std::move(why);
        return std::nullopt;
    }
    // The counterpart of fail() for the functions that return bool; false travels up through
    // forEachField() and stops the walk.
    bool reject(std::string why) {
        error_ = std::move(why);
        return false;
    }

    // The member's value, or null when the key is absent or holds null.
    static const Json* member(const Json& obj, std::string_view key) {
        auto it = obj.find(key);
        return it == obj.end() || it->is_null() ? nullptr : &*it;
    }

    // "\"port\" in mqtt[0]", or "\"mqtt\"" at the root.
    static std::string name(std::string_view key, const std::string& where) {
        std::string s = "\"" + std::string(key) + "\"";
        return where.empty() ? s : s + " in " + where;
    }

    // Where a nested record stands: "http", "mqtt[0].ssl".
    static std::string path(const std::string& where, std::string_view key) {
        return where.empty() ? std::string(key) : where + "." + std::string(key);
    }

    template <typename Record>
    bool record(const Json& obj, const std::string& at, const typename Record::Fields& base,
                typename Record::Fields& out) {
        // Keys are checked before a value is bound, so when an object has both an unknown key and
        // a wrong value, the unknown key is the one reported.
        for (const auto& [k, v] : obj.items()) {
            if (!hasField<Record>(k)) {
                return reject("unknown key " + JsonReader::quote(k) + " in " +
                              (at.empty() ? "the root object" : at));
            }
        }
        return forEachField<Record>([&](const auto& field) {
            out.*field.member = base.*field.member;
            return component(obj, field.name, at, field.fill, out.*field.member);
        });
    }

    // The Fill argument has no effect on plain values: an absent one keeps what record() copied
    // in.
    bool component(const Json& obj, std::string_view key, const std::string& where, Fill,
                   std::optional<std::string>& out) {
        const Json* v = member(obj, key);
        if (!v)
            return true;
        if (!v->is_string())
            return reject(name(key, where) + " must be a text");
        out = v->get<std::string>();
        return true;
    }

    bool component(const Json& obj, std::string_view key, const std::string& where, Fill,
                   bool& out) {
        const Json* v = member(obj, key);
        if (!v)
            return true;
        if (!v->is_boolean())
            return reject(name(key, where) + " must be true or false");
        out = v->get<bool>();
        return true;
    }

    // Serves int32_t and int64_t members. bool is an integral type too, so it is excluded and has
    // its own overload.
    template <typename Int>
    requires std::is_integral_v<Int> &&
        (!std::is_same_v<Int, bool>)bool component(const Json& obj, std::string_view key,
                                                   const std::string& where, Fill, Int& out) {
        const Json* v = member(obj, key);
        if (!v)
            return true;
        constexpr bool wide = sizeof(Int) == 8;
        // True for signed and unsigned integers alike; a number held as floating point is refused
        // even when it is whole.
        if (!v->is_number_integer()) {
            return reject(name(key, where) +
                          (wide ? " must be a 64-bit integer" : " must be a 32-bit integer"));
        }
        // Compared as uint64_t before the cast, so nothing is cut off or turned negative:
        // 4294967297 for an int32_t member is refused instead of becoming 1.
        if (v->is_number_unsigned()) {
            const auto u = v->get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
                return reject(name(key, where) + " is out of range");
            out = static_cast<Int>(u);
            return true;
        }
        // Negative numbers come here: for an int32_t member -2147483648 still fits, while
        // -2147483649 is out of range.
        const auto s = v->get<int64_t>();
        if (s < std::numeric_limits<Int>::min() || s > std::numeric_limits<Int>::max())
            return reject(name(key, where) + " is out of range");
        out = static_cast<Int>(s);
        return true;
    }

    // The one number whose absence is null ("http" → "port").
    bool component(const Json& obj, std::string_view key, const std::string& where, Fill fill,
                   std::optional<int32_t>& out) {
        if (!member(obj, key))
            return true;
        // Goes through the plain integer overload for the same type and range checks; out is set
        // only after they pass.
        int32_t value = 0;
        if (!component(obj, key, where, fill, value))
            return false;
        out = value;
        return true;
    }

    bool component(const Json& obj, std::string_view key, const std::string& where, Fill,
                   std::optional<Strategy>& out) {
        const Json* v = member(obj, key);
        if (!v)
            return true;
        // A value that is no text and a text that names no strategy end in the same message.
        auto strategy = v->is_string() ? parseStrategy(v->get<std::string>()) : std::nullopt;
        if (!strategy)
            return reject(name(key, where) + " must be \"HASH\" or \"RANDOM\"");
        out = strategy;
        return true;
    }

    template <typename Record>
    bool component(const Json& obj, std::string_view key, const std::string& where, Fill fill,
                   std::optional<Record>& out) {
        const Json* v = member(obj, key);
        if (!v) {
            // record() has already copied the base's value into out, so Never must clear it; the
            // other two modes keep it.
            if (fill == Fill::Never)
                out.reset();
            return true;
        }
        if (!v->is_object())
            return reject(name(key, where) + " must be an object");
        // out still holds the base's record at this point. With Fill::Base it fills the gaps, so
        // an empty "system" object equals the default one; otherwise the gaps become empty, 0 or
        // false.
        const typename Record::Fields base =
            fill == Fill::Base && out ? out->fields() : typename Record::Fields{};
        typename Record::Fields f;
        if (!record<Record>(*v, path(where, key), base, f))
            return false;
        out = Record(std::move(f));
        return true;
    }

    // The listener list: each element fills its gaps from the base's first listener.
    bool component(const Json& obj, std::string_view key, const std::string& where, Fill fill,
                   std::optional<std::vector<MqttConfig>>& out) {
        const Json* v = member(obj, key);
        if (!v) {
            if (fill == Fill::Never)
                out.reset();
            return true;
        }
        if (!v->is_array())
            return reject(name(key, where) + " must be an array");
        // Each element uses the first base listener, whatever its own position. With the defaults,
        // a second element holding just "port": 8084 is a plain listener; a WebSocket one has to
        // set "useWebsocket" itself.
        const MqttConfig::Fields base = fill == Fill::Base && out && !out->empty()
                                            ? out->front().fields()
                                            : MqttConfig::Fields{};
        std::vector<MqttConfig> list;
        list.reserve(v->size());
        for (size_t i = 0; i < v->size(); ++i) {
            const std::string at = path(where, key) + "[" + std::to_string(i) + "]";
            // Unlike a null member, a null element does not count as absent; it is refused like
            // other non-objects.
            if (!(*v)[i].is_object())
                return reject(at + " must be an object");
            MqttConfig::Fields f;
            if (!record<MqttConfig>((*v)[i], at, base, f))
                return false;
            list.emplace_back(std::move(f));
        }
        // The file's list replaces the base's list as a whole, so one element in the file means
        // one listener, not two.
        out = std::move(list);
        return true;
    }

    std::string error_;
};

}  // namespace

ParsedConfig JsonReader::parse(std::string_view text, Gaps gaps) {
    if (text.empty())
        return {std::nullopt, "the file is empty"};
    StrictDom dom(text);
    // strict = false: only the first JSON value is read; no comments.
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &dom, Json::input_format_t::json,
                                        /*strict=*/false, /*ignore_comments=*/false);
    if (!parsed)
        return {std::nullopt, dom.error().empty() ? "syntax error" : dom.error()};
    Binder binder;
    // Has to be a copy, not a reference: fields() refers into the temporary from defaultConfig(),
    // which is gone after this statement.
    const InitConfig::Fields base =
        gaps == Gaps::Defaults ? InitConfig::defaultConfig().fields() : InitConfig::Fields{};
    auto config = binder.root(dom.root(), base);
    if (!config)
        return {std::nullopt, binder.error()};
    return {std::move(config), {}};
}

std::optional<InitConfig> JsonReader::readJson(const std::filesystem::path& path) {
    std::string text;
    // A non-zero error code converts to true, so a missing file and an unreadable one both give
    // nothing.
    if (readFileText(path, text))
        return std::nullopt;
    // No defaults are mixed in, so the result holds just what the file gives.
    return parse(text, Gaps::Empty).config;
}

}  // namespace halvik::config
