#include "halvik/config/JsonReader.h"

#include "halvik/config/FileText.h"
#include "halvik/util/Hex.h"
#include "halvik/util/Utf8.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace halvik::config {

namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// Reading: a SAX handler that builds the document and refuses duplicate keys.
// It keeps its own stack, so deep nesting costs memory, not native stack.

class StrictDom final : public nlohmann::json_sax<Json> {
public:
    explicit StrictDom(std::string_view text) : text_(text) {}

    Json& root() { return root_; }
    const std::string& error() const { return error_; }

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t&) override { return put(Json(nullptr)); }  // not produced by JSON text

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Json& obj = *stack_.back().value;
        if (obj.contains(k)) {
            error_ = "key " + JsonReader::quote(k) + " given twice in " + where();
            return false;
        }
        slot_ = &obj[k];
        lastKey_ = k;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // position counts the bytes read, the offending one included.
        const size_t end = std::min(position > 0 ? position - 1 : 0, text_.size());
        const auto line = 1 + std::count(text_.begin(), text_.begin() + end, '\n');
        const bool range = ex.id == 406;  // number too large to represent
        error_ = std::string(range ? "number out of range" : "syntax error") + " at line " +
                 std::to_string(line);
        return false;
    }

private:
    struct Frame {
        Json* value;
        std::string label;  // e.g. "mqtt[0].ssl"; empty for the root
    };

    std::string where() const {
        const std::string& label = stack_.back().label;
        return label.empty() ? "the root object" : label;
    }

    Json* place(Json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& top = *stack_.back().value;
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }

    bool open(Json&& container) {
        std::string label;
        if (!stack_.empty()) {
            const Frame& parent = stack_.back();
            if (parent.value->is_array()) {
                label = parent.label + "[" + std::to_string(parent.value->size()) + "]";
            } else {
                label = parent.label.empty() ? lastKey_ : parent.label + "." + lastKey_;
            }
        }
        Json* v = place(std::move(container));
        stack_.push_back({v, std::move(label)});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::string_view text_;
    Json root_;
    std::vector<Frame> stack_;
    Json* slot_ = nullptr;
    std::string lastKey_;
    std::string error_;
};

// ---------------------------------------------------------------------------
// Binding the document to the records, by exact key.

class Binder {
public:
    explicit Binder(Gaps gaps) : gaps_(gaps) {}

    const std::string& error() const { return error_; }

    std::optional<InitConfig> root(const Json& doc) {
        if (doc.is_null())
            return fail("the file holds null");
        if (!doc.is_object())
            return fail("the root value is not an object");
        if (!knownKeys(doc, "", {"mqtt", "http", "system", "log"}))
            return std::nullopt;

        const InitConfig defaults = InitConfig::defaultConfig();
        const bool fill = gaps_ == Gaps::Defaults;
        InitConfig::Fields f;

        if (const Json* v = member(doc, "mqtt")) {
            if (!v->is_array())
                return fail(name("mqtt", "") + " must be an array");
            const MqttConfig base = fill ? defaults.mqtt()->front() : MqttConfig();
            std::vector<MqttConfig> list;
            list.reserve(v->size());
            for (size_t i = 0; i < v->size(); ++i) {
                auto listener = mqtt((*v)[i], "mqtt[" + std::to_string(i) + "]", base);
                if (!listener)
                    return std::nullopt;
                list.push_back(std::move(*listener));
            }
            f.mqtt = std::move(list);
        } else if (fill) {
            f.mqtt = defaults.mqtt();
        }

        if (const Json* v = member(doc, "http")) {
            if (!v->is_object())
                return fail(name("http", "") + " must be an object");
            f.http = http(*v, "http");
            if (!f.http)
                return std::nullopt;
        } else if (fill) {
            f.http = defaults.http();
        }

        if (const Json* v = member(doc, "system")) {
            if (!v->is_object())
                return fail(name("system", "") + " must be an object");
            f.system = system(*v, "system", fill ? *defaults.system() : SystemConfig());
            if (!f.system)
                return std::nullopt;
        } else if (fill) {
            f.system = defaults.system();
        }

        // An absent "log" keeps the logging facility's default set-up, so it
        // is never filled.
        if (const Json* v = member(doc, "log")) {
            if (!v->is_object())
                return fail(name("log", "") + " must be an object");
            f.log = log(*v, "log");
            if (!f.log)
                return std::nullopt;
        }
        return InitConfig(std::move(f));
    }

private:
    std::nullopt_t fail(std::string why) {
        error_ = std::move(why);
        return std::nullopt;
    }
    bool reject(std::string why) {
        error_ = std::move(why);
        return false;
    }

    // The member's value, or null when the key is absent or holds null.
    static const Json* member(const Json& obj, const char* key) {
        auto it = obj.find(key);
        return it == obj.end() || it->is_null() ? nullptr : &*it;
    }

    static std::string name(const char* key, const std::string& where) {
        std::string s = std::string("\"") + key + "\"";
        return where.empty() ? s : s + " in " + where;
    }

    bool knownKeys(const Json& obj, const std::string& where,
                   std::initializer_list<std::string_view> keys) {
        for (const auto& [k, v] : obj.items()) {
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) {
                return reject("unknown key " + JsonReader::quote(k) + " in " +
                              (where.empty() ? "the root object" : where));
            }
        }
        return true;
    }

    bool text(const Json& obj, const char* key, const std::string& where,
              std::optional<std::string>& out) {
        const Json* v = member(obj, key);
        if (!v)
            return true;
        if (!v->is_string())
            return reject(name(key, where) + " must be a text");
        out = v->get<std::string>();
        return true;
    }

    bool boolean(const Json& obj, const char* key, const std::string& where, bool& out) {
        const Json* v = member(obj, key);
        if (!v)
            return true;
        if (!v->is_boolean())
            return reject(name(key, where) + " must be true or false");
        out = v->get<bool>();
        return true;
    }

    template <typename Int>
    bool integer(const Json& obj, const char* key, const std::string& where, Int& out) {
        const Json* v = member(obj, key);
        if (!v)
            return true;
        constexpr bool wide = sizeof(Int) == 8;
        if (!v->is_number_integer()) {
            return reject(name(key, where) +
                          (wide ? " must be a 64-bit integer" : " must be a 32-bit integer"));
        }
        if (v->is_number_unsigned()) {
            const auto u = v->get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
                return reject(name(key, where) + " is out of range");
            }
            out = static_cast<Int>(u);
            return true;
        }
        const auto s = v->get<int64_t>();
        if (s < std::numeric_limits<Int>::min() || s > std::numeric_limits<Int>::max()) {
            return reject(name(key, where) + " is out of range");
        }
        out = static_cast<Int>(s);
        return true;
    }

    bool ssl(const Json& obj, const char* key, const std::string& where,
             std::optional<SslConfig>& out) {
        const Json* v = member(obj, key);
        if (!v)
            return true;
        if (!v->is_object())
            return reject(name(key, where) + " must be an object");
        const std::string at = where + "." + key;
        if (!knownKeys(*v, at, {"key", "crt", "ca"}))
            return false;
        SslConfig::Fields f;
        if (!text(*v, "key", at, f.key) || !text(*v, "crt", at, f.crt) || !text(*v, "ca", at, f.ca))
            return false;
        out = SslConfig(std::move(f));
        return true;
    }

    std::optional<MqttConfig> mqtt(const Json& v, const std::string& at, const MqttConfig& base) {
        if (!v.is_object())
            return fail(at + " must be an object");
        if (!knownKeys(v, at,
                       {"host", "port", "maxMessageSize", "connectTimeout", "wiretap", "ssl",
                        "useWebsocket", "websocketPath", "proxy", "maxQosLevel",
                        "supportWildcardSubscribe", "supportShareSubscribe", "retrySize",
                        "retryInterval"}))
            return std::nullopt;
        MqttConfig::Fields f = base.fields();
        const bool ok = text(v, "host", at, f.host) && integer(v, "port", at, f.port) &&
                        integer(v, "maxMessageSize", at, f.maxMessageSize) &&
                        integer(v, "connectTimeout", at, f.connectTimeout) &&
                        boolean(v, "wiretap", at, f.wiretap) && ssl(v, "ssl", at, f.ssl) &&
                        boolean(v, "useWebsocket", at, f.useWebsocket) &&
                        text(v, "websocketPath", at, f.websocketPath) &&
                        boolean(v, "proxy", at, f.proxy) &&
                        integer(v, "maxQosLevel", at, f.maxQosLevel) &&
                        boolean(v, "supportWildcardSubscribe", at, f.supportWildcardSubscribe) &&
                        boolean(v, "supportShareSubscribe", at, f.supportShareSubscribe) &&
                        integer(v, "retrySize", at, f.retrySize) &&
                        integer(v, "retryInterval", at, f.retryInterval);
        if (!ok)
            return std::nullopt;
        return MqttConfig(std::move(f));
    }

    std::optional<HttpConfig> http(const Json& v, const std::string& at) {
        if (!knownKeys(v, at, {"port", "accessLog", "ssl"}))
            return std::nullopt;
        HttpConfig::Fields f;
        int32_t port = 0;
        if (member(v, "port")) {
            if (!integer(v, "port", at, port))
                return std::nullopt;
            f.port = port;
        }
        if (!boolean(v, "accessLog", at, f.accessLog) || !ssl(v, "ssl", at, f.ssl))
            return std::nullopt;
        return HttpConfig(std::move(f));
    }

    std::optional<SystemConfig> system(const Json& v, const std::string& at,
                                       const SystemConfig& base) {
        if (!knownKeys(v, at,
                       {"shareStrategy", "maxSessionMessageSize", "maxRetainMessageSize",
                        "maxRetainExpiryInterval", "unConfirmFlightWindowSize"}))
            return std::nullopt;
        SystemConfig::Fields f = base.fields();
        if (const Json* s = member(v, "shareStrategy")) {
            auto strategy = s->is_string() ? parseStrategy(s->get<std::string>()) : std::nullopt;
            if (!strategy)
                return fail(name("shareStrategy", at) + " must be \"HASH\" or \"RANDOM\"");
            f.shareStrategy = strategy;
        }
        const bool ok = integer(v, "maxSessionMessageSize", at, f.maxSessionMessageSize) &&
                        integer(v, "maxRetainMessageSize", at, f.maxRetainMessageSize) &&
                        integer(v, "maxRetainExpiryInterval", at, f.maxRetainExpiryInterval) &&
                        integer(v, "unConfirmFlightWindowSize", at, f.unConfirmFlightWindowSize);
        if (!ok)
            return std::nullopt;
        return SystemConfig(std::move(f));
    }

    std::optional<LogConfig> log(const Json& v, const std::string& at) {
        if (!knownKeys(v, at, {"level", "persisted"}))
            return std::nullopt;
        LogConfig::Fields f;
        if (!text(v, "level", at, f.level) || !boolean(v, "persisted", at, f.persisted))
            return std::nullopt;
        return LogConfig(std::move(f));
    }

    Gaps gaps_;
    std::string error_;
};

// ---------------------------------------------------------------------------
// Writing: our own layout, two blanks per object level.

class Writer {
public:
    bool ok() const { return ok_; }
    std::string take() { return std::move(out_); }

    void beginObject() {
        out_ += '{';
        first_.push_back(true);
    }
    void key(std::string_view k) {
        if (!first_.back())
            out_ += ',';
        first_.back() = false;
        out_ += '\n';
        out_.append(2 * level(), ' ');
        out_ += JsonReader::quote(k);
        out_ += " : ";
    }
    void endObject() {
        const bool empty = first_.back();
        first_.pop_back();
        if (empty) {
            out_ += " }";
            return;
        }
        out_ += '\n';
        out_.append(2 * level(), ' ');
        out_ += '}';
    }

    void text(const std::optional<std::string>& s) {
        if (!s)
            return null();
        if (!isWellFormedUtf8(*s))
            ok_ = false;
        out_ += JsonReader::quote(*s);
    }
    void number(int64_t v) { out_ += std::to_string(v); }
    void boolean(bool b) { out_ += b ? "true" : "false"; }
    void null() { out_ += "null"; }

    // Elements of the array are written by the callback, inline.
    template <typename List, typename Each>
    void array(const List& list, Each each) {
        if (list.empty()) {
            out_ += "[ ]";
            return;
        }
        out_ += "[ ";
        for (size_t i = 0; i < list.size(); ++i) {
            if (i)
                out_ += ", ";
            each(list[i]);
        }
        out_ += " ]";
    }

private:
    // Number of open objects; objects in an array sit one level below the
    // object that holds the array, as a member object would.
    size_t level() const { return first_.size(); }

    std::string out_;
    std::vector<bool> first_;
    bool ok_ = true;
};

void write(Writer& w, const SslConfig& s) {
    w.beginObject();
    w.key("key"), w.text(s.key());
    w.key("crt"), w.text(s.crt());
    w.key("ca"), w.text(s.ca());
    w.endObject();
}

void write(Writer& w, const std::optional<SslConfig>& s) {
    if (s)
        write(w, *s);
    else
        w.null();
}

void write(Writer& w, const MqttConfig& m) {
    w.beginObject();
    w.key("host"), w.text(m.host());
    w.key("port"), w.number(m.port());
    w.key("maxMessageSize"), w.number(m.maxMessageSize());
    w.key("connectTimeout"), w.number(m.connectTimeout());
    w.key("wiretap"), w.boolean(m.wiretap());
    w.key("ssl"), write(w, m.ssl());
    w.key("useWebsocket"), w.boolean(m.useWebsocket());
    w.key("websocketPath"), w.text(m.websocketPath());
    w.key("proxy"), w.boolean(m.proxy());
    w.key("maxQosLevel"), w.number(m.maxQosLevel());
    w.key("supportWildcardSubscribe"), w.boolean(m.supportWildcardSubscribe());
    w.key("supportShareSubscribe"), w.boolean(m.supportShareSubscribe());
    w.key("retrySize"), w.number(m.retrySize());
    w.key("retryInterval"), w.number(m.retryInterval());
    w.endObject();
}

void write(Writer& w, const HttpConfig& h) {
    w.beginObject();
    w.key("port");
    if (h.port())
        w.number(*h.port());
    else
        w.null();
    w.key("accessLog"), w.boolean(h.accessLog());
    w.key("ssl"), write(w, h.ssl());
    w.endObject();
}

void write(Writer& w, const SystemConfig& s) {
    w.beginObject();
    w.key("shareStrategy");
    if (s.shareStrategy())
        w.text(std::string(strategyName(*s.shareStrategy())));
    else
        w.null();
    w.key("maxSessionMessageSize"), w.number(s.maxSessionMessageSize());
    w.key("maxRetainMessageSize"), w.number(s.maxRetainMessageSize());
    w.key("maxRetainExpiryInterval"), w.number(s.maxRetainExpiryInterval());
    w.key("unConfirmFlightWindowSize"), w.number(s.unConfirmFlightWindowSize());
    w.endObject();
}

void write(Writer& w, const LogConfig& l) {
    w.beginObject();
    w.key("level"), w.text(l.level());
    w.key("persisted"), w.boolean(l.persisted());
    w.endObject();
}

template <typename Record>
void writeOptional(Writer& w, const std::optional<Record>& r) {
    if (r)
        write(w, *r);
    else
        w.null();
}

}  // namespace

std::string JsonReader::quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        const auto b = static_cast<uint8_t>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    appendHex(out, std::span(&b, 1), HexCase::Upper);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

ParsedConfig JsonReader::parse(std::string_view text, Gaps gaps) {
    if (text.empty())
        return {std::nullopt, "the file is empty"};
    StrictDom dom(text);
    // strict = false: only the first JSON value is read; no comments.
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &dom, Json::input_format_t::json,
                                        /*strict=*/false, /*ignore_comments=*/false);
    if (!parsed)
        return {std::nullopt, dom.error().empty() ? "syntax error" : dom.error()};
    Binder binder(gaps);
    auto config = binder.root(dom.root());
    if (!config)
        return {std::nullopt, binder.error()};
    return {std::move(config), {}};
}

std::optional<InitConfig> JsonReader::readJson(const std::filesystem::path& path) {
    std::string text;
    if (readFileText(path, text))
        return std::nullopt;
    return parse(text, Gaps::Empty).config;
}

std::string JsonReader::bean2PrettyJson(const InitConfig& value) {
    Writer w;
    w.beginObject();
    w.key("mqtt");
    if (value.mqtt())
        w.array(*value.mqtt(), [&](const MqttConfig& m) { write(w, m); });
    else
        w.null();
    w.key("http"), writeOptional(w, value.http());
    w.key("system"), writeOptional(w, value.system());
    w.key("log"), writeOptional(w, value.log());
    w.endObject();
    if (!w.ok())
        return {};
    return w.take();
}

}  // namespace halvik::config
