// Feeds arbitrary bytes to what the reference server reads from a client before it touches a file: the HTTP
// request header (Beast's parser with the server's header limit), the share path of every file route, the
// Destination of a move, the Authorization header, the modification date and the bodies of the control
// requests. A path either becomes plain names below the share or is refused (400/414, 404 without a share).
#include "server/Auth.h"
#include "server/Config.h"
#include "server/Control.h"
#include "server/Files.h"

#include <boost/beast/http.hpp>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace http = boost::beast::http;
using namespace kestrune::server;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void checkShareRef(std::string_view encoded) {
    try {
        const ShareRef ref = parseShareRef(encoded);
        check(!ref.share.empty());
        for (const std::string& piece : ref.pieces) {
            check(!piece.empty() && piece != "." && piece != ".." && piece.size() <= kMaxNameBytes);
            check(piece.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
        }
        check(ref.share.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
        if (!ref.pieces.empty()) {
            check(ref.parent().pieces.size() + 1 == ref.pieces.size());
        }
    } catch (const HttpError& e) {
        check(e.status() == 400 || e.status() == 404 || e.status() == 414);  // 404: no share named
    }
}

const Config& config() {
    static const Config c = [] {
        Config c;
        c.users = {{"anna", "geheim"}, {"ben", ""}};
        return c;
    }();
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The rules alone, over the whole input.
    checkShareRef(input);
    if (const auto decoded = percentDecode(input)) {
        check(decoded->size() <= input.size());
    }
    if (const auto bytes = base64Decode(input)) {
        check(base64Encode(*bytes) == input);
    }
    if (const User* user = authenticate(config(), input)) {
        check(user->name == "anna" || user->name == "ben");
    }
    (void)parseIsoDate(input);
    try {
        (void)parseFaults(input);
        (void)parseFaultSeed(input);
    } catch (const std::invalid_argument&) {
    }
    try {
        (void)parseLocks(input);
    } catch (const std::invalid_argument&) {
    }

    // A whole request header, as a session reads it.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(boost::none);
    parser.eager(false);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_header_done()) {
        return 0;
    }
    const auto& h = parser.get();
    const std::string_view target = h.target();
    const std::string_view path = target.substr(0, target.find('?'));
    for (const std::string_view prefix : {"/api/files/", "/api/folders/", "/webdav/"}) {
        if (path.starts_with(prefix)) {
            checkShareRef(path.substr(prefix.size()));
        }
    }
    const std::string_view destination = h["Destination"];
    if (const auto at = destination.find("/webdav/"); at != std::string_view::npos) {
        checkShareRef(destination.substr(at + 8));
    }
    (void)authenticate(config(), h[http::field::authorization]);
    (void)parseIsoDate(h["X-Modified-Date"]);
    return 0;
}
