/*
 * Turns JSON text into a tree of JsonValue by recursive descent, and writes strings and string
 * maps back out as JSON. parseJson makes one Parser per call; parseDocument starts parseValue,
 * which picks a branch by the first character and recurses through parseObject and parseArray. The
 * parsing methods share the cursor pos_ and report a fault as false without rewinding it, so one
 * fault ends the whole parse with no value. String parsing and isValidUtf8 rest on the same UTF-8
 * check, while the writing side checks nothing and relies on its callers for well-formed text.
 */
#include "helper/Json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kestrune::helper {

// Scans the members in order and compares names exactly, case included. The pointer leads into
// this value's own storage, so it is good only while the value lives and its members stay
// unchanged.
const JsonValue* JsonValue::member(std::string_view name) const {
    const Object* members = object();
    if (members == nullptr) {
        return nullptr;
    }
    for (const auto& [key, value] : *members) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

namespace {

// Length of the UTF-8 sequence at text[i], or 0 when it is not a valid one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass
    // the ASCII test below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // The range allowed for the second byte. A few lead bytes narrow it below; third and fourth
    // bytes always have the full 0x80 to 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII, and 0x80
    // to 0xBF because they are continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;  // overlong
        } else if (lead == 0xED) {
            high = 0x9F;  // surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            // A smaller second byte would encode a value below U+10000, which has a shorter form.
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;  // beyond U+10FFFF
        }
    } else {
        return 0;
    }
    // Has to come before the continuation bytes are read: a text that ends right after the lead
    // byte 0xE2 would otherwise be read past its end.
    if (i + length > text.size()) {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// Splits the code point into groups of six bits, highest first, behind a lead byte that tells the
// length. U+20AC takes the three-byte branch and gives E2 82 AC. It does not check for surrogates;
// parseString has refused or combined them before it calls this.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Parser {
public:
    Parser(std::string_view text, int maxDepth) : text_(text), maxDepth_(maxDepth) {}

    std::optional<JsonValue> parseDocument() {
        JsonValue value;
        skipWhitespace();
        if (!parseValue(value, 0)) {
            return std::nullopt;
        }
        skipWhitespace();
        // Anything left after the one value is a fault, so "1 2" is refused although "1" alone
        // parses.
        if (pos_ != text_.size()) {
            return std::nullopt;
        }
        return value;
    }

private:
    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skipWhitespace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++pos_;
        }
    }

    // Moves the cursor only on a match. Near the end substr yields a shorter piece, which simply
    // compares unequal.
    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) {
            return false;
        }
        pos_ += word.size();
        return true;
    }

    // The depth is the number of containers already open, and only an object or array adds one.
    // With a limit of 8, eight nested arrays parse and the ninth is refused, which also bounds the
    // recursion.
    bool parseValue(JsonValue& out, int depth) {
        if (atEnd()) {
            return false;
        }
        switch (peek()) {
            case '{':
                return parseObject(out, depth + 1);
            case '[':
                return parseArray(out, depth + 1);
            case '"': {
                std::string s;
                if (!parseString(s)) {
                    return false;
                }
                out.data = std::move(s);
                return true;
            }
            case 't':
                // Stored before the word is checked; that does no harm, as a false return discards
                // the whole result.
                out.data = true;
                return literal("true");
            case 'f':
                out.data = false;
                return literal("false");
            case 'n':
                out.data = nullptr;
                return literal("null");
            default:
                return parseNumber(out);
        }
    }

    bool parseObject(JsonValue& out, int depth) {
        if (depth > maxDepth_) {
            return false;
        }
        ++pos_;  // '{'
        JsonValue::Object members;
        skipWhitespace();
        // The empty object is handled ahead of the loop, because the loop insists on a member name
        // each time round, also after a comma. That is why {"a":1,} is refused.
        if (!atEnd() && peek() == '}') {
            ++pos_;
            out.data = std::move(members);
            return true;
        }
        for (;;) {
            skipWhitespace();
            if (atEnd() || peek() != '"') {
                return false;
            }
            std::string name;
            if (!parseString(name)) {
                return false;
            }
            for (const auto& member : members) {
                if (member.first == name) {
                    return false;
                }
            }
            skipWhitespace();
            if (atEnd() || peek() != ':') {
                return false;
            }
            ++pos_;
            skipWhitespace();
            JsonValue value;
            if (!parseValue(value, depth)) {
                return false;
            }
            members.push_back(JsonValue::Member{std::move(name), std::move(value)});
            skipWhitespace();
            if (atEnd()) {
                return false;
            }
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                out.data = std::move(members);
                return true;
            }
            return false;
        }
    }

    bool parseArray(JsonValue& out, int depth) {
        if (depth > maxDepth_) {
            return false;
        }
        ++pos_;  // '['
        JsonValue::Array items;
        skipWhitespace();
        if (!atEnd() && peek() == ']') {
            ++pos_;
            out.data = std::move(items);
            return true;
        }
        for (;;) {
            skipWhitespace();
            JsonValue value;
            // After a trailing comma, as in [1,], parseValue meets the closing bracket, hands it
            // to parseNumber and fails there.
            if (!parseValue(value, depth)) {
                return false;
            }
            items.push_back(std::move(value));
            skipWhitespace();
            if (atEnd()) {
                return false;
            }
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                out.data = std::move(items);
                return true;
            }
            return false;
        }
    }

    // Reads exactly four hex digits, the highest first, in either case. The length is tested up
    // front, so the loop can read without checking for the end.
    bool hex4(std::uint32_t& out) {
        if (pos_ + 4 > text_.size()) {
            return false;
        }
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9') {
                out |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                out |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                out |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    bool parseString(std::string& out) {
        ++pos_;  // '"'
        for (;;) {
            if (atEnd()) {
                return false;
            }
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return true;
            }
            // Control characters may appear in a string only in escaped form; a raw line break
            // ends the parse.
            if (c < 0x20) {
                return false;
            }
            if (c != '\\') {
                // Copies one whole character at a time, so the cursor never stops inside a
                // multi-byte sequence.
                const std::size_t length = utf8SequenceLength(text_, pos_);
                if (length == 0) {
                    return false;
                }
                out.append(text_.substr(pos_, length));
                pos_ += length;
                continue;
            }
            ++pos_;
            if (atEnd()) {
                return false;
            }
            const char escape = text_[pos_++];
            switch (escape) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) {
                        return false;
                    }
                    // A low surrogate is valid only as the second half of a pair, so one that
                    // comes first is refused.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        // The tests run left to right: the second escape must follow at once, then
                        // its digits are read, and only then is low compared with the range.
                        if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                            return false;
                        }
                        // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D <<
                        // 10) + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
    }

    // Walks the JSON number grammar by hand before converting, because strtoll and strtod accept
    // more than JSON does, such as a leading plus sign, and strtod also hex and "inf".
    bool parseNumber(JsonValue& out) {
        const std::size_t start = pos_;
        bool integral = true;
        if (!atEnd() && peek() == '-') {
            ++pos_;
        }
        if (atEnd() || peek() < '0' || peek() > '9') {
            return false;
        }
        // A leading zero stands alone. For "01" the number ends after the 0, and the caller then
        // trips over the 1.
        if (peek() == '0') {
            ++pos_;
        } else {
            while (!atEnd() && peek() >= '0' && peek() <= '9') {
                ++pos_;
            }
        }
        if (!atEnd() && peek() == '.') {
            integral = false;
            ++pos_;
            if (atEnd() || peek() < '0' || peek() > '9') {
                return false;
            }
            while (!atEnd() && peek() >= '0' && peek() <= '9') {
                ++pos_;
            }
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++pos_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) {
                ++pos_;
            }
            if (atEnd() || peek() < '0' || peek() > '9') {
                return false;
            }
            while (!atEnd() && peek() >= '0' && peek() <= '9') {
                ++pos_;
            }
        }
        // strtoll/strtod need a terminated copy; numbers are short, and a silly long one is refused.
        const std::string digits(text_.substr(start, pos_ - start));
        if (digits.size() > 64) {
            return false;
        }
        // strtoll reports overflow only through errno and does not clear it on success, so an old
        // value would look like a failure.
        errno = 0;
        if (integral) {
            char* end = nullptr;
            const long long value = std::strtoll(digits.c_str(), &end, 10);
            if (errno == 0 && end == digits.c_str() + digits.size()) {
                out.data = static_cast<std::int64_t>(value);
                return true;
            }
            // An integer beyond 64 bits is not refused but falls through to double:
            // 9223372036854775808 is kept as a double, and integer() then answers null for it.
            errno = 0;
        }
        char* end = nullptr;
        const double value = std::strtod(digits.c_str(), &end);
        // 1e999 overflows to infinity, which JSON cannot express, so it is refused. Underflow is
        // not treated as a fault.
        if (end != digits.c_str() + digits.size() || !std::isfinite(value)) {
            return false;
        }
        out.data = value;
        return true;
    }

    // Only a view: the text must outlive the Parser. Parsed strings are copied out of it, so the
    // finished JsonValue does not depend on it.
    std::string_view text_;
    int maxDepth_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<JsonValue> parseJson(std::string_view text, int maxDepth) {
    return Parser(text, maxDepth).parseDocument();
}

bool isValidUtf8(std::string_view text) {
    // An empty text is valid. Each step moves by a whole sequence, so the next index is again the
    // start of a character.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string jsonQuote(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        // As unsigned, bytes from 0x80 up miss the control character branch and are copied as they
        // are, which keeps multi-byte characters intact.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

std::string jsonEncodeMap(const std::map<std::string, std::string>& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) {
            out += ',';
        }
        // Cleared after the first member, so commas stand only between members and an empty map
        // gives {}.
        first = false;
        out += jsonQuote(key);
        out += ':';
        out += jsonQuote(value);
    }
    out += '}';
    return out;
}

}  // namespace kestrune::helper
