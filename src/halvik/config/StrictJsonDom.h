#pragma once
// The document of "mqtt.json" as nlohmann::json, built by a SAX handler of our own
// that refuses a key given twice in one object and names where a syntax error
// stands. It keeps its own stack, so deep nesting costs memory, not native stack.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "halvik/config/JsonReader.h"

namespace halvik::config::detail {

using Json = nlohmann::json;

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

}  // namespace halvik::config::detail
