#include "helper/Withdraw.h"

#include "helper/Apply.h"
#include "helper/State.h"

namespace kestrune::helper {

void withdrawAll(const HelperPaths& paths) {
    State applied = loadState(paths);
    // applyState takes the addresses to remove from the old state; the keys of these extra entries only keep
    // them apart and never reach the hosts file.
    for (const std::string& address : tunnelAddressesOnLoopback()) {
        applied.emplace("lo " + address, Entry{address, std::nullopt});
    }
    applyState(paths, {}, applied);
}

}  // namespace kestrune::helper
