// JSON strings and documents.
#include "json.h"

#include "naming.h"

#include <cmath>
#include <cstdio>

namespace picture {

namespace {

// A length of 0 from utf8Length() is taken as a malformed sequence and ends the scan; empty text
// passes.
bool validUtf8(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8Length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace

std::string jsonQuoted(const std::string &raw) {
    // JSON holds Unicode text: other bytes as messages show them.
    const std::string text = validUtf8(raw) ? raw : shown(raw);
    std::string o = "\"";
    for (size_t i = 0; i < text.size();) {
        // n has to be above 0 or the loop would stand still, hence the check of raw above; shown()
        // must likewise give valid UTF-8.
        const size_t n = utf8Length(text, i);
        const uint32_t cp = codePointAt(text, i, n);
        if (cp == '"' || cp == '\\') {
            o += '\\';
            o += char(cp);
        } else if (cp == '\n') {
            o += "\\n";
        } else if (cp == '\t') {
            o += "\\t";
        } else if (cp == '\r') {
            o += "\\r";
        } else if (invisibleControl(cp)) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", unsigned(cp));
            o += b;
        } else {
            o.append(text, i, n);
        }
        i += n;
    }
    return o + "\"";
}

void JsonWriter::next() {
    // key() has already placed the comma for its pair, so the value after it only clears the flag:
    // in {"a":1,"b":2} the comma comes from key("b"), not from the 2.
    if (named_) {
        named_ = false;
        return;
    }
    if (!open_.empty()) {
        if (!open_.back().empty) out_ += ',';
        open_.back().empty = false;
    }
}

JsonWriter &JsonWriter::literal(const std::string &json) {
    next();
    out_ += json;
    return *this;
}

JsonWriter &JsonWriter::object() {
    // Runs before the push, so that the comma is judged by the enclosing object or array and not
    // by the new one.
    next();
    out_ += '{';
    open_.push_back({'}', true});
    return *this;
}

JsonWriter &JsonWriter::array() {
    next();
    out_ += '[';
    open_.push_back({']', true});
    return *this;
}

JsonWriter &JsonWriter::end() {
    if (open_.empty()) return *this;
    out_ += open_.back().close;
    open_.pop_back();
    return *this;
}

JsonWriter &JsonWriter::key(const std::string &name) {
    // Must come before named_ is set: the other way round next() would drop the comma and clear
    // the flag.
    next();
    out_ += jsonQuoted(name);
    out_ += ':';
    named_ = true;
    return *this;
}

JsonWriter &JsonWriter::value(const std::string &text) { return literal(jsonQuoted(text)); }

JsonWriter &JsonWriter::value(bool flag) { return literal(flag ? "true" : "false"); }

JsonWriter &JsonWriter::value(double number) {
    if (!std::isfinite(number)) return null();
    char b[32];
    // 17 significant digits are enough to read the same double back.
    std::snprintf(b, sizeof b, "%.17g", number);
    return literal(b);
}

}  // namespace picture
