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
// or an empty one) and takes the file's value where the file gives one. An
// error names the component by its path ("mqtt[0].port") and what is wrong.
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
    bool reject(const std::string& at, std::string_view why) {
        error_ = at + ": " + std::string(why);
        return false;
    }

    // The member's value, or null when the key is absent or holds null.
    static const Json* member(const Json& obj, std::string_view key) {
        auto it = obj.find(key);
        return it == obj.end() || it->is_null() ? nullptr : &*it;
    }

    // Where a component stands: "http", "mqtt[0].ssl".
    static std::string path(const std::string& where, std::string_view key) {
        return where.empty() ? std::string(key) : where + "." + std::string(key);
    }

    template <typename Record>
    bool record(const Json& obj, const std::string& at, const typename Record::Fields& base,
                typename Record::Fields& out) {
        for (const auto& [k, v] : obj.items()) {
            if (!hasField<Record>(k)) {
                return reject(at.empty() ? "the root object" : at,
                              "unknown key " + JsonReader::quote(k));
            }
        }
        return forEachField<Record>([&](const auto& field) {
            out.*field.member = base.*field.member;
            return component(obj, field.name, at, field, out.*field.member);
        });
    }

    template <typename F>
    bool component(const Json& obj, std::string_view key, const std::string& where, const F&,
                   std::optional<std::string>& out) {
        const Json* v = member(obj, key);
        if (!v)
            return true;
        if (!v->is_string())
            return reject(path(where, key), "must be a text");
        out = v->get<std::string>();
        return true;
    }

    template <typename F>
    bool component(const Json& obj, std::string_view key, const std::string& where, const F&,
                   bool& out) {
        const Json* v = member(obj, key);
        if (!v)
            return true;
        if (!v->is_boolean())
            return reject(path(where, key), "must be true or false");
        out = v->get<bool>();
        return true;
    }

    // A whole number within the field's range and its type's.
    template <typename F, typename Int>
    requires std::is_integral_v<Int> &&
        (!std::is_same_v<Int, bool>)bool component(const Json& obj, std::string_view key,
                                                   const std::string& where, const F& field,
                                                   Int& out) {
        const Json* v = member(obj, key);
        if (!v)
            return true;
        const int64_t lo = std::max<int64_t>(field.range.min, std::numeric_limits<Int>::min());
        const int64_t hi = std::min<int64_t>(field.range.max, std::numeric_limits<Int>::max());
        const std::string bounds = std::to_string(lo) + " to " + std::to_string(hi);
        if (!v->is_number_integer())
            return reject(path(where, key), "must be a whole number from " + bounds);
        // Numbers past INT64_MAX come as unsigned; every bound is a signed value.
        const bool inRange =
            v->is_number_unsigned()
                ? v->get<uint64_t>() <= static_cast<uint64_t>(hi) && v->get<int64_t>() >= lo
                : v->get<int64_t>() >= lo && v->get<int64_t>() <= hi;
        if (!inRange)
            return reject(path(where, key), v->dump() + " is out of range (" + bounds + ")");
        out = static_cast<Int>(v->get<int64_t>());
        return true;
    }

    // The one number whose absence is null ("http" → "port").
    template <typename F>
    bool component(const Json& obj, std::string_view key, const std::string& where, const F& field,
                   std::optional<int32_t>& out) {
        if (!member(obj, key))
            return true;
        int32_t value = 0;
        if (!component(obj, key, where, field, value))
            return false;
        out = value;
        return true;
    }

    template <typename F>
    bool component(const Json& obj, std::string_view key, const std::string& where, const F&,
                   std::optional<Strategy>& out) {
        const Json* v = member(obj, key);
        if (!v)
            return true;
        auto strategy = v->is_string() ? parseStrategy(v->get<std::string>()) : std::nullopt;
        if (!strategy)
            return reject(path(where, key), "must be \"HASH\" or \"RANDOM\"");
        out = strategy;
        return true;
    }

    template <typename F, typename Record>
    bool component(const Json& obj, std::string_view key, const std::string& where, const F& field,
                   std::optional<Record>& out) {
        const Json* v = member(obj, key);
        if (!v) {
            if (field.fill == Fill::Never)
                out.reset();
            return true;
        }
        if (!v->is_object())
            return reject(path(where, key), "must be an object");
        const typename Record::Fields base =
            field.fill == Fill::Base && out ? out->fields() : typename Record::Fields{};
        typename Record::Fields f;
        if (!record<Record>(*v, path(where, key), base, f))
            return false;
        out = Record(std::move(f));
        return true;
    }

    // The listener list: each element fills its gaps from the base's first listener.
    template <typename F>
    bool component(const Json& obj, std::string_view key, const std::string& where, const F& field,
                   std::optional<std::vector<MqttConfig>>& out) {
        const Json* v = member(obj, key);
        if (!v) {
            if (field.fill == Fill::Never)
                out.reset();
            return true;
        }
        if (!v->is_array())
            return reject(path(where, key), "must be an array");
        const MqttConfig::Fields base = field.fill == Fill::Base && out && !out->empty()
                                            ? out->front().fields()
                                            : MqttConfig::Fields{};
        std::vector<MqttConfig> list;
        list.reserve(v->size());
        for (size_t i = 0; i < v->size(); ++i) {
            const std::string at = path(where, key) + "[" + std::to_string(i) + "]";
            if (!(*v)[i].is_object())
                return reject(at, "must be an object");
            MqttConfig::Fields f;
            if (!record<MqttConfig>((*v)[i], at, base, f))
                return false;
            list.emplace_back(std::move(f));
        }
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
