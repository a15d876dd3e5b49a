#pragma once
// The document of "mqtt.json" as nlohmann::json, built by a SAX handler of our own
// that refuses a key given twice in one object, refuses arrays and objects nested
// deeper than kMaxDepth, and names the line and column where a syntax error stands
// (the last character the parser read: the end of the offending token).
// It keeps its own stack, so nesting costs no native stack, and the depth bound
// keeps the labels of that stack (and the time to build them) small.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "halvik/config/JsonReader.h"

namespace halvik::config::detail {

using Json = nlohmann::json;

// "line 3, column 5": where the byte at offset stands, counting lines and
// characters (UTF-8 sequences, not bytes) from 1.
inline std::string lineAndColumn(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The offset of the first bracket or brace that opens level depth + 1, or
// text.size(): a scan that skips strings, for a prefix the parser has accepted.
inline size_t deepOpening(std::string_view text, size_t depth) {
    size_t level = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++level > depth)
                return i;
        } else if (c == ']' || c == '}') {
            --level;
        }
    }
    return text.size();
}

class StrictDom final : public nlohmann::json_sax<Json> {
public:
    // Far more than the file's own four levels (root, "mqtt", a listener, its
    // "ssl"), so a value of the wrong shape is named as such first.
    static constexpr size_t kMaxDepth = 16;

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
            error_ = where() + ": key " + JsonReader::quote(k) + " given twice";
            return false;
        }
        slot_ = &obj[k];
        lastKey_ = k;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // position counts the bytes read, the offending one included.
        const size_t offset = position > 0 ? position - 1 : 0;
        error_ = lineAndColumn(text_, offset) + ": " + describe(ex, offset);
        return false;
    }

private:
    // nlohmann's text without its prefix "[json.exception...] parse error at line
    // L, column C: " (our own line and column stand in front) and without its
    // "last read" part, which can hold earlier bytes and raw line feeds.
    std::string describe(const nlohmann::detail::exception& ex, size_t offset) const {
        std::string what = ex.what();
        if (const size_t at = what.find(", column "); at != std::string::npos) {
            if (const size_t colon = what.find(": ", at); colon != std::string::npos)
                what.erase(0, colon + 2);
        } else if (const size_t bracket = what.find("] "); bracket != std::string::npos) {
            what.erase(0, bracket + 2);
        }
        constexpr std::string_view kLastRead = "; last read: '";
        if (const size_t at = what.find(kLastRead); at != std::string::npos) {
            const size_t end = what.find("'; ", at + kLastRead.size());
            what.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        }
        if (offset < text_.size() && text_[offset] == '/')
            what += " (JSON has no comments)";
        return what;
    }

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
        if (stack_.size() >= kMaxDepth) {
            error_ = lineAndColumn(text_, deepOpening(text_, kMaxDepth)) +
                     ": arrays and objects nested deeper than " + std::to_string(kMaxDepth) +
                     " levels";
            return false;
        }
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

}  // namespace halvik::config::detail
