#pragma once

#include "helper/HelperPaths.h"

namespace kestrune::helper {

// Takes back everything the helper has put on the system, for the package's removal: the managed hosts block,
// every loopback address of the tunnel range (those the state file names and any other 127.77.x.y on lo, so a
// lost or damaged state file leaves none behind), and the recorded map (the state file then holds "{}").
// Throws Failure when `ip` fails (nothing else changed then) or the hosts file cannot be rewritten (the
// aliases are gone by then).
void withdrawAll(const HelperPaths& paths);

}  // namespace kestrune::helper
