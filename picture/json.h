// The one JSON writer of the library: info --json, and every document the
// server makes.
#ifndef PICTURE_JSON_H
#define PICTURE_JSON_H

#include <string>
#include <type_traits>
#include <vector>

namespace picture {

// A JSON string of text: exact for UTF-8 text, with quotes, backslashes and
// the controls that do not show (C0, C1, and those that turn the direction
// of text or break lines, U+202E and its kin) escaped. JSON holds Unicode
// text only: a text that is not UTF-8 (a file name) is given as messages
// show it (shown(): its other bytes as \xHH, backslashes doubled).
std::string jsonQuoted(const std::string &text);

// Writes one JSON value, its objects and arrays nested, commas placed:
//   JsonWriter w; w.object().member("width", 3).key("sizes").array().value(1).end().end();
class JsonWriter {
public:
    JsonWriter &object();
    JsonWriter &array();
    JsonWriter &end();  // of the innermost object or array
    // In an object: the name of the value that follows.
    JsonWriter &key(const std::string &name);
    JsonWriter &value(const std::string &text);
    JsonWriter &value(const char *text) { return value(std::string(text)); }
    JsonWriter &value(bool flag);
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    JsonWriter &value(T number) {
        return literal(std::to_string(number));
    }
    JsonWriter &value(double number);  // null when not finite
    JsonWriter &null() { return literal("null"); }
    // A value that is JSON already (a document of another writer).
    JsonWriter &raw(const std::string &json) { return literal(json); }
    template <class T>
    JsonWriter &member(const std::string &name, const T &v) {
        return key(name).value(v);
    }
    // The document; whole once every object and array has ended.
    const std::string &str() const { return out_; }

private:
    JsonWriter &literal(const std::string &json);
    void next();  // the comma before a value, unless it is the first or named
    std::string out_;
    struct Open {
        char close;  // '}' or ']'
        bool empty;  // nothing in it yet
    };
    std::vector<Open> open_;
    bool named_ = false;       // a key was written, its value comes next
};

}  // namespace picture

#endif
