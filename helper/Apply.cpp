#include "helper/Apply.h"

#include "helper/HostsFile.h"
#include "helper/Tools.h"

#include <unistd.h>

#include <set>

namespace kestrune::helper {

namespace {

constexpr const char* kIpTool = "/sbin/ip";
constexpr const char* kResolvectl = "/usr/bin/resolvectl";
constexpr const char* kNscd = "/usr/sbin/nscd";

std::set<std::string> addressesOf(const Mapping& map) {
    std::set<std::string> addresses;
    for (const auto& entry : map) {
        addresses.insert(entry.second);
    }
    return addresses;
}

}  // namespace

void applyMapping(const HelperPaths& paths, const Mapping& wanted, const Mapping& old) {
    const auto wantedAddresses = addressesOf(wanted);
    // One `ip` for all changes: with -force it carries on past a failed line ("File exists" for an address
    // already present is expected), like one tool run per address, without starting up to 100 processes.
    std::string batch;
    for (const auto& address : wantedAddresses) {
        batch += "addr add " + address + "/32 dev lo\n";
    }
    for (const auto& address : addressesOf(old)) {
        if (wantedAddresses.count(address) == 0) {
            batch += "addr del " + address + "/32 dev lo\n";
        }
    }
    if (!batch.empty()) {
        runTool(kIpTool, {"-force", "-batch", "-"}, std::chrono::seconds(10), batch);
    }

    writeHostsBlock(paths, wanted);

    if (::access(paths.resolvedMarker().c_str(), F_OK) == 0) {
        runTool(kResolvectl, {"flush-caches"});
    }
    if (::access(paths.nscdMarker().c_str(), F_OK) == 0) {
        runTool(kNscd, {"-i", "hosts"});
    }
    saveState(paths, wanted);
}

}  // namespace kestrune::helper
