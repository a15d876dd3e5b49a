/*
 * Turns a configuration tree into indented JSON text. bean2PrettyJson hands the root to
 * writeRecord, which walks the record's fields and picks a writeValue overload by each field's
 * type; nested records and the list of MqttConfig lead back to writeRecord. All of it appends to
 * one Writer, which holds the text, the nesting and a flag for ill-formed strings that is read
 * once, at the end.
 */
#include <string>
#include <vector>

#include "halvik/config/ConfigFields.h"
#include "halvik/config/JsonReader.h"
#include "halvik/util/Hex.h"
#include "halvik/util/Utf8.h"

namespace halvik::config {

namespace {

// Our own layout, two blanks per object level.
class Writer {
public:
    bool ok() const { return ok_; }
    std::string take() { return std::move(out_); }

    void beginObject() {
        out_ += '{';
        first_.push_back(true);
    }
    // Needs an open object, as first_ must not be empty here. The comma goes before a member, so
    // the last one has none. In the root object level() is 1, which puts its keys two blanks in.
    void key(std::string_view k) {
        if (!first_.back())
            out_ += ',';
        first_.back() = false;
        out_ += '\n';
        out_.append(2 * level(), ' ');
        out_ += JsonReader::quote(k);
        out_ += " : ";
    }
    // The entry is popped before the indent is computed, so the brace lines up with the line that
    // opened the object: for an object in an array of the root, keys get 4 blanks and the brace 2.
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
        // Writing goes on after a bad string; the flag is never set back, so one such string voids
        // the whole text.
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

void writeValue(Writer& w, const std::optional<std::string>& s) {
    w.text(s);
}
void writeValue(Writer& w, int32_t v) {
    w.number(v);
}
void writeValue(Writer& w, int64_t v) {
    w.number(v);
}
void writeValue(Writer& w, bool b) {
    w.boolean(b);
}
void writeValue(Writer& w, std::optional<int32_t> v) {
    if (v)
        w.number(*v);
    else
        w.null();
}
void writeValue(Writer& w, std::optional<Strategy> s) {
    if (s)
        w.text(std::string(strategyName(*s)));
    else
        w.null();
}

template <typename Record>
void writeValue(Writer& w, const std::optional<Record>& r);
void writeValue(Writer& w, const std::optional<std::vector<MqttConfig>>& list);

template <typename Record>
void writeRecord(Writer& w, const Record& r) {
    w.beginObject();
    forEachField<Record>([&](const auto& field) {
        w.key(field.name);
        writeValue(w, r.fields().*field.member);
    });
    w.endObject();
}

// An optional whose type has no overload of its own lands here and is taken for a record;
// otherwise the non-template overload wins.
template <typename Record>
void writeValue(Writer& w, const std::optional<Record>& r) {
    if (r)
        writeRecord(w, *r);
    else
        w.null();
}

void writeValue(Writer& w, const std::optional<std::vector<MqttConfig>>& list) {
    if (list)
        w.array(*list, [&](const MqttConfig& m) { writeRecord(w, m); });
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

std::string JsonReader::bean2PrettyJson(const InitConfig& value) {
    Writer w;
    writeRecord(w, value);
    // A written record starts with a brace, so an empty result can only mean that a string was
    // refused.
    if (!w.ok())
        return {};
    return w.take();
}

}  // namespace halvik::config
