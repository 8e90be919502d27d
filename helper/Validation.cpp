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

// A plain decimal octet: one to three digits, no sign and no leading zero ("0" itself is fine), so that the
// text means the same number to every reader. `ip` reads "010" as octal 8 and inet_aton takes "+1"; a
// spelling that two programs read differently would put an alias on one address and a listener on another.
bool parseOctet(std::string_view text, long& out) {
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    out = value;
    return value <= 255;
}

}  // namespace

bool isValidEntry(std::string_view host, std::string_view address) {
    return matchesHostPattern(host) && host.size() <= 253 && isValidAddress(address);
}

bool isValidAddress(std::string_view address) {
    // Exactly four parts between dots; an empty part ("127..77.1.1", a leading or trailing dot) is refused
    // rather than dropped.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= address.size(); ++i) {
        if (i == address.size() || address[i] == '.') {
            parts.push_back(address.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() != 4 || parts[0] != "127" || parts[1] != "77") {
        return false;
    }
    long third = 0;
    long fourth = 0;
    return parseOctet(parts[2], third) && parseOctet(parts[3], fourth) && fourth >= 1 && fourth <= 254;
}

}  // namespace kestrune::helper
