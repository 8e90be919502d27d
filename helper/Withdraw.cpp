#include "helper/Withdraw.h"

#include "helper/Apply.h"
#include "helper/State.h"
#include "helper/Validation.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace kestrune::helper {

namespace {

// Addresses of the tunnel range on lo. Only this range is ours: 127.0.0.1/8 and anything else stays.
std::vector<std::string> tunnelAliasesOnLoopback() {
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return found;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            std::strcmp(entry->ifa_name, "lo") != 0) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr && isValidAddress(text)) {
            found.emplace_back(text);
        }
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

void withdrawAll(const HelperPaths& paths) {
    Mapping applied = loadState(paths);
    // applyMapping takes addresses to remove from the values of the old map; the keys of these extra entries
    // only keep them apart and never reach the hosts file.
    for (const std::string& address : tunnelAliasesOnLoopback()) {
        applied.emplace("lo " + address, address);
    }
    applyMapping(paths, {}, applied);
}

}  // namespace kestrune::helper
