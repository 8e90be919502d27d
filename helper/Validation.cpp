#include "helper/Validation.h"

#include <string>
#include <vector>

namespace kestrune::helper {

namespace {

bool isLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool matchesHostPattern(std::string_view host) {
    std::size_t i = 0;
    bool firstLabel = true;
    for (;;) {
        const std::size_t start = i;
        while (i < host.size() && isLabelChar(host[i])) {
            ++i;
        }
        const std::size_t length = i - start;
        if (length < 1 || length > 63) {
            return false;
        }
        // Only the first label may not begin with a hyphen; later ones may.
        if (firstLabel && host[start] == '-') {
            return false;
        }
        firstLabel = false;
        if (i == host.size()) {
            return true;
        }
        if (host[i] != '.') {
            return false;
        }
        ++i;
    }
}

// A base-10 integer of the form Int(text) accepts: an optional sign and digits only.
bool parseNumber(std::string_view text, long& out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return false;
    }
    long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
        if (value > 100000) {
            return false;  // far beyond any octet; stops overflow on long digit runs
        }
    }
    out = negative ? -value : value;
    return true;
}

}  // namespace

bool isValidEntry(std::string_view host, std::string_view address) {
    return matchesHostPattern(host) && host.size() <= 253 && isValidAddress(address);
}

bool isValidAddress(std::string_view address) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= address.size(); ++i) {
        if (i == address.size() || address[i] == '.') {
            if (i > start) {
                parts.push_back(address.substr(start, i - start));
            }
            start = i + 1;
        }
    }
    if (parts.size() != 4 || parts[0] != "127" || parts[1] != "77") {
        return false;
    }
    long third = 0;
    long fourth = 0;
    return parseNumber(parts[2], third) && third >= 0 && third <= 255 && parseNumber(parts[3], fourth) &&
           fourth >= 1 && fourth <= 254;
}

}  // namespace kestrune::helper
