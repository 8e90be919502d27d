/*
 * Checks HTTP Basic credentials against the configured users and computes the WebSocket handshake
 * answer. authenticate cuts off the scheme, decodes the token, splits it at a colon and compares
 * password digests; webSocketAccept hashes the key and encodes the result. No state is kept
 * between calls, and the User returned belongs to the Config passed in.
 */
#include "server/Auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <strings.h>
#include <array>

namespace kestrune::server {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view s) {
    Digest d{};
    ::SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
    return d;
}

// Gives 0 to 63, or -1 for any other character. '=' is among those, so the decoder has to handle
// padding before it asks here.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

}  // namespace

// Empty text decodes to an empty string, not to nullopt.
std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // After one '=' only another may follow, so "QQ=A" fails here.
            if (pad > 0 || (v[k] = base64Value(c)) < 0) {
                return std::nullopt;
            }
        }
        // "QUI=" gives 16, 20, 8 and 0, so 0x414200, which is "AB" with a zero low byte. "QUJ="
        // gives 0x414240 and is refused below.
        const unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        // The bits the padding drops must be zero: otherwise several texts would stand for the same bytes.
        if ((pad == 2 && (triple & 0xFFFF) != 0) || (pad == 1 && (triple & 0xFF) != 0)) {
            return std::nullopt;
        }
        out += static_cast<char>((triple >> 16) & 0xFF);
        if (pad < 2) {
            out += static_cast<char>((triple >> 8) & 0xFF);
        }
        if (pad < 1) {
            out += static_cast<char>(triple & 0xFF);
        }
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    // EVP_EncodeBlock also writes a closing NUL, hence the extra byte that the resize drops: 20
    // bytes need 29 here and end as 28.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

const User* authenticate(const Config& config, std::string_view authorization) {
    constexpr std::string_view kScheme = "Basic ";
    // The length test comes first because strncasecmp reads six characters and a view has no
    // terminator.
    if (authorization.size() <= kScheme.size() ||
        ::strncasecmp(authorization.data(), kScheme.data(), kScheme.size()) != 0) {
        return nullptr;
    }
    std::string_view token = authorization.substr(kScheme.size());
    while (!token.empty() && token.front() == ' ') {
        token.remove_prefix(1);
    }
    auto decoded = base64Decode(token);
    if (!decoded) {
        return nullptr;
    }
    // The first colon divides, so a password may contain colons but a user name cannot.
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) {
        return nullptr;
    }
    const std::string_view name = std::string_view(*decoded).substr(0, colon);
    const std::string_view password = std::string_view(*decoded).substr(colon + 1);

    const User* user = config.user(name);
    // Compare digests, so neither the length nor the content of the stored password shows in the timing.
    const Digest given = sha256(password);
    const Digest expected = sha256(user ? std::string_view(user->password) : std::string_view("\x01unknown"));
    const bool same = CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
    // Without the user test, an unknown name sent with the placeholder as its password would count
    // as equal.
    return user && same ? user : nullptr;
}

// The key is hashed as the text it arrived as, not decoded, followed by the fixed GUID of the
// WebSocket protocol.
std::string webSocketAccept(std::string_view key) {
    std::string text(key);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace kestrune::server
