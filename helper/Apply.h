#pragma once

#include "helper/HelperPaths.h"
#include "helper/State.h"

#include <string>
#include <vector>

namespace kestrune::helper {

// Makes the system match `wanted`, given that `old` was applied before: every wanted address goes onto the
// loopback interface, every address only `old` names comes off it (where it is still there), the hosts block
// is rewritten for the hosts of every user, resolver caches are flushed where a cache runs, and the state
// file records `wanted`. Throws Failure, with the state file left as it was, when `ip` fails (before the
// hosts file is touched) or the hosts file cannot be rewritten (before the caches and the state file are).
void applyState(const HelperPaths& paths, const State& wanted, const State& old);

// The addresses of the tunnel range (127.77.0.0/16) on lo. Only this range is ours: 127.0.0.1/8 and anything
// else stays.
std::vector<std::string> tunnelAddressesOnLoopback();

}  // namespace kestrune::helper
