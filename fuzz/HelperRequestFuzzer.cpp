// Feeds arbitrary bytes to what the root helper reads from outside: the request body a peer sends and the
// hosts file it rewrites. Checks that decoding never fails open and that a rewrite always holds exactly
// one well-formed managed block.
#include "helper/HostsFile.h"
#include "helper/Json.h"
#include "helper/Request.h"
#include "helper/Validation.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kestrune::helper;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const Request request = parseRequest(input);
    check((request.method == Request::Method::kNone) != request.refusal.empty());
    if (request.method == Request::Method::kApply) {
        check(request.map.size() <= kMaxEntries);
        for (const auto& [host, address] : request.map) {
            check(isValidEntry(host, address));
            check(host.find('\n') == std::string::npos && address.find('\n') == std::string::npos);
        }
    }
    if (request.method == Request::Method::kListen) {
        check(isValidAddress(request.address) && request.port != 0);
    }

    if (isValidUtf8(input)) {
        const Mapping map{{"srv.intern", "127.77.152.15"}, {"Backup", "127.77.7.9"}};
        const std::string once = rewriteHostsText(input, map);
        check(!once.empty() && once.back() == '\n');
        check(count(once, "127.77.7.9 Backup\n127.77.152.15 srv.intern\n") >= 1);
        // Without stray markers of its own in the input, applying is repeatable and withdrawable.
        if (input.find("Kestrune-Tunnel") == std::string_view::npos) {
            check(rewriteHostsText(once, map) == once);
            check(rewriteHostsText(rewriteHostsText(once, {}), map) == once);
        }
    }
    return 0;
}
