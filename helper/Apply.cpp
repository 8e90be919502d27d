#include "helper/Apply.h"

#include "helper/Failure.h"
#include "helper/HostsFile.h"
#include "helper/Tools.h"
#include "helper/Validation.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <set>

namespace kestrune::helper {

namespace {

constexpr const char* kIpTool = "/sbin/ip";
constexpr const char* kResolvectl = "/usr/bin/resolvectl";
constexpr const char* kNscd = "/usr/sbin/nscd";

std::set<std::string> addressesOf(const State& state) {
    std::set<std::string> addresses;
    for (const auto& entry : state) {
        addresses.insert(entry.second.address);
    }
    return addresses;
}

}  // namespace

std::vector<std::string> tunnelAddressesOnLoopback() {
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

void applyState(const HelperPaths& paths, const State& wanted, const State& old) {
    const auto wantedAddresses = addressesOf(wanted);
    // One `ip` for all changes, without starting up to 100 processes. Every line must succeed, so the batch
    // holds none that fails on its own: "replace" puts an address on lo whether or not it is there already,
    // and only addresses still on lo are deleted (a reboot or an administrator may have taken them off).
    std::string batch;
    for (const auto& address : wantedAddresses) {
        batch += "addr replace " + address + "/32 dev lo\n";
    }
    const auto present = tunnelAddressesOnLoopback();
    const std::set<std::string> onLoopback(present.begin(), present.end());
    for (const auto& address : addressesOf(old)) {
        if (wantedAddresses.count(address) == 0 && onLoopback.count(address) != 0) {
            batch += "addr del " + address + "/32 dev lo\n";
        }
    }
    if (!batch.empty()) {
        // `ip -batch` stops at the first failed line. The state keeps naming the old addresses, so the next
        // apply still takes off what this one left on lo.
        const int status = runTool(kIpTool, {"-batch", "-"}, std::chrono::seconds(10), batch);
        if (status != 0) {
            throw Failure(
                "Die Loopback-Adressen können nicht geändert werden (ip: " +
                (status < 0 ? std::string("nicht ausführbar") : "Status " + std::to_string(status)) + ")");
        }
    }

    writeHostsBlock(paths, mappingOf(wanted));

    if (::access(paths.resolvedMarker().c_str(), F_OK) == 0) {
        runTool(kResolvectl, {"flush-caches"});
    }
    if (::access(paths.nscdMarker().c_str(), F_OK) == 0) {
        runTool(kNscd, {"-i", "hosts"});
    }
    saveState(paths, wanted);
}

}  // namespace kestrune::helper
