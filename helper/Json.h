#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrune::helper {

// Any thread, not shared. A parsed JSON value. Objects keep their members in text order; the parser refuses
// duplicate names, so a name means one thing to every reader of the same bytes.
struct JsonValue {
    struct Member;
    using Array = std::vector<JsonValue>;
    using Object = std::vector<Member>;
    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object> data;

    const std::string* string() const { return std::get_if<std::string>(&data); }
    const Object* object() const { return std::get_if<Object>(&data); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&data); }
    const bool* boolean() const { return std::get_if<bool>(&data); }
    // The member's value, or nullptr when this is no object or has no such member.
    const JsonValue* member(std::string_view name) const;
};

struct JsonValue::Member {
    std::string first;
    JsonValue second;
};

// Parses exactly one JSON text (RFC 8259) with surrounding whitespace. Strict: valid UTF-8 only (also
// inside strings, after unescaping: no lone surrogates), no duplicate member names, nesting at most
// `maxDepth` levels. Answers nothing on any fault; it never throws and never reads past `text`.
std::optional<JsonValue> parseJson(std::string_view text, int maxDepth = 8);

// True when `text` is well-formed UTF-8 without surrogates or overlong forms.
bool isValidUtf8(std::string_view text);

// `text` as a JSON string literal (quotes included); `text` must be valid UTF-8.
std::string jsonQuote(std::string_view text);

// A string-to-string map as one JSON object, members in key order.
std::string jsonEncodeMap(const std::map<std::string, std::string>& map);

}  // namespace kestrune::helper
