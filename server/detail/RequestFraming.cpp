/*
 * Judges a request's Transfer-Encoding field lines and answers with a status, 0 meaning that the
 * body's end can be found. checkFraming first settles the cases that need no parsing, then cuts
 * each line at its commas and hands every non-empty element to parseCoding, which uses the small
 * character and token helpers. The codings from all lines gather in one list, because the verdict
 * depends on which coding comes last overall. Nothing is kept between calls.
 */
#include "server/detail/RequestFraming.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace kestrune::server::detail {
namespace {

bool isTokenChar(char c) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    // The cast matters: a char above 0x7F may be negative, and std::isalnum is undefined for
    // negative values other than EOF.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || kSpecials.find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Only `text` is folded, so `lower` must already be in lower case or nothing matches.
bool equalsLower(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// A parameter value: a token, or a quoted string without line breaks.
bool isParameterValue(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        for (std::size_t i = 1; i + 1 < value.size(); ++i) {
            const char c = value[i];
            if (c == '\\') {
                ++i;
                if (i + 1 >= value.size()) {
                    return false;  // the escape took the closing quote
                }
            } else if (c == '"' || c == '\r' || c == '\n' || c == '\0') {
                return false;
            }
        }
        return true;
    }
    return isToken(value);
}

// `name` is a view into the caller's field line, so a Coding must not outlive that text.
struct Coding {
    std::string_view name;
    bool hasParameters = false;
};

// One list element: a coding name with optional ";name=value" parameters. Nothing when malformed.
std::optional<Coding> parseCoding(std::string_view element) {
    Coding coding;
    const std::size_t semicolon = element.find(';');
    // Without a ';' the position is npos and substr takes the whole element.
    coding.name = trim(element.substr(0, semicolon));
    if (!isToken(coding.name)) {
        return std::nullopt;
    }
    std::string_view rest =
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon);
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the ';'
        coding.hasParameters = true;
        // A quoted value may hold ';': the parameter ends at the first ';' outside quotes.
        std::size_t end = 0;
        // For `x;a="1;2";b=3` the first pass stops at the ';' after the closing quote, giving
        // `a="1;2"`, and the second pass gives `b=3`.
        bool quoted = false;
        for (; end < rest.size() && (quoted || rest[end] != ';'); ++end) {
            if (rest[end] == '\\' && quoted) {
                ++end;
            } else if (rest[end] == '"') {
                quoted = !quoted;
            }
        }
        // A backslash as the last character inside quotes moves `end` one past the size, and
        // remove_prefix below must not get more than `rest` holds.
        end = std::min(end, rest.size());
        const std::string_view parameter = trim(rest.substr(0, end));
        const std::size_t equals = parameter.find('=');
        // A trailing ';' leaves an empty parameter without '=', and `a=` leaves an empty value;
        // both make the element malformed.
        if (equals == std::string_view::npos || !isToken(trim(parameter.substr(0, equals))) ||
            !isParameterValue(trim(parameter.substr(equals + 1)))) {
            return std::nullopt;
        }
        rest.remove_prefix(end);
    }
    return coding;
}

}  // namespace

Framing checkFraming(const std::vector<std::string_view>& transferEncodings, bool hasContentLength,
                     unsigned httpVersion) {
    if (transferEncodings.empty()) {
        return {};
    }
    if (hasContentLength) {
        return {400, "Transfer-Encoding and Content-Length together"};
    }
    if (httpVersion < 11) {
        return {400, "Transfer-Encoding in an HTTP/1.0 request"};
    }
    // Field lines are one list, in order; empty elements ("a, , b") are allowed and skipped.
    std::vector<Coding> codings;
    for (const std::string_view line : transferEncodings) {
        std::size_t from = 0;
        for (;;) {
            // The last element has no comma after it; npos is then cut down to the line's size,
            // which also ends the loop below.
            const std::size_t comma = std::min(line.find(',', from), line.size());
            const std::string_view element = trim(line.substr(from, comma - from));
            if (!element.empty()) {
                const std::optional<Coding> coding = parseCoding(element);
                if (!coding) {
                    return {400, "malformed Transfer-Encoding"};
                }
                codings.push_back(*coding);
            }
            if (comma == line.size()) {
                break;
            }
            from = comma + 1;
        }
    }
    // Reached when the field was sent but held only blanks or commas, such as ", ,". It also
    // guarantees that back() below has an element.
    if (codings.empty()) {
        return {400, "malformed Transfer-Encoding"};
    }
    const auto isChunked = [](const Coding& c) { return equalsLower(c.name, "chunked"); };
    const auto chunkedCount = std::count_if(codings.begin(), codings.end(), isChunked);
    // This must come before the 501 check: "chunked, gzip" is refused with 400 here, while "gzip,
    // chunked" passes and gets 501 below.
    if (!isChunked(codings.back()) || chunkedCount > 1 || codings.back().hasParameters) {
        return {400, "the last transfer coding must be chunked, once and without parameters"};
    }
    // chunked is now known to be last and to occur once, so any further entry is some other
    // coding.
    if (codings.size() > 1) {
        return {501, "transfer coding not implemented"};
    }
    return {};
}

}  // namespace kestrune::server::detail
